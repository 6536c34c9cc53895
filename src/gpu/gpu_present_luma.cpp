// The present-luma probe: every N windowed presents one composed frame is
// captured and its brightness logged beside the scene's, to tell a black
// window from a black scene.
#include <algorithm>

#include "gpu_internal.hpp"
#include "pellum/cvar.h"
#include "tarn/log.h"

namespace {

// A lower bound for frames larger than this rather than a cap, because the step that
// present_luma_stats derives from it rounds down. A frame with fewer pixels is read in full.
constexpr std::uint64_t kSamples = 4096;
// Compared with a sample's largest channel, not its luma, so a dark but saturated colour still
// counts: blue 200 alone has luma 21 yet is nonblack.
constexpr std::uint32_t kNonBlackAbove = 24;
constexpr std::uint64_t kLateAfter = 120;

long g_period = -1;  // unread
std::uint64_t g_presents = 0;
// At most one capture is pending. While this is set, present_luma_frame polls for the result and
// requests nothing new; a result or a failure clears it.
bool g_outstanding = false;
std::uint64_t g_requested_at = 0;
bool g_failed_logged = false, g_late_logged = false, g_arm_logged = false;
tarn::gpu::detail::GrowBuffer g_scene_pixels;

double percent(const PresentLumaStats& s) { return s.samples ? s.nonblack * 100.0 / s.samples : 0.0; }

// The scene texture's statistics, and what became of reading it.
const char* scene_stats(SDL_GPUDevice* device, std::uint32_t* width, std::uint32_t* height, PresentLumaStats* out) {
  *out = {};
  SDL_GPUTexture* scene = gpu_present_scene(device, width, height);
  if (!scene) return "none";
  std::uint32_t bytes = *width * *height * 4;
  if (!g_scene_pixels.reserve(bytes)) return "no-buffer";
  if (!gpu_readback_texture_rgba(device, scene, *width, *height, g_scene_pixels.data, bytes)) return "unreadable";
  present_luma_stats(g_scene_pixels.data, *width, *height, out);
  return "read";
}

// Runs when a capture has completed. The composed pixels are handed in, while the scene is read
// back here, and its status word tells zeros that were measured from zeros left by a failed read.
void log_done(SDL_GPUDevice* device, const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
              std::uint64_t draws) {
  PresentLumaStats composed{}, scene{};
  present_luma_stats(pixels, width, height, &composed);
  std::uint32_t sw = 0, sh = 0;
  const char* status = scene_stats(device, &sw, &sh, &scene);
  tarn_log_error(
      "[LUMA] present %lu: composed mean %.1f max %u nonblack %.1f%% | scene %s mean %.1f max %u nonblack %.1f%% "
      "(frame %ux%u, scene %ux%u, %lu draw(s) so far)",
      g_presents, composed.mean_luma, composed.max_channel, percent(composed), status, scene.mean_luma,
      scene.max_channel, percent(scene), width, height, sw, sh, draws);
}

}  // namespace

void present_luma_stats(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, PresentLumaStats* out) {
  if (!out) return;
  *out = {};
  if (!pixels || !width || !height) return;
  std::uint64_t count = std::uint64_t{width} * height;
  // Rounding down gives at least 4096 samples once a frame has that many pixels. For 1920x1080,
  // 2073600 / 4096 gives a step of 506 and 4099 samples.
  std::uint64_t step = count <= kSamples ? 1 : count / kSamples;
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < count; i += step) {
    const std::uint8_t* p = pixels + 4 * i;
    std::uint32_t b = p[0], g = p[1], r = p[2];
    // The weights add up to 255, so white comes out as 254 and the division by 256 stays within a
    // byte.
    sum += (77 * r + 150 * g + 28 * b) / 256;
    std::uint32_t largest = std::max({r, g, b});
    out->max_channel = std::max(out->max_channel, largest);
    out->nonblack += largest > kNonBlackAbove;
    ++out->samples;
  }
  // The size check above leaves at least one pixel, so the divisor is never zero.
  out->mean_luma = static_cast<double>(sum) / out->samples;
}

void present_luma_frame(SDL_GPUDevice* device, std::uint64_t draws_so_far) {
  if (g_period < 0) {
    // Read on the first call and kept for the run. A negative setting becomes 0, which turns the
    // probe off.
    g_period = std::max(0L, pellum_cvar_number("present_luma", 0));
    if (g_period > 0) {
      tarn_log_info(
          "present_luma: armed -- every %ld windowed present(s) one frame is GPU-downloaded and its luma logged. A "
          "run that prints no [LUMA] line never reached a windowed present.",
          g_period);
    }
  }
  if (g_period == 0) return;
  ++g_presents;
  char error[192] = "";
  if (g_outstanding) {
    const std::uint8_t* pixels = nullptr;
    std::uint32_t width = 0, height = 0;
    int rc = gpu_capture_result(&pixels, &width, &height, error, sizeof error);
    if (rc < 0) {
      gpu_capture_discard();
      g_outstanding = false;
      if (!g_failed_logged) {
        g_failed_logged = true;
        tarn_log_error("[LUMA] the capture this probe armed failed: %s -- it keeps trying every %ld presents.", error,
                       g_period);
      }
    } else if (rc == 0) {
      // With a request at present 240, the report comes at present 361. The capture stays
      // outstanding afterwards and is still polled.
      if (g_presents - g_requested_at > kLateAfter && !g_late_logged) {
        g_late_logged = true;
        tarn_log_error(
            "[LUMA] no capture completed within %lu windowed presents of its request -- the frame never reached the "
            "retained-target swap. Reported once.",
            kLateAfter);
      }
    } else {
      // The pixels belong to the capture, so they are measured and logged before the discard.
      log_done(device, pixels, width, height, draws_so_far);
      gpu_capture_discard();
      g_outstanding = false;
    }
    return;
  }
  // Multiples of the period that pass while a capture is pending are skipped, not made up later.
  if (g_presents % static_cast<std::uint64_t>(g_period) != 0) return;
  if (gpu_capture_request(error, sizeof error)) {
    g_outstanding = true;
    g_requested_at = g_presents;
  } else if (!g_arm_logged) {
    g_arm_logged = true;
    tarn_log_error("[LUMA] the probe could not arm a capture: %s -- it keeps trying every %ld presents.", error,
                   g_period);
  }
}
