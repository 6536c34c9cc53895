// Every way out of the host brings the GPU idle before exit() runs its first
// handler: lavapipe finishes submitted work on a thread of its own, and the
// handlers exit() runs include libLLVM's static destructors.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu_internal.hpp"
#include "tarn/config.h"
#include "tarn/gpu/gpu.h"
#include "tarn/native/kernel32.h"
#include "tarn/native/startup.h"
#include "ziz_testing/lavapipe.hpp"

namespace {

constexpr std::uint32_t kSide = 4096;  // 64 MiB: the queue thread is still copying when exit() starts
SDL_GPUFence* g_fence = nullptr;

// Registered last, so the first handler exit() runs; the exit code says
// whether the submitted copy had finished by then.
void report_fence_at_exit() {
  std::_Exit(SDL_QueryGPUFence(tarn::gpu::detail::device(), g_fence) ? 0 : 1);
}

// Records an upload of a large texture and submits it without waiting;
// false after a message when any step fails.
bool submit_large_upload() {
  SDL_GPUDevice* device = tarn::gpu::detail::device();
  SDL_GPUTexture* texture = tarn::gpu::detail::create_texture(device, SDL_GPU_TEXTURETYPE_2D,
                                                              SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM,
                                                              SDL_GPU_TEXTUREUSAGE_SAMPLER, kSide, kSide, 1, 1);
  SDL_GPUTransferBufferCreateInfo info{};
  info.usage = SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD;
  info.size = kSide * kSide * 4;
  SDL_GPUTransferBuffer* transfer = texture ? SDL_CreateGPUTransferBuffer(device, &info) : nullptr;
  void* bytes = transfer ? SDL_MapGPUTransferBuffer(device, transfer, false) : nullptr;
  if (!bytes) {
    std::fprintf(stderr, "upload set-up failed: %s\n", SDL_GetError());
    return false;
  }
  std::memset(bytes, 0x5a, info.size);
  SDL_UnmapGPUTransferBuffer(device, transfer);
  SDL_GPUCommandBuffer* commands = SDL_AcquireGPUCommandBuffer(device);
  SDL_GPUCopyPass* copy = SDL_BeginGPUCopyPass(commands);
  SDL_GPUTextureTransferInfo source{};
  source.transfer_buffer = transfer;
  SDL_GPUTextureRegion region{};
  region.texture = texture;
  region.w = kSide;
  region.h = kSide;
  region.d = 1;
  SDL_UploadToGPUTexture(copy, &source, &region, false);
  SDL_EndGPUCopyPass(copy);
  g_fence = SDL_SubmitGPUCommandBufferAndAcquireFence(commands);
  if (!g_fence) std::fprintf(stderr, "submit failed: %s\n", SDL_GetError());
  return g_fence != nullptr;
}

[[noreturn]] void exit_right_after_a_submit() {
  char name[] = "tarn_native_exit_test";
  char* argv[] = {name, nullptr};
  tarn::config::runtime_config_init(1, argv);
  gpu_device_headless(1, 64, 64);
  if (!gpu_device_create() || !submit_large_upload()) std::_Exit(2);
  std::atexit(report_fence_at_exit);
  tarn::native::process_exit(0);
}

TEST(ProcessExit, SubmittedGpuWorkFinishesBeforeTheFirstExitHandler) {
  ZIZ_USE_LAVAPIPE_OR_SKIP();
  EXPECT_EXIT(exit_right_after_a_submit(), testing::ExitedWithCode(0), "");
}

}  // namespace
