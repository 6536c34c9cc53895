// Benchmark (not a test): the stand-in game's frame_ms_p50 with a beat
// every 0.25 s against the line off, in one run of this program; the CPU
// time of a run with the line off against one with the variable unset; and
// the cost of one beat's reports on this thread.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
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

// User plus system CPU seconds of a process so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds a run spends over seconds of play with TARN_HEARTBEAT=value
// (unset for null); -1 when the game did not start.
double cpu_over(const char* value, double seconds) {
  if (value) setenv("TARN_HEARTBEAT", value, 1);
  tarn::control_testing::HostRun run("normal");
  unsetenv("TARN_HEARTBEAT");
  if (!run.ready()) return -1;
  double before = cpu_seconds(run.pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double used = cpu_seconds(run.pid()) - before;
  kill(run.pid(), SIGTERM);
  run.wait_exit(10);
  return used;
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
  // The silent thread only wakes every 250 ms; tick granularity gets a
  // little slack.
  double normal = cpu_over(nullptr, 5.0);
  double silent = cpu_over("0", 5.0);
  if (normal < 0 || silent < 0) {
    std::printf("the stand-in game did not start\n");
    return 1;
  }
  double limit = normal * 1.5 + 0.2;
  std::printf("CPU over 5 s of play: %.2f s with TARN_HEARTBEAT=0, %.2f s with it unset, ratio %.3f (limit: off <= "
              "unset x 1.5 + 0.2 s = %.2f s): %s\n",
              silent, normal, normal > 0 ? silent / normal : 0, limit, silent <= limit ? "met" : "NOT met");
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
