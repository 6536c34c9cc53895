// The gameplay touch controls: zones over the layout's slots and the game's
// own HUD elements, two routers (HUD regions win), and the translation of
// routed contacts into action events for the stick, the camera drag and the
// buttons.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "tarn/native/touch_controls.h"
#include "touch_internal.hpp"

namespace tarn::input {
namespace {

using pellum::touch::Contact;
using pellum::touch::Event;
using pellum::touch::Router;
using pellum::touch::Zone;

// The names are looked up by the action's value, so the entries in TARN_TOUCH_ACTIONS must stand
// in value order, from 0 without gaps.
constexpr const char* kActionNames[] = {
#define TARN_TOUCH_ACTION_NAME(value, id, name) name,
    TARN_TOUCH_ACTIONS(TARN_TOUCH_ACTION_NAME)
#undef TARN_TOUCH_ACTION_NAME
};
constexpr std::size_t kActionCount = sizeof kActionNames / sizeof kActionNames[0];

// Zone ids must differ across both routers, because translate() finds a zone by id alone. Powers
// take 20 to 23, and the HUD groups start at 50, 60 and 70.
constexpr std::uint32_t kStickZone = 1, kCameraZone = 2, kPortMenuZone = 40;
constexpr std::uint32_t kButtonZones[4] = {10, 11, 12, 13};
// Runs in step with kButtonZones and with the four layout slots from kSlotLightAttack on;
// reordering one means reordering all three.
constexpr TouchAction kButtonActions[4] = {TouchAction::light_attack, TouchAction::heavy_attack, TouchAction::use,
                                           TouchAction::jump};
constexpr std::uint32_t kPowerZone = 20;
// Regions sit in a router of their own, so their priority is not what puts them ahead of the
// controls: route() asks that router first.
constexpr std::int32_t kControlPriority = 20, kCameraPriority = -10, kRegionPriority = 30;
// The dead zone is a share of the stick's travel, the floor is the smallest deflection outside it,
// and the camera share is the part of the camera zone's shorter side that makes a full deflection.
constexpr float kDeadZone = 0.08f, kFloor = 0.33f, kCameraShare = 0.22f;

// With v as the second argument of max, a NaN comes out as 0.
float clamp01(float v) { return std::min(1.0f, std::max(0.0f, v)); }
float min_side(const Rect& r) { return std::min(r.right - r.left, r.bottom - r.top); }

bool same(const Rect& a, const Rect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

bool finite(const Rect& r) {
  return std::isfinite(r.left) && std::isfinite(r.top) && std::isfinite(r.right) && std::isfinite(r.bottom);
}

// The finite check and the change check both walk this list. A rectangle added to HudPlacement
// must be added here, with the array sizes and the loop bound of 8, or its changes go unnoticed.
std::array<Rect, 8> placement_rects(const presentation::HudPlacement& p) {
  return {p.vitals, p.potions[0], p.potions[1], p.portraits[0], p.portraits[1], p.portraits[2], p.portraits[3], p.party};
}

// Compares unmasked rectangles as well. That works because accept_regions leaves those zeroed, so
// leftovers cannot look like a change.
bool same_regions(const presentation::HudRegions& a, const presentation::HudRegions& b) {
  auto rects = [](const Rect* x, const Rect* y, int n) {
    for (int i = 0; i < n; ++i) {
      if (!same(x[i], y[i])) return false;
    }
    return true;
  };
  return a.portrait_mask == b.portrait_mask && a.potion_mask == b.potion_mask && a.menu_button_mask == b.menu_button_mask &&
         rects(a.portraits, b.portraits, 4) && rects(a.potions, b.potions, 2) &&
         rects(a.menu_buttons, b.menu_buttons, 2);
}

// The value is 1 on each event of a held contact, moves included, and 0 on the one that ends it.
void add_button_events(std::vector<ActionEvent>& out, const Event& e, TouchAction action) {
  out.push_back({e.contact, static_cast<std::uint32_t>(e.zone), action, phase_ends(e.phase) ? 0.0f : 1.0f, e.position,
                 e.phase});
}

// All four directions go out every time, zeros included, so a finger that swings from right to
// left also clears the right.
void add_axes(std::vector<ActionEvent>& out, const Event& e, std::uint32_t zone, const TouchAction actions[4],
              const float values[4]) {
  for (int i = 0; i < 4; ++i) out.push_back({e.contact, zone, actions[i], values[i], e.position, e.phase});
}

}  // namespace

std::vector<Zone> router_zones(std::span<const TouchControls::ZoneVisual> visuals) {
  std::vector<Zone> zones;
  zones.reserve(visuals.size());
  for (const auto& v : visuals) {
    zones.push_back({static_cast<std::int32_t>(v.id), v.rect.left, v.rect.top, v.rect.right, v.rect.bottom,
                     v.priority});
  }
  return zones;
}

// A negative value turns into a huge index and gets the fallback name too.
const char* touch_action_name(TouchAction action) {
  auto i = static_cast<std::size_t>(action);
  return i < kActionCount ? kActionNames[i] : "unknown-action";
}

void ThumbStick::set_travel(float travel) { travel_ = std::max(travel, 0.0f); }

void ThumbStick::release() {
  active_ = false;
  deflection_ = {};
}

// Turns a contact into a deflection of length 0 to 1. With a travel of 100 and a finger 54 to the
// right, m is 0.54, (0.54 - 0.08) / 0.92 is 0.5, and the result is 0.33 + 0.67 * 0.5 = 0.665.
ThumbStick::Deflection ThumbStick::track(const Event& e) {
  // Written as a negated comparison so that a NaN travel releases the stick as well as a zero one.
  if (phase_ends(e.phase) || !(travel_ > 0)) {
    release();
    return deflection_;
  }
  // A contact still moving after a release picks the stick up again, measured from where it first
  // touched and not from where it is now.
  if (e.phase == Phase::began || !active_) {
    active_ = true;
    origin_ = e.start;
  }
  float dx = (e.position.x - origin_.x) / travel_, dy = (e.position.y - origin_.y) / travel_;
  float m = std::hypot(dx, dy);
  // With a travel of 100 and a finger 150 to the right, the origin moves 50, leaving the finger
  // 100 away. Pulling back then eases the stick at once, with no overshoot to undo first.
  if (m > 1) {
    // The origin follows the finger, which stays one travel away.
    origin_.x += dx * travel_ * (m - 1) / m;
    origin_.y += dy * travel_ * (m - 1) / m;
    dx /= m, dy /= m, m = 1;
  }
  // Also keeps m = 0 away from the division below.
  if (m <= kDeadZone) {
    deflection_ = {};
  } else {
    // Dividing by m keeps the direction and replaces the length: just past the dead zone it is
    // about 0.33, at full travel 1.
    float scale = (kFloor + (1 - kFloor) * std::min(1.0f, (m - kDeadZone) / (1 - kDeadZone))) / m;
    deflection_ = {dx * scale, dy * scale};
  }
  return deflection_;
}

// The first contact to begin owns the pointer until it ends; others are refused meanwhile. The
// ending event is itself accepted, so the owner's release gets through.
bool PointerOwner::accepts(std::int64_t contact, Phase phase) {
  if (phase == Phase::began && !held) {
    owner = contact;
    held = true;
    return true;
  }
  if (!held || owner != contact) return false;
  if (phase_ends(phase)) held = false;
  return true;
}

std::vector<ActionEvent> PortraitPointer::route(std::span<const ActionEvent> events) {
  std::vector<ActionEvent> kept;
  for (const ActionEvent& e : events) {
    auto a = static_cast<int>(e.action);
    // The range test must come before accepts(), which changes the owner: otherwise a finger on an
    // attack button could take the pointer. The test relies on these actions having consecutive
    // values.
    if (a >= static_cast<int>(TouchAction::select_hero_1) && a <= static_cast<int>(TouchAction::retail_team_menu) &&
        accepts(e.contact, e.phase)) {
      kept.push_back(e);
    }
  }
  return kept;
}

// No value means the batch said nothing about this axis, which differs from 0, a stick let go. The
// last event for each action counts: negative 0.3 with positive 0 gives -0.3.
std::optional<float> touch_axis_value(std::span<const ActionEvent> events, TouchAction negative, TouchAction positive) {
  std::optional<float> n, p;
  for (const ActionEvent& e : events) {
    if (e.action == negative) n = e.value;
    if (e.action == positive) p = e.value;
  }
  if (!n && !p) return std::nullopt;
  return std::clamp(p.value_or(0.0f) - n.value_or(0.0f), -1.0f, 1.0f);
}

std::vector<ActionEvent> TouchControls::set_viewport(Viewport viewport) {
  // Cancelling comes first, while the old zones still exist, because translate() needs them to
  // turn the cancellations into zero values. The caller must deliver the returned events or held
  // actions stay down.
  std::vector<ActionEvent> out = cancel();
  viewport_ = viewport;
  // The regions were checked against the old viewport's size, so they are dropped and have to be
  // given again; the power icons stay.
  regions_ = {};
  placement_ = {};
  has_placement_ = false;
  rebuild_zones();
  return out;
}

std::vector<ActionEvent> TouchControls::cancel() {
  std::vector<Event> events = gameplay_.cancel();
  std::vector<Event> regions = region_.cancel();
  events.insert(events.end(), regions.begin(), regions.end());
  return translate(events);
}

// Builds the zones from viewport, placement, icons and regions. The setters change one of these
// and call it after cancelling the contacts involved.
void TouchControls::rebuild_zones() {
  ++rebuilds_;
  zones_.clear();
  Rect slots[presentation::kLayoutSlots];
  // Without a layout both routers are emptied too, so no contact can land on a zone that is no
  // longer listed.
  if (!presentation::layout_build(viewport_, has_placement_ ? &placement_ : nullptr, slots)) {
    gameplay_.set_zones({});
    region_.set_zones({});
    return;
  }
  using namespace presentation;
  stick_rect_ = slots[kSlotStick];
  // The touchable area is the stick's reach, while travel and ring use the slot itself. move_left
  // is a placeholder here: translate() sends all four directions for a stick.
  zones_.push_back({kStickZone, layout_stick_reach(viewport_, slots), kControlPriority, TouchAction::move_left, true,
                    true, -1});
  for (int i = 0; i < 4; ++i) {
    zones_.push_back({kButtonZones[i], slots[kSlotLightAttack + i], kControlPriority, kButtonActions[i], false, true, -1});
  }
  for (int i = 0; i < 4; ++i) {
    // A negative icon means no power in that slot. The others keep their ids, so the third power
    // is zone 22 even when the second is empty.
    if (icons_[i] < 0) continue;
    zones_.push_back({kPowerZone + i, slots[kSlotPower1 + i], kControlPriority,
                      static_cast<TouchAction>(static_cast<int>(TouchAction::power_1) + i), false, true, icons_[i]});
  }
  zones_.push_back({kPortMenuZone, port_menu_rect(slots[kSlotPortMenu]), kControlPriority, TouchAction::port_menu,
                    false, true, -1});
  // viewport_.right is an inset from the right edge while a Rect's right is a coordinate, hence
  // the subtraction. The band runs from below the vitals, if placed, down to the top of the stick.
  Rect camera = {viewport_.left, has_placement_ ? slots[kSlotVitals].bottom : viewport_.top,
                 viewport_.width - viewport_.right, slots[kSlotStick].top};
  if (camera.right > camera.left && camera.bottom > camera.top) {
    zones_.push_back({kCameraZone, camera, kCameraPriority, TouchAction::camera_left, false, false, -1});
  }
  gameplay_.set_zones(router_zones(zones_));
  // Zones from this index on go to the region router; those before it have just gone to the
  // gameplay router.
  std::size_t first_region = zones_.size();
  struct Group {
    const Rect* rects;
    std::uint32_t mask;
    int size;
    std::uint32_t base;
    TouchAction first;
  } groups[3] = {{regions_.portraits, regions_.portrait_mask, 4, 50, TouchAction::select_hero_1},
                 {regions_.potions, regions_.potion_mask, 2, 60, TouchAction::health_pack},
                 {regions_.menu_buttons, regions_.menu_button_mask, 2, 70, TouchAction::retail_pause_menu}};
  for (const Group& g : groups) {
    // Bit i of the mask belongs to rectangle i: a portrait mask of 5 makes zones 50 and 52.
    for (int i = 0; i < g.size; ++i) {
      if (!(g.mask & (1u << i))) continue;
      // The potions run health then energy, the reverse of the action values.
      TouchAction action = g.base == 60 ? (i == 0 ? TouchAction::health_pack : TouchAction::energy_pack)
                                        : static_cast<TouchAction>(static_cast<int>(g.first) + i);
      zones_.push_back({g.base + i, g.rects[i], kRegionPriority, action, false, true, -1});
    }
  }
  region_.set_zones(router_zones(std::span(zones_).subspan(first_region)));
}

// Takes a group whole or not at all: one bad rectangle under the mask returns 0 and leaves the
// output zeroed.
std::uint32_t TouchControls::accept_regions(std::span<const Rect> rects, std::uint32_t mask, std::span<Rect> out) const {
  std::fill(out.begin(), out.end(), Rect{});
  std::size_t n = std::min(rects.size(), out.size());
  // Refuses a mask that names rectangles which were not given, such as 4 for a group of two. The n
  // < 32 test avoids an undefined shift.
  if (n < 32 && (mask >> n) != 0) return 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(mask & (1u << i))) continue;
    const Rect& r = rects[i];
    if (!finite(r) || r.left < 0 || r.top < 0 || !(r.left < r.right) || !(r.top < r.bottom) ||
        r.right > viewport_.width || r.bottom > viewport_.height) {
      std::fill(out.begin(), out.end(), Rect{});
      return 0;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (mask & (1u << i)) out[i] = rects[i];
  }
  return mask;
}

std::vector<ActionEvent> TouchControls::set_hud(const presentation::HudRegions& regions) {
  presentation::HudRegions v;
  v.portrait_mask = accept_regions(regions.portraits, regions.portrait_mask, v.portraits);
  v.potion_mask = accept_regions(regions.potions, regions.potion_mask, v.potions);
  v.menu_button_mask = accept_regions(regions.menu_buttons, regions.menu_button_mask, v.menu_buttons);
  // Compared after the check, so a rejected group equals an absent one. Without this early return,
  // a repeat of the same HUD would cancel a held press.
  if (same_regions(v, regions_)) return {};
  std::vector<ActionEvent> out = translate(region_.cancel());
  regions_ = v;
  rebuild_zones();
  return out;
}

std::vector<ActionEvent> TouchControls::set_hud_placement(const presentation::HudPlacement* placement) {
  // A coordinate that is not finite makes it no placement: NaN never equals
  // itself, so it would look changed every frame.
  if (placement) {
    std::array<Rect, 8> given = placement_rects(*placement);
    if (!std::all_of(given.begin(), given.end(), finite)) placement = nullptr;
  }
  // No placement is compared as a default one, so passing null twice changes nothing.
  presentation::HudPlacement next = placement ? *placement : presentation::HudPlacement{};
  bool changed = (placement != nullptr) != has_placement_;
  std::array<Rect, 8> a = placement_rects(next), b = placement_rects(placement_);
  for (int i = 0; !changed && i < 8; ++i) changed = !same(a[i], b[i]);
  if (!changed) return {};
  // Translated before the rebuild, while the zones still match the contacts. Contacts on HUD
  // regions are left alone.
  std::vector<ActionEvent> out = translate(gameplay_.cancel());
  has_placement_ = placement != nullptr;
  placement_ = next;
  rebuild_zones();
  return out;
}

std::vector<ActionEvent> TouchControls::set_power_icons(const std::array<int, 4>& icons) {
  if (icons == icons_) return {};
  std::vector<ActionEvent> out = translate(gameplay_.cancel());
  icons_ = icons;
  rebuild_zones();
  return out;
}

// With both retail menu buttons known, the port's button continues their row: lefts of 100 and 160
// give a step of 60, so it starts at 220. If that would pass the usable right edge, or the step is
// not positive, the layout slot is used.
Rect TouchControls::port_menu_rect(Rect slot) const {
  if (regions_.menu_button_mask != 3) return slot;
  const Rect& b0 = regions_.menu_buttons[0];
  const Rect& b1 = regions_.menu_buttons[1];
  float step = b1.left - b0.left;
  if (step > 0 && b1.right + step <= viewport_.width - viewport_.right) {
    return {b1.left + step, b1.top, b1.right + step, b1.bottom};
  }
  return slot;
}

std::vector<ActionEvent> TouchControls::route(std::span<const Contact> contacts) {
  std::vector<Event> events;
  events.reserve(contacts.size());
  for (const Contact& c : contacts) {
    // One contact at a time, so the gameplay router sees it just when no region answered, and the
    // events keep the order of the contacts.
    std::vector<Event> got = region_.route(std::span(&c, 1));
    if (got.empty()) got = gameplay_.route(std::span(&c, 1));
    events.insert(events.end(), got.begin(), got.end());
  }
  return translate(events);
}

std::vector<ActionEvent> TouchControls::translate(std::span<const Event> events) {
  std::vector<ActionEvent> out;
  out.reserve(events.size() * 4);
  for (const Event& e : events) {
    auto zone = static_cast<std::uint32_t>(e.zone);
    auto it = std::find_if(zones_.begin(), zones_.end(), [zone](const ZoneVisual& v) { return v.id == zone; });
    // An event whose zone is gone is dropped, releases included, which is why the setters
    // translate their cancellations before rebuilding.
    if (it == zones_.end()) continue;
    if (it->stick) {
      if (zone != kStickZone) continue;
      stick_.set_travel(min_side(stick_rect_) / 2);
      ThumbStick::Deflection d = stick_.track(e);
      const TouchAction actions[4] = {TouchAction::forward, TouchAction::backward, TouchAction::move_left,
                                      TouchAction::move_right};
      // y grows downwards, so a deflection of (0.6, -0.8) becomes forward 0.8 and move_right 0.6,
      // with the opposite two at 0.
      const float values[4] = {clamp01(-d.y), clamp01(d.y), clamp01(-d.x), clamp01(d.x)};
      add_axes(out, e, zone, actions, values);
    } else if (zone == kCameraZone) {
      // Measured from where the finger came down, so a finger held off-centre keeps turning the
      // camera. In a zone of 1000 by 500 full speed is at 110, and a drag of 55 to the right gives
      // 0.5.
      float s = kCameraShare * min_side(it->rect);
      float gx = 0, gy = 0;
      if (s > 0 && !phase_ends(e.phase)) {
        gx = std::clamp((e.position.x - e.start.x) / s, -1.0f, 1.0f);
        gy = std::clamp((e.position.y - e.start.y) / s, -1.0f, 1.0f);
      }
      const TouchAction actions[4] = {TouchAction::camera_up, TouchAction::camera_down, TouchAction::camera_left,
                                      TouchAction::camera_right};
      const float values[4] = {clamp01(-gy), std::max(0.0f, gy), clamp01(-gx), std::max(0.0f, gx)};
      add_axes(out, e, kCameraZone, actions, values);
    } else {
      add_button_events(out, e, it->action);
      auto a = static_cast<int>(it->action);
      // HUD actions report the centre of their element instead of the finger's position. These are
      // the same actions PortraitPointer lets through.
      if (a >= static_cast<int>(TouchAction::select_hero_1) && a <= static_cast<int>(TouchAction::retail_team_menu)) {
        out.back().position = {(it->rect.left + it->rect.right) / 2, (it->rect.top + it->rect.bottom) / 2};
      }
    }
  }
  return out;
}

// While a finger holds the stick, the ring is centred on the origin, which may have followed the
// finger; its size stays that of the slot.
Rect TouchControls::stick_ring() const {
  if (!stick_.active()) return stick_rect_;
  float hw = (stick_rect_.right - stick_rect_.left) / 2, hh = (stick_rect_.bottom - stick_rect_.top) / 2;
  Point o = stick_.origin();
  return {o.x - hw, o.y - hh, o.x + hw, o.y + hh};
}

}  // namespace tarn::input
