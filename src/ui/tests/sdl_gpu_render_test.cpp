// The overlay's render interface on lavapipe: exact pixels of 64 x 64
// frames, the buffer pool over many frames, an icon cell of an OZB file,
// and a claimed window.
#include <SDL3/SDL.h>

#include <vector>

#include "ozb_writer.hpp"
#include "tarn/gpu/gpu.h"
#include "tarn/ui/ozb.h"
#include "tarn/ui/ozb_texture.hpp"
#include "tarn/ui/sdl_gpu_render.hpp"
#include "tarn/ui/ui.h"
#include "ziz_testing/lavapipe.hpp"
#include "ziz_testing/log_capture.hpp"
#include "ziz_testing/temp_dir.hpp"
#include "ziz_testing/xvfb.hpp"

namespace {

// Side of the square target in pixels. One icon cell is also 64 x 64, so the icon test can draw a
// cell over the whole target and find its corners at pixels 0 and 63.
constexpr Uint32 kSize = 64;

// The last argument is the second texture coordinate; left out, both coordinates are 0.
Rml::Vertex v(float x, float y, Rml::ColourbPremultiplied c, float u = 0, float w = 0) { return {{x, y}, c, {u, w}}; }

// Corners run clockwise on screen from the top left, the order kQuad counts on. The texture
// coordinates go from 0 to 1, so a texture is stretched over the whole square whatever its size.
std::vector<Rml::Vertex> square(float x0, float y0, float x1, float y1, Rml::ColourbPremultiplied c) {
  return {v(x0, y0, c, 0, 0), v(x1, y0, c, 1, 0), v(x1, y1, c, 1, 1), v(x0, y1, c, 0, 1)};
}
// Two triangles that share the diagonal from corner 0 to corner 2.
const std::vector<int> kQuad = {0, 1, 2, 0, 2, 3};

// Renders offscreen into a texture that can be read back, so the tests compare pixels without a
// window.
class OverlayGpu : public ::testing::Test {
 protected:
  // A failed ASSERT or a skip leaves SetUp at that point, so the later members stay null and
  // TearDown has to cope with that.
  void SetUp() override {
    ZIZ_USE_LAVAPIPE_OR_SKIP();
    ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
    device = SDL_CreateGPUDevice(SDL_GPU_SHADERFORMAT_SPIRV, false, nullptr);
    ASSERT_NE(device, nullptr) << SDL_GetError();
    SDL_GPUTextureCreateInfo info{};
    info.type = SDL_GPU_TEXTURETYPE_2D;
    info.format = SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM;
    info.usage = SDL_GPU_TEXTUREUSAGE_COLOR_TARGET | SDL_GPU_TEXTUREUSAGE_SAMPLER;
    info.width = info.height = kSize;
    info.layer_count_or_depth = info.num_levels = 1;
    target = SDL_CreateGPUTexture(device, &info);
    ASSERT_NE(target, nullptr);
    render = std::make_unique<OzbTextureRenderInterface>(device, nullptr);
  }
  // The render interface was built on the device, so it is shut down and destroyed before the
  // device goes. The null checks cover a SetUp that stopped half way.
  void TearDown() override {
    if (render) render->Shutdown();
    render.reset();
    if (target) SDL_ReleaseGPUTexture(device, target);
    if (device) SDL_DestroyGPUDevice(device);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }

