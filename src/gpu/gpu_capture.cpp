// The capture of one finished frame as BGRA pixels: requested between
// frames, recorded into the frame's own command buffer at its end, and
// completed once that buffer was submitted and waited for.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu_internal.hpp"

namespace {

// A request moves any state but kRecorded to kRequested. gpu_capture_frame_target then swaps in a
// texture that can be read back, gpu_capture_frame_record adds the download and moves to
// kRecorded, and gpu_capture_frame_complete copies the pixels out and moves to kDone. A failure on
// the way leads to kFailed with its text kept, and gpu_capture_discard returns to kIdle. The
// result stays readable until the next request, discard or shutdown.
enum CaptureState : int { kIdle = 0, kRequested = 1, kRecorded = 2, kDone = 3, kFailed = 4 };

// This is 4096 x 4096 pixels, and kBoundBytes is four times as much, so the two must change
// together.
constexpr std::uint64_t kBoundPixels = 16777216;
constexpr std::uint32_t kBoundBytes = 67108864;
constexpr SDL_GPUTextureFormat kFormat = SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM;

int g_capture_state = kIdle;
char g_capture_failure[192] = "";
// The buffer only grows until shutdown, so it may be larger than the current shot; g_capture_bytes
// says how much of it the shot uses.
tarn::gpu::detail::GrowBuffer g_capture_pixels;
std::uint32_t g_capture_width = 0, g_capture_height = 0, g_capture_bytes = 0;
SDL_GPUTexture* g_capture_texture = nullptr;
std::uint32_t g_capture_texture_width = 0, g_capture_texture_height = 0;
// Kept for the next capture like the texture and the pixels: the driver
// frees a released readback only frames later, after the reply that carried
// the shot has handed the allocator's spare memory back, so its megabytes
// would stay resident until some later screenshot.
SDL_GPUTransferBuffer* g_capture_transfer = nullptr;
std::uint32_t g_capture_transfer_bytes = 0;
void (*g_frame_observer)() = nullptr;

void put(char* error, int size, const char* text) {
  if (error && size > 0) std::snprintf(error, static_cast<std::size_t>(size), "%s", text);
}

// This also sets the state, so a caller only has to return after it. The text is cut to the buffer
// and stays until the next request or discard.
__attribute__((format(printf, 1, 2))) void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(g_capture_failure, sizeof g_capture_failure, format, args);
  va_end(args);
  g_capture_state = kFailed;
}

// The size checks of both the target substitution and the recording; false
// after failing the capture.
bool size_fits(std::uint32_t width, std::uint32_t height) {
  if (!width || !height) {
    fail("the final frame has a zero width or height");
    return false;
  }
  // Widening before the product matters: 65536 x 65536 would wrap to 0 in 32 bits and pass the
  // bound.
  std::uint64_t pixels = std::uint64_t{width} * height;
  // From 2^62 pixels on, the multiplication by four in the message below would overflow 64 bits.
  if (pixels >> 62) {
    fail("the final frame dimensions overflow a BGRA buffer");
    return false;
  }
  // A 4096 x 4096 frame just passes. One of 5000 x 4000 has 20,000,000 pixels and is refused as
  // needing 80,000,000 bytes.
  if (pixels > kBoundPixels) {
    fail("the %ux%u frame needs %zu bytes; the screenshot bound is %u bytes", width, height,
         static_cast<std::size_t>(pixels * 4), kBoundBytes);
    return false;
  }
  return true;
}

// Clearing the size along with the handle makes the next recording allocate a new readback.
void release_transfer(SDL_GPUDevice* device) {
  if (g_capture_transfer && device) SDL_ReleaseGPUTransferBuffer(device, g_capture_transfer);
  g_capture_transfer = nullptr;
  g_capture_transfer_bytes = 0;
}

void release_texture(SDL_GPUDevice* device) {
  if (g_capture_texture && device) SDL_ReleaseGPUTexture(device, g_capture_texture);
  g_capture_texture = nullptr;
  g_capture_texture_width = g_capture_texture_height = 0;
}

}  // namespace

