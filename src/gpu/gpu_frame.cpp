// One frame at a time: begin on the swapchain's scene, the headless target or
// an off-screen target, one render pass with its clear and viewport, and the
// frame end that composes, submits and counts.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "gpu_internal.hpp"
#include "tarn/config.h"
#include "tarn/log.h"
#include "tarn/ui/presentation.h"

using tarn::gpu::detail::FrameKind;

namespace {

// Holds the request as the caller gave it, unclamped. It is fitted to the target each time a pass
// opens, so one request stays in force across passes and frames, whatever their target size. Once
// set is true, nothing here turns it off again.
struct Viewport {
  std::int32_t x, y, width, height;
  float min_z, max_z;
  bool set;
};

SDL_GPUTexture* g_target = nullptr;  // the draw target
// Relaxed atomics: the size can be read at any time, but gives no ordering with the g_target
// pointer.
std::atomic<std::uint32_t> g_target_w{0}, g_target_h{0};
SDL_GPUTexture* g_output = nullptr;  // this frame's swapchain texture
std::uint32_t g_output_w = 0, g_output_h = 0;
// While this is non-null, gpu_frame_end keeps the draw target after submitting, so the next pass
// can go on using the same texture. A windowed begin sets it to null, because its scene target is
// looked up anew each frame.
SDL_GPUTexture* g_offscreen = nullptr;  // set while the target is not the swapchain path
FrameKind g_kind = FrameKind::none;
SDL_GPURenderPass* g_pass = nullptr;
bool g_pass_has_depth = false;
GpuPassClear g_clear{};
Viewport g_viewport{};
bool g_viewport_warned = false;
std::uint32_t g_bound_target = 0;

std::atomic<std::uint64_t> g_frames_presented{0};
std::atomic<std::uint64_t> g_frame_end_submits{0};
std::atomic<bool> g_frame_limit_hit{false};
std::uint64_t g_frames_no_window = 0;
std::uint64_t g_frames_no_swapchain = 0;
std::uint64_t g_late_clears = 0;
bool g_no_window_logged = false;

bool g_limit_read = false;
long g_limit = 0;

// Texture and size change together: the depth target and the viewport are both sized from the
// stored numbers, not from the texture itself.
void set_target(SDL_GPUTexture* texture, std::uint32_t width, std::uint32_t height) {
  g_target = texture;
  g_target_w.store(width, std::memory_order_relaxed);
  g_target_h.store(height, std::memory_order_relaxed);
}

void forget_output() {
  g_output = nullptr;
  g_output_w = g_output_h = 0;
}

// Fits the requested viewport into the current target, or covers the whole target with depth 0 to
// 1 when none was requested. On an 800x600 target, a request of 200x600 at (700,0) keeps x = 700
// and gets width min(200, 800 - 700) = 100. The 64-bit arithmetic keeps the subtractions from
// overflowing. A pass must be open.
void apply_viewport() {
  std::int64_t W = g_target_w.load(std::memory_order_relaxed);
  std::int64_t H = g_target_h.load(std::memory_order_relaxed);
  SDL_GPUViewport vp{0, 0, static_cast<float>(W), static_cast<float>(H), 0.0f, 1.0f};
  if (g_viewport.set) {
    const Viewport& v = g_viewport;
    std::int64_t x = std::clamp<std::int64_t>(v.x, 0, W);
    std::int64_t y = std::clamp<std::int64_t>(v.y, 0, H);
    std::int64_t w = std::min<std::int64_t>(std::max<std::int64_t>(v.width, 1), W - x);
    std::int64_t h = std::min<std::int64_t>(std::max<std::int64_t>(v.height, 1), H - y);
    // Sizes were raised to at least 1, so this happens when the origin was clamped to the far edge
    // or the target is empty: x = 900 on a width of 800 becomes 800 and leaves width 0. The
    // message appears once per run, since a game may repeat the request every frame.
    if (w <= 0 || h <= 0) {
      if (!g_viewport_warned) {
        g_viewport_warned = true;
        tarn_log_error(
            "gpu: the requested viewport %dx%d at (%d,%d) does not intersect the %ux%u target; leaving the previous "
            "one.",
            v.width, v.height, v.x, v.y, static_cast<unsigned>(W), static_cast<unsigned>(H));
      }
      return;
    }
    vp = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(w), static_cast<float>(h), v.min_z,
          v.max_z};
  }
  SDL_SetGPUViewport(g_pass, &vp);
}

