// The game's frame limiter in the guest world: the timer accessor's own
// body at 0x0055B610 (it constructs the timer: guard bit, a count of its
// runs), a limiter at 0x00401FC0 whose accessor call at 0x00401FF0 returns
// to 0x00401FF5 with the clock's reading at [esp + 20], reading until the
// frame period at 0x006F3ADC has passed since the start at 0x006F3AE0, and
// a plain caller of the accessor at 0x00402100, and the same limiter at
// 0x00402200 with its accessor call elsewhere (it spins).
#pragma once

#include <cstdint>

namespace ziz::pacing {

inline constexpr std::uint32_t kAccessor = 0x0055B610;
inline constexpr std::uint32_t kLimiter = 0x00401FC0;
inline constexpr std::uint32_t kLimiterReturn = 0x00401FF5;
inline constexpr std::uint32_t kElsewhere = 0x00402100;
inline constexpr std::uint32_t kElsewhereReturn = 0x00402105;
inline constexpr std::uint32_t kSpinningLimiter = 0x00402200;
inline constexpr std::uint32_t kPeriod = 0x006F3ADC, kStart = 0x006F3AE0;
inline constexpr std::uint32_t kGuard = 0x007AC288, kTimer = 0x007AC248;

// The world once (with the guest lock held), then the accessor's state and
// the timer's guard cleared and unpaced off.
void reset();
// Runs of the accessor's own body since the reset.
std::uint32_t body_runs();
// Seconds of the clock the limiter reads (the host's monotonic clock).
float clock_now();
void set_float(std::uint32_t at, float value);
float get_float(std::uint32_t at);
// The guest code at entry on a fresh CPU, through the engine.
void run(std::uint32_t entry);

}  // namespace ziz::pacing
