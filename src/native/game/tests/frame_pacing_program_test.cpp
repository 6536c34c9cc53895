// Frame pacing under the whole host, on the pacing stand-in: 300 frames
// with a 1/60 s cap take at least what the cap allows, the host sleeps in
// the limiter's clock reads, and unpaced the cap is zeroed. How close to 60
// per second, how little CPU and how much faster unpaced are the pacing
// benchmark's figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "ziz_testing/host_run.hpp"

namespace {

struct PacedRun {
  ziz::testing::HostRun run;
  long frames_ms;  // what the stand-in measured, -1 when it said nothing
  long cap_us;     // the cap after the frames, -1 when it said nothing
};

long number_after(const std::string& log, const char* pattern) {
  std::smatch m;
  return std::regex_search(log, m, std::regex(pattern)) ? std::stol(m[1]) : -1;
}

PacedRun run_pacing(const std::vector<std::string>& options, const std::vector<std::string>& env = {}) {
  ziz::testing::HostRun run = ziz::testing::run_host(ZIZ_PROGRAM, ZIZ_INSTALLATIONS, "pacing", options, env);
  return {run, number_after(run.log, "\\[guest\\] pacing: 300 frames in ([0-9]+) ms"),
          number_after(run.log, "\\[guest\\] pacing: the cap holds ([0-9]+) us")};
}

// The most guest parks (signalled and timed out) a beat line reports.
long most_parks(const std::string& log) {
  static const std::regex line("parks ([0-9]+) signalled \\(\\+[0-9]+\\), ([0-9]+) timed out");
  long most = -1;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    most = std::max(most, std::stol((*it)[1]) + std::stol((*it)[2]));
  }
  return most;
}

TEST(FramePacingProgram, ThreeHundredFramesHeldToTheCapWithASleepInEach) {
  PacedRun r = run_pacing({"--run"}, {"TARN_HEARTBEAT=1"});
  ASSERT_EQ(r.run.exit_code, 0) << r.run.log;
  ASSERT_GT(r.frames_ms, 0) << r.run.log;
  // The cap holds every frame to 1/60 s, so 300 take five seconds however
  // fast the machine; a loaded one only takes longer.
  double fps = 300000.0 / static_cast<double>(r.frames_ms);
  EXPECT_LE(fps, 65) << r.run.log;
  EXPECT_EQ(r.cap_us, 16667) << r.run.log;
  // The one guest thread parks only in the limiter's sleep; the last beat
  // comes at most a second (60 frames) before the end, and a frame that
  // overran on a loaded machine rightly has nothing left to sleep.
  EXPECT_GE(most_parks(r.run.log), 100) << r.run.log;
}

TEST(FramePacingProgram, UnpacedZeroesTheCap) {
  PacedRun r = run_pacing({"--run", "--set", "unpaced=1"});
  ASSERT_EQ(r.run.exit_code, 0) << r.run.log;
  EXPECT_NE(r.run.log.find("TARN_UNPACED: the game's frame cap at 0x006f3adc is zeroed before every clock read"),
            std::string::npos)
      << r.run.log;
  ASSERT_GE(r.frames_ms, 0) << r.run.log;
  EXPECT_EQ(r.cap_us, 0) << r.run.log;
}

}  // namespace