// A normal opening starts from opaque black, depth 1 and stencil 0 unless a
// clear is pending; the reopening after a late clear keeps what is there.
void open_pass(bool reopen) {
  SDL_GPUCommandBuffer* cmd = tarn::gpu::detail::frame_command();
  // Without an open frame or a target there is nothing to draw into, and an open pass is left as
  // it is, so repeated calls do nothing.
  if (!cmd || !g_target || g_pass) return;
  std::uint32_t w = g_target_w.load(std::memory_order_relaxed);
  std::uint32_t h = g_target_h.load(std::memory_order_relaxed);
  // Picks the load operation for colour, depth and stencil separately. When a late clear asks for
  // depth alone, reopen is true and only depth is pending, so depth is cleared while colour and
  // stencil are loaded with what the earlier draws left.
  auto load = [reopen](bool pending) {
    return pending || !reopen ? SDL_GPU_LOADOP_CLEAR : SDL_GPU_LOADOP_LOAD;
  };
  SDL_GPUColorTargetInfo colour{};
  colour.texture = g_target;
  colour.load_op = load(g_clear.flags & GPU_CLEAR_COLOR);
  colour.store_op = SDL_GPU_STOREOP_STORE;
  colour.clear_color = (g_clear.flags & GPU_CLEAR_COLOR) ? SDL_FColor{g_clear.r, g_clear.g, g_clear.b, g_clear.a}
                                                         : SDL_FColor{0.0f, 0.0f, 0.0f, 1.0f};
  SDL_GPUDepthStencilTargetInfo depth{};
  // Attachments of one pass must agree in size, so the depth texture is requested at the target's
  // size. If there is none, the pass opens with colour only and g_pass_has_depth records that.
  depth.texture = gpu_depth_target(w, h);
  depth.load_op = load(g_clear.flags & GPU_CLEAR_DEPTH);
  depth.clear_depth = (g_clear.flags & GPU_CLEAR_DEPTH) ? g_clear.depth : 1.0f;
  // Depth and stencil are stored too, because a late clear ends the pass and the reopened one may
  // load them again.
  depth.store_op = SDL_GPU_STOREOP_STORE;
  depth.stencil_load_op = load(g_clear.flags & GPU_CLEAR_STENCIL);
  depth.clear_stencil = static_cast<Uint8>((g_clear.flags & GPU_CLEAR_STENCIL) ? g_clear.stencil : 0);
  depth.stencil_store_op = SDL_GPU_STOREOP_STORE;
  g_pass = SDL_BeginGPURenderPass(cmd, &colour, 1, depth.texture ? &depth : nullptr);
  g_pass_has_depth = g_pass && depth.texture;
  if (!g_pass) {
    tarn_log_error("gpu: SDL_BeginGPURenderPass failed: %s", SDL_GetError());
    return;
  }
  // A new render pass inherits no bindings or viewport from the one before, so the remembered
  // bindings are dropped and the viewport is set again. Otherwise draws could skip binds that the
  // new pass needs.
  gpu_pass_binds_reset(gpu_pass_binds());
  apply_viewport();
}

// Runs once the command buffer and target are in place. Dropping the flags keeps a clear from the
// previous frame from being applied to this one.
void start_frame() {
  gpu_shadow_frame_begin();
  g_clear.flags = 0;
  tarn::gpu::gpu_host_timer_frame_reset();
}

// A frame given up after its swapchain texture was acquired must still be
// submitted (SDL refuses to cancel it); it presents black and is not counted.
void abandon_frame() {
  tarn::gpu::detail::frame_end_pass();
  SDL_GPUCommandBuffer* cmd = tarn::gpu::detail::frame_take_command();
  // A non-null g_output means that a swapchain texture was acquired with this command buffer. In
  // the other case no such texture is held and cancelling is allowed.
  if (cmd && g_output) {
    tarn::gpu::detail::clear_to_black(cmd, g_output);
    if (!SDL_SubmitGPUCommandBuffer(cmd)) tarn_log_error("gpu: frame submission failed: %s", SDL_GetError());
  } else if (cmd) {
    SDL_CancelGPUCommandBuffer(cmd);
  }
  tarn::gpu::detail::frame_forget_targets();
}

int begin_headless() {
  SDL_GPUTexture* texture = gpu_headless_target();
  if (!texture) return 0;
  // There is one slot for the frame's command buffer, and acquiring overwrites it, so an open
  // frame has to be ended first or its buffer would be lost unsubmitted.
  if (gpu_frame_in_progress()) gpu_frame_end();
  if (!gpu_frame_command_acquire()) {
    tarn_log_error("gpu: SDL_AcquireGPUCommandBuffer failed: %s", SDL_GetError());
    return 0;
  }
  forget_output();
  gpu_set_offscreen_target(texture, gpu_headless_width(), gpu_headless_height());
  g_kind = FrameKind::headless;
  start_frame();
  // Counted when the frame begins, so a headless read made during the very first frame is accepted
  // and can close that frame itself.
  gpu_headless_note_frame();
  return 1;
}

