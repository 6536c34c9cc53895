// Benchmark (not a test): the setup screen's costs, each against a baseline
// measured in the same run.
//   - View::frame() at 960 x 540 offscreen against clearing and presenting
//     the same size alone (limit: a frame within 16 ms);
//   - the install driver's loop, left alone for 3 s of wall time: its CPU
//     time against that wall time (limit 0.3);
//   - SdlRmlRenderer drawing one frame's geometry of the setup document
//     against SDL_RenderGeometry of the same triangles (limit 1.5).
#include <SDL3/SDL.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "driver_internal.hpp"
#include "guest_world.hpp"
#include "tarn/setup/install.h"
#include "tarn/setup/sdl_rml_renderer.hpp"
#include "tarn/setup/view.h"
#include "tarn/ui/ui.h"
#include "view_internal.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ViewOptions is not given this size, so it must match the size the view opens at, or the first
// comparison sets unlike frames side by side.
constexpr int kWidth = 960, kHeight = 540;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

const char* verdict(bool within) { return within ? "within" : "OVER"; }

// Returns 0 or 1 for main to add up. Only the view's own time decides it; the ratio to the bare
// renderer is printed for information.
int frame_against_clear() {
  setup_ui::Session session(tarn::native::detail::install_setup_config(), {}, {});
  setup_ui::ViewOptions o;
  o.font_path = tarn::ui::ui_resource_path("LatoLatin-Regular.ttf");
  o.offscreen = true;
  setup_ui::View view(session, o);
  if (!view.open()) {
    std::printf("frame: the view could not open: %s\n", view.last_error().c_str());
    return 1;
  }
  // Nanoseconds over 1e6 give milliseconds: 16,000,000 ns is exactly the 16.0 that still passes.
  const double frame = ziz::host::best_ns_per_call(60, 5, [&] { view.frame(); }) / 1e6;
  view.close();

  SDL_Surface* surface = SDL_CreateSurface(kWidth, kHeight, SDL_PIXELFORMAT_ARGB8888);
  SDL_Renderer* renderer = SDL_CreateSoftwareRenderer(surface);
  const double clear = ziz::host::best_ns_per_call(60, 5, [&] {
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
    SDL_RenderPresent(renderer);
  }) / 1e6;
  SDL_DestroyRenderer(renderer);
  SDL_DestroySurface(surface);
  const bool within = frame <= 16.0;
  std::printf("View::frame() at %dx%d offscreen: %.3f ms vs clear and present %.3f ms (x%.1f); limit 16 ms a frame: %s\n",
              kWidth, kHeight, frame, clear, frame / clear, verdict(within));
  return within ? 0 : 1;
}

// The frame observer does the work here: it starts both clocks, then ends the loop from inside by
// posting a quit event, while this function sits in the driver call.
int driver_loop_cpu() {
  ziz::testing::TempDir home;
  // An empty home holds no remembered installation and GAME_PC_DIR is unset, since either could
  // settle the installation without showing the screen.
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
  unsetenv("GAME_PC_DIR");
  int frames = 0;
  Clock::time_point t0;
  double cpu0 = 0;
  tarn::native::detail::setup_frame_observer() = [&](setup_ui::View&, const setup_ui::Session&) {
    // The clocks start at the first rendered frame, which keeps the screen's start-up out of both
    // figures.
    if (frames++ == 0) {
      t0 = Clock::now();
      cpu0 = ziz::host::clock_ns(CLOCK_PROCESS_CPUTIME_ID) / 1e9;
    } else if (ms_since(t0) >= 3000) {
      SDL_Event quit{};
      quit.type = SDL_EVENT_QUIT;
      SDL_PushEvent(&quit);
    }
  };
  const int result = tarn::native::install_setup_resolve_env(1, 0);
  const double wall = ms_since(t0) / 1000, cpu = ziz::host::clock_ns(CLOCK_PROCESS_CPUTIME_ID) / 1e9 - cpu0;
  // The observer holds references to this function's locals, so it must be gone before they are.
  tarn::native::detail::setup_frame_observer() = nullptr;
  // Result 1 means nothing was chosen, as expected after a quit. With no frame the start times
  // were never set, and one frame spans no measured interval.
  if (result != 1 || frames < 2) {
    std::printf("driver loop: the screen did not run (result %d, %d frames)\n", result, frames);
    return 1;
  }
  // 0.6 s of CPU over 3.0 s of wall gives 0.2, which passes. The clock covers the whole process,
  // so several busy threads can push this above 1.
  const double share = cpu / wall;
  const bool within = share <= 0.3;
  // SDL names no driver once video is shut down; the environment variable, which main always sets,
  // then keeps the %s argument from being null.
  std::printf("driver loop on %s: %.3f s CPU over %.3f s wall, %d frames (%.1f a second): %.3f of a core; limit 0.3: %s\n",
              SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : getenv("SDL_VIDEODRIVER"), cpu, wall, frames,
              frames / wall, share, verdict(within));
  return within ? 0 : 1;
}

// The setup renderer, remembering what one frame draws.
struct Recorder : setup_ui::SdlRmlRenderer {
  using SdlRmlRenderer::SdlRmlRenderer;
  struct Draw {
    Rml::CompiledGeometryHandle geometry;
    Rml::Vector2f translation;
    Rml::TextureHandle texture;
  };
  std::vector<Draw> draws;
  // Must be off before the replay: it goes through RenderGeometry too, and appending to draws
  // while looping over it would invalidate the loop's iterators.
  bool recording = true;
  void RenderGeometry(Rml::CompiledGeometryHandle g, Rml::Vector2f t, Rml::TextureHandle tex) override {
    if (recording) draws.push_back({g, t, tex});
    SdlRmlRenderer::RenderGeometry(g, t, tex);
  }
};

