// Benchmark (not a test): thread-CPU time per frame of the settings window
// with the Input tab (4 keyboards, 2 pads, 42 bindings) at 1920 x 1080 and
// ratio 1.5 on a render interface that only counts: unchanged, hovering
// rows, rebuilding #content, and moving 16 touch zones. Each figure is a
// share of a 60 Hz frame and a ratio to a 1920 x 1080 x 4 memcpy measured
// in the same run.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quire/rml.hpp"

namespace {

// CPU time of the calling thread in milliseconds, so time spent waiting or in other threads is not
// counted. Only differences between two readings mean anything.
double thread_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Draws nothing, so the timings hold the library's own work and not a renderer's. calls covers
// geometry and scissor calls; texture calls are left out.
class Counting : public Rml::RenderInterface {
 public:
  Rml::CompiledGeometryHandle CompileGeometry(Rml::Span<const Rml::Vertex>, Rml::Span<const int>) override {
    ++calls;
    // Incremented before use, so the first handle is 1 and none is zero, which RmlUi takes as a
    // failure. Geometry and textures share the counter, so their handles never coincide.
    return ++next;
  }
  void RenderGeometry(Rml::CompiledGeometryHandle, Rml::Vector2f, Rml::TextureHandle) override { ++calls; }
  void ReleaseGeometry(Rml::CompiledGeometryHandle) override { ++calls; }
  Rml::TextureHandle LoadTexture(Rml::Vector2i& d, const Rml::String&) override {
    // Every image reports 24 x 24 without a file being read, so the svg names in the markup need
    // not exist.
    d = {24, 24};
    return ++next;
  }
  Rml::TextureHandle GenerateTexture(Rml::Span<const Rml::byte>, Rml::Vector2i) override { return ++next; }
  void ReleaseTexture(Rml::TextureHandle) override {}
  void EnableScissorRegion(bool) override { ++calls; }
  void SetScissorRegion(Rml::Rectanglei) override { ++calls; }
  unsigned long calls = 0;

