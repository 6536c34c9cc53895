// WINMM's multimedia timers. There is no timer thread: a due timer's
// callback runs on the guest thread that next reaches a pump point (a clock
// read, a Sleep, a wake-up inside a wait).
#pragma once

#include <cstdint>

namespace tarn::native {

inline constexpr int kWinmmTimers = 16;

void host_imports_register_winmm();

}  // namespace tarn::native

// Milliseconds until the earliest live timer is due, rounded up and at most
// cap; 0 when one is due; cap without timers.
std::uint32_t winmm_next_due_ms(std::uint32_t cap);
// The same from a guest-clock reading.
std::uint32_t winmm_next_due_ms_at(double now_s, std::uint32_t cap);
// The guest-clock time the earliest live timer is due; 0 without timers.
double winmm_earliest_due_s();
void winmm_timers_pump();
// The same at a guest-clock reading the caller has just taken.
void winmm_timers_pump_at(double now_s);
void winmm_counts(std::uint64_t* fires, std::uint64_t* pumps, int* live);
void winmm_report();
