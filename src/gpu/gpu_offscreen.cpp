// Off-screen frames for the self-tests, and the synchronous read-back that
// every pixel check, screenshot and probe goes through.
#include <cstring>

#include "gpu_internal.hpp"
#include "tarn/log.h"

namespace {

// Renders frames into a texture held here and copies finished pixels back to CPU memory. A run
// starts with gpu_offscreen_begin, which makes the target and opens a cleared frame;
// gpu_offscreen_next_no_clear submits that frame and opens another on the same texture.
// gpu_offscreen_read closes the frame, waits for the GPU and downloads the target, which stays
// alive until gpu_offscreen_end or the next begin. The texture and its size are the state these
// calls share, while the readback functions take their texture as an argument and work without a
// target.
constexpr SDL_GPUTextureFormat kFormat = SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM;
// At 4 bytes a pixel this is 4294967292 bytes, which still fits in 32 bits; one pixel more would
// wrap the size to 0.
constexpr std::uint64_t kMaxReadbackPixels = 1073741823;

SDL_GPUTexture* g_off_tex = nullptr;
std::uint32_t g_off_w = 0, g_off_h = 0;

// Makes the target the draw target of the frame just acquired.
void start(GpuPassClear clear) {
  gpu_set_offscreen_target(g_off_tex, g_off_w, g_off_h);
  tarn::gpu::detail::frame_set_kind(tarn::gpu::detail::FrameKind::offscreen);
  gpu_shadow_frame_begin();
  tarn::gpu::detail::frame_request_clear(clear);
}

}  // namespace

namespace tarn::gpu::detail {

// Lets gpu_offscreen_read refuse a short buffer before it closes the frame. The sum is done in 64
// bits: 65536 x 16384 needs 4294967296 bytes, which would become 0 in 32 bits and let a tiny
// buffer pass.
bool readback_too_small(std::uint32_t dst_bytes, std::uint32_t width, std::uint32_t height) {
  std::uint64_t need = std::uint64_t{width} * height * 4;
  if (dst_bytes >= need) return false;
  tarn_log_error("gpu: the readback needs %llu bytes, was given %u.", static_cast<unsigned long long>(need),
                 dst_bytes);
  return true;
}

// Only records the copy; the transfer buffer holds no pixels until the command buffer has been
// submitted and has finished.
void record_texture_download(SDL_GPUCopyPass* pass, SDL_GPUTexture* texture, std::uint32_t width,
                             std::uint32_t height, SDL_GPUTransferBuffer* transfer) {
  SDL_GPUTextureRegion from{};
  from.texture = texture;
  from.w = width;
  from.h = height;
  from.d = 1;
  SDL_GPUTextureTransferInfo to{};
  to.transfer_buffer = transfer;
  // Rows are packed without padding, so the buffer is exactly width * height * 4 bytes and one
  // memcpy can take it.
  to.pixels_per_row = width;
  to.rows_per_layer = height;
  SDL_DownloadFromGPUTexture(pass, &from, &to);
}

// Blocks until the GPU has finished the copy. Returns 1 with dst filled, or 0 with dst untouched,
// since the memcpy comes after the last step that can fail. Bytes keep the texture's own channel
// order, so the off-screen target gives B, G, R, A.
int readback(SDL_GPUDevice* device, SDL_GPUTexture* texture, std::uint32_t width, std::uint32_t height, void* dst,
             std::uint32_t dst_bytes, const char* who) {
  if (!device || !texture || !dst) {
    tarn_log_error("gpu readback: called without a device, texture, or destination.");
    return 0;
  }
  // Returns without logging. Passing this test is what makes the 32-bit product below exact.
  if (!width || !height || std::uint64_t{width} * height > kMaxReadbackPixels) return 0;
  std::uint32_t bytes = width * height * 4;
  if (dst_bytes < bytes) {
    tarn_log_error("%s: the readback needs %u bytes, was given %u.", who, bytes, dst_bytes);
    return 0;
  }
  SDL_GPUTransferBufferCreateInfo info{};
  info.usage = SDL_GPU_TRANSFERBUFFERUSAGE_DOWNLOAD;
  info.size = bytes;
  SDL_GPUTransferBuffer* transfer = SDL_CreateGPUTransferBuffer(device, &info);
  if (!transfer) {
    tarn_log_error("%s: %s", who, SDL_GetError());
    return 0;
  }
  // Shared exit for failures once the transfer buffer exists. The error is logged before the
  // release, so that call cannot replace SDL's text.
  auto fail = [&](const char* what) {
    tarn_log_error("%s: %s%s", who, what, SDL_GetError());
    SDL_ReleaseGPUTransferBuffer(device, transfer);
    return 0;
  };
  SDL_GPUCommandBuffer* cmd = SDL_AcquireGPUCommandBuffer(device);
  if (!cmd) return fail("no command buffer: ");
  SDL_GPUCopyPass* pass = SDL_BeginGPUCopyPass(cmd);
  record_texture_download(pass, texture, width, height, transfer);
  SDL_EndGPUCopyPass(pass);
  SDL_GPUFence* fence = SDL_SubmitGPUCommandBufferAndAcquireFence(cmd);
  if (!fence) return fail("");
  bool waited = SDL_WaitForGPUFences(device, true, &fence, 1);
  // Released before the result is looked at, so a failed wait does not leak the fence.
  SDL_ReleaseGPUFence(device, fence);
  if (!waited) return fail("");
  // The false asks SDL not to cycle the buffer; cycling could hand back other storage than the one
  // just downloaded into.
  const void* mapped = SDL_MapGPUTransferBuffer(device, transfer, false);
  if (!mapped) return fail("mapping the readback failed: ");
  std::memcpy(dst, mapped, bytes);
  SDL_UnmapGPUTransferBuffer(device, transfer);
  SDL_ReleaseGPUTransferBuffer(device, transfer);
  return 1;
}

}  // namespace tarn::gpu::detail

