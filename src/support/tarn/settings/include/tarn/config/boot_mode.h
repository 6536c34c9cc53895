// How the game boots: its own introduction, straight to the main menu, or
// straight into the newest save.
#pragma once

#include <cstdint>

namespace tarn::config {

enum class BootMode : std::uint32_t { normal = 0, menu = 1, continue_save = 2 };

// "normal", "menu", "continue"; "invalid" for anything else.
const char* boot_mode_name(BootMode mode);
// "Boot normally", "Boot to menu", "Boot to continue"; "Invalid boot mode".
const char* boot_mode_label(BootMode mode);
// 1 and *out (when out is not null) for an exact name; 0 otherwise, *out
// unchanged.
int boot_mode_parse(const char* text, BootMode* out);

}  // namespace tarn::config
