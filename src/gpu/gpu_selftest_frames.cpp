// Self-tests of the host frame path and of the staging ring's reuse.
#include <SDL3/SDL.h>

#include <cstring>

#include "gpu_internal.hpp"
#include "gpu_selftest.hpp"
#include "tarn/log.h"

namespace {

// Presents a few cleared frames in a real window, and counts the staging pages that repeated
// uploads take. gpu_selftest_device owns the device and the window and leaves the frames to
// run_frames, which begins each one through gpu_selftest_begin_frame_soon. The upload test
// compares snapshots of running counters taken around two calls of upload_frame. Both tests
// destroy the device themselves on every path after creating it.
constexpr int kFrames = 3;
constexpr float kFrameColours[kFrames][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}};
constexpr int kBeginAttempts = 60;
constexpr Uint32 kBeginRetryMs = 16;

// A frame counts as completed only if the presented counter rises by exactly one across
// gpu_frame_end. A frame that cannot begin is passed over and the loop goes on, so one such frame
// gives 2 of 3 completed with 2 begun, which fails.
int run_frames() {
  int begun = 0, completed = 0;
  for (int i = 0; i < kFrames; ++i) {
    if (!gpu_selftest_begin_frame_soon(nullptr)) continue;
    ++begun;
    if (!gpu_frame_in_progress()) {
      tarn_log_info("gpu selftest: FAILED -- frame %d reported no frame in progress between begin and end.\n", i + 1);
      return 1;
    }
    const float* c = kFrameColours[i];
    gpu_frame_clear(GPU_CLEAR_COLOR, c[0], c[1], c[2], c[3], 1.0f, 0);
    std::uint64_t before = gpu_frames_presented();
    gpu_frame_end();
    if (gpu_frame_in_progress()) {
      tarn_log_info("gpu selftest: FAILED -- frame %d was still open after gpu_frame_end.\n", i + 1);
      return 1;
    }
    if (gpu_frames_presented() == before + 1) ++completed;
  }
  gpu_device_report();
  if (completed != kFrames) {
    tarn_log_info(
        "gpu selftest: FAILED -- %d of %d frames completed (%d were begun). A frame path that cannot present in "
        "isolation will not present under the engine either.\n",
        completed, kFrames, begun);
    return 1;
  }
  tarn_log_info(
      "gpu selftest: PASSED -- %d frames acquired, cleared and presented.\n  This proves the HOST half only. Whether "
      "the engine's own order of\n  beginDraw / clearRenderDestination / setViewport / endDraw produces\n  the right "
      "picture is not tested here.\n",
      kFrames);
  return 0;
}

constexpr int kUploadBuffers = 8;
constexpr int kUploadRounds = 8;
constexpr std::uint32_t kUploadBytes = 64;

struct UploadCounts {
  std::uint64_t pages_created, uploads;
};

// Callers subtract two snapshots, so whatever was counted earlier in the process drops out.
UploadCounts upload_counts() {
  UploadCounts c{};
  gpu_draw_perf(nullptr, nullptr, nullptr, nullptr, &c.pages_created, &c.uploads, nullptr);
  return c;
}

// One call makes 8 x 8 = 64 uploads of 64 bytes, 4096 bytes in all, and goes round the buffers so
// that none is written twice in a row. The flush ends the batch, which makes each call stand for
// one frame.
void upload_frame(const std::uint32_t* buffers, const std::uint8_t* bytes) {
  for (int round = 0; round < kUploadRounds; ++round) {
    for (int b = 0; b < kUploadBuffers; ++b) gpu_buffer_upload(buffers[b], 0, bytes, kUploadBytes);
  }
  gpu_upload_batch_flush(tarn::gpu::detail::device());
}

}  // namespace

