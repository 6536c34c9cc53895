// Frame pacing: the sleep of a limiter read, the accessor's override (the
// game's body constructs the timer once, later reads are answered, only the
// limiter's read sleeps), its leaf (every read but the limiter's answered in
// translated code) and the unpaced mode.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <regex>
#include <string>

#include "guest_world.hpp"
#include "pacing_world.hpp"
#include "pellum/cvar.hpp"
#include "tarn/native/dispatch.h"
#include "tarn/native/frame_pacing.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/leaves.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::pacing;
using tarn::native::frame_limiter_sleep_us;
using Clock = std::chrono::steady_clock;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// The wanted values imply a margin of 250 us and truncation: 16666.67 - 10000 - 250 gives 6416. A
// rest under 100 us becomes no sleep at all, so 0.0163 s leaves 116 while 0.0164 s, with about 17
// left, gives 0. A clock behind the start counts as no time elapsed, NaN in either place gives 0,
// and 1e6 s, being 1e12 us, saturates at the largest 32-bit value instead of wrapping.
TEST(FramePacing, TheSleepIsTheRestOfTheFrameLessTheMargin) {
  struct Case {
    const char* name;
    float period, start, now;
    std::uint32_t want;
  } cases[] = {
      {"10 ms into a 60 Hz frame", 1.0f / 60, 0, 0.01f, 6416},
      {"the clock before the start: the whole period", 1.0f / 60, 0.02f, 0.01f, 16416},
      {"the frame is over", 1.0f / 60, 0, 0.02f, 0},
      {"just over 100 us left after the margin", 1.0f / 60, 0, 0.0163f, 116},
      {"under 100 us left after the margin", 1.0f / 60, 0, 0.0164f, 0},
      {"a period that is not a number", kNan, 0, 0.01f, 0},
      {"a clock that is not a number", 1.0f / 60, 0, kNan, 0},
      {"a wild period", 1e6f, 0, 0, 0xFFFFFFFFu},
      {"no cap", 0, 0, 0.01f, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(frame_limiter_sleep_us(c.period, c.start, c.now), c.want) << c.name;
}

// TearDown switches unpaced off again, so the setting made by the last test does not carry over
// into another one.
class FramePacingWorld : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { pellum::cvar::set_arg("unpaced", "0"); }

  // The override's body on a call that returns to `back`, the limiter's
  // reading of the clock at [esp + 24]; the seconds it took.
  double override_call(std::uint32_t back, float now, VexmCpu* out = nullptr) {
    // A fresh CPU supplies a stack on which only the return address and the limiter's clock slot
    // are filled in; the return address is what tells a limiter read from the others.
    VexmCpu cpu = ziz::host::fresh_cpu();
    std::uint32_t esp = cpu.gpr[VEXM_ESP];
    guest_write32(esp, back);
    set_float(esp + 24, now);
    auto t0 = Clock::now();
    EXPECT_EQ(x86_native_call_at(kAccessor, &cpu), 1);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // The accessor takes no stack arguments, so a correct return pops just the 4-byte return
    // address.
    EXPECT_EQ(cpu.gpr[VEXM_ESP], esp + 4);
    if (out) *out = cpu;
    return seconds;
  }
};

// The count of body runs separates the two paths: the first read has to run the game's body, the
// second must leave the count at 1 and still put the timer's address in EAX.
TEST_F(FramePacingWorld, TheGamesBodyBuildsTheTimerOnceAndLaterReadsAreAnswered) {
  VexmCpu cpu;
  override_call(kElsewhereReturn, 0, &cpu);
  EXPECT_EQ(body_runs(), 1u);
  EXPECT_EQ(cpu.gpr[VEXM_EAX], kTimer);
  override_call(kElsewhereReturn, 0, &cpu);
  EXPECT_EQ(body_runs(), 1u) << "the constructed timer is answered in place";
  EXPECT_EQ(cpu.gpr[VEXM_EAX], kTimer);
}

TEST_F(FramePacingWorld, OnlyTheLimitersReadSleeps) {
  set_float(kPeriod, 1.0f / 60);
  set_float(kStart, 0);
  EXPECT_GE(override_call(kLimiterReturn, 0.01f), 0.0064) << "6416 us at least";
  // A read from anywhere else never sleeps, even ten seconds before the end.
  set_float(kPeriod, 10);
  // The bound is far above what an answered read needs, to allow for a loaded machine, yet well
  // below the ten seconds a mistaken sleep would take.
  EXPECT_LT(override_call(kElsewhereReturn, 0), 2.0);
}

// Picks a number out of the accessor's "N of M" line: 1 is the reads the leaf answered, 2 the
// reads offered to it. Without such a line it gives ~0, which the caller checks before it
// subtracts counts.
std::uint64_t leaf_count(const std::string& report, int which) {
  std::smatch m;
  if (!std::regex_search(report, m, std::regex("Brum2\\.exe!0x0055b610 ([0-9]+) of ([0-9]+)"))) return ~0ull;
  return std::stoull(m[which]);
}

std::string leaves_report() {
  ziz::testing::CaptureLog log;
  x86_override_leaves_report();
  return log.all();
}

TEST_F(FramePacingWorld, TheLeafAnswersEveryReadButTheLimiters) {
  override_call(kElsewhereReturn, 0);  // the first read is the override's
  std::string before = leaves_report();
  ASSERT_NE(leaf_count(before, 1), ~0ull) << "the accessor has a leaf\n" << before;
  // These reads go through guest code rather than the override call, so both counters must rise by
  // exactly 50.
  for (int i = 0; i < 50; ++i) run(kElsewhere);
  std::string after = leaves_report();
  EXPECT_EQ(leaf_count(after, 1) - leaf_count(before, 1), 50u) << after;
  EXPECT_EQ(leaf_count(after, 2) - leaf_count(before, 2), 50u) << after;
  // Starting the frame at the current clock leaves the whole 20 ms to wait, which makes the lower
  // bound below meaningful.
  set_float(kStart, clock_now());
  set_float(kPeriod, 0.02f);
  auto t0 = Clock::now();
  run(kLimiter);
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - t0).count(), 0.02) << "the limiter waited its frame out";
  std::string limited = leaves_report();
  EXPECT_EQ(leaf_count(limited, 1), leaf_count(after, 1)) << "no limiter read answered in place\n" << limited;
  EXPECT_GT(leaf_count(limited, 2), leaf_count(after, 2)) << "but offered\n" << limited;
  EXPECT_EQ(body_runs(), 1u);
}

TEST_F(FramePacingWorld, UnpacedZeroesTheCapBeforeEveryRead) {
  pellum::cvar::set_arg("unpaced", "1");
  ziz::testing::CaptureLog log;
  override_call(kElsewhereReturn, 0);
  EXPECT_EQ(get_float(kPeriod), 0.0f);
  EXPECT_NE(log.all().find("TARN_UNPACED: the game's frame cap at 0x006f3adc is zeroed before every clock read, so "
                           "the frame loop runs as fast as it can. The clock is NOT scaled"),
            std::string::npos)
      << log.all();
  // The read before has already zeroed the cap, so it is set again to show that this next read, by
  // the other path, clears it itself.
  set_float(kPeriod, 5);
  run(kElsewhere);
  EXPECT_EQ(get_float(kPeriod), 0.0f) << "the leaf zeroes it too";
  set_float(kPeriod, 5);
  set_float(kStart, clock_now());
  auto t0 = Clock::now();
  run(kLimiter);
  // A cap left in place would hold it the period's 5 s.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 4.0) << "the limiter finds no cap";
}

}  // namespace
