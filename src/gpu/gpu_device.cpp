// The one SDL GPU device, the claimed window and the depth format.
#include <SDL3/SDL.h>
#include <time.h>

#include <atomic>
#include <cstdio>

#include "gpu_internal.hpp"
#include "tarn/config.h"
#include "tarn/config/settings_store.h"
#include "tarn/log.h"

namespace {

// Relaxed order makes loading and storing the pointer itself atomic and orders nothing else, so a
// thread that reads it gains no guarantee about other state set up beside it.
std::atomic<SDL_GPUDevice*> g_gpu{nullptr};
std::atomic<const char*> g_backend{nullptr};
// Set only after a successful claim, so a non-null value means there is a window to release.
SDL_Window* g_win = nullptr;
SDL_Window* (*g_window_provider)() = nullptr;
GpuOverlay g_overlay{};
bool g_backbuffer_set = false;
bool g_swapchain_format_logged = false;

SDL_GPUTextureFormat g_depth_format = SDL_GPU_TEXTUREFORMAT_INVALID;
// Set only when a format was found; a failed search is repeated on the next call.
bool g_depth_known = false;
bool g_depth_none_logged = false;

// The order is the preference, and the first supported format wins: those with stencil come first,
// and 16-bit depth is the last resort.
constexpr SDL_GPUTextureFormat kDepthFormats[] = {
    SDL_GPU_TEXTUREFORMAT_D24_UNORM_S8_UINT, SDL_GPU_TEXTUREFORMAT_D32_FLOAT_S8_UINT, SDL_GPU_TEXTUREFORMAT_D24_UNORM,
    SDL_GPU_TEXTUREFORMAT_D32_FLOAT,         SDL_GPU_TEXTUREFORMAT_D16_UNORM,
};
// Three is the most that SDL accepts.
constexpr std::uint32_t kFramesInFlight = 3;

// Only the first character decides: "1" and "yes" turn validation on, while "0", "01", an empty
// value and no value leave it off. The text handed back is fit for printing in each case.
bool validation_requested(const char** value) {
  const char* v = tarn::config::config_override_get(tarn::config::TARN_GPU_DEBUG);
  *value = v && *v ? v : "unset";
  return v && *v && *v != '0';
}

// A windowed frame still open when its window or device goes is ended first:
// its swapchain texture must be presented.
void end_windowed_frame() {
  if (gpu_frame_in_progress() && tarn::gpu::detail::frame_kind() == tarn::gpu::detail::FrameKind::windowed) {
    gpu_frame_end();
  }
}

// The open frame has to end while the window is still claimed, and g_win is cleared last because
// both steps before it need it.
void release_window(SDL_GPUDevice* device) {
  if (!g_win) return;
  end_windowed_frame();
  SDL_ReleaseWindowFromGPUDevice(device, g_win);
  g_win = nullptr;
}

}  // namespace

namespace tarn::gpu::detail {

// Null before gpu_device_create succeeds and again once gpu_device_destroy has cleared it.
SDL_GPUDevice* device() { return g_gpu.load(std::memory_order_relaxed); }
SDL_Window* claimed_window() { return g_win; }
SDL_Window* (*window_provider())() { return g_window_provider; }
const GpuOverlay& overlay() { return g_overlay; }
bool backbuffer_set() { return g_backbuffer_set; }

std::uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The seconds are widened before the multiplication, so the product is formed in 64 bits. The
  // monotonic clock does not jump when the wall clock is set, which keeps differences usable as
  // intervals.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

SDL_GPUTexture* create_texture(SDL_GPUDevice* device, SDL_GPUTextureType type, SDL_GPUTextureFormat format,
                               SDL_GPUTextureUsageFlags usage, std::uint32_t width, std::uint32_t height,
                               std::uint32_t layers, std::uint32_t levels) {
  SDL_GPUTextureCreateInfo info{};
  info.type = type;
  info.format = format;
  info.usage = usage;
  info.width = width;
  info.height = height;
  // SDL uses this one field for the layers of an array and for the depth of a 3D texture.
  info.layer_count_or_depth = layers;
  info.num_levels = levels;
  info.sample_count = SDL_GPU_SAMPLECOUNT_1;
  return SDL_CreateGPUTexture(device, &info);
}

}  // namespace tarn::gpu::detail

