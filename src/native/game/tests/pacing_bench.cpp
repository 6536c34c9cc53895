// Benchmark (not a test): 600 frames of 1/60 s from the game's limiter in
// the guest world, paced by the timer accessor's sleep, spinning (the
// accessor called from elsewhere, so it never sleeps), and a host
// clock_nanosleep loop; for each the median and 99th percentile of
// |interval - period| and the thread's CPU share. Required: paced CPU at
// most 10 % of a core; aim: paced p99 within the sleep loop's p99 + 0.5 ms.
// Then the whole host on the pacing stand-in, paced against unpaced: the
// paced frame rate (limit 55 to 65 per second), the host's CPU time against
// the run's wall time (limit under 25 %, unpaced alongside), and how long
// 300 unpaced frames take (limit under 4 s; the cap would hold them to 5 s).
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "guest_world.hpp"
#include "pacing_world.hpp"
#include "ziz_testing/host_run.hpp"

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

double children_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct HostFigures {
  bool ok;
  double wall_s, cpu_s;
  long frames_ms;  // what the stand-in measured
};

HostFigures host_run(const std::vector<std::string>& options) {
  double cpu0 = children_cpu_s(), t0 = now_s();
  ziz::testing::HostRun run = ziz::testing::run_host(ZIZ_PROGRAM, ZIZ_INSTALLATIONS, "pacing", options);
  double wall = now_s() - t0;
  std::smatch m;
  bool said = std::regex_search(run.log, m, std::regex("\\[guest\\] pacing: 300 frames in ([0-9]+) ms"));
  if (run.exit_code != 0 || !said) std::printf("the pacing stand-in failed:\n%s", run.log.c_str());
  return {run.exit_code == 0 && said, wall, children_cpu_s() - cpu0, said ? std::stol(m[1]) : -1};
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
  HostFigures host = host_run({"--run"});
  HostFigures unpaced = host_run({"--run", "--set", "unpaced=1"});
  if (!host.ok || !unpaced.ok || host.frames_ms <= 0) return 1;
  double fps = 300000.0 / static_cast<double>(host.frames_ms);
  double share = 100 * host.cpu_s / host.wall_s, unpaced_share = 100 * unpaced.cpu_s / unpaced.wall_s;
  std::printf("whole host, pacing stand-in, 300 frames of 1/60 s:\n");
  std::printf("paced: %.1f frames/s against the cap's 60, ratio %.3f (limit 55 to 65 frames/s): %s\n", fps, fps / 60,
              fps >= 55 && fps <= 65 ? "met" : "NOT met");
  std::printf("paced: host CPU %.2f s of %.2f s wall, %.1f %% (limit < 25 %%): %s; unpaced %.1f %% (%.2f s of %.2f s)\n",
              host.cpu_s, host.wall_s, share, share < 25 ? "met" : "NOT met", unpaced_share, unpaced.cpu_s,
              unpaced.wall_s);
  std::printf("unpaced: 300 frames in %ld ms against %ld ms paced, ratio %.3f (limit < 4000 ms): %s\n",
              unpaced.frames_ms, host.frames_ms, static_cast<double>(unpaced.frames_ms) / host.frames_ms,
              unpaced.frames_ms >= 0 && unpaced.frames_ms < 4000 ? "met" : "NOT met");
  return paced.cpu_percent <= 10 ? 0 : 1;
}
