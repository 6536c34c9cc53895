// Frame pacing under the whole host, on the pacing stand-in: 300 frames at
// 1/60 s keep close to 60 per second while the host sleeps most of each
// frame, and unpaced they run far faster. The limits are wide: the machine
// may be loaded by other work.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <regex>
#include <string>

#include "ziz_testing/host_run.hpp"

namespace {

struct PacedRun {
  ziz::testing::HostRun run;
  double wall_s, cpu_s;
  long frames_ms;  // what the stand-in measured, -1 when it said nothing
};

double children_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

PacedRun run_pacing(const std::vector<std::string>& options) {
  double cpu0 = children_cpu_s();
  auto t0 = std::chrono::steady_clock::now();
  ziz::testing::HostRun run = ziz::testing::run_host(ZIZ_PROGRAM, ZIZ_INSTALLATIONS, "pacing", options);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::smatch m;
  long ms = std::regex_search(run.log, m, std::regex("\\[guest\\] pacing: 300 frames in ([0-9]+) ms"))
                ? std::stol(m[1])
                : -1;
  return {run, wall, children_cpu_s() - cpu0, ms};
}

TEST(FramePacingProgram, ThreeHundredFramesAtSixtyPerSecondMostlyAsleep) {
  PacedRun r = run_pacing({"--run"});
  ASSERT_EQ(r.run.exit_code, 0) << r.run.log;
  ASSERT_GT(r.frames_ms, 0) << r.run.log;
  double fps = 300000.0 / static_cast<double>(r.frames_ms);
  EXPECT_GE(fps, 55) << r.run.log;
  EXPECT_LE(fps, 65) << r.run.log;
  EXPECT_LT(r.cpu_s, 0.25 * r.wall_s) << "the host's CPU time against the run's wall time";
}

TEST(FramePacingProgram, UnpacedRunsOverTwoHundredFramesPerSecond) {
  PacedRun r = run_pacing({"--run", "--set", "unpaced=1"});
  ASSERT_EQ(r.run.exit_code, 0) << r.run.log;
  EXPECT_NE(r.run.log.find("TARN_UNPACED: the game's frame cap at 0x006f3adc is zeroed before every clock read"),
            std::string::npos)
      << r.run.log;
  ASSERT_GE(r.frames_ms, 0) << r.run.log;
  // The cap would hold 300 frames to 5 s; how far under is the machine's.
  EXPECT_LT(r.frames_ms, 4000) << "300 frames in under 4 s\n" << r.run.log;
}

}  // namespace
