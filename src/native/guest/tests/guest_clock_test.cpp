// The guest clock: readings that never go back, the coarse reading, and the
// once-decided unbounded mode with its report.
#include "tarn/native/guest_clock.h"

#include <gtest/gtest.h>

#include <string>

#include "guest_world.hpp"
#include "ziz_testing/child.hpp"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace tarn::native;
namespace zt = ziz::testing;

TEST(GuestClock, ReadingsNeverGoBackwards) {
  ziz::host::bring_up_memory();
  zt::ChildResult r = zt::run_child([] {
    // Before any other reading the coarse one takes its own.
    if (guest_clock_coarse_now_s() <= 0) return 1;
    if (guest_clock_elapsed_s() > 0.5) return 2;
    double last = guest_clock_now_s();
    std::uint64_t last_ns = guest_clock_ns();
    for (int i = 0; i < 100000; ++i) {
      double now = guest_clock_now_s();
      std::uint64_t ns = guest_clock_ns();
      if (now < last || ns < last_ns) return 3;
      last = now;
      last_ns = ns;
    }
    // The coarse reading is the last one taken, without a new one.
    if (guest_clock_coarse_now_s() != static_cast<double>(last_ns) / 1e9) return 4;
    return guest_clock_elapsed_s() >= 0 ? 0 : 5;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(GuestClock, UnboundedModeIsDecidedOnceAndReported) {
  ziz::host::bring_up_memory();
  struct Case {
    const char* name;
    int set;  // guest_clock_set_unbounded argument, or -1 for none
    std::vector<std::string> env;
    int unbounded;
    const char* report;
  } cases[] = {
      {"--unbounded wins over the runtime variable", 1, {"TARN_UNBOUNDED=0"}, 1,
       "  clock: UNBOUNDED. 0 of 2 idle wait(s) skipped, 0.0s of guest time not spent (largest single skip 0.000s); 2 "
       "wait(s) had already expired so there was nothing to skip."},
      {"the runtime variable decides otherwise", -1, {"TARN_UNBOUNDED=1"}, 1, "  clock: UNBOUNDED. 0 of 2 idle"},
      {"neither: paced by the wall clock", -1, {}, 0,
       "  clock: wall-clock paced (unbounded mode OFF). The scheduler went idle 2 time(s) and slept through each one "
       "for real. --unbounded (or TARN_UNBOUNDED=1) skips those waits."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zt::ChildResult r = zt::run_child(
        [&c] {
          ziz::host::bring_up_memory();
          if (c.set >= 0) guest_clock_set_unbounded(c.set);
          if (guest_clock_unbounded() != c.unbounded) return 1;
          // A target in the past is refused; outside unbounded mode only the
          // idle call counts.
          if (guest_clock_skip_idle_to(guest_clock_now_s() - 1.0) != 0) return 2;
          if (guest_clock_skip_idle_to(0.0) != 0) return 3;
          guest_clock_report();
          return 0;
        },
        c.env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
  }
}

}  // namespace
