// The frame submission at frame end and the frame observer after it. No
// screenshot is ever requested yet, so every frame is its own final image.
#include "gpu_internal.hpp"

namespace {

void (*g_frame_observer)() = nullptr;

}  // namespace

void gpu_capture_set_frame_observer(void (*observer)()) { g_frame_observer = observer; }

SDL_GPUTexture* gpu_capture_frame_target(SDL_GPUDevice*, SDL_GPUTexture* swapchain, std::uint32_t, std::uint32_t) {
  return swapchain;
}

int gpu_capture_submit_frame(SDL_GPUDevice* device, SDL_GPUCommandBuffer* cmd, int headless, SDL_GPUTexture*,
                             SDL_GPUTexture*, std::uint32_t, std::uint32_t) {
  int submitted = gpu_frame_submit(device, cmd, headless ? GPU_FRAME_PIPELINED : GPU_FRAME_SUBMIT);
  if (g_frame_observer) g_frame_observer();
  return submitted;
}

void gpu_capture_shutdown() { gpu_frame_submit_drain(tarn::gpu::detail::device()); }

void gpu_capture_frame(int, std::uint64_t, std::uint32_t, std::uint32_t) {}
