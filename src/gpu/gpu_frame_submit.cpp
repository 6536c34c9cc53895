// Submitting a frame's command buffer: plainly (the swapchain paces windowed
// frames), pipelined behind a ring of three fences (windowless frames), or
// waited for (a frame carrying a read-back).
#include "gpu_internal.hpp"
#include "tarn/log.h"

namespace {

constexpr std::uint32_t kRing = 3;

SDL_GPUFence* g_in_flight[kRing] = {};
// Points at the slot to fill next, which is also the oldest fence once the ring is full.
std::uint32_t g_next = 0;
std::uint64_t g_waits = 0;

// Takes over the fence: it is released even when the wait fails, so the caller must not use it
// again.
bool wait_and_release(SDL_GPUDevice* device, SDL_GPUFence* fence) {
  ++g_waits;
  bool ok = SDL_WaitForGPUFences(device, true, &fence, 1);
  if (!ok) tarn_log_error("gpu: waiting for a windowless frame failed: %s", SDL_GetError());
  SDL_ReleaseGPUFence(device, fence);
  return ok;
}

}  // namespace

int gpu_frame_submit(SDL_GPUDevice* device, SDL_GPUCommandBuffer* cmd, GpuFrameWait wait) {
  if (wait == GPU_FRAME_SUBMIT) {
    if (SDL_SubmitGPUCommandBuffer(cmd)) return 1;
    tarn_log_error("gpu: frame submission failed: %s", SDL_GetError());
    return 0;
  }
  SDL_GPUFence* fence = SDL_SubmitGPUCommandBufferAndAcquireFence(cmd);
  if (!fence) {
    tarn_log_error("gpu: windowless frame submission did not return a fence: %s", SDL_GetError());
    return 0;
  }
  if (wait == GPU_FRAME_WAIT) {
    bool ok = wait_and_release(device, fence);
    // The older frames are waited for as well, leaving the ring empty after a read-back frame.
    gpu_frame_submit_drain(device);
    return ok ? 1 : 0;
  }
  // The first three frames fill empty slots without waiting. The fourth finds the first frame's
  // fence in its slot and waits for it, so the CPU stays at most three frames ahead.
  SDL_GPUFence* oldest = g_in_flight[g_next];
  g_in_flight[g_next] = fence;
  g_next = (g_next + 1) % kRing;
  return !oldest || wait_and_release(device, oldest) ? 1 : 0;
}

void gpu_frame_submit_drain(SDL_GPUDevice* device) {
  for (std::uint32_t i = 0; i < kRing; ++i) {
    // Starting at g_next visits the fences from oldest to newest.
    SDL_GPUFence*& slot = g_in_flight[(g_next + i) % kRing];
    if (slot && device) wait_and_release(device, slot);
    slot = nullptr;
  }
}

namespace tarn::gpu::detail {

std::uint32_t frame_submit_in_flight() {
  std::uint32_t n = 0;
  for (SDL_GPUFence* f : g_in_flight) n += f != nullptr;
  return n;
}

std::uint64_t frame_submit_waits() { return g_waits; }

}  // namespace tarn::gpu::detail
