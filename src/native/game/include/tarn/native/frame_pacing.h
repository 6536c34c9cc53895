// The game's frame limiter under the host: the timer accessor every clock
// read goes through sleeps on the guest condition variable for the rest of
// the frame less a margin when the limiter asks, so the limiter's own loop
// only spins its last fraction of a millisecond; or, with the runtime
// variable `unpaced`, the game's frame cap is zeroed before every read.
#pragma once

#include <cstdint>

namespace tarn::native {

// Microseconds to sleep of the frame `period` begun at `start`, the clock
// now reading `now` (seconds): the rest of the frame (never more than the
// period) less 250; 0 under 100 or for a time that is not a number,
// 0xFFFFFFFF from there up.
std::uint32_t frame_limiter_sleep_us(float period, float start, float now);

// Tests: back to the state before the first call (unpaced read again).
void frame_pacing_reset_for_test();

}  // namespace tarn::native
