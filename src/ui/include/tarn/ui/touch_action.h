// The touch actions: what a zone, a menu-pad button or a touch-menu
// delivery presses. The touch controls name and publish them; the touch
// menu delivers the menu-pad ones.
#pragma once

#include <cstdint>

namespace tarn::input {

// One list of the actions: value, name.
#define TARN_TOUCH_ACTIONS(X)                                                                                \
  X(0, forward, "forward") X(1, backward, "backward") X(2, move_left, "move-left")                           \
  X(3, move_right, "move-right") X(4, light_attack, "light-attack") X(5, heavy_attack, "heavy-attack")       \
  X(6, jump, "jump") X(7, use, "use") X(8, power_1, "power-1") X(9, power_2, "power-2")                      \
  X(10, power_3, "power-3") X(11, power_4, "power-4") X(12, energy_pack, "energy-pack")                      \
  X(13, health_pack, "health-pack") X(14, next_hero, "next-hero") X(15, previous_hero, "previous-hero")      \
  X(16, decrease_aggr, "decrease-aggr") X(17, increase_aggr, "increase-aggr") X(18, map_toggle, "map-toggle") \
  X(19, pause, "pause") X(20, stats, "stats") X(21, camera_up, "camera-up") X(22, camera_down, "camera-down") \
  X(23, camera_left, "camera-left") X(24, camera_right, "camera-right") X(25, select_hero_1, "select-hero-1") \
  X(26, select_hero_2, "select-hero-2") X(27, select_hero_3, "select-hero-3")                                \
  X(28, select_hero_4, "select-hero-4") X(29, retail_pause_menu, "retail-pause-menu")                        \
  X(30, retail_team_menu, "retail-team-menu") X(31, port_menu, "port-menu") X(32, menu_up, "menu-up")        \
  X(33, menu_down, "menu-down") X(34, menu_left, "menu-left") X(35, menu_right, "menu-right")                \
  X(36, menu_a, "menu-a") X(37, menu_b, "menu-b") X(38, menu_x, "menu-x") X(39, menu_y, "menu-y")            \
  X(40, menu_left_shoulder, "menu-left-shoulder") X(41, menu_right_shoulder, "menu-right-shoulder")          \
  X(42, menu_right_trigger, "menu-right-trigger") X(43, menu_left_trigger, "menu-left-trigger")

// Turns the action list into an enumeration by expanding the list macro with a helper that keeps
// each entry's value and identifier and drops its text name. The list macro stays defined for
// whoever includes this header, so a name table can be expanded from the same entries and stay in
// step with the enumerators. The values are written out, run from 0 to 43 without gaps and must
// fit in the 8-bit underlying type.
enum class TouchAction : std::uint8_t {
#define TARN_TOUCH_ACTION_ENUM(value, id, name) id = value,
  // X(12, energy_pack, "energy-pack") becomes "energy_pack = 12,". Two entries given the same
  // number would still compile, as two enumerators that compare equal, so a new entry needs an
  // unused value.
  TARN_TOUCH_ACTIONS(TARN_TOUCH_ACTION_ENUM)
#undef TARN_TOUCH_ACTION_ENUM
};

}  // namespace tarn::input
