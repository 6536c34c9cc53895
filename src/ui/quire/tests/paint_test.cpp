// Pixels of the skip button through SDL's software renderer, and what bad
// input leaves: each loads, with one log line per kind of fault.
#include <SDL3/SDL.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "quire_test_support.hpp"
#include "ziz_testing/log_capture.hpp"

namespace quire::testing {
namespace {

// Draws with SDL_RenderGeometry on a software renderer; colours and atlas
// texels are turned back into straight alpha, as SDL blends.
class SoftwareRender : public Rml::RenderInterface {
 public:
  // Untextured geometry is blended with the renderer's draw mode set here; textured geometry uses
  // the mode of its texture, which GenerateTexture sets.
  explicit SoftwareRender(SDL_Renderer* r) : renderer(r) { SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_BLEND); }
  ~SoftwareRender() override {
    for (auto& [h, t] : textures) SDL_DestroyTexture(t);
  }
  // Vertex colours arrive multiplied by their alpha, and SDL's blend multiplies by alpha again, so
  // each channel is divided by it first: 128 at alpha 128 becomes 1.0. Zero alpha gives 0 instead
  // of a division by zero, and the clamp catches channels that rounding left above their alpha.
  Rml::CompiledGeometryHandle CompileGeometry(Rml::Span<const Rml::Vertex> v, Rml::Span<const int> i) override {
    std::vector<SDL_Vertex> out;
    for (const Rml::Vertex& x : v) {
      float a = x.colour.alpha / 255.0f;
      auto straight = [a](Rml::byte c) { return a > 0 ? std::min(c / 255.0f / a, 1.0f) : 0.0f; };
      out.push_back({{x.position.x, x.position.y},
                     {straight(x.colour.red), straight(x.colour.green), straight(x.colour.blue), a},
                     {x.tex_coord.x, x.tex_coord.y}});
    }
    geometry[next] = {std::move(out), {i.begin(), i.end()}};
    return next++;
  }
  void RenderGeometry(Rml::CompiledGeometryHandle g, Rml::Vector2f at, Rml::TextureHandle t) override {
    auto it = geometry.find(g);
    if (it == geometry.end()) return;
    // Works on a copy, because the same handle can be drawn again at another offset and shifts
    // would otherwise add up in the stored vertices.
    std::vector<SDL_Vertex> v = it->second.first;
    for (SDL_Vertex& x : v) {
      x.position.x += at.x;
      x.position.y += at.y;
    }
    SDL_RenderGeometry(renderer, t ? textures[t] : nullptr, v.data(), int(v.size()), it->second.second.data(),
                       int(it->second.second.size()));
  }
  void ReleaseGeometry(Rml::CompiledGeometryHandle g) override { geometry.erase(g); }
  Rml::TextureHandle LoadTexture(Rml::Vector2i&, const Rml::String&) override { return 0; }
  Rml::TextureHandle GenerateTexture(Rml::Span<const Rml::byte> p, Rml::Vector2i d) override {
    std::vector<Rml::byte> straight(p.begin(), p.end());
    // The same division as for vertices, in whole bytes: 64 at alpha 128 becomes 64 * 255 / 128 =
    // 127. Alpha itself is left as it is.
    for (std::size_t k = 0; k + 3 < straight.size(); k += 4) {
      Rml::byte a = straight[k + 3];
      for (int c = 0; c < 3; ++c) straight[k + c] = a ? Rml::byte(std::min(255, straight[k + c] * 255 / a)) : 0;
    }
    SDL_Texture* t = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STATIC, d.x, d.y);
    SDL_UpdateTexture(t, nullptr, straight.data(), d.x * 4);
    SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
    textures[next] = t;
    return next++;
  }
  void ReleaseTexture(Rml::TextureHandle t) override {
    SDL_DestroyTexture(textures[t]);
    textures.erase(t);
  }
  // The last region is kept in `clip`, so enabling can apply it again after a null rectangle has
  // switched clipping off.
  void EnableScissorRegion(bool enable) override { SDL_SetRenderClipRect(renderer, enable ? &clip : nullptr); }
  void SetScissorRegion(Rml::Rectanglei r) override {
    clip = {r.p0.x, r.p0.y, r.Width(), r.Height()};
    SDL_SetRenderClipRect(renderer, &clip);
  }

 private:
  SDL_Renderer* renderer;
  SDL_Rect clip{};
  std::map<std::uintptr_t, std::pair<std::vector<SDL_Vertex>, std::vector<int>>> geometry;
  std::map<std::uintptr_t, SDL_Texture*> textures;
  // Geometry and textures draw handles from this one counter. It starts at 1 because
  // RenderGeometry takes texture 0 as none.
  std::uintptr_t next = 1;
};

struct Rgb {
  int r, g, b;
};

