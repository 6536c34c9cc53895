// Frame-interval statistics from synthetic frame ends, the heartbeat's perf
// lines and the slow-frame line, with host timing on and off.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "gpu_internal.hpp"
#include "logged_texts.hpp"
#include "tarn/config.h"
#include "ziz_testing/child.hpp"
#include "ziz_testing/log_capture.hpp"

namespace tarn::gpu {
namespace {

// Nanoseconds in a millisecond; the timing functions take and return nanoseconds.
constexpr std::uint64_t kMs = 1000000;
constexpr std::uint64_t kStart = 1000 * kMs;  // 0 would mean no end yet

// Frame ends kStart, then one after each interval.
void note_intervals(const std::vector<std::uint64_t>& intervals) {
  std::uint64_t t = kStart;
  gpu_frame_timing_note(t, 0);
  for (std::size_t i = 0; i < intervals.size(); ++i) gpu_frame_timing_note(t += intervals[i], i + 1);
}

struct Stats {
  std::uint64_t sum, min, max, intervals;
  const GpuCounter* histogram;
};

Stats stats() {
  Stats s{};
  gpu_frame_timing_perf(&s.sum, &s.min, &s.max, &s.intervals, &s.histogram);
  return s;
}

struct Percentiles {
  std::uint64_t p50 = 0, p95 = 0, p99 = 0, count = 0;
};

// Percentiles over the ring of the newest intervals. Reading them does not empty it, unlike
// window().
Percentiles whole() {
  Percentiles p;
  gpu_frame_timing_percentiles(&p.p50, &p.p95, &p.p99, &p.count);
  return p;
}

// Percentiles since the last such call. The call also empties the window, so a test has to keep
// the result if it needs it twice.
Percentiles window() {
  Percentiles p;
  gpu_frame_timing_window_percentiles(&p.p50, &p.p95, &p.p99, &p.count);
  return p;
}

// The statistics are shared by the whole process, so they are reset on both sides of each test to
// keep intervals from leaking between tests.
class FrameTiming : public ::testing::Test {
 protected:
  void SetUp() override { gpu_frame_timing_reset(); }
  void TearDown() override { gpu_frame_timing_reset(); }
};

TEST_F(FrameTiming, TheFirstEndOnlyStartsTheClock) {
  gpu_frame_timing_note(kStart, 0);
  EXPECT_EQ(stats().intervals, 0u);
  EXPECT_EQ(whole().count, 0u);
  gpu_frame_timing_note(kStart + 16 * kMs, 1);
  Stats s = stats();
  EXPECT_EQ(s.intervals, 1u);
  EXPECT_EQ(s.sum, 16 * kMs);
  EXPECT_EQ(s.min, 16 * kMs);
  EXPECT_EQ(s.max, 16 * kMs);
}

TEST_F(FrameTiming, EachBucketIncludesItsLowerBound) {
  // The values sit on the edges: 999999 ns is still bucket 0 while 1000000 ns is bucket 1. The
  // last bucket, 12, starts at 200 ms and has no upper end in these cases, as 5 s falls into it
  // too.
  const struct {
    std::uint64_t ns;
    int bucket;
  } cases[] = {{999999, 0},     {1000000, 1},    {1999999, 1},    {2000000, 2},    {16000000, 6},
               {159999999, 11}, {199999999, 11}, {200000000, 12}, {5000000000, 12}};
  for (const auto& c : cases) {
    gpu_frame_timing_reset();
    note_intervals({c.ns});
    Stats s = stats();
    // Checks all buckets and not just the expected one, so an interval counted twice in different
    // buckets fails.
    for (int b = 0; b < kFrameHistogramBuckets; ++b) {
      EXPECT_EQ(s.histogram[b].load(), b == c.bucket ? 1u : 0u) << c.ns << " ns, bucket " << b;
    }
  }
}

TEST_F(FrameTiming, PercentilesAreNearestRank) {
  // The intervals are 1 to 100 ms in shuffled order, so the nth smallest is n ms and p95 must be
  // exactly 95 ms, with no interpolation. The fixed seed keeps the order the same on each run with
  // the same library.
  std::vector<std::uint64_t> hundred(100);
  std::iota(hundred.begin(), hundred.end(), 1);
  std::shuffle(hundred.begin(), hundred.end(), std::mt19937(7));
  for (std::uint64_t& v : hundred) v *= kMs;
  note_intervals(hundred);
  Percentiles p = whole();
  EXPECT_EQ(p.count, 100u);
  EXPECT_EQ(p.p50, 50 * kMs);
  EXPECT_EQ(p.p95, 95 * kMs);
  EXPECT_EQ(p.p99, 99 * kMs);

  gpu_frame_timing_reset();
  // With one sample each rank lands on it, so the three percentiles are equal.
  note_intervals({7 * kMs});
  p = whole();
  EXPECT_EQ(p.count, 1u);
  EXPECT_EQ(p.p50, 7 * kMs);
  EXPECT_EQ(p.p95, 7 * kMs);
  EXPECT_EQ(p.p99, 7 * kMs);

  // One output pointer is null, so the call must leave the other three alone: 1 + 2 + 3 is still
  // 6.
  std::uint64_t a = 1, b = 2, c = 3;
  gpu_frame_timing_percentiles(&a, &b, &c, nullptr);
  EXPECT_EQ(a + b + c, 6u) << "a missing output writes nothing";
}

TEST_F(FrameTiming, TheWindowEmptiesAtEachReportAndTheRingKeepsTheNewest) {
  note_intervals({10 * kMs, 20 * kMs, 30 * kMs});
  // This read empties the window, so the next one finds nothing and reports zeros.
  EXPECT_EQ(window().count, 3u);
  Percentiles empty = window();
  EXPECT_EQ(empty.count, 0u);
  EXPECT_EQ(empty.p50, 0u);
  EXPECT_EQ(whole().count, 3u) << "the window's reset leaves the ring";

  // Ten slow intervals, then a full ring of fast ones: the slow ones are
  // overwritten.
  gpu_frame_timing_reset();
  // 262154 intervals go into a ring of 262144, so exactly the ten slow ones at the front are
  // pushed out. The window is capped at the same count, while the maximum since start is kept
  // apart from the ring and still shows 500 ms.
  std::vector<std::uint64_t> intervals(10, 500 * kMs);
  intervals.resize(10 + 262144, kMs);
  note_intervals(intervals);
  Percentiles p = whole();
  EXPECT_EQ(p.count, 262144u);
  EXPECT_EQ(p.p99, kMs);
  EXPECT_EQ(window().count, 262144u);
  EXPECT_EQ(stats().max, 500 * kMs) << "the statistics since start still hold them";

  gpu_frame_timing_reset();
  Stats s = stats();
  EXPECT_EQ(s.sum + s.min + s.max + s.intervals, 0u);
  EXPECT_EQ(whole().count, 0u);
  // If the reset had kept the last end, this note would close an interval and the count would be
  // 1.
  gpu_frame_timing_note(kStart, 0);
  EXPECT_EQ(stats().intervals, 0u) << "the reset forgot the last end";
}

// ---------------------------------------------------------------------------
// Report lines, each in a process of its own: host timing is read once.

struct ReportCase {
  const char* name;
  const char* host_timing;
  std::vector<std::string> lines;  // in this order, each a whole logged text
};

// Intervals of 10, 20, 170, 160 and 160.000001 ms; waits of 0.5 and 3 ms.
int report_body() {
  char name[] = "frame_timing_test";
  char* argv[] = {name, nullptr};
  tarn::config::runtime_config_init(1, argv);
  gpu_frame_timing_report_install();
  gpu_frame_timing_note_swapchain_wait(500000);
  gpu_frame_timing_note_swapchain_wait(3000000);
  note_intervals({10 * kMs, 20 * kMs, 170 * kMs, 160 * kMs, 160 * kMs + 1});
  gpu_frame_timing_report_interval();
  gpu_frame_timing_report_interval();
  return 0;
}

TEST(FrameTimingReport, HeartbeatAndSlowFrameLines) {
  // The intervals add up to 520.000001 ms, and over five that prints as 104.0. The waits of 0.5
  // and 3 ms average 1.75 ms, and one of them is under 1 ms.
  const std::string perf = "[HB]           perf: frame wall avg 104.0 ms min 10.0 max 170.0 (of 5 intervals) -- ";
  const std::string rest =
      ", 0 uploads and 0 transfer-buffer alloc(s) batched into 0 copy command buffer(s), swapchain wait 1.75 ms/frame "
      "over 2 acquisition(s), 1 of which returned in under 1 ms and the longest took 3.0 ms";
  // Frame 4 took exactly 160 ms and gets no slow-frame line, while frame 5 took one nanosecond
  // more and does, so the limit itself is not slow. Sorted, the third of the five intervals is 160
  // ms and the fifth is 170 ms, which gives p50 and both p95 and p99.
  const ReportCase cases[] = {
      {"host timing off",
       "TARN_GPU_HOST_TIMING=0",
       {"gpu: frame 3 took 170 ms; its host draw and upload share was not timed (gpu.host_timing=1 times it)",
        "gpu: frame 5 took 160 ms; its host draw and upload share was not timed (gpu.host_timing=1 times it)",
        perf + "host draw and upload not timed (gpu.host_timing=1 times them)" + rest,
        "[HB]           frame ms p50 160.00 p95 170.00 p99 170.00 over 5 interval(s) since the last heartbeat",
        perf + "host draw and upload not timed (gpu.host_timing=1 times them)" + rest,
        "[HB]           frame ms p50 0.00 p95 0.00 p99 0.00 over 0 interval(s) since the last heartbeat"}},
      {"host timing on",
       "TARN_GPU_HOST_TIMING=1",
       {"gpu: frame 3 took 170 ms; host draw 0.0 ms + upload 0.0 ms, the rest is guest logic and the submit",
        "gpu: frame 5 took 160 ms; host draw 0.0 ms + upload 0.0 ms, the rest is guest logic and the submit",
        perf + "host draw 0.00 ms/frame, host upload 0.00 ms/frame (alloc 0.00 + record 0.00)" + rest,
        "[HB]           frame ms p50 160.00 p95 170.00 p99 170.00 over 5 interval(s) since the last heartbeat",
        perf + "host draw 0.00 ms/frame, host upload 0.00 ms/frame (alloc 0.00 + record 0.00)" + rest,
        "[HB]           frame ms p50 0.00 p95 0.00 p99 0.00 over 0 interval(s) since the last heartbeat"}},
  };
  for (const ReportCase& c : cases) {
    ziz::testing::ChildResult r = ziz::testing::run_child(report_body, {c.host_timing});
    EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    // Compares the whole list, so an extra, missing or misplaced line fails as well as a wrong
    // one.
    EXPECT_EQ(testing::logged_texts(r.err), c.lines) << c.name;
  }
}

TEST(HostTimers, TimeOnlyWhenArmed) {
  for (const char* env : {"TARN_GPU_HOST_TIMING=0", "TARN_GPU_HOST_TIMING=1"}) {
    ziz::testing::ChildResult r = ziz::testing::run_child(
        [] {
          char name[] = "frame_timing_test";
          char* argv[] = {name, nullptr};
          tarn::config::runtime_config_init(1, argv);
          std::uint64_t now = gpu_host_timer_ns();
          // The clock reads 0 exactly when the timers are not armed, and callers pass that 0 on as
          // their start time.
          if ((now != 0) != (gpu_host_timer_armed() == 1)) return 10;
          std::uint64_t start = now ? now - 1000 : 0;  // so that some time has passed
          gpu_host_timer_draw(start);
          // Both arguments are the same moment, so no time falls to the allocation and the whole
          // upload counts as recording.
          gpu_host_timer_upload(start, start);
          GpuHostTimes total = gpu_host_timer_totals(), frame = gpu_host_timer_frame();
          bool timed = total.draw_ns > 0 && total.upload_ns > 0 && frame.draw_ns == total.draw_ns &&
                       frame.upload_ns == total.upload_ns && total.upload_alloc_ns == 0 &&
                       total.upload_record_ns == total.upload_ns;
          bool untouched = total.draw_ns + total.upload_ns + frame.draw_ns + frame.upload_ns == 0;
          // Armed timers must have added to the totals and to the frame alike; unarmed ones must
          // have left all four figures at zero.
          if (gpu_host_timer_armed() ? !timed : !untouched) return 11;
          gpu_host_timer_frame_reset();
          frame = gpu_host_timer_frame();
          // The frame reset clears only the figures for the frame. The totals since start must
          // come through unchanged.
          return frame.draw_ns + frame.upload_ns == 0 && gpu_host_timer_totals().draw_ns == total.draw_ns ? 0 : 12;
        },
        {env});
    EXPECT_EQ(r.exit_code, 0) << env << "\n" << r.err;
  }
}

}  // namespace
}  // namespace tarn::gpu
