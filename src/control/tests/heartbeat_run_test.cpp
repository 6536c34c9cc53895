// Whole runs with the heartbeat: the beat lines, the stall report, the stop
// at the frame limit and on SIGTERM, and live.json after each.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "control_host_run.hpp"

namespace {

using tarn::control_testing::HostRun;
using tarn::control_testing::read_file;
using Clock = std::chrono::steady_clock;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Whether the run's log satisfies `holds` within a deadline only a stuck run
// reaches.
template <typename Holds>
bool log_reaches(HostRun& run, Holds holds, double seconds = 60) {
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (holds(run.log())) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Whether the process has its own SIGTERM handler yet: before the host sets
// it, a SIGTERM ends the process without the host's say.
bool catches_sigterm(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) return (std::strtoull(line.c_str() + 7, nullptr, 16) >> (SIGTERM - 1)) & 1;
  }
  return false;
}

bool live_says_stopped(const HostRun& run) {
  return read_file(run.live() + "/live.json").find("\"running\": false") != std::string::npos;
}

// The environment of one run, cleared again when the test ends.
struct Env {
  Env(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~Env() { unsetenv(name_); }
  const char* name_;
};

TEST(HeartbeatRun, BeatsEverySecond) {
  Env hb("TARN_HEARTBEAT", "1");
  HostRun run("normal");
  ASSERT_TRUE(run.ready()) << run.log();
  // The baseline and at least three beats after it.
  EXPECT_TRUE(log_reaches(run, [](const std::string& log) { return count(log, "s  crossings ") >= 4; }))
      << run.log();
  kill(run.pid(), SIGTERM);
  EXPECT_EQ(run.wait_exit(10), 4) << run.log();
  std::string log = run.log();
  EXPECT_NE(log.find("[HB] a liveness line every 1.0s"), std::string::npos) << log;
  EXPECT_NE(log.find("the first line is a baseline"), std::string::npos);
  // The baseline and at least three beats after it.
  EXPECT_GE(count(log, "s  crossings "), 4u) << log;
  EXPECT_NE(log.find(" control: port " + std::to_string(run.port()) + " served"), std::string::npos);
  EXPECT_EQ(log.find("Dumping the boundary ring"), std::string::npos);
}

TEST(HeartbeatRun, FrameLimitEndsWithZeroAndNoRingDump) {
  Env hb("TARN_MAX_FRAMES", "120");
  HostRun run("normal");
  EXPECT_EQ(run.wait_exit(30), 0) << run.log();
  std::string log = run.log();
  EXPECT_NE(log.find("[HB] the frame limit was reached"), std::string::npos) << log;
  EXPECT_NE(log.find("(the boundary ring is not dumped"), std::string::npos);
  EXPECT_TRUE(live_says_stopped(run));
}

TEST(HeartbeatRun, OffValuesStillStopOnSigterm) {
  for (const char* value : {"0", "-1", "word", "nan"}) {
    Env hb("TARN_HEARTBEAT", value);
    HostRun run("normal");
    ASSERT_TRUE(run.ready()) << value << run.log();
    kill(run.pid(), SIGTERM);
    auto start = Clock::now();
    EXPECT_EQ(run.wait_exit(10), 4) << value << run.log();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    std::string log = run.log();
    EXPECT_NE(log.find(std::string("the liveness line is off (TARN_HEARTBEAT=") + value + ")"), std::string::npos)
        << value << log;
    EXPECT_NE(log.find("[HB] interrupted -- the shutdown reports follow"), std::string::npos) << value;
    EXPECT_EQ(log.find("the first line is a baseline"), std::string::npos) << value;
    EXPECT_TRUE(live_says_stopped(run)) << value;
    EXPECT_NE(access((run.live() + "/control.token").c_str(), F_OK), 0) << value;
  }
}

// With the line off, a run that plays past the default period prints no
// beat at all, and a SIGTERM still ends it with the shutdown reports. What
// the silent thread costs in CPU time is heartbeat_bench's figure.
TEST(HeartbeatRun, TheLineOffPrintsNoBeatAndTheRunStillEnds) {
  Env hb("TARN_HEARTBEAT", "0");
  HostRun run("normal");
  ASSERT_TRUE(run.ready()) << run.log();
  // Six seconds of frames at the stand-in's 60 Hz, past the five-second
  // period a run with the variable unset beats at.
  long first = run.frames();
  auto until = Clock::now() + std::chrono::seconds(60);
  while (run.frames() < first + 360 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(run.frames(), first + 360) << "the game goes on presenting frames";
  kill(run.pid(), SIGTERM);
  EXPECT_EQ(run.wait_exit(10), 4) << run.log();
  std::string log = run.log();
  EXPECT_NE(log.find("the liveness line is off (TARN_HEARTBEAT=0)"), std::string::npos) << log;
  EXPECT_EQ(log.find("the first line is a baseline"), std::string::npos) << log;
  EXPECT_EQ(count(log, "s  crossings "), 0u) << log;
  EXPECT_NE(log.find("[HB] interrupted -- the shutdown reports follow"), std::string::npos) << log;
  EXPECT_TRUE(live_says_stopped(run));
}

TEST(HeartbeatRun, NoPresentDumpsTheRingOnce) {
  Env hb("TARN_HEARTBEAT", "0.5");
  auto start = Clock::now();
  HostRun run("nopresent");
  EXPECT_TRUE(log_reaches(run, [](const std::string& log) { return count(log, "Dumping the boundary ring") > 0; }))
      << run.log();
  // Six seconds in all, for a second dump to show if there were one.
  std::this_thread::sleep_until(start + std::chrono::seconds(6));
  kill(run.pid(), SIGTERM);
  EXPECT_EQ(run.wait_exit(10), 4) << run.log();
  EXPECT_EQ(count(run.log(), "Dumping the boundary ring"), 1u) << run.log();
}

TEST(HeartbeatRun, SpinSaysNotOnceWithoutFrameLines) {
  Env hb("TARN_HEARTBEAT", "0.5");
  auto start = Clock::now();
  HostRun run("spin");
  EXPECT_TRUE(log_reaches(run, [](const std::string& log) { return log.find("NOT ONCE") != std::string::npos; }))
      << run.log();
  // Five seconds in all, in which no frame line may appear.
  std::this_thread::sleep_until(start + std::chrono::seconds(5));
  kill(run.pid(), SIGTERM);
  EXPECT_EQ(run.wait_exit(10), 4) << run.log();
  std::string log = run.log();
  EXPECT_NE(log.find("NOT ONCE"), std::string::npos) << log;
  EXPECT_EQ(log.find("  scenes "), std::string::npos);
}

TEST(HeartbeatRun, RepeatedSigtermsEachEndWithFour) {
  std::mt19937 rng(47);
  std::uniform_int_distribution<int> ms(500, 3000);
  for (int i = 0; i < 20; ++i) {
    HostRun run("normal");
    auto until = Clock::now() + std::chrono::seconds(30);
    while (!catches_sigterm(run.pid()) && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms(rng)));
    kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.wait_exit(10), 4) << i << run.log();
    EXPECT_TRUE(live_says_stopped(run)) << i;
  }
}

}  // namespace
