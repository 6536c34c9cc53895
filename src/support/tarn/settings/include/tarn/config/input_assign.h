// Which of the four players owns which keyboard and controller.
//
// Player 0 may hold a keyboard and a controller together; players 1 to 3 use
// one kind at a time, and player 0 always holds at least one device. The
// assignment operations either leave a valid assignment or change nothing.
#pragma once

#include "tarn/config/settings.h"

namespace tarn::config {

// -1 (nobody) or a player 0 to 3.
bool input_owner_valid(int owner);
bool input_assignments_valid(const Settings* settings);

// Gives keyboard (0 to 3) to player (-1 releases it); the player's former
// devices go to the one who lost the keyboard where that leaves them with a
// device. 1 when applied, 0 when refused (record unchanged).
int settings_assign_keyboard(Settings* settings, unsigned keyboard, int player);
// The same for a controller by its id.
int settings_assign_controller(Settings* settings, const char* id, int player);

// The player of the lowest slot holding id (possibly -1); -1 when none does.
int settings_controller_player(const Settings* settings, const char* id);
// The id of the lowest slot the player owns, or null.
const char* settings_player_controller(const Settings* settings, unsigned player);
// The lowest keyboard the player owns, or -1.
int settings_player_keyboard(const Settings* settings, unsigned player);

}  // namespace tarn::config