int gpu_device_create() {
  const tarn::config::Settings* settings = tarn::config::settings_store();
  tarn::gpu::gpu_frame_timing_report_install();
  // This comes before the early return, so calling gpu_device_create again applies changed shadow
  // settings to an existing device.
  gpu_shadow_configure(settings->dynamic_shadows, settings->shadow_resolution);
  if (g_gpu.load(std::memory_order_relaxed)) return 1;

  if (!SDL_WasInit(SDL_INIT_VIDEO) && !SDL_InitSubSystem(SDL_INIT_VIDEO)) {
    // A failure here is only logged; the device creation below decides whether the call succeeds.
    tarn_log_error("gpu: SDL_Init(VIDEO) failed: %s", SDL_GetError());
  }
  const char* value = nullptr;
  bool debug = validation_requested(&value);
  tarn_log_info(
      "gpu: GPU validation is %s (TARN_GPU_DEBUG=%s). It inspects EVERY draw; a timing measured with it on is not a "
      "timing of this renderer.",
      debug ? "ON" : "off", value);
  // SPIR-V is the only shader format offered, and the null name leaves the choice of driver to
  // SDL.
  SDL_GPUDevice* device = SDL_CreateGPUDevice(SDL_GPU_SHADERFORMAT_SPIRV, debug, nullptr);
  if (!device) {
    tarn_log_error(
        "gpu: SDL_CreateGPUDevice FAILED: %s\n  No GPU device means nothing can be drawn. Reported here rather than "
        "later as a blank frame.",
        SDL_GetError());
    return 0;
  }
  // The device is not yet published here, so on failure it can be destroyed directly and device()
  // still returns null.
  if (!tarn::gpu::gpu_depth_binding_create(device)) {
    tarn_log_error("gpu: neutral depth binding failed: %s", SDL_GetError());
    SDL_DestroyGPUDevice(device);
    return 0;
  }
  g_backend.store(SDL_GetGPUDeviceDriver(device), std::memory_order_relaxed);
  g_gpu.store(device, std::memory_order_relaxed);
  tarn_log_info("gpu: GPU device created -- backend \"%s\"", gpu_device_backend());
  gpu_texture_flush_format_support_report();
  // The result is ignored: a device without a window still counts as created, and a window can be
  // attached later.
  if (g_window_provider) gpu_device_attach_window(g_window_provider());
  return 1;
}

// Returns 1 only when the window is claimed at the end. Passing null detaches the current one and
// returns 0, and passing the window already claimed changes nothing.
int gpu_device_attach_window(SDL_Window* window) {
  SDL_GPUDevice* device = g_gpu.load(std::memory_order_relaxed);
  if (!device) return 0;
  if (window && window == g_win) return 1;
  // The old window goes before the new claim, so if that claim fails there is no window at all.
  release_window(device);
  if (!window) return 0;
  if (!SDL_ClaimWindowForGPUDevice(device, window)) {
    tarn_log_error(
        "gpu: SDL_ClaimWindowForGPUDevice failed: %s\n  There is a window and a device but no swapchain between "
        "them, so nothing can reach the screen.",
        SDL_GetError());
    return 0;
  }
  g_win = window;
  // A failure here does not undo the claim; only the depth of the queue differs.
  if (!SDL_SetGPUAllowedFramesInFlight(device, kFramesInFlight)) {
    tarn_log_error(
        "gpu: SDL_SetGPUAllowedFramesInFlight(%u) failed: %s\n  The renderer keeps its default depth; frames will "
        "block on the swapchain more often than they need to.",
        kFramesInFlight, SDL_GetError());
  }
  tarn_log_info("gpu: swapchain claimed on window %p, %u frame(s) in flight", static_cast<void*>(window),
                kFramesInFlight);
  if (!g_swapchain_format_logged) {
    g_swapchain_format_logged = true;
    tarn_log_info(
        "gpu: the swapchain's texture format is %d; frames draw into a B8G8R8A8 scene that is blitted into it.",
        static_cast<int>(SDL_GetGPUSwapchainTextureFormat(device, window)));
  }
  return 1;
}

