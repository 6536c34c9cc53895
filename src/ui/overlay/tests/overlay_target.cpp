/*
 * Draws overlay frames into an offscreen texture and hands their pixels back to tests. open has to
 * succeed before frame, and rgb and dump read the buffer that the last reading frame filled, so
 * they need one first. The fixture builds a new target for each test and resets the overlay and
 * the settings on both sides of it.
 */
#include "overlay_target.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "overlay_internal.hpp"
#include "tarn/config/settings_store.h"
#include "tarn/gpu/gpu.h"
#include "tarn/ui/overlay.h"
#include "ziz_testing/lavapipe.hpp"

namespace tarn::ui::testing {

bool OverlayTarget::open(std::uint32_t w, std::uint32_t h, std::string* error) {
  width = w;
  height = h;
  if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) return *error = SDL_GetError(), false;
  window = SDL_CreateWindow("overlay", int(w), int(h), 0);
  if (!window) return *error = SDL_GetError(), false;
  device = SDL_CreateGPUDevice(SDL_GPU_SHADERFORMAT_SPIRV, false, nullptr);
  if (!device) return *error = SDL_GetError(), false;
  if (!SDL_ClaimWindowForGPUDevice(device, window)) return *error = SDL_GetError(), false;
  SDL_GPUTextureCreateInfo info{};
  info.type = SDL_GPU_TEXTURETYPE_2D;
  info.format = SDL_GetGPUSwapchainTextureFormat(device, window);
  info.usage = SDL_GPU_TEXTUREUSAGE_COLOR_TARGET | SDL_GPU_TEXTUREUSAGE_SAMPLER;
  info.width = w;
  info.height = h;
  info.layer_count_or_depth = info.num_levels = 1;
  target = SDL_CreateGPUTexture(device, &info);
  if (!target) return *error = SDL_GetError(), false;
  return true;
}

OverlayTarget::~OverlayTarget() {
  // The overlay's GPU side shuts down while the device still exists; after it the texture, the
  // window claim, the device and the window go, each before what it depends on.
  ui_gpu_shutdown();
  if (target) SDL_ReleaseGPUTexture(device, target);
  if (device && window) SDL_ReleaseWindowFromGPUDevice(device, window);
  if (device) SDL_DestroyGPUDevice(device);
  if (window) SDL_DestroyWindow(window);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

void OverlayTarget::frame(bool read) {
  SDL_GPUCommandBuffer* cmd = SDL_AcquireGPUCommandBuffer(device);
  SDL_GPUColorTargetInfo clear{};
  clear.texture = target;
  clear.clear_color = {0x20 / 255.0f, 0x40 / 255.0f, 0x60 / 255.0f, 1};
  clear.load_op = SDL_GPU_LOADOP_CLEAR;
  clear.store_op = SDL_GPU_STOREOP_STORE;
  // The clear pass is ended before ui_render, which gets the command buffer and not an open pass.
  SDL_EndGPURenderPass(SDL_BeginGPURenderPass(cmd, &clear, 1, nullptr));
  ui_render(device, cmd, target, width, height, window);
  SDL_GPUFence* fence = SDL_SubmitGPUCommandBufferAndAcquireFence(cmd);
  // Waiting here means the readback below sees a finished frame.
  SDL_WaitForGPUFences(device, true, &fence, 1);
  SDL_ReleaseGPUFence(device, fence);
  if (!read) return;
  pixels_.assign(std::size_t(width) * height * 4, 0);
  gpu_readback_texture_rgba(device, target, width, height, pixels_.data(), std::uint32_t(pixels_.size()));
}

std::uint32_t OverlayTarget::rgb(int x, int y) const {
  // Rows are packed without padding, blue first: the clear colour lies as 60 40 20 ff and comes
  // out as 0x204060.
  const std::uint8_t* p = pixels_.data() + (std::size_t(y) * width + std::size_t(x)) * 4;
  return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

void OverlayTarget::dump(const std::string& path) const {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fprintf(f, "P6\n%u %u\n255\n", width, height);
  // Before any read the buffer is empty, and the file gets just its header.
  for (std::size_t i = 0; i + 3 < pixels_.size(); i += 4) {
    const std::uint8_t rgb[3] = {pixels_[i + 2], pixels_[i + 1], pixels_[i]};
    std::fwrite(rgb, 1, 3, f);
  }
  std::fclose(f);
}

void OverlayGpuTest::SetUp() {
  XvfbTest::SetUp();
  // A skip leaves target_ empty, and TearDown's reset of it then does nothing.
  ZIZ_USE_LAVAPIPE_OR_SKIP();
  ui_overlay_reset_for_test();
  config::settings_defaults(config::settings_store());
  std::string error;
  ASSERT_TRUE(target_.emplace().open(1280, 720, &error)) << error;
}

void OverlayGpuTest::TearDown() {
  ui_overlay_reset_for_test();
  target_.reset();
  config::settings_defaults(config::settings_store());
  XvfbTest::TearDown();
}

}  // namespace tarn::ui::testing