int begin_windowed(SDL_GPUDevice* device) {
  SDL_Window* window = tarn::gpu::detail::claimed_window();
  if (!window) {
    SDL_Window* (*provider)() = tarn::gpu::detail::window_provider();
    // The provider is asked again at each frame begin until a window attaches, so a window made
    // late is still picked up. The counter rises on each failed try, while the message is logged
    // once.
    if (!provider || !gpu_device_attach_window(provider())) {
      ++g_frames_no_window;
      if (!g_no_window_logged) {
        g_no_window_logged = true;
        tarn_log_info(
            "gpu: frames are being driven with no window to present to (--no-window, or the guest made none). The "
            "frame loop runs; nothing reaches a screen.");
      }
      return 0;
    }
    window = tarn::gpu::detail::claimed_window();
  }
  if (gpu_frame_in_progress()) {
    tarn_log_error("gpu: beginDraw while a frame is already open -- the previous one was never ended. Ending it.");
    gpu_frame_end();
  }
  if (!gpu_frame_command_acquire()) {
    tarn_log_error("gpu: SDL_AcquireGPUCommandBuffer failed: %s", SDL_GetError());
    return 0;
  }
  SDL_GPUCommandBuffer* cmd = tarn::gpu::detail::frame_command();
  SDL_GPUTexture* swapchain = nullptr;
  Uint32 w = 0, h = 0;
  // Only the acquisition is timed, and the time is noted before the result is checked, so failed
  // and empty acquisitions count as waits too.
  std::uint64_t t0 = tarn::gpu::detail::monotonic_ns();
  bool ok = SDL_WaitAndAcquireGPUSwapchainTexture(cmd, window, &swapchain, &w, &h);
  tarn::gpu::gpu_frame_timing_note_swapchain_wait(tarn::gpu::detail::monotonic_ns() - t0);
  if (!ok) {
    tarn_log_error("gpu: acquiring the swapchain texture failed: %s", SDL_GetError());
    // No swapchain texture was acquired, so the command buffer may still be cancelled. Taking it
    // also marks the frame as closed.
    SDL_CancelGPUCommandBuffer(tarn::gpu::detail::frame_take_command());
    return 0;
  }
  if (!swapchain) {  // minimised or hidden
    SDL_CancelGPUCommandBuffer(tarn::gpu::detail::frame_take_command());
    ++g_frames_no_swapchain;
    return 0;
  }
  g_output = swapchain;
  g_output_w = w;
  g_output_h = h;
  g_kind = FrameKind::windowed;
  g_offscreen = nullptr;
  // Until the game sizes its back buffer the scene takes the swapchain's
  // size, so every draw targets the one format pipelines are built for.
  if (!tarn::gpu::detail::backbuffer_set()) {
    tarn::gpu::detail::present_follow_swapchain(device, w, h, gpu_depth_format());
  }
  // From here on the swapchain texture is held in g_output, which is why a missing scene goes
  // through abandon_frame instead of a plain cancel.
  std::uint32_t sw = 0, sh = 0;
  SDL_GPUTexture* scene = gpu_present_scene(device, &sw, &sh);
  if (!scene) {
    abandon_frame();
    return 0;
  }
  set_target(scene, sw, sh);
  start_frame();
  return 1;
}

// Reads the limit at the first completed frame and keeps it for the rest of the run. Zero or a
// negative number means no limit. Reaching it only raises a flag; stopping is left to whoever
// polls gpu_frame_limit_reached.
void check_frame_limit(std::uint64_t presented) {
  if (!g_limit_read) {
    g_limit_read = true;
    const char* value = tarn::config::config_override_get(tarn::config::TARN_MAX_FRAMES);
    if (value && *value) {
      char* end = nullptr;
      errno = 0;
      // Base 0 accepts prefixes: "0x10" gives 16 and "010" gives 8. The check below rejects text
      // without digits, trailing characters as in "100x", and overflow, which strtol reports
      // through errno and which is why errno is zeroed first.
      long n = std::strtol(value, &end, 0);
      if (end == value || *end || errno) {
        tarn_log_error("gpu: TARN_MAX_FRAMES=%s is not a number, so the run has no frame limit.", value);
      } else if (n > 0) {
        g_limit = n;
        tarn_log_info("gpu: TARN_MAX_FRAMES=%ld -- the run will stop cleanly after that many presented frames.", n);
      }
    }
  }
  // The flag test makes the message appear once, although later frames still satisfy the count.
  if (g_limit > 0 && presented >= static_cast<std::uint64_t>(g_limit) &&
      !g_frame_limit_hit.load(std::memory_order_relaxed)) {
    tarn_log_info("\ngpu: TARN_MAX_FRAMES reached (%lu presented). Stopping; the reports follow.", presented);
    g_frame_limit_hit.store(true, std::memory_order_relaxed);
  }
}

}  // namespace

