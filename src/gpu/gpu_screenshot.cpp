// The per-frame probes after a frame is counted: PPM files of the headless
// target (TARN_SHOT), and the present-luma probe of windowed frames.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gpu_internal.hpp"
#include "pellum/atomic_file.hpp"
#include "tarn/config.h"
#include "tarn/log.h"
#include "tarn/native/file_gate.h"

namespace {

using tarn::config::ConfigOverride;

// Filled once by read_settings and not changed afterwards. An empty path turns the screenshots off
// whatever the other fields hold.
struct ShotSettings {
  std::string path;  // empty: no files
  long every = 60;
  long min_draws = 0;
  bool vs = false;
  bool keep = false;
  long keep_limit = 1;
};

bool g_read = false;
ShotSettings g_shot;
// Set by a target too large to address or by a file that could not be written. A failed readback
// does not set it, so a later frame can still succeed.
bool g_ended = false;  // screenshots are over for the run
bool g_window_logged = false;
bool g_keep_limit_logged = false;
bool g_min_logged = false;
// Both the number of files kept and the suffix of the next one. It stays 0 outside keep mode.
long g_kept = 0;
tarn::gpu::detail::GrowBuffer g_pixels;

// An override set to empty text counts as unset.
const char* override_text(ConfigOverride which) {
  const char* value = tarn::config::config_override_get(which);
  return value && *value ? value : nullptr;
}

// An unset override keeps the default; one that is not a number says so.
long override_number(ConfigOverride which, const char* name, long fallback) {
  const char* value = override_text(which);
  if (!value) return fallback;
  char* end = nullptr;
  // Cleared first because strtol sets errno on overflow but does not reset it on success. Text
  // such as "60x" is refused by the check for leftover characters.
  errno = 0;
  long n = std::strtol(value, &end, 10);
  if (end == value || *end || errno) {
    tarn_log_error("gpu: %s=%s is not a number, so %ld is used.", name, value, fallback);
    return fallback;
  }
  return n;
}

void read_settings() {
  // Set before the early return, so a run without a path does not look the overrides up again on
  // every frame.
  g_read = true;
  const char* path = override_text(tarn::config::TARN_SHOT);
  if (!path) return;
  g_shot.path = path;
  g_shot.every = override_number(tarn::config::TARN_SHOT_EVERY, "TARN_SHOT_EVERY", 60);
  // The value divides the frame number in headless_shot, so it must not be zero.
  if (g_shot.every < 1) g_shot.every = 1;
  g_shot.min_draws = override_number(tarn::config::TARN_SHOT_MIN_DRAWS, "TARN_SHOT_MIN_DRAWS", 0);
  if (g_shot.min_draws < 0) g_shot.min_draws = 0;
  const char* vs = override_text(tarn::config::TARN_SHOT_VS);
  // Just the first character is looked at: "0" and "01" turn this off, and any other non-empty
  // text turns it on.
  g_shot.vs = vs && vs[0] != '0';
  if (override_text(tarn::config::TARN_SHOT_KEEP)) {
    g_shot.keep = true;
    long keep = override_number(tarn::config::TARN_SHOT_KEEP, "TARN_SHOT_KEEP", 1);
    // Setting the override to any text at all enables keep mode, and the limit is then at least 1.
    // Even "0" keeps one frame.
    g_shot.keep_limit = keep < 2 ? 1 : keep;
  }
  tarn_log_info("gpu: TARN_SHOT -- the headless target is written to %s every %ld frame(s), overwriting.",
                g_shot.path.c_str(), g_shot.every);
  if (const char* after = override_text(tarn::config::TARN_SHOT_AFTER_FILE)) {
    tarn_log_info(
        "gpu: TARN_SHOT_AFTER_FILE=%s -- NOTHING is photographed until the game opens a file whose name contains "
        "that. If it never does, no file is written and this run photographed NOTHING.",
        after);
  }
  if (g_shot.min_draws) {
    tarn_log_info(
        "gpu: TARN_SHOT_MIN_DRAWS=%lu -- only frames with at least that many draws are photographed. If none ever "
        "is, NO file is written and this run photographed NOTHING.",
        static_cast<unsigned long>(g_shot.min_draws));
  }
  if (g_shot.vs) {
    tarn_log_info(
        "gpu: TARN_SHOT_VS=1 -- only frames that received a programmable draw are photographed. If none ever is, NO "
        "file is written.");
  }
}

enum class Written { ok, not_opened, not_written };

// BGRA becomes RGB in place (each pixel moves to a lower offset), then the
// file goes to a sibling temporary file renamed into place, so no reader
// sees half a picture.
Written write_ppm(const std::string& name, std::uint8_t* pixels, std::uint32_t width, std::uint32_t height) {
  std::size_t count = std::size_t{width} * height;
  for (std::size_t i = 0; i < count; ++i) {
    // All three channels are read before any is stored, because pixel 0 is written over its own
    // bytes and red would otherwise replace blue too early.
    std::uint8_t b = pixels[4 * i], g = pixels[4 * i + 1], r = pixels[4 * i + 2];
    pixels[3 * i] = r;
    pixels[3 * i + 1] = g;
    pixels[3 * i + 2] = b;
  }
  pellum::AtomicFile file;
  if (!file.create(name, name + ".tmp")) return Written::not_opened;
  std::FILE* f = file.stream();
  bool ok = f && std::fprintf(f, "P6\n%u %u\n255\n", width, height) > 0 && std::fwrite(pixels, 3, count, f) == count;
  // The commit is reached only after the header and every pixel were written, so a short write
  // does not replace the previous picture.
  return ok && file.commit() ? Written::ok : Written::not_written;
}

// Takes a picture if the frame passes every filter. The filters come before the readback, so a
// frame that is not wanted costs no copy from the GPU.
void headless_shot(std::uint64_t frames, std::uint32_t width, std::uint32_t height) {
  if (g_shot.path.empty() || g_ended || frames % static_cast<std::uint64_t>(g_shot.every) != 0) return;
  if (!tarn::native::k32_file_gate_open()) return;
  std::uint64_t draws = gpu_frame_draws_so_far();
  if (g_shot.min_draws && draws < static_cast<std::uint64_t>(g_shot.min_draws)) return;
  if (g_shot.vs && !gpu_frame_had_programmable()) return;
  // The width limit keeps width * 4 within 32 bits, which in turn keeps the 64-bit product from
  // wrapping. The second test then guarantees that the byte count below fits in 32 bits.
  if (width > 1073741823u || std::uint64_t{width} * 4 * height > 0xFFFFFFFFu) {
    tarn_log_error("gpu: TARN_SHOT refuses overflowing target %ux%u.", width, height);
    g_ended = true;
    return;
  }
  const char* path = g_shot.path.c_str();
  // With a limit of 3 the files end in .000, .001 and .002, and the next qualifying frame stops
  // here.
  if (g_shot.keep && g_kept >= g_shot.keep_limit) {
    if (!g_keep_limit_logged) {
      g_keep_limit_logged = true;
      tarn_log_error(
          "gpu: TARN_SHOT_KEEP -- %ld frame(s) kept as %s.000..%s.%03ld; everything after this point is NOT "
          "photographed.",
          g_kept, path, path, g_kept - 1);
    }
    return;
  }
  std::uint32_t bytes = width * 4 * height;
  std::uint32_t w = 0, h = 0;
  if (!g_pixels.reserve(bytes) || !gpu_device_headless_read(g_pixels.data, bytes, &w, &h)) return;
  char numbered[16];
  std::snprintf(numbered, sizeof numbered, ".%03ld", g_kept);
  std::string name = g_shot.keep ? g_shot.path + numbered : g_shot.path;
  // Uses the size reported by the readback, and leaves the buffer holding packed RGB instead of
  // BGRA.
  Written written = write_ppm(name, g_pixels.data, w, h);
  if (written != Written::ok) {
    tarn_log_error(
        written == Written::not_opened ? "gpu: TARN_SHOT could not open %s" : "gpu: TARN_SHOT could not write %s",
        name.c_str());
    g_ended = true;
    return;
  }
  if (g_shot.keep) {
    if (g_kept == 0) {
      tarn_log_error(
          "gpu: TARN_SHOT_KEEP=%ld -- keeping the first %ld qualifying frame(s) as %s.000 onward rather than "
          "overwriting one file.",
          g_shot.keep_limit, g_shot.keep_limit, path);
    }
    tarn_log_error("gpu: TARN_SHOT_KEEP -- %s.%03ld is presented frame %lu (%lu draws).", path, g_kept, frames, draws);
    // Counted after a successful write, so the numbers have no gaps.
    ++g_kept;
  }
  if (g_shot.min_draws && !g_min_logged) {
    g_min_logged = true;
    tarn_log_error(
        "gpu: TARN_SHOT_MIN_DRAWS -- first frame with at least %lu draws photographed (frame %lu, %lu draws).",
        static_cast<unsigned long>(g_shot.min_draws), frames, draws);
  }
}

}  // namespace

// Called once per frame. A headless frame goes to the screenshots alone and a windowed one to the
// luma probe alone; the settings are read on the first call in either mode, so that a windowed run
// can report a path it will not use.
void gpu_capture_frame(int headless, std::uint64_t headless_frames, std::uint32_t headless_width,
                       std::uint32_t headless_height) {
  if (!g_read) read_settings();
  if (headless) {
    headless_shot(headless_frames, headless_width, headless_height);
    return;
  }
  present_luma_frame(tarn::gpu::detail::device(), gpu_frame_draws_so_far());
  if (!g_shot.path.empty() && !g_window_logged) {
    g_window_logged = true;
    tarn_log_info(
        "gpu: TARN_SHOT=%s is set but this run has a REAL WINDOW. The capture reads back the headless target, which "
        "does not exist here, so NOTHING will be written. Add --no-window.",
        g_shot.path.c_str());
  }
}