// Asking again while a request waits, or after a result, is accepted and drops the earlier result.
// A recorded shot is refused, because gpu_capture_frame_complete acts only on kRecorded and would
// skip the download in progress.
int gpu_capture_request(char* error, int size) {
  const char* refusal = nullptr;
  if (!tarn::gpu::detail::device()) {
    refusal = "the GPU device does not exist yet, so there is no frame to capture";
  } else if (g_capture_state == kRecorded) {
    refusal = "the previous screenshot is already being submitted";
  }
  if (refusal) {
    put(error, size, refusal);
    return 0;
  }
  g_capture_failure[0] = '\0';
  g_capture_state = kRequested;
  return 1;
}

// Returns 1 with pixels, 0 while a shot is pending and -1 after a failure or without a request.
// Reading does not change the state, so it can be repeated.
int gpu_capture_result(const std::uint8_t** pixels, std::uint32_t* width, std::uint32_t* height, char* error,
                       int size) {
  if (pixels) *pixels = nullptr;
  if (width) *width = 0;
  if (height) *height = 0;
  if (g_capture_state == kRequested || g_capture_state == kRecorded) return 0;
  if (g_capture_state == kDone) {
    // The pointer leads into the module's own buffer: a later, larger shot may move it and
    // shutdown frees it, so a caller that needs the pixels longer must copy them.
    if (pixels) *pixels = g_capture_pixels.data;
    if (width) *width = g_capture_width;
    if (height) *height = g_capture_height;
    return 1;
  }
  if (g_capture_state == kFailed) {
    put(error, size, g_capture_failure[0] ? g_capture_failure : "the frame capture failed");
  } else {
    put(error, size, "no screenshot has been requested");
  }
  return -1;
}

// The pixel buffer, the texture and the readback are kept for the next shot; only
// gpu_capture_shutdown frees all three.
void gpu_capture_discard() {
  g_capture_state = kIdle;
  g_capture_width = g_capture_height = g_capture_bytes = 0;
  g_capture_failure[0] = '\0';
}

void gpu_capture_set_frame_observer(void (*observer)()) { g_frame_observer = observer; }

SDL_GPUTexture* gpu_capture_frame_target(SDL_GPUDevice* device, SDL_GPUTexture* swapchain, std::uint32_t width,
                                         std::uint32_t height) {
  // Without a request the frame draws straight into the swapchain. The failures below return it
  // too, so a failed shot does not cost the frame its target.
  if (g_capture_state != kRequested) return swapchain;
  if (!device) {
    fail("the GPU device disappeared before the screenshot frame began");
    return swapchain;
  }
  if (!size_fits(width, height)) return swapchain;
  if (g_capture_texture && g_capture_texture_width == width && g_capture_texture_height == height) {
    return g_capture_texture;
  }
  release_texture(device);
  // The frame renders into this texture, hence the colour target usage; the blit to the window
  // samples it, hence the sampler usage.
  g_capture_texture = tarn::gpu::detail::create_texture_2d(
      device, kFormat, SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET, width, height);
  if (!g_capture_texture) {
    fail("could not create the retained %ux%u screenshot target: %s", width, height, SDL_GetError());
    return swapchain;
  }
  g_capture_texture_width = width;
  g_capture_texture_height = height;
  return g_capture_texture;
}

