// WINMM's multimedia timers, run on the guest thread that reaches a pump
// point while one is due.
#pragma once

namespace tarn::native {

// Runs every timer due at the guest-clock reading now_s.
void winmm_timers_pump_at(double now_s);

}  // namespace tarn::native
