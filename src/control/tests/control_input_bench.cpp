// Benchmark: p95 latency of /key and /console on the stand-in game against
// its frame_ms_p50 in the same run, and frame_ms_p50 while a tool presses a
// key at 10 Hz against none.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "control_host_run.hpp"
#include "ziz_testing/http_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarn::control_testing::HostRun;

// p95 in ms of n requests to target, one every 50 ms.
double p95_ms(HostRun& run, const std::string& target, int n) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    ziz::testing::http_get(run.port(), target, run.token_header());
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() * 95 / 100];
}

// frame_ms_p50 over a fresh window, pressing a key every 100 ms when asked.
double p50_pressing(HostRun& run, bool pressing, double seconds) {
  ziz::testing::http_get(run.port(), "/performance/reset", run.token_header());
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (pressing) ziz::testing::http_get(run.port(), "/key?name=Space&hold=0.05", run.token_header());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return run.status_number("frame_ms_p50");
}

}  // namespace

int main() {
  HostRun run("normal");
  if (!run.ready()) {
    std::printf("the stand-in game did not start:\n%s", run.log().c_str());
    return 1;
  }
  double idle = p50_pressing(run, false, 3.0);
  double key = p95_ms(run, "/key?name=Space&hold=0.05", 60);
  double console = p95_ms(run, "/console?command=bench", 60);
  std::printf("/key p95 %.3f ms, /console p95 %.3f ms, frame_ms_p50 %.3f ms: ratios %.2f and %.2f (aim <= 1.5)\n", key,
              console, idle, idle > 0 ? key / idle : 0, idle > 0 ? console / idle : 0);
  double pressing = p50_pressing(run, true, 3.0);
  double quiet = p50_pressing(run, false, 3.0);
  std::printf("frame_ms_p50: %.3f ms with /key at 10 Hz, %.3f ms with none, ratio %.3f (aim <= 1.05)\n", pressing,
              quiet, quiet > 0 ? pressing / quiet : 0);
  return 0;
}
