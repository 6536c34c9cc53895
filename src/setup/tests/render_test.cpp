// The setup screen's render interface on SDL's software renderer over a
// plain surface: colours and texels out of premultiplied alpha, handles,
// translation and the scissor.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "tarn/setup/sdl_rml_renderer.hpp"

namespace {

using setup_ui::SdlRmlRenderer;

// Draws squares through SdlRmlRenderer into a surface in memory and reads single pixels back, so
// no window is needed. Canvas owns the surface and its SDL renderer, Square and texel make
// geometry and textures, and expect_near compares a pixel with the wanted colour. In each drawing
// test the Canvas is declared before the SdlRmlRenderer, which is therefore destroyed while the
// SDL renderer still exists. The tests also pin how handles are numbered and what released or
// unknown ones draw.
constexpr int kSize = 64;

// The channels run from 0 to 255 but are ints, so expect_near can subtract them without wrapping
// round.
struct Rgb {
  int r, g, b;
};

// A 64 x 64 ARGB8888 surface under a software renderer, cleared to a colour.
class Canvas {
 public:
  // If either creation fails, renderer stays null and the clear is skipped.
  explicit Canvas(Rgb ground = {0, 0, 0}) {
    surface = SDL_CreateSurface(kSize, kSize, SDL_PIXELFORMAT_ARGB8888);
    renderer = surface ? SDL_CreateSoftwareRenderer(surface) : nullptr;
    if (renderer) clear(ground);
  }
  ~Canvas() {
    // The renderer draws into the surface, so it has to go first.
    if (renderer) SDL_DestroyRenderer(renderer);
    if (surface) SDL_DestroySurface(surface);
  }
  void clear(Rgb c) {
    SDL_SetRenderDrawColor(renderer, Uint8(c.r), Uint8(c.g), Uint8(c.b), 255);
    // SDL clears the whole target whatever the clip rectangle, so the scissor test gets a clean
    // ground even while a region is active.
    SDL_RenderClear(renderer);
  }
  Rgb at(int x, int y) {
    // SDL queues drawing commands; without the flush the surface could still show the state before
    // the last draw.
    SDL_FlushRenderer(renderer);
    // The pitch is in bytes and a pixel takes 4, so pitch / 4 is the step from row to row. A pixel
    // of 0xFF0A141E comes back as {10, 20, 30}.
    const Uint32 p = static_cast<const Uint32*>(surface->pixels)[y * (surface->pitch / 4) + x];
    return {int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff)};
  }
  SDL_Surface* surface = nullptr;
  SDL_Renderer* renderer = nullptr;
};

// A square of four vertices of one premultiplied colour, texture
// coordinates over the whole texture.
struct Square {
  std::array<Rml::Vertex, 4> vertices;
  // Two triangles that share the diagonal from corner 0 to corner 2.
  std::array<int, 6> indices{0, 1, 2, 0, 2, 3};
  Square(float x, float y, float side, Rml::ColourbPremultiplied c) {
    // The corners run round the square: for x = 0, y = 0 and side = 16 they are (0,0), (16,0),
    // (16,16) and (0,16). The same 0 and 1 values serve as texture coordinates.
    const float u[4] = {0, 1, 1, 0}, v[4] = {0, 0, 1, 1};
    for (int i = 0; i < 4; ++i) vertices[i] = {{x + u[i] * side, y + v[i] * side}, c, {u[i], v[i]}};
  }
  // The spans point into this Square, often a temporary that is gone after the statement, while
  // the handle is used later. The renderer has to keep its own copy.
  Rml::CompiledGeometryHandle compile(SdlRmlRenderer& r) const {
    return r.CompileGeometry(Rml::Span<const Rml::Vertex>(vertices.data(), vertices.size()),
                             Rml::Span<const int>(indices.data(), indices.size()));
  }
};

// As a vertex colour it leaves a texel unchanged.
constexpr Rml::ColourbPremultiplied kOpaqueWhite{255, 255, 255, 255};

// Makes a 2 x 2 texture, 16 bytes, of one repeated texel, so filtering between neighbours cannot
// change the sampled colour.
Rml::TextureHandle texel(SdlRmlRenderer& r, std::array<Rml::byte, 4> rgba) {
  std::vector<Rml::byte> pixels;
  for (int i = 0; i < 4; ++i) pixels.insert(pixels.end(), rgba.begin(), rgba.end());
  return r.GenerateTexture(Rml::Span<const Rml::byte>(pixels.data(), pixels.size()), {2, 2});
}

// The slack of 2 allows for rounding when alpha is divided out and blended in again.
void expect_near(Rgb got, Rgb want, const std::string& what, int within = 2) {
  EXPECT_LE(std::abs(got.r - want.r), within) << what << " red " << got.r;
  EXPECT_LE(std::abs(got.g - want.g), within) << what << " green " << got.g;
  EXPECT_LE(std::abs(got.b - want.b), within) << what << " blue " << got.b;
}

