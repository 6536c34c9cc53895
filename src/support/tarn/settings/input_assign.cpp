// Device ownership: four keyboards and four controller slots shared by four
// players, moved between players without ever leaving an invalid state.
#include "tarn/config/input_assign.h"

#include <cstring>

#include "settings_internal.hpp"

namespace tarn::config {
namespace detail {

std::size_t id_length(const ControllerSlot& slot) { return strnlen(slot.id, kControllerIdSize); }

// The comparison is bounded by the array size, so it stays inside slot.id even if no NUL is found
// there.
bool id_equals(const ControllerSlot& slot, const char* id) {
  return std::strncmp(slot.id, id, kControllerIdSize) == 0;
}

// Clears the array before copying at most 63 characters, so the last byte stays NUL and no part of
// a longer former id remains.
void slot_set_id(ControllerSlot& slot, const char* id) {
  std::memset(slot.id, 0, sizeof slot.id);
  std::strncpy(slot.id, id, kControllerIdSize - 1);
}

void slot_clear(ControllerSlot& slot) {
  std::memset(slot.id, 0, sizeof slot.id);
  slot.player = -1;
}

// Returns the lowest match. except names a keyboard to pass over, which lets a caller ask what
// else the player owns.
int keyboard_of(const Settings& s, int player, int except) {
  for (int k = 0; k < kKeyboards; ++k) {
    if (k != except && s.keyboard_owner[k] == player) return k;
  }
  return -1;
}

int slot_of(const Settings& s, int player, int except) {
  for (int i = 0; i < kControllerSlots; ++i) {
    if (i != except && s.controllers[i].player == player) return i;
  }
  return -1;
}

}  // namespace detail

namespace {

using detail::keyboard_of;
using detail::slot_of;

bool player_valid(int player) { return player >= 0 && player < kPlayers; }

// Players 1 to 3 take a handed-over device only when left with none at all;
// player 0 when left without one of that kind.
bool receives(const Settings& s, int displaced, bool keyboard) {
  // Expects the device on offer to be released already, otherwise it could count as one the player
  // still has. A displaced of -1 fails both tests, so nobody receives it.
  if (displaced == 0) return keyboard ? keyboard_of(s, 0) < 0 : slot_of(s, 0) < 0;
  return player_valid(displaced) && keyboard_of(s, displaced) < 0 && slot_of(s, displaced) < 0;
}

// After a player took a device from `displaced`, the player's former keyboard
// and controller slot (-1 for none) go to `displaced` where that leaves it
// with a device; a slot nobody takes is emptied.
void relocate_displaced(Settings& s, int keyboard, int slot, int displaced) {
  if (keyboard >= 0 && keyboard < kKeyboards) {
    s.keyboard_owner[keyboard] = -1;
    if (receives(s, displaced, true)) s.keyboard_owner[keyboard] = static_cast<std::int8_t>(displaced);
  }
  if (slot >= 0 && slot < kControllerSlots) {
    ControllerSlot& c = s.controllers[slot];
    c.player = -1;
    if (receives(s, displaced, false)) {
      c.player = static_cast<std::int8_t>(displaced);
    } else {
      // Forgets the id as well, which makes the slot free for another controller.
      detail::slot_clear(c);
    }
  }
}

// The operations work on a copy, and this is the only place they write to the caller's record; a
// refused change leaves it as it was.
int store_if_valid(Settings* s, const Settings& copy) {
  if (!input_assignments_valid(&copy)) return 0;
  std::memcpy(s, &copy, sizeof copy);
  return 1;
}

}  // namespace

bool input_owner_valid(int owner) { return owner == -1 || player_valid(owner); }

// Several devices of one kind are allowed for one player; what fails is player 0 with nothing, or
// another player with both kinds.
bool input_assignments_valid(const Settings* s) {
  if (!s) return false;
  if (keyboard_of(*s, 0) < 0 && slot_of(*s, 0) < 0) return false;
  for (int p = 1; p < kPlayers; ++p) {
    if (keyboard_of(*s, p) >= 0 && slot_of(*s, p) >= 0) return false;
  }
  return true;
}

// Taking a keyboard can become a swap: if player 0 has only keyboard 0 and player 1 has keyboard
// 1, giving keyboard 0 to player 1 hands keyboard 1 to player 0. If player 1 had nothing to hand
// over, player 0 would be left without a device and the call is refused.
int settings_assign_keyboard(Settings* s, unsigned keyboard, int player) {
  if (!s || keyboard >= static_cast<unsigned>(kKeyboards) || !input_owner_valid(player)) return 0;
  Settings copy;
  std::memcpy(&copy, s, sizeof copy);
  int k = static_cast<int>(keyboard);
  int previous = copy.keyboard_owner[k];
  int other_keyboard = -1;
  int controller = -1;
  if (player_valid(player)) {
    other_keyboard = keyboard_of(copy, player, k);
    // Player 0 keeps its controller alongside a keyboard.
    if (player != 0) controller = slot_of(copy, player);
  }
  copy.keyboard_owner[k] = static_cast<std::int8_t>(player);
  // Skipped when the owner stays the same, so the player's other devices are not disturbed. When
  // the keyboard was free, previous is -1 and the player's former devices are released.
  if (player != previous) relocate_displaced(copy, other_keyboard, controller, previous);
  return store_if_valid(s, copy);
}

int settings_assign_controller(Settings* s, const char* id, int player) {
  // An id of 64 characters or more is refused here, so slot_set_id never shortens one.
  if (!s || !id || !*id || std::strlen(id) >= kControllerIdSize || !input_owner_valid(player)) return 0;
  Settings copy;
  std::memcpy(&copy, s, sizeof copy);
  int held = -1;
  for (int i = 0; i < kControllerSlots && held < 0; ++i) {
    if (detail::id_equals(copy.controllers[i], id)) held = i;
  }
  if (player == -1) {
    // Releasing an unknown id changes nothing and still returns 1 if the assignment is valid.
    if (held >= 0) detail::slot_clear(copy.controllers[held]);
    return store_if_valid(s, copy);
  }

  int previous = held >= 0 ? copy.controllers[held].player : -1;
  // held is left out, or the controller being assigned would count as the player's other one.
  int other_controller = slot_of(copy, player, held);
  int keyboard = player != 0 ? keyboard_of(copy, player) : -1;

  // Prefers the slot that already holds this id, so a controller never takes up two; otherwise the
  // first slot that is empty or has no player.
  int target = held;
  for (int i = 0; i < kControllerSlots && target < 0; ++i) {
    const ControllerSlot& c = copy.controllers[i];
    if (c.id[0] == '\0' || c.player == -1) target = i;
  }
  if (target < 0) {
    // Every slot holds an assigned controller: the player's own other one
    // makes room.
    if (other_controller < 0) return 0;
    detail::slot_clear(copy.controllers[other_controller]);
    target = other_controller;
    // That slot now takes the new controller, so relocate_displaced must not hand it on or empty
    // it.
    other_controller = -1;
  }
  detail::slot_set_id(copy.controllers[target], id);
  copy.controllers[target].player = static_cast<std::int8_t>(player);
  if (player != previous) relocate_displaced(copy, keyboard, other_controller, previous);
  return store_if_valid(s, copy);
}

int settings_controller_player(const Settings* s, const char* id) {
  // An empty id is refused because it would match an empty slot.
  if (!s || !id || !*id) return -1;
  for (const ControllerSlot& c : s->controllers) {
    if (detail::id_equals(c, id)) return c.player;
  }
  return -1;
}

// The pointer leads into the record itself, so its text changes when the slot is reassigned or
// cleared.
const char* settings_player_controller(const Settings* s, unsigned player) {
  if (!s || player >= static_cast<unsigned>(kPlayers)) return nullptr;
  int slot = slot_of(*s, static_cast<int>(player));
  return slot >= 0 ? s->controllers[slot].id : nullptr;
}

int settings_player_keyboard(const Settings* s, unsigned player) {
  if (!s || player >= static_cast<unsigned>(kPlayers)) return -1;
  return keyboard_of(*s, static_cast<int>(player));
}

}  // namespace tarn::config
