// The touch menu's controller: the view laid out for the window, one finger
// at a time as a press, a drag or a tap, and each tap turned into clicks of
// the game's pointer or menu-pad presses. The game's focus moves one pad
// step at a time, so a tap on a row starts a walk that sends a step per
// refresh until the focus arrives.
#include <cmath>
#include <cstdlib>

#include "tarn/ui/touch_menu.h"

namespace tarn::input {
namespace {

using Kind = TouchMenuDelivery::Kind;
using pellum::touch::Phase;

// Vertical travel, in layout units, beyond which a press becomes a drag: at a unit of 1.5 that is
// 21 pixels.
constexpr float kDragUnits = 14;
// Counted from the tap, not from the last step, so a walk whose focus keeps moving ends here too.
constexpr std::uint64_t kWalkGiveUpMs = 5000;
// How long a walk waits before it repeats a step that has not changed the focus.
constexpr std::uint64_t kStepRepeatMs = 600;

TouchMenuDelivery pad(Kind kind, TouchAction action) { return {kind, {}, action}; }
TouchMenuDelivery click(presentation::ClientPoint at) { return {Kind::click, at, TouchAction::menu_a}; }

// a mod n in 0 .. n - 1.
std::int64_t ring(std::int64_t a, std::int64_t n) {
  // C++ gives the remainder the sign of a: for a = -2 and n = 5 it is -2, and adding n makes it 3.
  std::int64_t r = a % n;
  return r < 0 ? r + n : r;
}

}  // namespace

// Compares identity and the rows in order. Focus, detail, tabs and footers are left out, so a
// refresh that changes only those keeps the scrolls and the finger's press.
bool TouchMenuView::same_screen(const TouchMenuView& other) const {
  if (address != other.address || name != other.name || title != other.title || rows.size() != other.rows.size()) {
    return false;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].slot != other.rows[i].slot || rows[i].entry != other.rows[i].entry) return false;
  }
  return true;
}

std::vector<TouchMenuDelivery> TouchMenu::set_view(std::optional<TouchMenuView> view, std::uint64_t now_ms) {
  std::vector<TouchMenuDelivery> out;
  if (view && view_ && view->same_screen(*view_)) {
    // New detail text starts at its top, while the list stays where the player scrolled it.
    if (view->detail != view_->detail) detail_scroll_ = 0;
  } else {
    list_scroll_ = 0;
    detail_scroll_ = 0;
    // No row has index -1, so the new screen's focused row counts as moved and is scrolled into
    // view below.
    auto_scrolled_row_ = -1;
    press_.reset();
  }
  // A hold never outlives its menu.
  if (!view || view->address != held_menu_address_) release_held(&out);
  view_ = std::move(view);
  // The scroll target below is computed from the button rectangles, so they must already belong to
  // the new view.
  relayout();
  // The list follows the game's focus when it moves, never under a finger.
  if (view_ && view_->focused_row >= 0 && view_->focused_row != auto_scrolled_row_ && !press_) {
    auto_scrolled_row_ = view_->focused_row;
    list_scroll_ = touch_menu_scroll_to(layout_, view_->focused_row);
    relayout();
  }
  // Runs after view_ is replaced, so that the walk judges its progress by the new focus.
  std::vector<TouchMenuDelivery> steps = advance_walk(now_ms);
  out.insert(out.end(), steps.begin(), steps.end());
  publish();
  return out;
}

void TouchMenu::set_viewport(const presentation::LayoutViewport& viewport) {
  viewport_ = viewport;
  viewport_valid_ = viewport.width > 0 && viewport.height > 0;
  // The press holds a start point and scroll measured in the old viewport's pixels, which mean
  // nothing in the new one.
  press_.reset();
  relayout();
  publish();
}