class SetupRender : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError(); }
  // Runs after the test body, so its canvases and renderers are already destroyed when SDL shuts
  // down.
  void TearDown() override { SDL_Quit(); }
};

TEST_F(SetupRender, ColoursAndTexelsLeavePremultipliedAlpha) {
  // Dividing out alpha turns {128, 128, 128, 128} into white at alpha 128: 128 over black, and 128
  // + 127 = 255 over white. Blending the stored colour as it is would give about 64 over black.
  // For {200, 0, 0, 100} the division gives 510, held at 255, which blends to 100. Alpha 0 cannot
  // be divided by and must leave the ground as it was.
  struct Case {
    const char* what;
    Rml::ColourbPremultiplied vertex;
    bool textured;
    std::array<Rml::byte, 4> texel;
    Rgb ground, want;
  } cases[] = {
      {"white at half alpha over black", {128, 128, 128, 128}, false, {}, {0, 0, 0}, {128, 128, 128}},
      {"white at half alpha over white", {128, 128, 128, 128}, false, {}, {255, 255, 255}, {255, 255, 255}},
      {"a channel above alpha is clamped", {200, 0, 0, 100}, false, {}, {0, 0, 0}, {100, 0, 0}},
      {"alpha 0 draws nothing", {90, 90, 90, 0}, false, {}, {10, 20, 30}, {10, 20, 30}},
      {"an opaque green texel", kOpaqueWhite, true, {0, 255, 0, 255}, {0, 0, 0}, {0, 255, 0}},
      {"a half red texel over black", kOpaqueWhite, true, {128, 0, 0, 128}, {0, 0, 0}, {128, 0, 0}},
      {"a half red texel over white", kOpaqueWhite, true, {128, 0, 0, 128}, {255, 255, 255}, {255, 127, 127}},
      {"a texel tinted by its vertex", {0, 0, 255, 255}, true, {255, 255, 255, 255}, {0, 0, 0}, {0, 0, 255}},
  };
  for (const Case& c : cases) {
    Canvas canvas(c.ground);
    SdlRmlRenderer r(canvas.renderer);
    // Handle 0 means no texture, so the vertex colour is drawn alone.
    const Rml::TextureHandle t = c.textured ? texel(r, c.texel) : 0;
    r.RenderGeometry(Square(0, 0, kSize, c.vertex).compile(r), {0, 0}, t);
    expect_near(canvas.at(kSize / 2, kSize / 2), c.want, c.what);
  }
}

TEST_F(SetupRender, OneGeometryDrawsAtEachTranslationAndStaysAsCompiled) {
  Canvas canvas;
  SdlRmlRenderer r(canvas.renderer);
  const Rml::CompiledGeometryHandle g = Square(0, 0, 16, kOpaqueWhite).compile(r);
  r.RenderGeometry(g, {0, 0}, 0);
  // The second square covers 32 to 48 on both axes, so (40,40) lies in it and (40,8) in neither.
  r.RenderGeometry(g, {32, 32}, 0);
  expect_near(canvas.at(8, 8), {255, 255, 255}, "at the first place");
  expect_near(canvas.at(40, 40), {255, 255, 255}, "at the second place");
  expect_near(canvas.at(40, 8), {0, 0, 0}, "between");
  canvas.clear({0, 0, 0});
  // Had the translation been added to the stored vertices, this draw would land at 32 again
  // instead of at the origin.
  r.RenderGeometry(g, {0, 0}, 0);
  expect_near(canvas.at(8, 8), {255, 255, 255}, "the stored vertices did not move");
  expect_near(canvas.at(40, 40), {0, 0, 0}, "the stored vertices did not move");

  r.ReleaseGeometry(g);
  // Releasing a handle that was never given out must do nothing.
  r.ReleaseGeometry(12345);
  canvas.clear({0, 0, 0});
  r.RenderGeometry(g, {0, 0}, 0);
  expect_near(canvas.at(8, 8), {0, 0, 0}, "a released geometry draws nothing");
  Square none(0, 0, 16, kOpaqueWhite);
  const Rml::CompiledGeometryHandle empty =
      r.CompileGeometry(Rml::Span<const Rml::Vertex>(none.vertices.data(), 4), Rml::Span<const int>());
  // The handle after g is new although g was released, so an old handle cannot come to mean
  // another geometry.
  EXPECT_EQ(empty, g + 1) << "handles count up";
  r.RenderGeometry(empty, {0, 0}, 0);
  expect_near(canvas.at(8, 8), {0, 0, 0}, "no indices draw nothing");
}