int gpu_readback_texture_rgba(SDL_GPUDevice* device, SDL_GPUTexture* texture, std::uint32_t width,
                              std::uint32_t height, void* dst, std::uint32_t dst_bytes) {
  return tarn::gpu::detail::readback(device, texture, width, height, dst, dst_bytes, "gpu readback");
}

int gpu_offscreen_begin(std::uint32_t width, std::uint32_t height, float r, float g, float b, float a) {
  SDL_GPUDevice* device = tarn::gpu::detail::device();
  if (!device) {
    tarn_log_error("gpu: no device.");
    return 0;
  }
  // Drops the target of an earlier run, so begin may be called twice without an end between.
  gpu_offscreen_end();
  g_off_tex = tarn::gpu::detail::create_texture_2d(
      device, kFormat, SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET, width, height);
  if (!g_off_tex) {
    tarn_log_error("gpu: the off-screen target could not be made: %s", SDL_GetError());
    return 0;
  }
  g_off_w = width;
  g_off_h = height;
  if (!gpu_frame_command_acquire()) {
    tarn_log_error("gpu: no command buffer: %s", SDL_GetError());
    gpu_offscreen_end();
    return 0;
  }
  start({GPU_CLEAR_COLOR | GPU_CLEAR_DEPTH | GPU_CLEAR_STENCIL, r, g, b, a, 1.0f, 0});
  return 1;
}

int gpu_offscreen_next_no_clear() {
  if (!tarn::gpu::detail::device() || !g_off_tex) {
    tarn_log_error("gpu: no off-screen target to continue.");
    return 0;
  }
  tarn::gpu::detail::frame_close(true, GPU_FRAME_SUBMIT);
  if (!gpu_frame_command_acquire()) {
    tarn_log_error("gpu: no command buffer for the next off-screen frame: %s", SDL_GetError());
    // The target is kept here, unlike on a failed begin, so its pixels can still be read.
    return 0;
  }
  start({});  // the next pass opens on opaque black, depth 1, stencil 0
  return 1;
}

// Ends the current frame. A short buffer is refused before that and leaves the frame open; a null
// dst is refused inside the readback, after the frame has been closed.
int gpu_offscreen_read(void* dst, std::uint32_t dst_bytes) {
  if (!g_off_tex) {
    tarn_log_error("gpu: no off-screen target.");
    return 0;
  }
  if (tarn::gpu::detail::readback_too_small(dst_bytes, g_off_w, g_off_h)) return 0;
  // The pass is opened first, so a clear that no draw followed is read back.
  tarn::gpu::detail::frame_close(true, GPU_FRAME_WAIT);
  return gpu_readback_texture_rgba(tarn::gpu::detail::device(), g_off_tex, g_off_w, g_off_h, dst, dst_bytes);
}

void gpu_offscreen_end() {
  // Runs ahead of the target test, so the frame is closed even when there is no target to release.
  tarn::gpu::detail::frame_close(false, GPU_FRAME_SUBMIT);
  if (!g_off_tex) return;
  // Must come before the release, or the frame code could go on holding a dead handle.
  tarn::gpu::detail::frame_forget_target(g_off_tex);
  if (SDL_GPUDevice* device = tarn::gpu::detail::device()) SDL_ReleaseGPUTexture(device, g_off_tex);
  g_off_tex = nullptr;
  g_off_w = g_off_h = 0;
}
