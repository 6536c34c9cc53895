// One keyboard's bindings: a value per row of the game's keyboard binding
// table, used only where the row is marked customised.
#pragma once

#include <cstdint>

namespace tarn::config {

inline constexpr unsigned kKeyboardBindingRows = 42;

struct KeyboardProfile {
  std::uint16_t binding[kKeyboardBindingRows];  // the game's key code, 0 for no key
  std::uint8_t customised[kKeyboardBindingRows];
};

// The game's own binding applies again to that row; rows of 42 or more and a
// null profile are ignored.
void keyboard_profile_restore_row(KeyboardProfile* profile, unsigned row);
void keyboard_profile_restore_all(KeyboardProfile* profile);

}  // namespace tarn::config
