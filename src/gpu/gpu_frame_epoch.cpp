// The frame command buffer and the count of them acquired so far: index
// regions freed in a frame wait until its command buffer has closed.
#include "gpu_internal.hpp"

namespace {

SDL_GPUCommandBuffer* g_cmd = nullptr;
std::uint64_t g_frame_epoch = 0;

}  // namespace

int gpu_frame_command_acquire() {
  SDL_GPUDevice* device = tarn::gpu::detail::device();
  if (!device) return 0;
  SDL_GPUCommandBuffer* cmd = SDL_AcquireGPUCommandBuffer(device);
  if (!cmd) return 0;
  g_cmd = cmd;
  ++g_frame_epoch;
  return 1;
}

std::uint64_t gpu_frame_epoch() { return g_frame_epoch; }

std::uint64_t gpu_frame_epoch_closed() { return g_cmd ? g_frame_epoch - 1 : g_frame_epoch; }

int gpu_frame_in_progress() { return g_cmd != nullptr; }

namespace tarn::gpu::detail {

SDL_GPUCommandBuffer* frame_command() { return g_cmd; }

SDL_GPUCommandBuffer* frame_take_command() {
  SDL_GPUCommandBuffer* cmd = g_cmd;
  g_cmd = nullptr;
  return cmd;
}

}  // namespace tarn::gpu::detail
