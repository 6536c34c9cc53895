// Frame-interval statistics between frame ends, the swapchain waits, and the
// optional host timers of the draw and upload paths. The heartbeat reads the
// counters from its own thread, so they are relaxed atomics.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "gpu_internal.hpp"
#include "pellum/cvar.h"
#include "tarn/log.h"

namespace tarn::gpu {
namespace {

constexpr std::uint64_t kMs = 1000000;

// Lower bounds of the histogram buckets in ms, and their labels.
constexpr struct {
  std::uint64_t from_ms;
  const char* label;
} kBuckets[kFrameHistogramBuckets] = {
    {0, "<1"},     {1, "1-2"},    {2, "2-4"},    {4, "4-6"},     {6, "6-10"},      {10, "10-16"},  {16, "16-25"},
    {25, "25-40"}, {40, "40-60"}, {60, "60-80"}, {80, "80-120"}, {120, "120-200"}, {200, ">=200"},
};

constexpr std::uint64_t kRing = 262144;  // a power of two: positions wrap by masking
constexpr std::uint64_t kSlowNs = 160 * kMs;

// A minimum of 0 stands for no interval yet, so the first one recorded replaces it.
GpuCounter g_sum{0}, g_min{0}, g_max{0}, g_intervals{0};
GpuCounter g_histogram[kFrameHistogramBuckets];
// Zero means there is no earlier frame end to measure from.
std::uint64_t g_last_end = 0;
GpuCounter g_ring[kRing];  // 2 MiB
// The next write position, the number of filled slots, and the number of intervals since the last
// window query. Both counts stop at the ring's size, since older intervals have been overwritten
// by then.
GpuCounter g_ring_next{0}, g_ring_count{0}, g_window_count{0};
void (*g_slow_frame)(std::uint64_t frame, std::uint64_t ns) = nullptr;

GpuCounter g_wait_total{0}, g_wait_count{0}, g_wait_prompt{0}, g_wait_longest{0};

int g_host_armed = -1;  // read once
GpuCounter g_draw_ns{0}, g_upload_ns{0}, g_alloc_ns{0}, g_record_ns{0};
// Shares of the current frame alone, set back to zero when a frame starts.
std::uint64_t g_frame_draw_ns = 0, g_frame_upload_ns = 0;

// Walks down from the last bucket to the first lower bound that is not above ns. 5 ms passes the
// bounds down to 6 and stops at 4, the "4-6" bucket, while exactly 6 ms belongs to "6-10". Bucket
// 0 takes whatever is left.
int bucket_of(std::uint64_t ns) {
  int b = kFrameHistogramBuckets - 1;
  while (b > 0 && ns < kBuckets[b].from_ms * kMs) --b;
  return b;
}

void add(GpuCounter& c, std::uint64_t v) { c.fetch_add(v, std::memory_order_relaxed); }
std::uint64_t get(const GpuCounter& c) { return c.load(std::memory_order_relaxed); }
void set(GpuCounter& c, std::uint64_t v) { c.store(v, std::memory_order_relaxed); }
void rise_below_ring(GpuCounter& c) {
  if (get(c) < kRing) add(c, 1);
}

double ms(std::uint64_t ns) { return static_cast<double>(ns) / 1e6; }
// Average in ms, or 0 when nothing was counted, so reports can run before the first interval.
double per(std::uint64_t ns, std::uint64_t count) { return count ? ms(ns) / static_cast<double>(count) : 0.0; }

void slow_frame_report(std::uint64_t frame, std::uint64_t ns) {
  if (gpu_host_timer_armed()) {
    GpuHostTimes t = gpu_host_timer_frame();
    tarn_log_error(
        "gpu: frame %lu took %.0f ms; host draw %.1f ms + upload %.1f ms, the rest is guest logic and the submit\n",
        frame, ms(ns), ms(t.draw_ns), ms(t.upload_ns));
  } else {
    tarn_log_error(
        "gpu: frame %lu took %.0f ms; its host draw and upload share was not timed (gpu.host_timing=1 times it)\n",
        frame, ms(ns));
  }
}

// Nearest-rank percentiles of the newest n intervals of the ring, sorted in
// a buffer of this call's own, since two threads may ask at once.
void ring_percentiles(std::uint64_t n, std::uint64_t* p50, std::uint64_t* p95, std::uint64_t* p99) {
  *p50 = *p95 = *p99 = 0;
  if (n == 0) return;
  // The copy can be as large as the ring, so it goes on the heap. If that fails, the percentiles
  // stay 0 although the caller still reports its count.
  std::unique_ptr<std::uint64_t[]> sorted(new (std::nothrow) std::uint64_t[n]);
  if (!sorted) return;
  std::uint64_t next = get(g_ring_next);
  // The unsigned subtraction may wrap, and the mask brings it back into the ring: with next = 2
  // and n = 5 the first index is 262141, followed by 262142, 262143, 0 and 1.
  for (std::uint64_t i = 0; i < n; ++i) sorted[i] = get(g_ring[(next - n + i) & (kRing - 1)]);
  std::sort(sorted.get(), sorted.get() + n);
  // Adding 99 rounds the rank up. For n = 10, p50 gives (500 + 99) / 100 = 5, index 4, and p95
  // gives 1049 / 100 = 10, index 9. With n at least 1 the rank cannot fall below 1 for the
  // percentiles used here.
  auto rank = [&](std::uint64_t p) { return sorted[(n * p + 99) / 100 - 1]; };
  *p50 = rank(50);
  *p95 = rank(95);
  *p99 = rank(99);
}

}  // namespace

const char* gpu_frame_timing_bucket_label(int bucket) {
  return bucket >= 0 && bucket < kFrameHistogramBuckets ? kBuckets[bucket].label : "";
}

// Measures from one frame end to the next, so the first call only sets the starting point. An end
// time earlier than the last adds no interval but still becomes the new starting point.
void gpu_frame_timing_note(std::uint64_t end_ns, std::uint64_t frame) {
  if (g_last_end && end_ns >= g_last_end) {
    std::uint64_t e = end_ns - g_last_end;
    add(g_sum, e);
    add(g_intervals, 1);
    if (get(g_min) == 0 || e < get(g_min)) set(g_min, e);
    if (e > get(g_max)) set(g_max, e);
    add(g_histogram[bucket_of(e)], 1);
    std::uint64_t next = get(g_ring_next);
    set(g_ring[next], e);
    set(g_ring_next, (next + 1) & (kRing - 1));
    rise_below_ring(g_ring_count);
    rise_below_ring(g_window_count);
    // Called within the frame end, before the next frame start zeroes the per-frame timers, so the
    // report can still read this frame's shares.
    if (e > kSlowNs && g_slow_frame) g_slow_frame(frame, e);
  }
  g_last_end = end_ns;
}

void gpu_frame_timing_note_swapchain_wait(std::uint64_t ns) {
  add(g_wait_total, ns);
  add(g_wait_count, 1);
  // Under 1 ms counts as prompt: the texture was available with almost no wait.
  if (ns < kMs) add(g_wait_prompt, 1);
  if (ns > get(g_wait_longest)) g_wait_longest.store(ns, std::memory_order_relaxed);
}

void gpu_frame_timing_swapchain_wait(std::uint64_t* total_ns, std::uint64_t* count, std::uint64_t* prompt,
                                     std::uint64_t* longest_ns) {
  if (total_ns) *total_ns = get(g_wait_total);
  if (count) *count = get(g_wait_count);
  if (prompt) *prompt = get(g_wait_prompt);
  if (longest_ns) *longest_ns = get(g_wait_longest);
}

void gpu_frame_timing_perf(std::uint64_t* sum, std::uint64_t* min, std::uint64_t* max, std::uint64_t* intervals,
                           const GpuCounter** histogram) {
  if (sum) *sum = get(g_sum);
  if (min) *min = get(g_min);
  if (max) *max = get(g_max);
  if (intervals) *intervals = get(g_intervals);
  // Hands out the live counters, not a copy, so the values can keep changing while the caller
  // reads them.
  if (histogram) *histogram = g_histogram;
}

void gpu_frame_timing_percentiles(std::uint64_t* p50, std::uint64_t* p95, std::uint64_t* p99, std::uint64_t* count) {
  if (!p50 || !p95 || !p99 || !count) return;
  *count = get(g_ring_count);
  ring_percentiles(*count, p50, p95, p99);
}

// Covers the intervals since the last call and then starts a new window. Two callers would
// therefore split the intervals between them, unlike with gpu_frame_timing_percentiles, which
// changes nothing.
void gpu_frame_timing_window_percentiles(std::uint64_t* p50, std::uint64_t* p95, std::uint64_t* p99,
                                         std::uint64_t* count) {
  if (!p50 || !p95 || !p99 || !count) return;
  *count = get(g_window_count);
  ring_percentiles(*count, p50, p95, p99);
  set(g_window_count, 0);
}

// Old ring values stay in memory but are out of reach once the counts are 0. Swapchain waits and
// host timers keep their totals. With g_last_end at 0, the gap across the reset is not recorded as
// an interval.
void gpu_frame_timing_reset() {
  for (GpuCounter* c : {&g_sum, &g_min, &g_max, &g_intervals, &g_ring_next, &g_ring_count, &g_window_count}) set(*c, 0);
  for (GpuCounter& c : g_histogram) set(c, 0);
  g_last_end = 0;
}

void gpu_frame_timing_report_install() { g_slow_frame = slow_frame_report; }

// Average, minimum and maximum cover everything since the last reset, while the percentile line
// covers only the time since the previous report, because asking for it empties the window.
void gpu_frame_timing_report_interval() {
  std::uint64_t sum = 0, min = 0, max = 0, intervals = 0;
  gpu_frame_timing_perf(&sum, &min, &max, &intervals, nullptr);
  char host[160];
  if (gpu_host_timer_armed()) {
    GpuHostTimes t = gpu_host_timer_totals();
    std::snprintf(host, sizeof host, "host draw %.2f ms/frame, host upload %.2f ms/frame (alloc %.2f + record %.2f)",
                  per(t.draw_ns, intervals), per(t.upload_ns, intervals), per(t.upload_alloc_ns, intervals),
                  per(t.upload_record_ns, intervals));
  } else {
    std::snprintf(host, sizeof host, "host draw and upload not timed (gpu.host_timing=1 times them)");
  }
  std::uint64_t pages = 0, uploads = 0, batches = 0;
  gpu_draw_perf(nullptr, nullptr, nullptr, nullptr, &pages, &uploads, &batches);
  std::uint64_t wait = 0, waits = 0, prompt = 0, longest = 0;
  gpu_frame_timing_swapchain_wait(&wait, &waits, &prompt, &longest);
  tarn_log_error(
      "[HB]           perf: frame wall avg %.1f ms min %.1f max %.1f (of %lu intervals) -- %s, %lu uploads and %lu "
      "transfer-buffer alloc(s) batched into %lu copy command buffer(s), swapchain wait %.2f ms/frame over %lu "
      "acquisition(s), %lu of which returned in under 1 ms and the longest took %.1f ms\n",
      per(sum, intervals), ms(min), ms(max), intervals, host, uploads, pages, batches, per(wait, waits), waits, prompt,
      ms(longest));
  std::uint64_t p50 = 0, p95 = 0, p99 = 0, count = 0;
  gpu_frame_timing_window_percentiles(&p50, &p95, &p99, &count);
  tarn_log_error("[HB]           frame ms p50 %.2f p95 %.2f p99 %.2f over %lu interval(s) since the last heartbeat\n",
                 ms(p50), ms(p95), ms(p99), count);
}

int gpu_host_timer_armed() {
  // The setting is read at first use, so changing it later in the run has no effect.
  if (g_host_armed < 0) g_host_armed = pellum_cvar_flag("gpu.host_timing", 0) ? 1 : 0;
  return g_host_armed;
}

// Returns 0 when timing is off, and the two recording functions below ignore a zero start, so
// callers need no check of their own.
std::uint64_t gpu_host_timer_ns() { return gpu_host_timer_armed() ? detail::monotonic_ns() : 0; }

void gpu_host_timer_draw(std::uint64_t start) {
  if (!start) return;
  std::uint64_t spent = detail::monotonic_ns() - start;
  add(g_draw_ns, spent);
  g_frame_draw_ns += spent;
}

// Splits an upload at mid into allocation and recording. With start 100, mid 130 and now 200 that
// adds 30, 70 and a total of 100. One clock reading serves all three, so the parts add up to the
// whole.
void gpu_host_timer_upload(std::uint64_t start, std::uint64_t mid) {
  if (!start) return;
  std::uint64_t now = detail::monotonic_ns();
  add(g_alloc_ns, mid - start);
  add(g_record_ns, now - mid);
  add(g_upload_ns, now - start);
  g_frame_upload_ns += now - start;
}

GpuHostTimes gpu_host_timer_totals() { return {get(g_draw_ns), get(g_upload_ns), get(g_alloc_ns), get(g_record_ns)}; }

// Allocation and recording are not tracked per frame, so those two fields are 0 here.
GpuHostTimes gpu_host_timer_frame() { return {g_frame_draw_ns, g_frame_upload_ns, 0, 0}; }

void gpu_host_timer_frame_reset() { g_frame_draw_ns = g_frame_upload_ns = 0; }

}  // namespace tarn::gpu