std::vector<TouchMenuDelivery> TouchMenu::contact(std::int64_t finger, pellum::touch::Point point, Phase phase,
                                                  std::uint64_t now_ms) {
  if (!view_ || !viewport_valid_) {
    press_.reset();
    return {};
  }
  if (phase == Phase::began) {
    if (press_) return {};  // one finger at a time
    Press p;
    p.finger = finger;
    p.start = point;
    // A detail panel with nothing to scroll does not claim the finger.
    p.in_detail = layout_.detail_max_scroll > 0 && touch_menu_contains(layout_.detail, point.x, point.y);
    // Kept so that each move computes the scroll from the start of the press, with no error adding
    // up over many moves.
    p.start_scroll = p.in_detail ? detail_scroll_ : list_scroll_;
    p.hit = key_at(point);
    press_ = p;
    publish();
    return {};
  }
  if (!press_ || press_->finger != finger) return {};
  Press& p = *press_;
  // Where the finger went down decides whether it can drag, not where it is now. Once set,
  // dragging lasts until the press ends, so returning to the start does not make it a tap again.
  if (!p.dragging && (touch_menu_contains(layout_.list, p.start.x, p.start.y) || p.in_detail) &&
      std::fabs(point.y - p.start.y) > kDragUnits * layout_.unit) {
    p.dragging = true;
  }
  // A start scroll of 100 and a finger that goes from y 500 to 440 give a scroll of 160.
  if (p.dragging) {
    // The content follows the finger one to one from where it went down.
    (p.in_detail ? detail_scroll_ : list_scroll_) = p.start_scroll - (point.y - p.start.y);
    // Also pulls the scroll back into its range when the finger has gone past either end.
    relayout();
  }
  std::vector<TouchMenuDelivery> out;
  if (phase == Phase::moved) {
    publish();
    return out;
  }
  // A phase other than began, moved or ended reaches this point too, and drops the press without a
  // tap.
  if (phase == Phase::ended && !press_->dragging && press_->hit) {
    std::optional<std::size_t> at = layout_.hit(point.x, point.y);
    // The finger must lift over the button it pressed. Buttons are matched by part and index
    // rather than by position in the layout, which a new view may have changed during the press.
    if (at && key_at(point) == press_->hit) out = activate(layout_.buttons[*at], now_ms);
  }
  press_.reset();
  publish();
  return out;
}

// Drops the finger and the walk, and returns the release of a held action, which the caller must
// deliver or the game keeps it down.
std::vector<TouchMenuDelivery> TouchMenu::cancel() {
  std::vector<TouchMenuDelivery> out;
  release_held(&out);
  press_.reset();
  walk_.reset();
  publish();
  return out;
}

TouchMenuState TouchMenu::state() const {
  // The mutex guards only published_. The other members are used without it, so readers on another
  // thread get this copy and nothing else.
  std::lock_guard lock(mutex_);
  return published_;
}

void TouchMenu::relayout() {
  if (!view_ || !viewport_valid_) {
    layout_ = TouchMenuLayout{};
    return;
  }
  layout_ = layout_touch_menu(*view_, viewport_, list_scroll_, detail_scroll_);
  // The layout limits both scrolls to their ranges. Taking the results back keeps a later drag
  // from starting at a value beyond the end.
  list_scroll_ = layout_.scroll;
  detail_scroll_ = layout_.detail_scroll;
}

std::optional<TouchMenu::ButtonKey> TouchMenu::key_at(pellum::touch::Point p) const {
  std::optional<std::size_t> at = layout_.hit(p.x, p.y);
  if (!at) return std::nullopt;
  const TouchMenuButton& b = layout_.buttons[*at];
  return ButtonKey{b.part, b.index};
}

// Builds the whole snapshot first and takes the lock just for the move, so state() sees either the
// old one or the new one.
void TouchMenu::publish() {
  TouchMenuState s;
  s.visible = view_.has_value() && viewport_valid_;
  s.viewport = viewport_;
  if (view_) s.view = *view_;
  s.layout = layout_;
  // The highlight goes as soon as the press turns into a drag, since lifting the finger then
  // activates nothing.
  if (press_ && press_->hit && !press_->dragging) {
    for (std::size_t i = 0; i < layout_.buttons.size(); ++i) {
      if (ButtonKey{layout_.buttons[i].part, layout_.buttons[i].index} == *press_->hit) {
        s.pressed = static_cast<std::int32_t>(i);
        break;
      }
    }
  }
  if (held_ && view_) {
    for (std::size_t k = 0; k < view_->footers.size(); ++k) {
      const TouchMenuFooter& f = view_->footers[k];
      if (f.hold && f.pad_action == held_) s.held_footer = static_cast<std::int32_t>(k);
    }
  }
  std::lock_guard lock(mutex_);
  published_ = std::move(s);
}

