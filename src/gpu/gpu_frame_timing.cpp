// Frame-interval statistics between frame ends, the swapchain waits, and the
// optional host timers of the draw and upload paths. The heartbeat reads the
// counters from its own thread, so they are relaxed atomics.
#include "gpu_internal.hpp"
#include "pellum/cvar.h"

namespace tarn::gpu {
namespace {

constexpr std::uint64_t kMs = 1000000;

// Lower bounds of the histogram buckets in ms, and their labels.
constexpr struct {
  std::uint64_t from_ms;
  const char* label;
} kBuckets[kFrameHistogramBuckets] = {
    {0, "<1"},     {1, "1-2"},    {2, "2-4"},    {4, "4-6"},     {6, "6-10"},      {10, "10-16"}, {16, "16-25"},
    {25, "25-40"}, {40, "40-60"}, {60, "60-80"}, {80, "80-120"}, {120, "120-200"}, {200, ">=200"},
};

GpuCounter g_sum{0}, g_min{0}, g_max{0}, g_intervals{0};
GpuCounter g_histogram[kFrameHistogramBuckets];
std::uint64_t g_last_end = 0;

GpuCounter g_wait_total{0}, g_wait_count{0}, g_wait_prompt{0}, g_wait_longest{0};

int g_host_armed = -1;  // read once
GpuCounter g_draw_ns{0}, g_upload_ns{0}, g_alloc_ns{0}, g_record_ns{0};
std::uint64_t g_frame_draw_ns = 0, g_frame_upload_ns = 0;

int bucket_of(std::uint64_t ns) {
  int b = kFrameHistogramBuckets - 1;
  while (b > 0 && ns < kBuckets[b].from_ms * kMs) --b;
  return b;
}

void add(GpuCounter& c, std::uint64_t v) { c.fetch_add(v, std::memory_order_relaxed); }
std::uint64_t get(const GpuCounter& c) { return c.load(std::memory_order_relaxed); }

}  // namespace

const char* gpu_frame_timing_bucket_label(int bucket) {
  return bucket >= 0 && bucket < kFrameHistogramBuckets ? kBuckets[bucket].label : "";
}

void gpu_frame_timing_note(std::uint64_t end_ns, std::uint64_t) {
  if (g_last_end && end_ns >= g_last_end) {
    std::uint64_t e = end_ns - g_last_end;
    add(g_sum, e);
    add(g_intervals, 1);
    if (get(g_min) == 0 || e < get(g_min)) g_min.store(e, std::memory_order_relaxed);
    if (e > get(g_max)) g_max.store(e, std::memory_order_relaxed);
    add(g_histogram[bucket_of(e)], 1);
  }
  g_last_end = end_ns;
}

void gpu_frame_timing_note_swapchain_wait(std::uint64_t ns) {
  add(g_wait_total, ns);
  add(g_wait_count, 1);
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
  if (histogram) *histogram = g_histogram;
}

// The interval ring the percentiles are taken over is not kept yet.
void gpu_frame_timing_percentiles(std::uint64_t* p50, std::uint64_t* p95, std::uint64_t* p99, std::uint64_t* count) {
  if (!p50 || !p95 || !p99 || !count) return;
  *p50 = *p95 = *p99 = *count = 0;
}

void gpu_frame_timing_reset() {
  for (GpuCounter* c : {&g_sum, &g_min, &g_max, &g_intervals}) c->store(0, std::memory_order_relaxed);
  for (GpuCounter& c : g_histogram) c.store(0, std::memory_order_relaxed);
  g_last_end = 0;
}

void gpu_frame_timing_report_install() {}

int gpu_host_timer_armed() {
  if (g_host_armed < 0) g_host_armed = pellum_cvar_flag("gpu.host_timing", 0) ? 1 : 0;
  return g_host_armed;
}

std::uint64_t gpu_host_timer_ns() { return gpu_host_timer_armed() ? detail::monotonic_ns() : 0; }

void gpu_host_timer_draw(std::uint64_t start) {
  if (!start) return;
  std::uint64_t spent = detail::monotonic_ns() - start;
  add(g_draw_ns, spent);
  g_frame_draw_ns += spent;
}

void gpu_host_timer_upload(std::uint64_t start, std::uint64_t mid) {
  if (!start) return;
  std::uint64_t now = detail::monotonic_ns();
  add(g_alloc_ns, mid - start);
  add(g_record_ns, now - mid);
  add(g_upload_ns, now - start);
  g_frame_upload_ns += now - start;
}

GpuHostTimes gpu_host_timer_totals() { return {get(g_draw_ns), get(g_upload_ns), get(g_alloc_ns), get(g_record_ns)}; }

GpuHostTimes gpu_host_timer_frame() { return {g_frame_draw_ns, g_frame_upload_ns, 0, 0}; }

void gpu_host_timer_frame_reset() { g_frame_draw_ns = g_frame_upload_ns = 0; }

}  // namespace tarn::gpu
