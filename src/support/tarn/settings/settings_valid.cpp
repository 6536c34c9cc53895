/*
 * Judges a settings record and stops at the first broken rule, changing nothing. The HUD part and
 * the small enumerations come first, then the shadow size, then the ownership of keyboards and
 * controller slots. input_assignments_valid has the last word, on a record that has passed the
 * rest.
 */
#include "settings_internal.hpp"
#include "tarn/config/input_assign.h"

namespace tarn::config::detail {
namespace {

bool shadow_resolution_ok(std::uint16_t r) { return r == 512 || r == 1024 || r == 2048 || r == 4096; }

bool keyboards_ok(const Settings& s) {
  for (int k = 0; k < kKeyboards; ++k) {
    int owner = s.keyboard_owner[k];
    if (!input_owner_valid(owner)) return false;
    // The search leaves out k itself, so a hit means the owner holds a second keyboard.
    if (owner >= 0 && keyboard_of(s, owner, k) >= 0) return false;
  }
  return true;
}

bool controllers_ok(const Settings& s) {
  for (int i = 0; i < kControllerSlots; ++i) {
    const ControllerSlot& c = s.controllers[i];
    if (!input_owner_valid(c.player)) return false;
    bool has_id = c.id[0] != '\0';
    if (c.player >= 0 && !has_id) return false;
    if (c.player >= 0 && slot_of(s, c.player, i) >= 0) return false;
    // An id may sit in one slot only, whether owned or not; empty slots may repeat.
    for (int j = i + 1; j < kControllerSlots && has_id; ++j) {
      if (id_equals(s.controllers[j], c.id)) return false;
    }
  }
  return true;
}

}  // namespace

bool settings_valid(const Settings* s) {
  if (!s || !tarn_hud_settings_valid(&s->hud)) return false;
  if (static_cast<std::uint32_t>(s->boot_mode) > 2 || s->touch_controls > 2 ||
      static_cast<std::uint32_t>(s->extraction_revive) > 2 || s->dynamic_shadows > 1)
    return false;
  return shadow_resolution_ok(s->shadow_resolution) && keyboards_ok(*s) && controllers_ok(*s) &&
         input_assignments_valid(s);
}

}  // namespace tarn::config::detail