// A window that has only just appeared may not have a swapchain texture yet.
bool gpu_selftest_begin_frame_soon(int* attempts) {
  // Sleeps after every failed try, the last included, so giving up takes at least 60 x 16 = 960
  // ms. attempts may be null; after a failure it holds 60.
  for (int attempt = 1; attempt <= kBeginAttempts; ++attempt) {
    if (attempts) *attempts = attempt;
    if (gpu_frame_begin()) return true;
    // Lets SDL handle pending window events between tries, so the new window can make progress
    // while this loop waits.
    SDL_PumpEvents();
    SDL_Delay(kBeginRetryMs);
  }
  return false;
}

int gpu_selftest_device() {
  if (!gpu_selftest_open("\n=== gpu selftest: the host frame path, with no engine involved ===\n",
                         "gpu selftest: FAILED -- no GPU device. Nothing below could have run.\n")) {
    return 1;
  }
  SDL_Window* window = SDL_CreateWindow("rovo selftest", 320, 240, 0);
  if (!window) {
    tarn_log_info(
        "gpu selftest: SKIPPED -- no window could be created (%s), so there is no surface to present to. The GPU "
        "device WAS created, so this is the environment, not the renderer. Nothing below was checked.\n",
        SDL_GetError());
    // No Scene guards this test, so this early return has to destroy the device itself.
    gpu_device_destroy();
    return 77;
  }
  SDL_SyncWindow(window);
  int rc = 1;
  if (!gpu_device_attach_window(window)) {
    tarn_log_info(
        "gpu selftest: FAILED -- the swapchain could not be claimed on a window that was created successfully.\n");
  } else {
    rc = run_frames();
  }
  // The device goes first because it is attached to the window.
  gpu_device_destroy();
  SDL_DestroyWindow(window);
  return rc;
}

int gpu_selftest_upload_reuse() {
  if (!gpu_selftest_open("\n=== gpu upload selftest: the frame's uploads share one staging page ===\n",
                         "gpu upload selftest: FAILED -- no GPU device.\n")) {
    return 1;
  }
  std::uint32_t buffers[kUploadBuffers] = {};
  int rc = 0;
  // Goes through all eight even after a failure, so each entry is a live handle or 0 when the
  // clean-up at the end walks the array.
  for (std::uint32_t& b : buffers) {
    b = gpu_buffer_create(GPU_BUFFER_VERTEX, kUploadBytes);
    if (!b) rc = 1;
  }
  if (rc) {
    tarn_log_info("gpu upload selftest: FAILED -- no buffer.\n");
  } else {
    std::uint8_t bytes[kUploadBytes];
    std::memset(bytes, 0x5A, sizeof bytes);
    // Taken after the buffers exist, so nothing their creation may have counted is included.
    UploadCounts start = upload_counts();
    upload_frame(buffers, bytes);
    UploadCounts first = upload_counts();
    upload_frame(buffers, bytes);
    UploadCounts second = upload_counts();
    std::uint64_t uploads = second.uploads - start.uploads;
    std::uint64_t first_pages = first.pages_created - start.pages_created;
    std::uint64_t second_pages = second.pages_created - first.pages_created;
    // Two frames of 8 rounds over 8 buffers make 128 uploads. The total is checked along with the
    // pages, because uploads that never happened would need no second page either.
    constexpr int kExpected = 2 * kUploadRounds * kUploadBuffers;
    if (uploads != kExpected || first_pages != 1 || second_pages != 0) {
      tarn_log_info(
          "gpu upload selftest: FAILED -- %lu upload(s) took %llu staging allocation(s) in the first frame and %llu "
          "more in the second; expected %d upload(s), one page, and no second allocation.\n",
          uploads, static_cast<unsigned long long>(first_pages), static_cast<unsigned long long>(second_pages),
          kExpected);
      rc = 1;
    } else {
      tarn_log_info("gpu upload selftest: PASSED -- %lu upload(s) across two frames shared one staging page.\n",
                    uploads);
    }
  }
  for (std::uint32_t b : buffers) {
    if (b) gpu_buffer_destroy(b);
  }
  gpu_device_destroy();
  return rc;
}
