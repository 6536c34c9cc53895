// What the HUD override files share: the touch side they talk to, and the
// guest reads and stores they make.
#pragma once

#include <cstdint>

#include "tarn/native/hud_draw.h"

namespace tarn::native::hud {

const HudTouch& touch();

// A float of Brum2.exe's data at its preferred-base address; false while it
// is not mapped or readable.
bool game_float(std::uint32_t va, float* out);
// count floats at a guest address; false unless all are readable and
// writable.
bool floats_at(std::uint32_t addr, float* out, unsigned count);
// Stores floats through the write watch.
void store_floats(std::uint32_t addr, const float* in, unsigned count);
// A text argument moved to v: rounded half away from zero and held to the
// 32-bit range; the game's value when v is not a number.
std::uint32_t text_argument(float v, std::uint32_t game);

// Tests: the other files' counts and state back to their start.
void portrait_reset();
void power_slots_reset();

}  // namespace tarn::native::hud