void gpu_device_set_window_provider(SDL_Window* (*provider)()) { g_window_provider = provider; }

// The struct is copied, so the caller need not keep it, and null clears all its hooks.
void gpu_device_set_overlay(const GpuOverlay* overlay) { g_overlay = overlay ? *overlay : GpuOverlay{}; }

// The order matters: whatever holds GPU resources shuts down while device() still returns the
// device, then the window is released, and the device is destroyed last. The steps before the null
// check run even when no device was created.
void gpu_device_destroy() {
  SDL_GPUDevice* device = g_gpu.load(std::memory_order_relaxed);
  end_windowed_frame();  // any other open frame is submitted by the draw teardown
  if (g_overlay.shutdown) g_overlay.shutdown();
  tarn::gpu::gpu_prompt_glyphs_shutdown();
  gpu_draw_shutdown();
  gpu_capture_shutdown();
  tarn::gpu::detail::headless_shutdown();
  gpu_present_shutdown(device);
  tarn::gpu::gpu_depth_binding_destroy(device);
  tarn::gpu::detail::frame_forget_targets();
  g_backbuffer_set = false;
  if (!device) return;
  // The next device may support other formats, so the choice is made afresh.
  gpu_depth_forget();
  release_window(device);
  // Both pointers are cleared before the destruction, so device() stops handing out a pointer that
  // is about to dangle.
  g_gpu.store(nullptr, std::memory_order_relaxed);
  g_backend.store(nullptr, std::memory_order_relaxed);
  SDL_DestroyGPUDevice(device);
}

void gpu_device_wait_idle() {
  if (SDL_GPUDevice* device = g_gpu.load(std::memory_order_relaxed)) SDL_WaitForGPUIdle(device);
}

int gpu_device_ready() { return g_gpu.load(std::memory_order_relaxed) != nullptr; }

// The result is never null, so it can go straight into a "%s".
const char* gpu_device_backend() {
  const char* name = g_backend.load(std::memory_order_relaxed);
  return name ? name : "unavailable";
}

int gpu_device_set_backbuffer_size(std::uint32_t width, std::uint32_t height) {
  SDL_GPUDevice* device = g_gpu.load(std::memory_order_relaxed);
  if (device && width && height && gpu_frame_in_progress()) {
    std::uint32_t w = 0, h = 0;
    // A scene that cannot be fetched counts as changed. Setting 1280 x 720 again leaves the open
    // frame alone unless the headless target would change, while going to 1920 x 1080 ends it
    // first.
    bool scene_changes = !gpu_present_scene(device, &w, &h) || w != width || h != height;
    bool headless_changes = tarn::gpu::detail::headless_would_follow(width, height);
    // No pass or composite may point at a target that is about to go.
    if (scene_changes || headless_changes) gpu_frame_end();
  }
  // On failure neither the flag nor the headless size moves, so they go on describing the last
  // size that worked.
  if (!gpu_present_resize_targets(device, width, height, gpu_depth_format())) return 0;
  g_backbuffer_set = true;
  gpu_headless_follow_backbuffer(width, height);
  return 1;
}