// Turns one tapped button into deliveries, in the order they must reach the game. It reads view_
// without a check; contact() has already returned when there is none.
std::vector<TouchMenuDelivery> TouchMenu::activate(const TouchMenuButton& button, std::uint64_t now_ms) {
  std::vector<TouchMenuDelivery> out;
  const TouchMenuView& view = *view_;
  // The index comes from the layout, so it is checked against the view's list before use.
  const auto in = [&](const auto& list) { return button.index >= 0 && static_cast<std::size_t>(button.index) < list.size(); };
  switch (button.part) {
    case TouchMenuPart::footer: {
      if (!in(view.footers)) return out;
      const TouchMenuFooter& f = view.footers[button.index];
      // A hold footer toggles: a tap while its action is held only lets go.
      const bool same = f.hold && held_ && f.pad_action == held_;
      // Clears held_, so same has to be worked out before it. The release also goes out ahead of a
      // new hold or tap.
      release_held(&out);
      if (same) return out;
      if (f.pad_action && f.hold) {
        held_ = f.pad_action;
        held_menu_address_ = view.address;
        out.push_back(pad(Kind::hold, *f.pad_action));
      } else if (f.pad_action) {
        out.push_back(pad(Kind::tap, *f.pad_action));
      } else {
        out.push_back(click(f.client));
      }
      return out;
    }
    case TouchMenuPart::tab:
      if (!in(view.tabs)) return out;
      release_held(&out);
      walk_.reset();
      out.push_back(click(view.tabs[button.index].client));
      return out;
    default:
      break;
  }
  if (!in(view.rows)) return out;
  const TouchMenuRow& row = view.rows[button.index];
  release_held(&out);
  // The step buttons of such a row still walk, because their left or right press acts on the row
  // that has the focus.
  if (button.part == TouchMenuPart::row && row.clicks) {
    walk_.reset();
    out.push_back(click(row.client));
    return out;
  }
  Walk w;
  w.menu_address = view.address;
  w.slot = row.slot;
  w.entry = row.entry;
  w.action = button.part == TouchMenuPart::step_left    ? TouchAction::menu_left
             : button.part == TouchMenuPart::step_right ? TouchAction::menu_right
                                                        : TouchAction::menu_a;
  // A step button sends its action on arrival in any case; a plain row does so only if it asks for
  // it, and otherwise just receives the focus.
  w.confirm = button.part != TouchMenuPart::row || row.confirm;
  w.started_ms = now_ms;
  walk_ = w;
  // Sends the first step with the tap itself instead of waiting for the next refresh.
  std::vector<TouchMenuDelivery> steps = advance_walk(now_ms);
  out.insert(out.end(), steps.begin(), steps.end());
  return out;
}

// Sends at most one press per call. The walk ends on arrival, when its menu or row is gone, or
// when its time is up.
std::vector<TouchMenuDelivery> TouchMenu::advance_walk(std::uint64_t now_ms) {
  if (!walk_) return {};
  Walk& w = *walk_;
  const TouchMenuRow* target_row = nullptr;
  std::int64_t i = 0;
  if (view_ && view_->address == w.menu_address && now_ms - w.started_ms <= kWalkGiveUpMs) {
    for (const TouchMenuRow& r : view_->rows) {
      // The row is found again by slot and entry on each call, since its index may differ in a
      // refreshed view.
      if (r.slot == w.slot && r.entry == w.entry) {
        target_row = &r;
        break;
      }
      ++i;
    }
  }
  if (!target_row) {
    walk_.reset();
    return {};
  }
  const TouchMenuView& v = *view_;
  std::int64_t n = 0, target = 0, current = 0;
  // In a cycling menu positions are entry numbers on a ring of cycle_length; otherwise they are
  // indexes into the rows. Target and current must use the same scale.
  if (v.cycle_length > 0) {
    n = v.cycle_length;
    target = target_row->entry;
    current = v.cycle_position;
  } else {
    n = static_cast<std::int64_t>(v.rows.size());
    target = i;
    current = v.focused_row;
  }
  if (current == target) {
    std::vector<TouchMenuDelivery> out;
    if (w.confirm) out.push_back(pad(Kind::tap, w.action));
    walk_.reset();
    return out;
  }
  // The game has not moved its focus yet: the same step again only later.
  if (w.stepped && current == w.last_seen && now_ms - w.last_step_ms < kStepRepeatMs) return {};
  bool down;
  // With n = 8, current 1 and target 6, down takes 5 steps and up ring(-5, 8) = 3, so the walk
  // goes up. A negative current, meaning no focus, goes down.
  if (v.cycle_length > 0 || v.wrap) {
    // The shorter way around the ring, down on a tie.
    down = current < 0 || ring(target - current, n) <= ring(current - target, n);
  } else {
    down = current < target;
  }
  w.stepped = true;
  w.last_step_ms = now_ms;
  // The next call compares the focus with this to tell whether the step has taken effect.
  w.last_seen = static_cast<std::int32_t>(current);
  return {pad(Kind::tap, down ? TouchAction::menu_down : TouchAction::menu_up)};
}

// Does nothing when no action is held, so callers need not check first.
void TouchMenu::release_held(std::vector<TouchMenuDelivery>* out) {
  if (!held_) return;
  out->push_back(pad(Kind::release, *held_));
  held_.reset();
}

}  // namespace tarn::input
