// Benchmark: control_png_from_bgra at 720p and 1080p against a memcpy of the
// same BGRA bytes, both measured in this run; then the screenshot latency in
// frames of a whole run on the stand-in game.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "control_host_run.hpp"
#include "tarn/control/control.h"
#include "ziz_testing/http_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Best of reps, in milliseconds.
template <typename F>
double best_ms(int reps, F&& work) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

// Frames from a /screenshot request to its reply, read from frames_presented
// of /status just before the request and just after the reply, so a figure
// may count one frame end more than the pump needed.
void screenshot_latency() {
  tarn::control_testing::HostRun run("normal");
  if (!run.ready()) {
    std::printf("screenshot latency: skipped -- the host run presented no frame\n");
    return;
  }
  constexpr int kShots = 40;
  std::vector<long> frames;
  std::vector<double> ms;
  for (int i = 0; i < kShots; ++i) {
    long before = run.frames();
    auto start = Clock::now();
    ziz::testing::HttpReply r = ziz::testing::http_get(run.port(), "/screenshot", run.token_header());
    double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    long after = run.frames();
    if (r.status != 200 || before < 0 || after < 0) continue;
    frames.push_back(after - before);
    ms.push_back(took);
  }
  if (frames.empty()) {
    std::printf("screenshot latency: no shot answered 200\n");
    return;
  }
  std::sort(frames.begin(), frames.end());
  std::sort(ms.begin(), ms.end());
  long frames_before = run.frames();
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double frame_ms = 1000.0 * std::chrono::duration<double>(Clock::now() - start).count() /
                    double(std::max(1L, run.frames() - frames_before));
  std::printf("screenshot latency over %zu shots of the %gx%g stand-in: median %ld frames, max %ld (aim <= 3); "
              "median %.1f ms against a %.1f ms frame\n",
              frames.size(), run.status_number("presentation_width"), run.status_number("presentation_height"),
              frames[frames.size() / 2], frames.back(), ms[ms.size() / 2], frame_ms);
}

}  // namespace

int main() {
  struct Size {
    std::uint32_t width, height;
  };
  for (Size s : {Size{1280, 720}, Size{1920, 1080}}) {
    std::vector<std::uint8_t> bgra(std::size_t(s.width) * s.height * 4), copy(bgra.size());
    for (std::size_t i = 0; i < bgra.size(); ++i) bgra[i] = std::uint8_t(i * 31 + i / 4093);
    double copy_ms = best_ms(20, [&] { std::memcpy(copy.data(), bgra.data(), bgra.size()); });
    double png_ms = best_ms(20, [&] {
      std::size_t size = 0;
      std::free(tarn::native::control_png_from_bgra(bgra.data(), s.width, s.height, &size));
    });
    std::printf("control_png_from_bgra %ux%u: %.2f ms, memcpy %.2f ms, ratio %.1fx\n", s.width, s.height, png_ms,
                copy_ms, png_ms / copy_ms);
  }
  screenshot_latency();
  return 0;
}
