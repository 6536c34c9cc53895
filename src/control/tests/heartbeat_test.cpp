// The heartbeat's host-side rules: the period text, the 250 ms wait and the
// stall rule over sequences of beats.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "pellum/log.hpp"
#include "tarn/config.h"
#include "tarn/control/heartbeat.h"

namespace {

using tarn::native::heartbeat_period_parse;
using tarn::native::heartbeat_stall_observe;
using tarn::native::heartbeat_wait;
using Clock = std::chrono::steady_clock;

TEST(Heartbeat, PeriodText) {
  struct Case {
    const char* name;
    const char* text;
    double period;
  } cases[] = {
      {"unset", nullptr, 5.0},   {"empty", "", 5.0},    {"two", "2", 2.0},      {"tenth", "0.1", 0.1},
      {"zero", "0", 0},          {"negative", "-1", 0}, {"word", "word", 0},    {"nan", "nan", 0},
      {"inf", "inf", 0},         {"minus inf", "-inf", 0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(heartbeat_period_parse(c.text), c.period) << c.name;
}

std::atomic<int> g_stop{0}, g_reads_set{0};
// The flag, counting the reads that found it set.
int stop_flag() {
  int set = g_stop.load();
  g_reads_set += set;
  return set;
}
int never() { return 0; }

TEST(Heartbeat, ShortPeriodStillWaitsOneStep) {
  auto start = Clock::now();
  EXPECT_DOUBLE_EQ(heartbeat_wait(0.1, never), 0.25);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(245));
}

// The flag is read before every step, and the first read that finds it set
// ends the wait: no further step is slept.
TEST(Heartbeat, StopStartsWithinAStepOfTheFlag) {
  g_stop = 0;
  g_reads_set = 0;
  std::thread setter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    g_stop = 1;
  });
  auto start = Clock::now();
  double added = heartbeat_wait(60, stop_flag);
  auto waited = Clock::now() - start;
  setter.join();
  EXPECT_EQ(g_reads_set, 1) << "the wait went on past the read that found the flag";
  EXPECT_GE(waited, std::chrono::milliseconds(600));
  EXPECT_GE(added, 0.5);
  EXPECT_LT(added, 60) << "the whole period was waited";
}

// One beat after the first: (device, presented, crossed) and what the
// rule answers.
struct Beat {
  int device, presented, crossed, answer;
};

TEST(Heartbeat, StallRuleOverBeats) {
  struct Case {
    const char* name;
    std::vector<Beat> beats;
  } cases[] = {
      {"presenting", {{1, 1, 1, 0}, {1, 1, 1, 0}, {1, 1, 1, 0}}},
      {"no device yet", {{0, 0, 1, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}},
      {"crossed nothing", {{1, 1, 0, 1}, {1, 1, 1, 0}}},
      {"stalled while crossing", {{1, 0, 1, 0}, {1, 0, 1, 0}, {1, 0, 1, 0}, {1, 1, 1, 0}, {1, 0, 1, 0}, {1, 0, 1, 0}}},
      {"stalled and spinning", {{1, 0, 0, 1}, {1, 0, 0, 1}, {1, 0, 0, 1}}},
  };
  for (const Case& c : cases) {
    tarn::native::heartbeat_stall_reset();
    std::uint64_t crossings = 10;
    double t = 1;
    for (std::size_t i = 0; i < c.beats.size(); ++i) {
      const Beat& b = c.beats[i];
      crossings += b.crossed ? 5 : 0;
      EXPECT_EQ(heartbeat_stall_observe(t, 1.0, crossings, b.crossed, b.device, b.presented), b.answer)
          << c.name << " beat " << i;
      t += 1;
    }
  }
}

void reports_return(int) {}
void reports_hang(int) {
  for (;;) pause();
}

// The stop in a child of its own: how it ended and how long it took.
struct Ended {
  int status;
  double seconds;
};
Ended stop_in_child(int why, void (*reports)(int)) {
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) tarn::native::heartbeat_stop(why, reports);
  int status = 0;
  waitpid(pid, &status, 0);
  return {status, std::chrono::duration<double>(Clock::now() - start).count()};
}

TEST(Heartbeat, StopEndsWithTheRightCode) {
  struct Case {
    const char* name;
    int why, code;
  } cases[] = {{"interrupt", 1, 4}, {"frame limit", 2, 0}};
  for (const Case& c : cases) {
    Ended e = stop_in_child(c.why, reports_return);
    ASSERT_TRUE(WIFEXITED(e.status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(e.status), c.code) << c.name;
  }
}

TEST(Heartbeat, AHungReportAtTheFrameLimitStillEndsTheRun) {
  Ended e = stop_in_child(2, reports_hang);
  ASSERT_TRUE(WIFSIGNALED(e.status));
  EXPECT_EQ(WTERMSIG(e.status), SIGALRM);
  EXPECT_GE(e.seconds, 9.5);
  EXPECT_LT(e.seconds, 11.0);
}

// A beat reads statics that exit() destroys: once the exit has begun no
// beat runs, and the one in progress was waited out.
TEST(Heartbeat, NoBeatRunsOnceTheExitHasBegun) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    static std::atomic<int> lines{0};
    pellum::set_sink([](pellum::Level, std::string_view line) {
      if (line.find("[HB]") != std::string_view::npos) lines++;
    });
    setenv("TARN_HEARTBEAT", "0.25", 1);
    setenv("XDG_CONFIG_HOME", "/nonexistent", 1);  // no runtime file of the player's
    char name[] = "heartbeat";
    char* argv[] = {name, nullptr};
    tarn::config::runtime_config_init(1, argv);  // the variables a beat reads
    tarn::native::heartbeat_start();
    const int started = lines.load();
    for (int i = 0; i < 1000 && lines.load() == started; ++i) usleep(10000);
    if (lines.load() == started) _exit(2);  // no beat in 10 s
    tarn::native::heartbeat_quiet();
    const int quiet = lines.load();
    usleep(800000);  // three beat periods
    _exit(lines.load() == quiet ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a beat ran after the quiet; 2: no beat began";
}

}  // namespace