  // A frame cleared to black, then `draw` between BeginFrame and EndFrame.
  template <typename Draw>
  std::vector<Uint8> frame(Draw draw) {
    SDL_GPUCommandBuffer* cmd = SDL_AcquireGPUCommandBuffer(device);
    SDL_GPUColorTargetInfo clear{};
    clear.texture = target;
    clear.clear_color = {0, 0, 0, 1};
    clear.load_op = SDL_GPU_LOADOP_CLEAR;
    clear.store_op = SDL_GPU_STOREOP_STORE;
    // This pass draws nothing. Beginning it performs the clear and ending it stores the black,
    // over which the render interface then draws.
    SDL_EndGPURenderPass(SDL_BeginGPURenderPass(cmd, &clear, 1, nullptr));
    render->BeginFrame(cmd, target, kSize, kSize);
    draw(*render);
    render->EndFrame();
    SDL_GPUFence* fence = SDL_SubmitGPUCommandBufferAndAcquireFence(cmd);
    // Submitting does not wait for the GPU. Waiting on the fence finishes this frame before its
    // pixels are read and before the next frame begins.
    SDL_WaitForGPUFences(device, true, &fence, 1);
    SDL_ReleaseGPUFence(device, fence);
    std::vector<Uint8> bgra(kSize * kSize * 4);
    // The bytes arrive in the target's own order, blue first, despite the function's name; at()
    // relies on that.
    EXPECT_EQ(gpu_readback_texture_rgba(device, target, kSize, kSize, bgra.data(), Uint32(bgra.size())), 1);
    return bgra;
  }
  // Packs the four bytes as 0xAARRGGBB: a red pixel is stored as 0, 0, 255, 255 and comes back as
  // 0xFFFF0000. The position is not checked, so x and y must stay below kSize.
  static Uint32 at(const std::vector<Uint8>& p, int x, int y) {
    const Uint8* q = p.data() + (y * kSize + x) * 4;
    return Uint32(q[3]) << 24 | Uint32(q[2]) << 16 | Uint32(q[1]) << 8 | q[0];
  }
  // The vertices are gone once this returns, so later draws depend on the handle alone. The caller
  // releases it; outside an open frame the handle is 0.
  Rml::CompiledGeometryHandle red_square(Rml::RenderInterface& r, float x0 = 10, float y0 = 10, float x1 = 30, float y1 = 30) {
    std::vector<Rml::Vertex> s = square(x0, y0, x1, y1, {255, 0, 0, 255});
    return r.CompileGeometry(s, kQuad);
  }