namespace tarn::gpu::detail {

void frame_set_kind(FrameKind kind) { g_kind = kind; }

FrameKind frame_kind() { return g_kind; }

// Only records the clear. It takes effect at the next pass opening, unless a new frame starts
// before that and drops its flags.
void frame_request_clear(const GpuPassClear& clear) { g_clear = clear; }

SDL_GPURenderPass* frame_pass() { return g_pass; }

bool frame_pass_has_depth() { return g_pass_has_depth; }

void frame_end_pass() {
  if (!g_pass) return;
  SDL_EndGPURenderPass(g_pass);
  g_pass = nullptr;
  g_pass_has_depth = false;
}

// The pass is ended before its target is forgotten. The command buffer is left alone, so callers
// take, submit or cancel it themselves.
void frame_forget_targets() {
  frame_end_pass();
  set_target(nullptr, 0, 0);
  forget_output();
  g_offscreen = nullptr;
  g_kind = FrameKind::none;
}

// For an owner about to release a texture: it acts only when that texture is the current draw
// target, so that no pass or later draw refers to it.
void frame_forget_target(SDL_GPUTexture* texture) {
  if (texture && texture == g_target) frame_forget_targets();
}

// Submits the open frame without compositing, overlay or counting it as presented. Pending uploads
// and shadow work go first because the frame's draws may read them. With open_pass_first, a target
// nobody drew to still gets its clear. Target and kind are kept, and having no open frame counts
// as success.
int frame_close(bool open_pass_first, int wait) {
  SDL_GPUDevice* device = tarn::gpu::detail::device();
  if (open_pass_first) open_pass(false);
  gpu_upload_batch_flush(device);
  gpu_shadow_frame_submit();
  frame_end_pass();
  SDL_GPUCommandBuffer* cmd = frame_take_command();
  if (!cmd) return 1;
  return gpu_frame_submit(device, cmd, static_cast<GpuFrameWait>(wait));
}

FrameCounters frame_counters() {
  return {g_frames_presented.load(std::memory_order_relaxed), g_frames_no_swapchain, g_frames_no_window,
          g_late_clears, g_frame_end_submits.load(std::memory_order_relaxed)};
}

}  // namespace tarn::gpu::detail

int gpu_frame_begin() {
  tarn::gpu::gpu_prompt_glyphs_frame_begin();
  SDL_GPUDevice* device = tarn::gpu::detail::device();
  if (!device) return 0;
  return gpu_headless_active() ? begin_headless() : begin_windowed(device);
}

