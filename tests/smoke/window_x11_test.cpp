// An SDL window on a private Xvfb server, and SDL's GPU swapchain on it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sdl_support.hpp"
#include "ziz_testing/child.hpp"
#include "ziz_testing/env.hpp"
#include "ziz_testing/lavapipe.hpp"
#include "ziz_testing/xvfb.hpp"

namespace ziz::smoke {
namespace {

// Two tests open an SDL window on the fixture's X server. The first checks the video driver, the
// screen size and that showing a hidden window takes effect. The second clears the GPU swapchain
// to one colour and judges the result from the X root window rather than from the GPU, so the
// whole path to the server is covered. There screenshot fills a byte string and count_unlike
// compares the window's rectangle in it with the wanted colour, round after round, until no pixel
// differs or the deadline passes.
constexpr int kWindowWidth = 320;
constexpr int kWindowHeight = 240;
constexpr SDL_FColor kPresented = {0.8f, 0.2f, 0.4f, 1.0f};

class WindowSmoke : public testing::XvfbTest {};

Window create_window(SDL_WindowFlags flags = 0) {
  return Window(SDL_CreateWindow("zizivorazu smoke", kWindowWidth, kWindowHeight, flags));
}

// The root window of the X server as packed 8-bit RGB, through ImageMagick.
bool screenshot(std::string* rgb, std::string* error) {
  // rgb:- sends headerless samples to stdout, row by row, and -depth 8 makes each one a single
  // byte. count_unlike's three-bytes-per-pixel indexing depends on both.
  testing::ChildResult r = testing::run_program({"import", "-window", "root", "-depth", "8", "rgb:-"});
  if (r.exit_code != 0) {
    *error = "import failed (exit " + std::to_string(r.exit_code) + "): " + r.err;
    return false;
  }
  *rgb = std::move(r.out);
  return true;
}

// Pixels of the window's area, away from its border, that differ from want.
int count_unlike(const std::string& rgb, int screen_width, const SDL_Rect& area, Rgba8 want) {
  int unlike = 0;
  // For a 320 by 240 window at (0,0) this visits x 2 to 317 and y 2 to 237, so the result is at
  // most 316 * 236 = 74576.
  for (int y = area.y + 2; y < area.y + area.h - 2; ++y) {
    for (int x = area.x + 2; x < area.x + area.w - 2; ++x) {
      // On a 1024-wide screen, pixel (10, 2) starts at (2 * 1024 + 10) * 3 = 6174. There is no
      // bounds check: the caller must first make sure that area lies on the screen and that rgb
      // holds every row.
      std::size_t at = (static_cast<std::size_t>(y) * screen_width + x) * 3;
      // Plain char may be signed, and a sample of 0xCC would then compare as -52.
      auto px = reinterpret_cast<const unsigned char*>(rgb.data() + at);
      if (px[0] != want.r || px[1] != want.g || px[2] != want.b) ++unlike;
    }
  }
  return unlike;
}

TEST_F(WindowSmoke, ShowsWindowOnX11) {
  SdlVideo video;
  ASSERT_TRUE(video.ok()) << video.error();
  EXPECT_STREQ(SDL_GetCurrentVideoDriver(), "x11");

  SDL_Rect bounds{};
  ASSERT_TRUE(SDL_GetDisplayBounds(SDL_GetPrimaryDisplay(), &bounds)) << SDL_GetError();
  EXPECT_EQ(bounds.w, 1024);  // the fixture's screen, not some other display
  EXPECT_EQ(bounds.h, 768);

  // Starting hidden gives the flag check below something to prove.
  Window window = create_window(SDL_WINDOW_HIDDEN);
  ASSERT_TRUE(window) << SDL_GetError();
  ASSERT_TRUE(SDL_ShowWindow(window.get())) << SDL_GetError();
  // Showing is only a request to the X server, so wait for it before reading the flags and the
  // size.
  EXPECT_TRUE(SDL_SyncWindow(window.get()));
  EXPECT_FALSE(SDL_GetWindowFlags(window.get()) & SDL_WINDOW_HIDDEN);
  int w = 0, h = 0;
  ASSERT_TRUE(SDL_GetWindowSizeInPixels(window.get(), &w, &h)) << SDL_GetError();
  EXPECT_EQ(w, kWindowWidth);
  EXPECT_EQ(h, kWindowHeight);
}

TEST_F(WindowSmoke, GpuSwapchainPresentsToWindow) {
  ZIZ_USE_LAVAPIPE_OR_SKIP();
  if (testing::find_in_path("import").empty()) {
    GTEST_SKIP() << "ImageMagick's import is not installed (package imagemagick)";
  }
  SdlVideo video;
  ASSERT_TRUE(video.ok()) << video.error();
  Window window = create_window();
  ASSERT_TRUE(window) << SDL_GetError();
  SDL_SyncWindow(window.get());
  GpuDevice gpu = create_gpu_device();
  ASSERT_TRUE(gpu) << SDL_GetError();
  // A swapchain texture can be acquired only for a window the device has claimed.
  ASSERT_TRUE(SDL_ClaimWindowForGPUDevice(gpu.get(), window.get())) << SDL_GetError();

  SDL_Rect area{};
  ASSERT_TRUE(SDL_GetWindowPosition(window.get(), &area.x, &area.y)) << SDL_GetError();
  area.w = kWindowWidth;
  area.h = kWindowHeight;
  SDL_Rect bounds{};
  ASSERT_TRUE(SDL_GetDisplayBounds(SDL_GetPrimaryDisplay(), &bounds)) << SDL_GetError();
  // count_unlike reads this rectangle from the screenshot unchecked.
  ASSERT_TRUE(area.x >= 0 && area.y >= 0 && area.x + area.w <= bounds.w && area.y + area.h <= bounds.h)
      << "window at " << area.x << "," << area.y << " is not fully on the screen";

  // Presentation reaches the X server asynchronously: present until the
  // screen shows the frame, or give up.
  const Rgba8 want = to_rgba8(kPresented);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int unlike = -1;
  std::string rgb, error;
  do {
    SDL_PumpEvents();
    SDL_GPUCommandBuffer* cmd = SDL_AcquireGPUCommandBuffer(gpu.get());
    ASSERT_NE(cmd, nullptr) << SDL_GetError();
    SDL_GPUTexture* swapchain = nullptr;
    Uint32 sw = 0, sh = 0;
    ASSERT_TRUE(SDL_WaitAndAcquireGPUSwapchainTexture(cmd, window.get(), &swapchain, &sw, &sh))
        << SDL_GetError();
    // Acquiring can succeed without a texture. The frame is then skipped, but the command buffer
    // must still be submitted.
    if (swapchain) {
      EXPECT_EQ(sw, static_cast<Uint32>(kWindowWidth));
      EXPECT_EQ(sh, static_cast<Uint32>(kWindowHeight));
      SDL_GPUColorTargetInfo target{};
      target.texture = swapchain;
      target.clear_color = kPresented;
      target.load_op = SDL_GPU_LOADOP_CLEAR;
      target.store_op = SDL_GPU_STOREOP_STORE;
      // The pass holds no draw calls; its clear on load paints the whole frame.
      SDL_EndGPURenderPass(SDL_BeginGPURenderPass(cmd, &target, 1, nullptr));
    }
    ASSERT_TRUE(SDL_SubmitGPUCommandBuffer(cmd)) << SDL_GetError();
    ASSERT_TRUE(SDL_WaitForGPUIdle(gpu.get())) << SDL_GetError();
    ASSERT_TRUE(screenshot(&rgb, &error)) << error;
    ASSERT_EQ(rgb.size(), static_cast<std::size_t>(bounds.w) * bounds.h * 3);
    unlike = count_unlike(rgb, bounds.w, area, want);
  } while (unlike != 0 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(unlike, 0) << "pixels of the window at " << area.x << "," << area.y << " are not "
                       << describe(want);
  SDL_ReleaseWindowFromGPUDevice(gpu.get(), window.get());
}

}  // namespace
}  // namespace ziz::smoke
