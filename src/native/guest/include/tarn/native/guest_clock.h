// The one clock the guest and everything timed against it read: the host's
// monotonic clock plus a skew that only an unbounded run could move.
#pragma once

#include <cstdint>

namespace tarn::native {

// Monotonic seconds plus the skew; the first call fixes the start.
double guest_clock_now_s();
// The last reading plus the skew, without reading the clock (one reading
// when none was taken yet).
double guest_clock_coarse_now_s();
// Seconds since the start (fixed by the first call when not yet).
double guest_clock_elapsed_s();
// Monotonic nanoseconds, plus the skew when it is positive.
std::uint64_t guest_clock_ns();
// Decided once: by guest_clock_set_unbounded, else at the first query from
// the runtime variable "unbounded".
int guest_clock_unbounded();
void guest_clock_set_unbounded(int on);
// In unbounded mode moves guest time forward to target; 1 when it did.
int guest_clock_skip_idle_to(double target);
void guest_clock_report();

}  // namespace tarn::native
