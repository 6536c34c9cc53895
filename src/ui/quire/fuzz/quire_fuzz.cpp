// libFuzzer target over quire: markup, a style sheet, property values and
// an input script, separated by NUL bytes. Every input must load, lay out,
// draw and take its input without a fault, and Shutdown must release every
// geometry and texture it made.
#include <cstdint>
#include <set>
#include <string>

#include "quire/rml.hpp"
#include "ziz_fuzz/harness.hpp"

namespace {

// Runs one whole session per input, from Initialise to Shutdown, against a renderer that draws
// nothing and only keeps books. Tracking hands out handles and checks each call against the sets
// of those still live, while LLVMFuzzerTestOneInput turns the four input parts into a document,
// property changes and events. Both sets must be empty once Shutdown returns, so the renderer has
// to outlive that call.
class Tracking : public Rml::RenderInterface {
 public:
  Rml::CompiledGeometryHandle CompileGeometry(Rml::Span<const Rml::Vertex> v, Rml::Span<const int> i) override {
    for (int index : i) ziz::fuzz::check(index >= 0 && std::size_t(index) < v.size(), "indices stay inside the vertices");
    // Counting up before use means 0, the handle for none, is never given out. Geometry and
    // textures share the counter, so releasing one as the other fails the check.
    live.insert(++next);
    return next;
  }
  void RenderGeometry(Rml::CompiledGeometryHandle g, Rml::Vector2f, Rml::TextureHandle) override {
    ziz::fuzz::check(live.count(g) == 1, "only live geometry is drawn");
  }
  void ReleaseGeometry(Rml::CompiledGeometryHandle g) override {
    ziz::fuzz::check(live.erase(g) == 1, "geometry is released once");
  }
  Rml::TextureHandle LoadTexture(Rml::Vector2i& d, const Rml::String&) override {
    d = {16, 16};
    textures.insert(++next);
    return next;
  }
  Rml::TextureHandle GenerateTexture(Rml::Span<const Rml::byte> p, Rml::Vector2i d) override {
    // Four bytes per pixel: a 16 by 16 texture must bring exactly 1024.
    ziz::fuzz::check(p.size() == std::size_t(d.x) * std::size_t(d.y) * 4, "texture bytes match their size");
    textures.insert(++next);
    return next;
  }
  void ReleaseTexture(Rml::TextureHandle t) override {
    ziz::fuzz::check(textures.erase(t) == 1, "a texture is released once");
  }
  void EnableScissorRegion(bool) override {}
  void SetScissorRegion(Rml::Rectanglei) override {}
  std::set<std::uintptr_t> live, textures;

 private:
  std::uintptr_t next = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> parts = ziz::fuzz::split({data, size}, '\0', 4);
  // Short inputs give fewer parts; the missing ones become empty strings, so the indexing below
  // stays in range.
  parts.resize(4);
  Tracking render;
  Rml::SetRenderInterface(&render);
  Rml::Initialise();
  Rml::LoadFontFace(std::string(ZIZ_UI_RESOURCE_DIR) + "/LatoLatin-Regular.ttf");
  Rml::Context* context = Rml::CreateContext("fuzz", {320, 240});
  Rml::ElementDocument* doc = context->LoadDocumentFromMemory(
      "<rml><head><style>" + parts[1] + "</style></head><body>" + parts[0] + "</body></rml>");
  if (doc) {
    doc->Show();
    std::vector<Rml::Element*> all;
    doc->GetElementsByTagName(all, "div");
    std::size_t at = 0;
    for (std::size_t line = 0; line < parts[2].size();) {
      std::size_t end = parts[2].find('\n', line);
      std::string decl = parts[2].substr(line, end == std::string::npos ? std::string::npos : end - line);
      std::size_t colon = decl.find(':');
      // Declarations go round the divs in turn: with three divs, the fourth line lands on the
      // first again. Without divs the document takes them all.
      Rml::Element* target = all.empty() ? doc : all[at++ % all.size()];
      if (colon != std::string::npos) target->SetProperty(decl.substr(0, colon), decl.substr(colon + 1));
      if (end == std::string::npos) break;
      line = end + 1;
    }
    // A first frame is drawn before any input, so the script also meets geometry that already
    // exists.
    context->Render();
    const std::string& script = parts[3];
    // Each step takes two bytes, an action and its argument. A lone last byte is ignored, and the
    // cap allows at most 256 steps.
    for (std::size_t i = 0; i + 1 < script.size() && i < 512; i += 2) {
      int a = static_cast<unsigned char>(script[i]), b = static_cast<unsigned char>(script[i + 1]);
      switch (a % 9) {
        // Scales the argument to the initial 320 by 240 surface: 255 gives x 318 and y 105.
        case 0: context->ProcessMouseMove(b * 320 / 256, (b * 7) % 240, 0); break;
        case 1: context->ProcessMouseButtonDown(b % 2, 0); break;
        case 2: context->ProcessMouseButtonUp(b % 2, 0); break;
        // The wheel delta runs from -2 to 2, so zero is tried as well.
        case 3: context->ProcessMouseWheel(float(b % 5) - 2, 0); break;
        case 4: context->ProcessKeyDown(Rml::Input::KeyIdentifier(b % 100), b & 1 ? Rml::Input::KM_SHIFT : 0); break;
        case 5: context->ProcessKeyUp(Rml::Input::KeyIdentifier(b % 100), 0); break;
        case 6: context->ProcessTouchStart({{Rml::TouchId(b % 3), {float(b), float(b % 240)}}}, 0); break;
        case 7: context->ProcessTouchMove({{Rml::TouchId(b % 3), {float(b), float((b * 3) % 240)}}}, 0); break;
        default: context->ProcessTouchEnd({{Rml::TouchId(b % 3), {float(b), float(b % 240)}}}, 0); break;
      }
      // These bits come from the same byte as the action, so a step can do both: 0x10 is 16, which
      // moves a touch (16 % 9 is 7) and then resizes. Sizes run from 100 by 80 to 355 by 207.
      if (a & 0x10) context->SetDimensions({100 + b, 80 + b / 2});
      // The element is looked up afresh at each step because earlier replacements may have removed
      // it.
      if (a & 0x20) doc->GetElementById("x") ? doc->GetElementById("x")->SetInnerRML(parts[0].substr(0, 256)) : void();
      context->Render();
    }
  }
  // Runs even when no document loaded, and before the checks, which hold only once everything has
  // been released.
  Rml::Shutdown();
  ziz::fuzz::check(render.live.empty(), "Shutdown releases every geometry");
  ziz::fuzz::check(render.textures.empty(), "Shutdown releases every texture");
  return 0;
}
