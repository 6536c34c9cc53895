// Benchmark (not a test): the stand-in game's frame_ms_p50 with a beat
// every 0.25 s against the line off, in one run of this program, and the
// cost of one beat's reports on this thread.
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>

#include "control_host_run.hpp"
#include "tarn/config.h"
#include "tarn/control/heartbeat.h"
#include "ziz_testing/http_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// frame_ms_p50 over seconds of a run with TARN_HEARTBEAT=period; -1 when the
// game did not start.
double p50_with_heartbeat(const char* period, double seconds) {
  setenv("TARN_HEARTBEAT", period, 1);
  tarn::control_testing::HostRun run("normal");
  unsetenv("TARN_HEARTBEAT");
  if (!run.ready()) return -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ziz::testing::http_get(run.port(), "/performance/reset", run.token_header());
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return run.status_number("frame_ms_p50");
}

}  // namespace

int main() {
  char name[] = "heartbeat_bench";
  char* argv[] = {name, nullptr};
  tarn::config::runtime_config_init(1, argv);
  double off = p50_with_heartbeat("0", 4.0);
  double on = p50_with_heartbeat("0.25", 4.0);
  if (off <= 0 || on <= 0) {
    std::printf("the stand-in game did not start\n");
    return 1;
  }
  std::printf("frame_ms_p50: %.3f ms with TARN_HEARTBEAT=0.25, %.3f ms with 0, ratio %.3f (aim 1.00 +- 0.05)\n", on,
              off, on / off);
  // The report half of a beat with no guest, log output included.
  constexpr int kBeats = 2000;
  auto start = Clock::now();
  for (int i = 0; i < kBeats; ++i) {
    tarn::native::heartbeat_winmm_report();
    tarn::native::heartbeat_wait_report();
    tarn::native::heartbeat_subsystem_reports();
  }
  double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kBeats;
  std::fprintf(stderr, "\n");
  std::printf("one beat's reports: %.1f us per beat (no guest; log writes included)\n", us);
  return 0;
}