// Without a device this returns the invalid format and remembers nothing, so a call made too early
// does not spoil a later one.
SDL_GPUTextureFormat gpu_depth_format() {
  SDL_GPUDevice* device = g_gpu.load(std::memory_order_relaxed);
  if (g_depth_known || !device) return g_depth_format;
  for (SDL_GPUTextureFormat f : kDepthFormats) {
    if (SDL_GPUTextureSupportsFormat(device, f, SDL_GPU_TEXTURETYPE_2D, SDL_GPU_TEXTUREUSAGE_DEPTH_STENCIL_TARGET)) {
      g_depth_format = f;
      g_depth_known = true;
      return f;
    }
  }
  // The search may repeat on each call, so this flag keeps the message to one; gpu_depth_forget
  // does not reset it.
  if (!g_depth_none_logged) {
    g_depth_none_logged = true;
    tarn_log_error(
        "gpu: this device supports NONE of the five depth formats asked for, so there is no depth buffer and "
        "everything draws in submission order.");
  }
  return SDL_GPU_TEXTUREFORMAT_INVALID;
}

SDL_GPUTexture* gpu_depth_target(std::uint32_t width, std::uint32_t height) {
  SDL_GPUTextureFormat format = gpu_depth_format();
  // Callers must expect null, both for an empty size and on a device without a usable depth
  // format.
  if (format == SDL_GPU_TEXTUREFORMAT_INVALID || !width || !height) return nullptr;
  return gpu_present_depth_target(g_gpu.load(std::memory_order_relaxed), width, height, format);
}

void gpu_depth_forget() {
  g_depth_known = false;
  g_depth_format = SDL_GPU_TEXTUREFORMAT_INVALID;
}

void gpu_device_report() {
  tarn::gpu::detail::FrameCounters c = tarn::gpu::detail::frame_counters();
  // Without a device there is still something to report if frames were counted that had no window.
  if (!g_gpu.load(std::memory_order_relaxed) && c.no_window == 0) return;
  tarn_log_info(
      "gpu: %lu frame(s) presented, %lu skipped for no swapchain texture, %lu with no window, %lu clear(s) that "
      "arrived mid-frame and reopened the pass",
      c.presented, c.no_swapchain, c.no_window, c.late_clears);
  std::uint64_t sum = 0, min = 0, max = 0, submits = 0, intervals = 0;
  const GpuCounter* histogram = nullptr;
  gpu_device_perf(&sum, &min, &max, &submits, &intervals, &histogram);
  // The average below divides by this count.
  if (intervals == 0) return;
  tarn_log_info("  perf: frame wall avg %.2f ms, min %.2f ms, max %.2f ms, %llu submit(s) at frame end; ms histogram:",
                static_cast<double>(sum) / static_cast<double>(intervals) / 1e6, static_cast<double>(min) / 1e6,
                static_cast<double>(max) / 1e6, static_cast<unsigned long long>(submits));
  // The text starts with seven spaces and at begins at 7, so the first label overwrites the
  // terminator.
  char line[512] = "       ";
  std::size_t at = 7;
  for (int b = 0; b < tarn::gpu::kFrameHistogramBuckets && at < sizeof line; ++b) {
    int n = std::snprintf(line + at, sizeof line - at, " %s=%lu", tarn::gpu::gpu_frame_timing_bucket_label(b),
                          histogram[b].load(std::memory_order_relaxed));
    if (n < 0) break;
    // snprintf returns the length it wanted, not what it wrote. At 505 an entry of 12 characters
    // moves at to 517, which ends the loop before the size subtraction can wrap; the line stays
    // cut but terminated.
    at += static_cast<std::size_t>(n);
  }
  tarn_log_info("%s", line);
}

void gpu_device_perf(std::uint64_t* sum_ns, std::uint64_t* min_ns, std::uint64_t* max_ns, std::uint64_t* end_submits,
                     std::uint64_t* intervals, const GpuCounter** histogram) {
  tarn::gpu::gpu_frame_timing_perf(sum_ns, min_ns, max_ns, intervals, histogram);
  // The submit count comes from the frame counters, not from the timing module, so it is filled in
  // here, and null skips it.
  if (end_submits) *end_submits = tarn::gpu::detail::frame_counters().end_submits;
}

void gpu_device_frame_percentiles(std::uint64_t* p50, std::uint64_t* p95, std::uint64_t* p99, std::uint64_t* count) {
  tarn::gpu::gpu_frame_timing_percentiles(p50, p95, p99, count);
}