TEST_F(SetupRender, TextureHandlesArePositionsThatAreNeverReused) {
  Canvas canvas;
  SdlRmlRenderer r(canvas.renderer);
  const Rml::TextureHandle red = texel(r, {255, 0, 0, 255}), green = texel(r, {0, 255, 0, 255}),
                           blue = texel(r, {0, 0, 255, 255});
  EXPECT_EQ(red, 1u);
  EXPECT_EQ(green, 2u);
  EXPECT_EQ(blue, 3u);
  r.ReleaseTexture(green);
  r.ReleaseTexture(0);
  r.ReleaseTexture(99);
  // The fourth texture gets 4, not the 2 freed above; releasing 0 and 99 does not disturb the
  // count.
  EXPECT_EQ(texel(r, {255, 255, 0, 255}), 4u);
  struct Case {
    Rml::TextureHandle texture;
    Rgb want;
  } cases[] = {{red, {255, 0, 0}}, {blue, {0, 0, 255}}, {green, {255, 255, 255}}, {77, {255, 255, 255}}};
  const Rml::CompiledGeometryHandle g = Square(0, 0, kSize, kOpaqueWhite).compile(r);
  for (const Case& c : cases) {
    // No clear is needed between rows: the opaque square covers the whole canvas. A released or
    // unknown texture leaves the white of the vertices.
    r.RenderGeometry(g, {0, 0}, c.texture);
    expect_near(canvas.at(10, 10), c.want, "texture " + std::to_string(c.texture) + " (released or unknown: none)");
  }

  // Starts at {5, 5} to show that a refused load sets the size to zero.
  Rml::Vector2i dimensions{5, 5};
  EXPECT_EQ(r.LoadTexture(dimensions, "anything.png"), 0u);
  EXPECT_EQ(dimensions, (Rml::Vector2i{0, 0}));
  const Rml::byte pixel[4] = {1, 2, 3, 4};
  EXPECT_EQ(r.GenerateTexture(Rml::Span<const Rml::byte>(pixel, 4), {0, 1}), 0u);
  // A 2 x 2 texture needs 16 bytes and only 4 are given; accepting it would read past the end of
  // pixel.
  EXPECT_EQ(r.GenerateTexture(Rml::Span<const Rml::byte>(pixel, 4), {2, 2}), 0u) << "fewer bytes than the size";
}

TEST_F(SetupRender, TheScissorComesBackWithItsLastRegion) {
  Canvas canvas;
  SdlRmlRenderer r(canvas.renderer);
  const Rml::CompiledGeometryHandle g = Square(0, 0, kSize, kOpaqueWhite).compile(r);
  r.SetScissorRegion(Rml::Rectanglei::FromPositionSize({8, 8}, {16, 16}));
  r.EnableScissorRegion(true);
  // Switching the scissor off must lift the clipping but keep the region, which the later enable
  // uses without setting it again.
  r.EnableScissorRegion(false);
  r.RenderGeometry(g, {0, 0}, 0);
  expect_near(canvas.at(40, 40), {255, 255, 255}, "no scissor");
  canvas.clear({0, 0, 0});
  r.EnableScissorRegion(true);
  r.RenderGeometry(g, {0, 0}, 0);
  expect_near(canvas.at(12, 12), {255, 255, 255}, "inside the region");
  expect_near(canvas.at(40, 40), {0, 0, 0}, "outside the region");
  canvas.clear({0, 0, 0});
  // The region moves to 32 to 48, so the two sampled points swap: (12,12) falls outside and
  // (40,40) inside.
  r.SetScissorRegion(Rml::Rectanglei::FromPositionSize({32, 32}, {16, 16}));
  r.RenderGeometry(g, {0, 0}, 0);
  expect_near(canvas.at(12, 12), {0, 0, 0}, "a region set while enabled applies at once");
  expect_near(canvas.at(40, 40), {255, 255, 255}, "a region set while enabled applies at once");
}

TEST_F(SetupRender, WithoutARendererNothingIsMade) {
  SdlRmlRenderer r(nullptr);
  EXPECT_EQ(texel(r, {1, 2, 3, 4}), 0u);
  const Rml::CompiledGeometryHandle g = Square(0, 0, 4, kOpaqueWhite).compile(r);
  // Compiling only stores vertices and indices, so it gives a handle even without a renderer; a
  // texture needs one and gives 0.
  EXPECT_EQ(g, 1u);
  // These last calls have no result to compare; they must return without using the null renderer.
  r.RenderGeometry(g, {0, 0}, 0);
  r.EnableScissorRegion(true);
  r.SetScissorRegion(Rml::Rectanglei::FromPositionSize({0, 0}, {1, 1}));
}

}  // namespace