int gpu_capture_frame_record(SDL_GPUDevice* device, SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* final_texture,
                             SDL_GPUTexture* swapchain, std::uint32_t width, std::uint32_t height) {
  // A final texture equal to the swapchain means the request came after the frame had chosen its
  // target. The request then stays pending for the next frame. Headless frames have no swapchain
  // and pass this test.
  if (g_capture_state != kRequested || (swapchain && final_texture == swapchain)) return 0;
  if (!cmd || !device || !final_texture) {
    fail("the screenshot frame ended without a GPU command or retained render target");
    return 0;
  }
  if (!size_fits(width, height)) return 0;
  // size_fits keeps this within 67,108,864, so 32 bits suffice; 1920 x 1080 gives 8,294,400 bytes.
  std::uint32_t bytes = width * height * 4;
  if (!g_capture_pixels.reserve(bytes)) {
    fail("could not allocate the bounded %u-byte BGRA screenshot", bytes);
    return 0;
  }
  g_capture_width = width;
  g_capture_height = height;
  g_capture_bytes = bytes;
  if (swapchain) {  // the window still shows the frame
    // SDL allows a blit only outside a pass, so it is recorded before the copy pass begins.
    SDL_GPUBlitInfo blit{};
    blit.source = {final_texture, 0, 0, 0, 0, width, height};
    blit.destination = {swapchain, 0, 0, 0, 0, width, height};
    blit.load_op = SDL_GPU_LOADOP_DONT_CARE;
    blit.filter = SDL_GPU_FILTER_NEAREST;
    SDL_BlitGPUTexture(cmd, &blit);
  }
  // A larger readback is reused for a smaller frame: after 1920 x 1080, a 1280 x 720 shot needs
  // 3,686,400 bytes and allocates nothing.
  if (g_capture_transfer_bytes < bytes) {
    release_transfer(device);
    SDL_GPUTransferBufferCreateInfo info{};
    info.usage = SDL_GPU_TRANSFERBUFFERUSAGE_DOWNLOAD;
    info.size = bytes;
    g_capture_transfer = SDL_CreateGPUTransferBuffer(device, &info);
    if (!g_capture_transfer) {
      fail("could not allocate the %u-byte GPU screenshot readback: %s", bytes, SDL_GetError());
      return 0;
    }
    g_capture_transfer_bytes = bytes;
  }
  SDL_GPUCopyPass* pass = SDL_BeginGPUCopyPass(cmd);
  if (!pass) {
    fail("could not begin the screenshot copy pass: %s", SDL_GetError());
    release_transfer(device);
    return 0;
  }
  tarn::gpu::detail::record_texture_download(pass, final_texture, width, height, g_capture_transfer);
  SDL_EndGPUCopyPass(pass);
  // The state changes last, so each early return above leaves the shot unrecorded and the
  // submission does not wait for it.
  g_capture_state = kRecorded;
  return 1;
}

void gpu_capture_frame_complete(SDL_GPUDevice* device, int submitted) {
  if (g_capture_state != kRecorded) return;
  if (!submitted) {
    release_transfer(device);
    fail("the screenshot command buffer could not be submitted");
    return;
  }
  // Cycling is off because the map must show the memory the GPU has just written, not a fresh
  // buffer.
  const void* mapped = SDL_MapGPUTransferBuffer(device, g_capture_transfer, false);
  if (!mapped) {
    // The message is built before the release, which could replace SDL's error text.
    fail("could not map the completed screenshot readback: %s", SDL_GetError());
    release_transfer(device);
    return;
  }
  // The count is the shot's size, not a capacity, since both buffers may be larger.
  std::memcpy(g_capture_pixels.data, mapped, g_capture_bytes);
  SDL_UnmapGPUTransferBuffer(device, g_capture_transfer);
  g_capture_state = kDone;
}

int gpu_capture_submit_frame(SDL_GPUDevice* device, SDL_GPUCommandBuffer* cmd, int headless,
                             SDL_GPUTexture* final_texture, SDL_GPUTexture* swapchain, std::uint32_t width,
                             std::uint32_t height) {
  int recorded = gpu_capture_frame_record(device, cmd, final_texture, swapchain, width, height);
  // A recorded shot has to wait, because its readback is mapped straight after the submission.
  GpuFrameWait wait = recorded ? GPU_FRAME_WAIT : headless ? GPU_FRAME_PIPELINED : GPU_FRAME_SUBMIT;
  int submitted = gpu_frame_submit(device, cmd, wait);
  gpu_capture_frame_complete(device, submitted);
  // The observer runs last, after failed submissions too, so it can already fetch a shot that this
  // frame completed.
  if (g_frame_observer) g_frame_observer();
  return submitted;
}

void gpu_capture_shutdown() {
  SDL_GPUDevice* device = tarn::gpu::detail::device();
  // Submitted frames are drained before the buffers they may use are released.
  gpu_frame_submit_drain(device);
  release_transfer(device);
  release_texture(device);
  g_capture_pixels.release();
  gpu_capture_discard();
}

namespace tarn::gpu::detail {

bool GrowBuffer::reserve(std::size_t bytes) {
  if (bytes <= capacity) return true;
  // When realloc fails, the old block stays valid, so data and capacity are left as they were.
  // When it succeeds the block may move, and pointers taken earlier go stale.
  auto* grown = static_cast<std::uint8_t*>(std::realloc(data, bytes));
  if (!grown) return false;
  data = grown;
  capacity = bytes;
  return true;
}

void GrowBuffer::release() {
  std::free(data);
  data = nullptr;
  capacity = 0;
}

CaptureBuffers capture_buffers() {
  return {g_capture_pixels.capacity, g_capture_transfer_bytes, g_capture_texture, g_capture_texture_width,
          g_capture_texture_height};
}

}  // namespace tarn::gpu::detail
