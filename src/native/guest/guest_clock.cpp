// Guest time: host monotonic time plus a skew. Nothing in this host moves the
// skew, so --unbounded changes only what the report says.
#include "tarn/native/guest_clock.h"

#include <time.h>

#include <algorithm>
#include <atomic>

#include "pellum/cvar.h"
#include "tarn/log.h"

namespace tarn::native {
namespace {

// The start and the last reading are atomics: the heartbeat's reports read
// the clock from their own thread.
struct Clock {
  std::atomic<double> start{0};
  // Seconds added to host time. Only a successful idle skip changes it, and only upwards, so guest
  // time does not fall behind the host's.
  double skew;
  std::atomic<std::uint64_t> last_ns{0};
  // -1 until the cvar is first consulted, then 0 or 1.
  int unbounded = -1;
  std::uint64_t idle_calls;
  std::uint64_t refused_backwards;
  std::uint64_t skips;
  double skipped_s;
  double largest_skip_s;
};
Clock g_clock;

std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::uint64_t ns = static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
  // Kept for guest_clock_coarse_now_s, which reuses it instead of asking the host again. Relaxed
  // order is enough because the number stands alone and guards no other data.
  g_clock.last_ns.store(ns, std::memory_order_relaxed);
  return ns;
}

double monotonic_s() { return static_cast<double>(monotonic_ns()) / 1e9; }

void ensure_start(double now) {
  // 0 stands for not started, so the first caller's time sticks: a later exchange fails and leaves
  // it alone.
  double unset = 0;
  g_clock.start.compare_exchange_strong(unset, now, std::memory_order_relaxed);
}

}  // namespace

double guest_clock_now_s() {
  double now = monotonic_s();
  ensure_start(now);
  return now + g_clock.skew;
}

double guest_clock_coarse_now_s() {
  // Costs a host call only when the clock was never read; otherwise the result is as old as the
  // last reading. This path does not set the start.
  if (g_clock.last_ns.load(std::memory_order_relaxed) == 0) monotonic_ns();
  return static_cast<double>(g_clock.last_ns.load(std::memory_order_relaxed)) / 1e9 + g_clock.skew;
}

double guest_clock_elapsed_s() {
  double now = monotonic_s();
  ensure_start(now);
  // The start is host time without skew, so skipped time counts as elapsed: start 100, host 130
  // and skew 5 give 35.
  return now + g_clock.skew - g_clock.start.load(std::memory_order_relaxed);
}

std::uint64_t guest_clock_ns() {
  std::uint64_t ns = monotonic_ns();
  if (g_clock.skew > 0) ns += static_cast<std::uint64_t>(g_clock.skew * 1e9);
  return ns;
}

int guest_clock_unbounded() {
  if (g_clock.unbounded < 0) g_clock.unbounded = pellum_cvar_flag("unbounded", 0) ? 1 : 0;
  return g_clock.unbounded;
}

void guest_clock_set_unbounded(int on) { g_clock.unbounded = on ? 1 : 0; }

// The target is in guest seconds. With host time 50, skew 2 and target 55 the skip is 3, and the
// new skew of 5 puts the guest at 55. A return of 0 means nothing was skipped: unbounded mode is
// off, or the target is not ahead.
int guest_clock_skip_idle_to(double target) {
  ++g_clock.idle_calls;
  if (!guest_clock_unbounded()) return 0;
  double now = monotonic_s();
  ensure_start(now);
  double skip = target - (now + g_clock.skew);
  if (skip <= 0) {
    ++g_clock.refused_backwards;
    return 0;
  }
  ++g_clock.skips;
  g_clock.skew += skip;
  g_clock.skipped_s += skip;
  g_clock.largest_skip_s = std::max(g_clock.largest_skip_s, skip);
  return 1;
}

void guest_clock_report() {
  double start = g_clock.start.load(std::memory_order_relaxed);
  // A clock nobody started reports 0 rather than the host's whole monotonic time.
  double real = start != 0 ? monotonic_s() - start : 0;
  if (guest_clock_unbounded()) {
    tarn_log_error("  clock: UNBOUNDED. %lu of %lu idle wait(s) skipped, %.1fs of guest time not spent (largest "
                     "single skip %.3fs); %lu wait(s) had already expired so there was nothing to skip.\n         "
                     "%.1fs real elapsed, %.1fs guest elapsed -- the difference IS the skipped idle, and no guest work "
                     "was removed to get it: the skip only ever covers an interval in which no thread was runnable.\n",
                     static_cast<unsigned long>(g_clock.skips), static_cast<unsigned long>(g_clock.idle_calls),
                     g_clock.skipped_s, g_clock.largest_skip_s, static_cast<unsigned long>(g_clock.refused_backwards),
                     real, real + g_clock.skew);
    return;
  }
  tarn_log_error("  clock: wall-clock paced (unbounded mode OFF). The scheduler went idle %lu time(s) and slept "
                   "through each one for real. --unbounded (or TARN_UNBOUNDED=1) skips those waits.\n",
                   static_cast<unsigned long>(g_clock.idle_calls));
}

}  // namespace tarn::native