// Finishes the scene pass, composes it into the output, lets the overlay draw, then submits and
// counts. Without an open frame it returns at once, so a begin that returned 0 needs no matching
// end.
void gpu_frame_end() {
  SDL_GPUCommandBuffer* cmd = tarn::gpu::detail::frame_command();
  if (!cmd) return;
  SDL_GPUDevice* device = tarn::gpu::detail::device();
  gpu_upload_batch_flush(device);
  gpu_shadow_frame_submit();
  // The number passed is the count before this frame is added, so the first frame is reported as
  // 0.
  tarn::gpu::gpu_frame_timing_note(tarn::gpu::detail::monotonic_ns(), g_frames_presented.load());
  // Does nothing if a pass is open. A frame without draws gets its pass here, so the composite
  // reads a cleared target instead of old contents.
  open_pass(false);
  tarn::gpu::detail::frame_end_pass();

  SDL_GPUTexture* final_texture = g_target;
  std::uint32_t final_w = g_target_w.load(std::memory_order_relaxed);
  std::uint32_t final_h = g_target_h.load(std::memory_order_relaxed);
  const GpuOverlay& overlay = tarn::gpu::detail::overlay();
  if (g_kind == FrameKind::windowed && g_output) {
    // The composite may be sent to another texture than the swapchain's, so the later steps use
    // destination, and the swapchain texture is handed to the submission separately.
    SDL_GPUTexture* destination = gpu_capture_frame_target(device, g_output, g_output_w, g_output_h);
    // A failed composite leaves before the counters, so such a frame neither counts as presented
    // nor moves the run towards its frame limit.
    if (!gpu_present_composite(cmd, destination, g_output_w, g_output_h)) {
      abandon_frame();
      return;
    }
    final_texture = destination;
    final_w = g_output_w;
    final_h = g_output_h;
    // Drawn after the composite, at output size instead of scene size. The boot blackout comes
    // later still and so covers the overlay as well.
    if (overlay.render) overlay.render(device, cmd, destination, final_w, final_h, tarn::gpu::detail::claimed_window());
  } else if (g_kind == FrameKind::headless && overlay.render) {
    overlay.render(device, cmd, final_texture, final_w, final_h, nullptr);
  }
  if (g_kind != FrameKind::offscreen && tarn::presentation::boot_blackout_active()) {
    gpu_present_boot_blackout(cmd, final_texture);
  }
  // Kind and swapchain are copied now because frame_forget_targets resets both before the capture
  // call further down needs them.
  bool headless = g_kind == FrameKind::headless;
  bool probed = headless || g_kind == FrameKind::windowed;  // off-screen frames are the self-tests'
  SDL_GPUTexture* swapchain = g_kind == FrameKind::windowed ? g_output : nullptr;
  // The frame is closed before the frame observer runs.
  tarn::gpu::detail::frame_take_command();
  gpu_capture_submit_frame(device, cmd, g_kind != FrameKind::windowed, final_texture, swapchain, final_w, final_h);
  g_frame_end_submits.fetch_add(1, std::memory_order_relaxed);
  // An off-screen or headless target outlives the frame; a swapchain frame's scene must be looked
  // up again by the next begin.
  if (g_offscreen) {
    forget_output();
  } else {
    tarn::gpu::detail::frame_forget_targets();
  }
  std::uint64_t presented = g_frames_presented.fetch_add(1, std::memory_order_relaxed) + 1;
  if (probed) gpu_capture_frame(headless, gpu_headless_frames(), gpu_headless_width(), gpu_headless_height());
  check_frame_limit(presented);
}

// Before the pass opens, a clear costs nothing extra: it becomes the load operation of that pass.
// Once draws have been recorded, the pass has to be ended and reopened, which g_late_clears
// counts. Outside a frame the call is ignored.
void gpu_frame_clear(std::uint32_t flags, float r, float g, float b, float a, float depth, std::uint32_t stencil) {
  if (!gpu_frame_in_progress()) return;
  g_clear = {flags, r, g, b, a, depth, stencil};
  if (!g_pass) return;
  // Clears cover the whole target and fall between the draws around them.
  tarn::gpu::detail::frame_end_pass();
  ++g_late_clears;
  open_pass(true);
}

void gpu_frame_viewport(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height, float min_z,
                        float max_z) {
  g_viewport = {x, y, width, height, min_z, max_z, true};
  if (g_pass) apply_viewport();
}

void gpu_pass_begin() { open_pass(false); }

// Logs when the index changes to a new non-zero value. Index 0 is not remembered, so binding 3, 0,
// 3 logs once, while 3, 4, 3 logs three times.
void gpu_frame_bind_target(std::uint32_t index) {
  if (index == 0 || index == g_bound_target) return;
  g_bound_target = index;
  tarn_log_error(
      "gpu: the engine bound render destination %u, which is an OFF-SCREEN target this backend does not have -- "
      "there is only the swapchain. Drawing that follows goes to the back buffer instead of where the engine "
      "intends.",
      index);
}

// Passing null only ends the off-screen state: the current target stays until the frame end
// forgets it.
void gpu_set_offscreen_target(SDL_GPUTexture* texture, std::uint32_t width, std::uint32_t height) {
  g_offscreen = texture;
  if (texture) set_target(texture, width, height);
}

// Reports 0x0 while there is no draw target, and writes nothing if either pointer is null.
void gpu_device_presentation_size(std::uint32_t* width, std::uint32_t* height) {
  if (!width || !height) return;
  *width = g_target_w.load(std::memory_order_relaxed);
  *height = g_target_h.load(std::memory_order_relaxed);
}

std::uint64_t gpu_frames_presented() { return g_frames_presented.load(std::memory_order_relaxed); }

int gpu_frame_limit_reached() { return g_frame_limit_hit.load(std::memory_order_relaxed) ? 1 : 0; }