int renderer_against_sdl() {
  SDL_Surface* surface = SDL_CreateSurface(kWidth, kHeight, SDL_PIXELFORMAT_ARGB8888);
  SDL_Renderer* renderer = SDL_CreateSoftwareRenderer(surface);
  // Stays 1 unless the ratio is reached and within its limit, so a document that fails to load
  // counts as a failure.
  int failed = 1;
  {
    Recorder recorder(renderer);
    setup_ui::detail::SetupFileInterface files;
    Rml::SetRenderInterface(&recorder);
    Rml::SetFileInterface(&files);
    std::ifstream in(tarn::ui::ui_resource_path("LatoLatin-Regular.ttf"), std::ios::binary);
    // RmlUi reads the face from this memory without copying it, so the vector has to outlive
    // Rml::Shutdown.
    std::vector<Rml::byte> font((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Rml::Initialise();
    Rml::LoadFontFace(Rml::Span<const Rml::byte>(font.data(), font.size()), "setup", Rml::Style::FontStyle::Normal,
                      Rml::Style::FontWeight::Normal, true);
    Rml::Context* context = Rml::CreateContext("bench", {kWidth, kHeight});
    Rml::ElementDocument* doc = context->LoadDocumentFromMemory(std::string(setup_ui::assets::kDocumentRml), "setup.rml");
    if (doc) {
      doc->Show();
      doc->GetElementById("title")->SetInnerRML("Brum Saga II");
      doc->GetElementById("rows")->SetInnerRML(
          "<div class=\"row\"><span class=\"mark\"></span><span class=\"label\">PC installation</span></div>");
      doc->GetElementById("status")->SetInnerRML("Install is incomplete: missing libOZGui.dll beside Brum2.exe.");
      // Update lays out the text just set; Render then sends its geometry through the recorder,
      // once.
      context->Update();
      context->Render();
      recorder.recording = false;
      // Owns its moved vertices but borrows the indices from the renderer's geometry, so it is
      // usable only until RmlUi releases that geometry.
      struct Plain {
        std::vector<SDL_Vertex> vertices;
        const std::vector<int>* indices;
        SDL_Texture* texture;
        SDL_BlendMode blend;  // the draw mode the renderer uses for it
      };
      std::vector<Plain> plain;
      for (const Recorder::Draw& d : recorder.draws) {
        const setup_ui::SdlRmlRenderer::Geometry* g = recorder.geometry(d.geometry);
        if (!g) continue;
        Plain p{g->vertices, &g->indices, recorder.texture(d.texture),
                g->opaque ? SDL_BLENDMODE_NONE : SDL_BLENDMODE_BLEND};
        for (SDL_Vertex& v : p.vertices) {
          // Translation is applied before timing: x 10 moved by 24 is stored as 34, and the
          // baseline loop is left with bare SDL calls.
          v.position.x += d.translation.x;
          v.position.y += d.translation.y;
        }
        plain.push_back(std::move(p));
      }
      const double ours = ziz::host::best_ns_per_call(40, 5, [&] {
        for (const Recorder::Draw& d : recorder.draws) recorder.RenderGeometry(d.geometry, d.translation, d.texture);
        // SDL queues draw commands; without the flush the loop would time the queueing and not the
        // drawing.
        SDL_FlushRenderer(renderer);
      }) / 1e6;
      const double sdl = ziz::host::best_ns_per_call(40, 5, [&] {
        for (const Plain& p : plain) {
          // SDL takes the blend mode from the texture when there is one, so the renderer's draw
          // mode matters only for untextured triangles.
          if (!p.texture) SDL_SetRenderDrawBlendMode(renderer, p.blend);
          SDL_RenderGeometry(renderer, p.texture, p.vertices.data(), int(p.vertices.size()), p.indices->data(),
                             int(p.indices->size()));
        }
        SDL_FlushRenderer(renderer);
      }) / 1e6;
      const double ratio = ours / sdl;
      failed = ratio <= 1.5 ? 0 : 1;
      std::printf("SdlRmlRenderer, one frame's %zu draws: %.3f ms vs SDL_RenderGeometry of them %.3f ms, ratio %.3f; "
                  "limit 1.5: %s\n",
                  recorder.draws.size(), ours, sdl, ratio, verdict(!failed));
    } else {
      std::printf("renderer: the setup document did not load\n");
    }
    // Shutdown releases geometry and textures through the render interface, so it must run while
    // the recorder and the SDL renderer still exist.
    Rml::Shutdown();
    Rml::SetRenderInterface(nullptr);
    Rml::SetFileInterface(nullptr);
  }
  SDL_DestroyRenderer(renderer);
  SDL_DestroySurface(surface);
  return failed;
}

}  // namespace

// All three measurements run even when an earlier one fails; any failure makes the exit status 1.
int main() {
  // A driver chosen by the caller is kept. The variables must be set before SDL_Init, which reads
  // them.
  setenv("SDL_VIDEODRIVER", getenv("SDL_VIDEODRIVER") ? getenv("SDL_VIDEODRIVER") : "offscreen", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  setenv("TARN_LAN_PRESENCE", "0", 1);
  if (!SDL_Init(SDL_INIT_VIDEO)) {
    std::printf("SDL video is unavailable: %s\n", SDL_GetError());
    return 1;
  }
  int failed = frame_against_clear();
  failed += driver_loop_cpu();
  failed += renderer_against_sdl();
  SDL_Quit();
  return failed ? 1 : 0;
}
