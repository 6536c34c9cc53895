// The headless target: with --no-window every frame is drawn into this
// texture, which follows the back buffer's size unless it was pinned.
#include <cstdio>

#include "gpu_internal.hpp"
#include "tarn/log.h"

namespace {

constexpr SDL_GPUTextureFormat kFormat = SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM;

bool g_headless = false;
std::uint32_t g_headless_w = 800, g_headless_h = 600;
// Once a size was given explicitly this stays true, and the back buffer's size is ignored from
// then on.
bool g_headless_size_explicit = false;
SDL_GPUTexture* g_headless_tex = nullptr;
std::uint64_t g_headless_frames = 0;

// The frame code lets go of the texture first, which ends a pass still drawing into it, and only
// then is it released.
void release_target() {
  if (!g_headless_tex) return;
  tarn::gpu::detail::frame_forget_target(g_headless_tex);
  if (SDL_GPUDevice* device = tarn::gpu::detail::device()) SDL_ReleaseGPUTexture(device, g_headless_tex);
  g_headless_tex = nullptr;
}

// An unchanged size keeps the texture and its picture. Otherwise the new size is reported at once,
// although the texture is made later.
void resize(std::uint32_t width, std::uint32_t height) {
  if (width == g_headless_w && height == g_headless_h) return;
  release_target();  // the next frame makes the new one
  g_headless_w = width;
  g_headless_h = height;
}

void put(char* error, int size, const char* text) {
  if (error && size > 0) std::snprintf(error, static_cast<std::size_t>(size), "%s", text);
}

}  // namespace

namespace tarn::gpu::detail {

// Tells in advance whether following this size would replace the target, without changing
// anything.
bool headless_would_follow(std::uint32_t width, std::uint32_t height) {
  return g_headless && !g_headless_size_explicit && (width != g_headless_w || height != g_headless_h);
}

// Size and pinning survive a shutdown; only the texture and the frame count are dropped.
void headless_shutdown() {
  release_target();
  g_headless_frames = 0;
}

}  // namespace tarn::gpu::detail

void gpu_device_headless(int on, std::uint32_t width, std::uint32_t height) {
  g_headless = on != 0;
  // Only a size with both parts non-zero is applied and pinned. With a zero in either, the current
  // size stays and may still follow the back buffer.
  if (width && height) {
    resize(width, height);
    g_headless_size_explicit = true;
  }
  if (g_headless) {
    tarn_log_info(
        "gpu: HEADLESS -- frames render into an off-screen %ux%u target; there is no window and nothing is presented "
        "to a screen.",
        g_headless_w, g_headless_h);
  }
}

// Makes the texture on first need and then returns the same one until a resize or shutdown drops
// it. A failed creation leaves the pointer null, so the next call tries again.
SDL_GPUTexture* gpu_headless_target() {
  if (g_headless_tex) return g_headless_tex;
  SDL_GPUDevice* device = tarn::gpu::detail::device();
  if (!device) return nullptr;
  g_headless_tex = tarn::gpu::detail::create_texture_2d(
      device, kFormat, SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET, g_headless_w, g_headless_h);
  if (!g_headless_tex) {
    tarn_log_error("gpu: the headless target (%ux%u) could not be made: %s -- this run will draw NOTHING.",
                   g_headless_w, g_headless_h, SDL_GetError());
  }
  return g_headless_tex;
}

int gpu_headless_active() { return g_headless ? 1 : 0; }
std::uint32_t gpu_headless_width() { return g_headless_w; }
std::uint32_t gpu_headless_height() { return g_headless_h; }
std::uint64_t gpu_headless_frames() { return g_headless_frames; }
void gpu_headless_note_frame() { ++g_headless_frames; }

// Works even while headless mode is off: the size is then only remembered for when it is turned
// on.
void gpu_headless_follow_backbuffer(std::uint32_t width, std::uint32_t height) {
  if (!g_headless_size_explicit && width && height) resize(width, height);
}

// Returns 1 with the size only when there is a picture to read. In the other cases both sizes are
// 0 and the error text tells a run that has not drawn yet from one with no headless target.
int gpu_device_headless_size(std::uint32_t* width, std::uint32_t* height, char* error, int error_size) {
  if (width) *width = 0;
  if (height) *height = 0;
  if (g_headless && g_headless_tex && g_headless_frames > 0) {
    if (width) *width = g_headless_w;
    if (height) *height = g_headless_h;
    return 1;
  }
  if (g_headless && g_headless_tex) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "the %ux%u headless target exists but NO frame has been rendered into it yet -- reading it would "
                  "photograph an uninitialised texture. The run is still starting up.",
                  g_headless_w, g_headless_h);
    put(error, error_size, text);
  } else {
    put(error, error_size,
        "this run is not headless, so the frame goes to the screen and there is no off-screen target to read. Launch "
        "with --no-window.");
  }
  return 0;
}

// Copies the target into dst and returns 1, or returns 0 when there is no drawn target, dst is too
// small or the copy fails. The sizes are written only on success.
int gpu_device_headless_read(void* dst, std::uint32_t dst_bytes, std::uint32_t* width, std::uint32_t* height) {
  if (!g_headless || !g_headless_tex) {
    tarn_log_error("gpu: this run is not headless (or no frame has been rendered), so there is no target to read.");
    return 0;
  }
  if (g_headless_frames == 0) {
    tarn_log_error(
        "gpu: the headless target exists but NO frame has been rendered into it -- reading it would photograph an "
        "uninitialised texture.");
    return 0;
  }
  // Checked before the frame is closed, so a buffer that is too small leaves the open frame
  // untouched.
  if (tarn::gpu::detail::readback_too_small(dst_bytes, g_headless_w, g_headless_h)) return 0;
  // The open frame is submitted and waited for; it is not counted.
  tarn::gpu::detail::frame_close(false, GPU_FRAME_WAIT);
  if (!tarn::gpu::detail::readback(tarn::gpu::detail::device(), g_headless_tex, g_headless_w, g_headless_h, dst,
                                   dst_bytes, "gpu")) {
    return 0;
  }
  if (width) *width = g_headless_w;
  if (height) *height = g_headless_h;
  return 1;
}