  // Null until SetUp creates them, which is how TearDown knows what there is to release.
  SDL_GPUDevice* device = nullptr;
  SDL_GPUTexture* target = nullptr;
  std::unique_ptr<OzbTextureRenderInterface> render;
};

// In the 0xAARRGGBB layout that at() returns.
constexpr Uint32 kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlack = 0xFF000000;

TEST_F(OverlayGpu, QuadTranslationScissorAndTexture) {
  std::vector<Uint8> p = frame([&](Rml::RenderInterface& r) {
    Rml::CompiledGeometryHandle g = red_square(r);
    r.RenderGeometry(g, {0, 0}, 0);
    r.RenderGeometry(g, {30, 30}, 0);  // 40..60
    r.EnableScissorRegion(true);
    r.SetScissorRegion({{0, 40}, {20, 200}});  // clamped to the target
    r.RenderGeometry(g, {0, 30}, 0);           // 10..30 x 40..60, cut at x 20
    r.EnableScissorRegion(false);
    r.ReleaseGeometry(g);
  });
  // The quad spans 10 to 30, so pixel 29, with its centre at 29.5, is the last one filled and
  // pixel 30 is not. The scissored quad would reach x 30 without the scissor: x 15 lies left of
  // the cut at 20 and stays red, x 25 lies right of it and stays black.
  struct Case {
    const char* what;
    int x, y;
    Uint32 want;
  } cases[] = {
      {"inside the quad", 20, 20, kRed}, {"outside it", 5, 5, kBlack}, {"its last pixel", 29, 29, kRed},
      {"past its edge", 30, 30, kBlack}, {"translated", 50, 50, kRed}, {"scissored in", 15, 50, kRed},
      {"scissored out", 25, 50, kBlack},
  };
  for (const Case& c : cases) EXPECT_EQ(at(p, c.x, c.y), c.want) << c.what;

  Rml::byte green[4 * 4] = {};
  // Sets green and alpha of the four texels to 255. They are opaque, so premultiplied and straight
  // colour are the same here.
  for (int i = 0; i < 4; ++i) green[i * 4 + 1] = green[i * 4 + 3] = 255;
  Rml::TextureHandle texture = render->GenerateTexture(green, {2, 2});
  ASSERT_NE(texture, 0u);
  p = frame([&](Rml::RenderInterface& r) {
    std::vector<Rml::Vertex> s = square(0, 0, 32, 32, {255, 255, 255, 255});
    Rml::CompiledGeometryHandle g = r.CompileGeometry(s, kQuad);
    r.RenderGeometry(g, {0, 0}, texture);
    r.ReleaseTexture(texture);  // after the draw in the list
    r.ReleaseGeometry(g);
  });
  EXPECT_EQ(at(p, 16, 16), kGreen);
  // The translated quad of the first frame began at 40, 40, so black here also shows that the
  // second frame started from a fresh clear.
  EXPECT_EQ(at(p, 40, 40), kBlack);
}

TEST_F(OverlayGpu, EdgesOfTheCommandList) {
  // Captures from before the first compile, since the single line counted at the end comes from
  // that call.
  ziz::testing::CaptureLog log;
  EXPECT_EQ(red_square(*render), 0u) << "no frame is open";
  std::vector<Uint8> p = frame([&](Rml::RenderInterface& r) {
    Rml::Matrix4f m = Rml::Matrix4f::Identity();
    // Row 0, column 3 is the x translation, so the square at 0..8 lands at 32..40 and covers the
    // pixel 34, 4 checked below.
    m(0, 3) = 32;  // a transform moves later draws
    r.SetTransform(&m);
    Rml::CompiledGeometryHandle g = red_square(r, 0, 0, 8, 8);
    r.RenderGeometry(g, {0, 0}, 0);
    r.SetTransform(nullptr);
    Rml::CompiledGeometryHandle late = red_square(r, 0, 0, 4, 4);  // compiled after a queued draw
    r.RenderGeometry(late, {0, 0}, 0);
    // Drawing handle 0 must do nothing and must not log, or the line count at the end would be
    // off.
    r.RenderGeometry(0, {0, 0}, 0);
    EXPECT_EQ(r.CompileGeometry({}, {}), 0u) << "empty geometry";
    r.EnableScissorRegion(true);
    r.SetScissorRegion({{100, 100}, {120, 120}});  // off the target: nothing
    r.RenderGeometry(g, {0, 0}, 0);
    r.ReleaseGeometry(g);
    r.ReleaseGeometry(late);
  });
  EXPECT_EQ(at(p, 34, 4), kRed) << "the transformed draw";
  EXPECT_EQ(at(p, 2, 2), kRed) << "the plain draw";
  // Inside g's untransformed 0..8 but outside the 4 x 4 square. It would turn red if g lost its
  // transform, or if the draw under the offscreen scissor got through.
  EXPECT_EQ(at(p, 6, 6), kBlack);
  EXPECT_EQ(log.lines().size(), 1u) << "one line for the compile outside a frame:\n" << log.all();
}

TEST_F(OverlayGpu, AnSvgAndThePoolOverManyFrames) {
  Rml::Vector2i dims;
  Rml::TextureHandle svg = render->LoadTexture(dims, tarn::ui::ui_resource_path("assign_on.svg"));
  ASSERT_NE(svg, 0u);
  EXPECT_EQ(dims, (Rml::Vector2i{24, 24}));
  std::vector<Uint8> p = frame([&](Rml::RenderInterface& r) {
    std::vector<Rml::Vertex> s = square(0, 0, 24, 24, {255, 255, 255, 255});
    Rml::CompiledGeometryHandle g = r.CompileGeometry(s, kQuad);
    r.RenderGeometry(g, {0, 0}, svg);
    r.ReleaseGeometry(g);
  });
  EXPECT_EQ(at(p, 12, 12), 0xFF5AA2FFu) << "the icon's fill";
  EXPECT_EQ(at(p, 0, 0), kBlack) << "its transparent corner";
  render->ReleaseTexture(svg);
  // The squares take widths 1 to 7 in turn, but each has four vertices and six indices. Buffers
  // handed back by one frame can therefore serve the next, and without reuse the pool would grow
  // with the 600 frames.
  for (int i = 0; i < 600; ++i) {
    frame([&](Rml::RenderInterface& r) {
      Rml::CompiledGeometryHandle g = red_square(r, 0, 0, float(1 + i % 7), 4);
      r.RenderGeometry(g, {0, 0}, 0);
      r.ReleaseGeometry(g);
    });
  }
  EXPECT_LE(render->pooled_buffers(), 4u) << "released buffers are reused";
  EXPECT_EQ(render->buffers_in_use(), 0u);
}

// A 256 x 256 picture of red icons with cell 5 (second row, second column
// as seen) in colour; its rows are stored bottom-up.
ziz::ozb::Bytes icons(Uint8 r, Uint8 g, Uint8 b) {
  ziz::ozb::Bytes rgba(256 * 256 * 4);
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      // With four 64 pixel cells to a row, cell 5 is row 1, column 1: x 64 to 127 and, seen from
      // the top, y 64 to 127. Stored bottom-up, those rows become 128 to 191.
      const bool cell5 = x >= 64 && x < 128 && y >= 128 && y < 192;
      Uint8* p = rgba.data() + (y * 256 + x) * 4;
      p[0] = cell5 ? r : 255, p[1] = cell5 ? g : 0, p[2] = cell5 ? b : 0, p[3] = 255;
    }
  }
  ziz::ozb::Writer w;
  w.image(256, 256, OZB_FORMAT_RGBA8888, rgba);
  return w.build();
}

