// Benchmark (not a test): 600 frames of 1/60 s from the game's limiter in
// the guest world, paced by the timer accessor's sleep, spinning (the
// accessor called from elsewhere, so it never sleeps), and a host
// clock_nanosleep loop; for each the median and 99th percentile of
// |interval - period| and the thread's CPU share. Required: paced CPU at
// most 10 % of a core; aim: paced p99 within the sleep loop's p99 + 0.5 ms.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "guest_world.hpp"
#include "pacing_world.hpp"

namespace {

using namespace ziz::pacing;

constexpr int kFrames = 600;
constexpr double kFramePeriod = 1.0 / 60;

double now_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Figures {
  double p50_ms, p99_ms, cpu_percent;
};

// frame() runs one frame; the deviations of the intervals between frame
// ends from the period.
Figures measure(const std::function<void()>& frame) {
  std::vector<double> off;
  double cpu0 = ziz::host::thread_ns(), t0 = now_s(), last = t0;
  for (int i = 0; i < kFrames; ++i) {
    frame();
    double t = now_s();
    off.push_back(std::fabs((t - last) - kFramePeriod) * 1e3);
    last = t;
  }
  double cpu = (ziz::host::thread_ns() - cpu0) / 1e9, wall = now_s() - t0;
  std::sort(off.begin(), off.end());
  return {off[off.size() / 2], off[off.size() * 99 / 100], 100 * cpu / wall};
}

void limiter_frame(std::uint32_t limiter) {
  set_float(kStart, clock_now());
  run(limiter);
}

}  // namespace

int main() {
  reset();
  set_float(kPeriod, static_cast<float>(kFramePeriod));
  run(kElsewhere);  // the timer exists before the first frame
  Figures paced = measure([] { limiter_frame(kLimiter); });
  Figures spinning = measure([] { limiter_frame(kSpinningLimiter); });
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  Figures sleeping = measure([&deadline] {
    deadline.tv_nsec += static_cast<long>(kFramePeriod * 1e9);
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_nsec -= 1000000000L;
      ++deadline.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
  });
  auto row = [](const char* name, const Figures& f) {
    std::printf("%-34s |interval - period| p50 %.3f ms, p99 %.3f ms; CPU %.1f %% of a core\n", name, f.p50_ms,
                f.p99_ms, f.cpu_percent);
  };
  std::printf("frame pacing, %d frames of 1/60 s:\n", kFrames);
  row("paced (the accessor sleeps)", paced);
  row("spinning (accessor elsewhere)", spinning);
  row("clock_nanosleep loop", sleeping);
  std::printf("required: paced CPU <= 10 %% of a core: %s (%.1f %%)\n", paced.cpu_percent <= 10 ? "met" : "NOT met",
              paced.cpu_percent);
  std::printf("aim: paced p99 <= sleep loop p99 + 0.5 ms: %s (%.3f ms against %.3f ms)\n",
              paced.p99_ms <= sleeping.p99_ms + 0.5 ? "met" : "not met", paced.p99_ms, sleeping.p99_ms + 0.5);
  return paced.cpu_percent <= 10 ? 0 : 1;
}