 private:
  std::uintptr_t next = 0;
};

// Both documents embed this same sheet, so the window's rules are also present in the touch
// document and the other way round.
const char* const kSheet = R"(
body { width: 100%; height: 100%; font-family: LatoLatin; font-size: 16dp; color: #e8ecf4; }
window { display: flex; flex-direction: column; position: absolute; left: 10%; top: 6%; width: 80%; height: 88%;
  background-color: rgba(11, 14, 20, 94%); border: 1dp #2f3d5c; border-radius: 8dp; }
tab-bar { display: flex; flex-direction: row; height: 44dp; }
tab { display: block; padding: 10dp 18dp; tab-index: auto; }
tab:hover { background-color: #1d2740; }
tab:selected { background-color: #253252; }
tab-end-spacer { display: block; flex-grow: 1; }
close { display: block; width: 44dp; tab-index: auto; }
content { display: block; flex-grow: 1; overflow: auto; padding: 8dp 16dp; }
pane { display: block; margin-bottom: 12dp; padding: 8dp; background-color: #141926; }
.section-heading { display: block; font-size: 20dp; font-weight: bold; margin-bottom: 6dp; }
select-button { display: flex; flex-direction: row; padding: 6dp; tab-index: auto; }
select-button:hover { background-color: #1d2740; }
select-button:focus { border: 1dp #5aa2ff; }
key { display: block; flex-grow: 1; }
value { display: block; width: 80dp; text-align: center; }
.help, .hint { display: block; color: #8b93a7; font-size: 14dp; margin: 4dp 0dp; }
.status { display: block; min-height: 20dp; }
spacer { display: block; height: 4dp; }
.assignment-row { display: flex; flex-direction: row; align-items: center; height: 36dp; }
.assignment-row:hover { background-color: #1b2233; }
button { display: block; padding: 4dp 8dp; tab-index: auto; }
button:hover { background-color: #253252; }
.assigned { background-color: #2a3348; }
.binding { display: flex; flex-direction: row; align-items: center; height: 32dp; }
.binding:hover { background-color: #1b2233; }
.binding button { width: 160dp; text-align: center; }
restore-slot { display: block; width: 60dp; }
#touch-root { display: block; }
.touch-zone { position: absolute; border: 2dp rgba(220, 238, 255, 60%); border-radius: 40dp; }
.touch-zone.active { background-color: rgba(255, 255, 255, 30%); }
.touch-icon { width: 60%; height: 60%; }
)";

// One row of five buttons, matching the Off and P1 to P4 columns of the table head. lit is the
// column shown as assigned, so 0 lights Off and 2 lights P2.
std::string cells(const char* kind, int row, int lit) {
  std::string out;
  for (int c = 0; c < 5; ++c) {
    out += "<button id='assign-" + std::string(kind) + "-" + std::to_string(row) + "-" + std::to_string(c) + "'" +
           (c == lit ? " class='assigned'" : "") + "><img src='" + (c == lit ? "assign_on.svg" : "assign_off.svg") +
           "' /></button>";
  }
  return out;
}

// The result is the same on every call, so each rebuild of the content parses identical markup.
std::string input_tab() {
  std::string r =
      "<pane><div class='section-heading'>Device assignments</div><select-button id='touch-controls'><key>Touch "
      "controls</key><value>Automatic</value></select-button><div class='help'>Automatic shows the on-screen pad and "
      "the mobile HUD placement while the player is using touch, and puts both away at the next key, mouse or "
      "controller input.</div><div class='assignment-row assignment-head'><key>Device</key><value>Off</value>"
      "<value>P1</value><value>P2</value><value>P3</value><value>P4</value></div>";
  // Keyboard 1 lights column 1, which is P1; the other three light Off.
  for (int k = 0; k < 4; ++k) r += "<div class='assignment-row'><key>Keyboard " + std::to_string(k + 1) + "</key>" + cells("kb", k, k == 0 ? 1 : 0) + "</div>";
  // Pad 1 lights P1 and pad 2 lights P2, as p + 1 skips the Off column.
  for (int p = 0; p < 2; ++p) r += "<div class='assignment-row'><key>Pad " + std::to_string(p + 1) + " (session only; not saved)</key>" + cells("pad", p, p + 1) + "</div>";
  r += "<p id='status' class='status'></p><spacer></spacer></pane>";
  r += "<pane><select-button id='profile'><key>Edit bindings</key><value>Keyboard 1</value></select-button><div "
       "class='hint'>Select a binding and press its replacement key. Delete clears it; Escape cancels.</div>"
       "<button id='binding-reset-all'>Restore all defaults</button><div class='section-heading'>Actions</div>";
  // Rows differ by index: every third one reads Game default, and every fifth has a reset button,
  // which makes 9 of the 42. The others get a restore-slot of fixed width in its place.
  for (int b = 0; b < 42; ++b) {
    r += "<div class='binding'><key>Action number " + std::to_string(b) + "</key><button id='kb-" + std::to_string(b) +
         "'>" + (b % 3 ? "Left Shift" : "Game default") + "</button>" +
         (b % 5 == 0 ? "<button class='restore' id='binding-reset-" + std::to_string(b) + "'>Reset</button>"
                     : std::string("<restore-slot></restore-slot>")) +
         "</div>";
  }
  r += "<p id='status' class='status'></p><spacer></spacer></pane>";
  return r;
}

struct Figure {
  const char* what;
  double ms;
  // A fraction, not a percentage: 0.03 allows about 0.50 ms per frame.
  double limit_share;  // of 16.67 ms
};

}  // namespace

// Returns 0 when each figure is within its limit, and 1 when one is over or a document did not
// load. The optional first argument replaces the font directory.
int main(int argc, char** argv) {
  const char* fonts = argc > 1 ? argv[1] : ZIZ_UI_RESOURCE_DIR;
  // Declared before everything that uses it and alive until main returns, because the library
  // keeps the pointer and may still release geometry through it during Shutdown.
  Counting render;
  Rml::SetRenderInterface(&render);
  Rml::Initialise();
  for (const char* f : {"LatoLatin-Regular.ttf", "LatoLatin-Bold.ttf"}) Rml::LoadFontFace(std::string(fonts) + "/" + f);
  Rml::Context* context = Rml::CreateContext("bench", {1920, 1080});
  // At this ratio a 16dp font is 24 pixels high and a 32dp binding row 48.
  context->SetDensityIndependentPixelRatio(1.5f);
  std::string skeleton = std::string("<rml><head><title>Brum Saga II Settings</title><style>") + kSheet +
                         "</style></head><body><window id='window' open=''><tab-bar closable=''><tab id='tab-general'>General</tab>"
                         "<tab id='tab-video'>Video</tab><tab id='tab-input'>Input</tab><tab-end-spacer></tab-end-spacer>"
                         "<close id='close'>X</close></tab-bar><content id='content'></content></window></body></rml>";
  Rml::ElementDocument* settings = context->LoadDocumentFromMemory(skeleton);
  std::string touch = std::string("<rml><head><style>") + kSheet + "</style></head><body id='touch-root'>";
  for (int z = 0; z < 16; ++z) {
    touch += "<div id='touch-zone-" + std::to_string(z) + "' class='touch-zone zone-icon'><img class='touch-icon' src='i.svg' /></div>";
  }
  touch += "</body></rml>";
  Rml::ElementDocument* zones = context->LoadDocumentFromMemory(touch);
  if (!settings || !zones) {
    std::fprintf(stderr, "quire_bench: the documents did not load\n");
    return 1;
  }
  settings->Show();
  zones->Show();
  Rml::Element* content = settings->GetElementById("content");
  // Set by hand, since nothing here handles tab clicks; it only makes the tab:selected rule apply.
  settings->GetElementById("tab-input")->SetPseudoClass("selected", true);
  const std::string tab = input_tab();
  content->SetInnerRML(tab);
  // Update must come first: it applies style and layout changes, and Render then submits the
  // result.
  auto frame = [&] {
    context->Update();
    context->Render();
  };
  // Untimed frames, so that first layout and glyph generation do not fall into the first figure.
  for (int i = 0; i < 20; ++i) frame();

  // The mean milliseconds per step over n steps. The step receives its index so that it can vary
  // its work, and it has to run the frame itself.
  auto time = [&](int n, auto&& step) {
    double start = thread_ms();
    for (int i = 0; i < n; ++i) step(i);
    return (thread_ms() - start) / n;
  };
  std::vector<Figure> figures;
  figures.push_back({"unchanged", time(2000, [&](int) { frame(); }), 0.03});
  std::vector<Rml::Element*> rows;
  // Collected after the content was filled and used before the rebuild below, which destroys these
  // elements and would leave the pointers dangling. Keep this order of figures.
  settings->GetElementsByClassName(rows, "binding");
  figures.push_back({"hovering rows", time(2000, [&](int i) {
                       // The index wraps over the 42 rows, so each step moves the hover to another
                       // row and the styles of both the old and the new one change.
                       Rml::Element* row = rows[std::size_t(i) % rows.size()];
                       Rml::Vector2f at = row->GetAbsoluteOffset();
                       // The offset is absolute, in pixels; 5 pixels down is well inside a row 48
                       // pixels high.
                       context->ProcessMouseMove(int(at.x + 20), int(at.y + 5), 0);
                       frame();
                     }), 0.06});
  figures.push_back({"SetInnerRML of #content", time(100, [&](int) {
                       // Each step discards the whole tab and parses it again, and the frame after
                       // it includes the new layout.
                       content->SetInnerRML(tab);
                       frame();
                     }), 0.30});
  figures.push_back({"16 zones moved by SetProperty", time(2000, [&](int i) {
                       for (int z = 0; z < 16; ++z) {
                         Rml::Element* e = zones->GetElementById("touch-zone-" + std::to_string(z));
                         char v[32];
                         // The left edge shifts on every step because i % 10 changes. Zone 3 at
                         // step 12 gets 5 + 15 + 0.2, or 20.20%, and a top of 60 + 24 + 0.5, or
                         // 84.50%.
                         std::snprintf(v, sizeof v, "%.2f%%", 5.0 + z * 5 + (i % 10) * 0.1);
                         e->SetProperty("left", v);
                         std::snprintf(v, sizeof v, "%.2f%%", 60.0 + (z % 4) * 8 + (i % 7) * 0.1);
                         e->SetProperty("top", v);
                         // Width and height are set to the same values on every step; only left
                         // and top move.
                         e->SetProperty("width", "8%");
                         e->SetProperty("height", "14%");
                       }
                       frame();
                     }), 0.05});

  // 8,294,400 bytes, one frame at four bytes per pixel. The copy gives a yardstick for this
  // machine's speed.
  std::vector<unsigned char> from(1920u * 1080u * 4u, 1), to(from.size());
  double copy = time(200, [&](int i) {
    // Alters one source byte before each copy, so no two copies have quite the same input. The
    // index stays far below the buffer size.
    from[std::size_t(i)] = static_cast<unsigned char>(i);
    std::memcpy(to.data(), from.data(), from.size());
  });
  int failed = 0;
  std::printf("1920x1080x4 memcpy: %.4f ms\n", copy);
  for (const Figure& f : figures) {
    // Only this share decides the verdict; the memcpy ratio is just printed. A figure of 1.0 ms is
    // 0.05999 of a frame and passes a limit of 0.06.
    double share = f.ms / 16.67;
    bool ok = share <= f.limit_share;
    failed += !ok;
    std::printf("%-32s %8.4f ms/frame  %5.2f%% of 16.67 ms (limit %2.0f%%)  %6.2fx memcpy  %s\n", f.what, f.ms,
                share * 100, f.limit_share * 100, f.ms / copy, ok ? "ok" : "OVER");
  }
  // The total over the whole run, warm-up frames included, so it is not a count per frame.
  std::printf("render interface calls: %lu\n", render.calls);
  Rml::Shutdown();
  return failed ? 1 : 0;
}