// The same source string is loaded twice while the file behind it changes, so a picture kept from
// the first load would fail the second round.
TEST_F(OverlayGpu, AnOzbIconCellIsReadAnewAtEachLoad) {
  ziz::testing::TempDir dir;
  const std::string path = (dir / "icons.ozb").string();
  const std::string source = render->source_for(path, 5);
  // The wanted colours are the two icon fills in at()'s layout: 40, 200, 90 is 28, C8, 5A in hex,
  // and 10, 20, 30 is 0A, 14, 1E.
  for (Uint32 want : {0xFF28C85Au, 0xFF0A141Eu}) {
    ziz::testing::write_file(path, want == 0xFF28C85Au ? icons(40, 200, 90) : icons(10, 20, 30));
    Rml::Vector2i dims;
    Rml::TextureHandle icon = render->LoadTexture(dims, source);
    ASSERT_NE(icon, 0u);
    EXPECT_EQ(dims, (Rml::Vector2i{64, 64}));
    std::vector<Uint8> p = frame([&](Rml::RenderInterface& r) {
      std::vector<Rml::Vertex> s = square(0, 0, 64, 64, {255, 255, 255, 255});
      Rml::CompiledGeometryHandle g = r.CompileGeometry(s, kQuad);
      r.RenderGeometry(g, {0, 0}, icon);
      r.ReleaseGeometry(g);
    });
    EXPECT_EQ(at(p, 32, 32), want) << "the cell's colour, none of the red around it";
    EXPECT_EQ(at(p, 0, 0), kBlack) << "outside the circle";
    EXPECT_EQ(at(p, 63, 63), kBlack);
    const Uint32 edge = at(p, 0, 32);  // half covered: half the colour over black
    // Compares the green byte alone and asks for a value strictly between black and the full
    // colour, so the exact rounding at the edge does not matter.
    EXPECT_GT(edge & 0xFF00, 0u);
    EXPECT_LT(edge & 0xFF00, want & 0xFF00);
    render->ReleaseTexture(icon);
  }
}

class OverlayWindow : public ziz::testing::XvfbTest {};

TEST_F(OverlayWindow, DrawsIntoAClaimedSwapchain) {
  ZIZ_USE_LAVAPIPE_OR_SKIP();
  ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
  SDL_Window* window = SDL_CreateWindow("overlay", int(kSize), int(kSize), 0);
  ASSERT_NE(window, nullptr);
  SDL_GPUDevice* device = SDL_CreateGPUDevice(SDL_GPU_SHADERFORMAT_SPIRV, false, nullptr);
  ASSERT_NE(device, nullptr);
  ASSERT_TRUE(SDL_ClaimWindowForGPUDevice(device, window)) << SDL_GetError();
  {
    ziz::testing::CaptureLog log;
    RenderInterface_SDL_GPU render(device, window);
    for (int i = 0; i < 3; ++i) {
      SDL_GPUCommandBuffer* cmd = SDL_AcquireGPUCommandBuffer(device);
      SDL_GPUTexture* swapchain = nullptr;
      Uint32 w = 0, h = 0;
      ASSERT_TRUE(SDL_WaitAndAcquireGPUSwapchainTexture(cmd, window, &swapchain, &w, &h));
      // The acquire can succeed without giving a texture, for example for a minimised window.
      // Nothing is drawn then, but the command buffer must still be submitted.
      if (swapchain) {
        render.BeginFrame(cmd, swapchain, w, h);
        std::vector<Rml::Vertex> s = square(0, 0, 16, 16, {255, 0, 0, 255});
        Rml::CompiledGeometryHandle g = render.CompileGeometry(s, kQuad);
        EXPECT_NE(g, 0u);
        render.RenderGeometry(g, {0, 0}, 0);
        render.ReleaseGeometry(g);
        render.EndFrame();
      }
      SDL_SubmitGPUCommandBuffer(cmd);
    }
    // These frames are submitted without a fence, so the GPU may still be using the buffers; wait
    // before Shutdown releases them.
    SDL_WaitForGPUIdle(device);
    render.Shutdown();
    EXPECT_TRUE(log.lines().empty()) << log.all();
  }
  // The inner block has ended, so the render interface is destroyed before the window is released
  // and the device goes.
  SDL_ReleaseWindowFromGPUDevice(device, window);
  SDL_DestroyGPUDevice(device);
  SDL_DestroyWindow(window);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace
