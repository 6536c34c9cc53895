// Shared pieces of the settings record's validation and device ownership.
#pragma once

#include <cstddef>

#include "tarn/config/settings.h"

namespace tarn::config::detail {

// The checks the settings file must pass as a whole (the device-ownership
// rules included); width, height, window mode and text scale are bounded by
// the file's own lines instead.
bool settings_valid(const Settings* s);

// Characters of the slot's id, kControllerIdSize when it lacks a terminator.
std::size_t id_length(const ControllerSlot& slot);
bool id_equals(const ControllerSlot& slot, const char* id);
void slot_set_id(ControllerSlot& slot, const char* id);
void slot_clear(ControllerSlot& slot);

// Lowest keyboard / controller slot the player owns, other than `except`;
// -1 when none.
int keyboard_of(const Settings& s, int player, int except = -1);
int slot_of(const Settings& s, int player, int except = -1);

}  // namespace tarn::config::detail