// Paints over opaque black, where a colour shows as its channels times its alpha: the border's
// 220, 238, 255 at 80% becomes 176, 190, 204, and the fill's 10, 18, 29 at 55% becomes about 5,
// 10, 16.
TEST(QuirePaint, SkipButtonPixels) {
  SDL_Surface* surface = SDL_CreateSurface(200, 100, SDL_PIXELFORMAT_RGBA32);
  ASSERT_NE(surface, nullptr);
  SDL_Renderer* renderer = SDL_CreateSoftwareRenderer(surface);
  ASSERT_NE(renderer, nullptr) << SDL_GetError();
  SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
  SDL_RenderClear(renderer);
  {
    // The inner scope ends the session first, then this object with its textures, and both before
    // SDL_DestroyRenderer, which would free those textures itself.
    SoftwareRender render(renderer);
    Session s(&render, {200, 100}, 1);
    Rml::ElementDocument* doc = s.context->LoadDocumentFromMemory(kSkipDocument);
    ASSERT_NE(doc, nullptr);
    doc->Show();
    Rml::Element* skip = doc->GetElementById("skip");
    for (auto [p, v] : {std::pair{"left", "10%"}, {"top", "20%"}, {"width", "60%"}, {"height", "60%"}}) skip->SetProperty(p, v);
    s.context->Render();
    // SDL queues draw commands, so they have to be flushed to the surface before its pixels are
    // read.
    SDL_RenderPresent(renderer);
    // RGBA32 fixes the byte order as red, green, blue, alpha on every platform. Rows are stepped
    // by pitch, which may exceed 200 * 4.
    auto at = [&](int x, int y) {
      const Rml::byte* p = static_cast<const Rml::byte*>(surface->pixels) + y * surface->pitch + x * 4;
      return Rgb{p[0], p[1], p[2]};
    };
    auto near = [](Rgb got, Rgb want) {
      return std::abs(got.r - want.r) <= 1 && std::abs(got.g - want.g) <= 1 && std::abs(got.b - want.b) <= 1;
    };
    BoxF box = border_box(skip);
    // The probes below are fixed coordinates that assume this box: x 20 to 140, y 20 to 80, with a
    // 2 px border, so x 21 is border and 35 is fill.
    ASSERT_FLOAT_EQ(box.x, 20);
    ASSERT_FLOAT_EQ(box.h, 60);
    Rgb fill = at(35, 50), border = at(21, 50);
    EXPECT_TRUE(near(fill, {5, 10, 16})) << fill.r << "," << fill.g << "," << fill.b;
    EXPECT_TRUE(near(border, {176, 190, 204})) << border.r << "," << border.g << "," << border.b;
    // The huge radius is limited to half the height, 30 px, so the four corner pixels lie outside
    // the rounded shape and keep the clear colour.
    for (auto [x, y] : {std::pair{20, 20}, {139, 20}, {20, 79}, {139, 79}}) {
      Rgb corner = at(x, y);
      EXPECT_TRUE(near(corner, {0, 0, 0})) << "corner " << x << "," << y << " is untouched";
    }
    BoxF label = border_box(doc->GetElementById("skip-label"));
    int lit = 0;
    // The range stays clear of the border, whose red of 176 would also pass the threshold. Inside
    // it the fill's red is about 5, so anything over 100 is text.
    for (int y = 24; y < 76; ++y) {
      for (int x = 52; x < 108; ++x) {  // between the round ends
        if (at(x, y).r <= 100) continue;
        ++lit;
        EXPECT_TRUE(x >= std::floor(label.x) - 1 && x <= label.x + label.w + 1 && y >= std::floor(label.y) - 1 &&
                    y <= label.y + label.h + 1)
            << "a text pixel at " << x << "," << y << " lies outside the label";
      }
    }
    EXPECT_GT(lit, 20) << "the label is drawn";
  }
  SDL_DestroyRenderer(renderer);
  SDL_DestroySurface(surface);
}

TEST(QuireInput, BadInputLoadsWithOneLineEach) {
  std::string huge(1 << 20, 'x');
  // A space at every eighth byte makes words of seven letters, so the text has places to wrap.
  for (std::size_t i = 7; i < huge.size(); i += 8) huge[i] = ' ';
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "<div>";
  deep += "deep";
  // `line` is a part of the message that must be logged exactly once. The unknown property is
  // declared twice and matches two divs, and the unknown family reaches both body and span, so a
  // report per use would fail.
  struct Case {
    const char* what;
    std::string rml;
    const char* line;
  } cases[] = {
      {"1 MB of text", "<rml><body>" + huge + "</body></rml>", "is cut to"},
      {"10,000 levels", "<rml><body>" + deep + "</body></rml>", "nests deeper"},
      {"an unknown property", "<rml><head><style>div { colour: red; colour: blue; }</style></head><body><div>a</div><div>b</div></body></rml>",
       "unknown property 'colour'"},
      {"a missing sheet", "<rml><head><link type='text/rcss' href='/nonexistent/missing.rcss' /></head><body>x</body></rml>",
       "could not be read"},
      {"an unknown family", "<rml><head><style>body { font-family: nowhere; }</style></head><body>a <span>b</span></body></rml>",
       "no font face answers family 'nowhere'"},
  };
  for (const Case& c : cases) {
    RecordingRender render;
    Session s(&render, {640, 480}, 1);
    // Starts after the session is up, so that messages from initialising and loading fonts are not
    // captured.
    ziz::testing::CaptureLog log;
    Rml::ElementDocument* doc = s.context->LoadDocumentFromMemory(c.rml);
    ASSERT_NE(doc, nullptr) << c.what;
    doc->Show();
    s.context->Render();
    // The second frame checks that a fault already reported is not logged again.
    s.context->Render();
    int hits = 0;
    for (const std::string& l : log.lines()) hits += l.find(c.line) != std::string::npos;
    EXPECT_EQ(hits, 1) << c.what << ":\n" << log.all();
  }
  RecordingRender render;
  Session s(&render, {640, 480}, 1);
  ziz::testing::CaptureLog log;
  EXPECT_FALSE(Rml::LoadFontFace("/nonexistent/missing.ttf"));
  // Stricter than the loop above: here every captured line counts, not just those that match.
  EXPECT_EQ(log.lines().size(), 1u) << log.all();
}

}  // namespace
}  // namespace quire::testing
