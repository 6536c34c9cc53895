// The menu pad: a d-pad, four face buttons and two shoulders on screens
// without gameplay, pressed through the synthetic pad like the gameplay
// buttons.
#include <algorithm>

#include "tarn/native/touch_controls.h"
#include "touch_internal.hpp"

namespace tarn::input {
namespace {

// Keeps the menu pad's zones and turns router events into action events. set_viewport rebuilds the
// zones and hands them to the router, while route and cancel send what the router returns through
// translate. That looks each zone up in zones_, so the list must match the one the router holds.
constexpr std::uint32_t kFirstZone = 100;
constexpr std::int32_t kPriority = 20;
constexpr TouchAction kSlotActions[presentation::kMenuSlots] = {
    TouchAction::menu_up, TouchAction::menu_down, TouchAction::menu_left,          TouchAction::menu_right,
    TouchAction::menu_a,  TouchAction::menu_b,    TouchAction::menu_x,             TouchAction::menu_y,
    TouchAction::menu_left_shoulder, TouchAction::menu_right_shoulder};

}  // namespace

std::vector<ActionEvent> MenuControls::set_viewport(Viewport viewport) {
  // Must come before the zones are cleared: translate drops events of unknown zones, and the
  // releases of held buttons would be lost.
  std::vector<ActionEvent> out = cancel();
  zones_.clear();
  Rect slots[presentation::kMenuSlots];
  // When the layout is refused the list stays empty, so hit fails everywhere.
  if (presentation::layout_build_menu(viewport, slots)) {
    for (int i = 0; i < presentation::kMenuSlots; ++i) {
      zones_.push_back({kFirstZone + i, slots[i], kPriority, kSlotActions[i], false, true, -1});
    }
  }
  router_.set_zones(router_zones(zones_));
  return out;
}

std::vector<ActionEvent> MenuControls::cancel() { return translate(router_.cancel()); }

bool MenuControls::hit(Point p) const {
  return std::any_of(zones_.begin(), zones_.end(), [p](const TouchControls::ZoneVisual& z) {
    // Right and bottom edges are excluded, so a point on a shared edge belongs to one zone.
    return p.x >= z.rect.left && p.x < z.rect.right && p.y >= z.rect.top && p.y < z.rect.bottom;
  });
}

std::vector<ActionEvent> MenuControls::route(std::span<const pellum::touch::Contact> contacts) {
  return translate(router_.route(contacts));
}

std::vector<ActionEvent> MenuControls::translate(std::span<const pellum::touch::Event> events) const {
  std::vector<ActionEvent> out;
  for (const pellum::touch::Event& e : events) {
    auto zone = static_cast<std::uint32_t>(e.zone);
    auto it = std::find_if(zones_.begin(), zones_.end(), [zone](const auto& z) { return z.id == zone; });
    if (it == zones_.end()) continue;
    out.push_back({e.contact, zone, it->action, phase_ends(e.phase) ? 0.0f : 1.0f, e.position, e.phase});
  }
  return out;
}

}  // namespace tarn::input
