// The touch runtime: every SDL event passes through it in the pump's order
// and each finger goes to one consumer. Also its own consumers: a finger as
// the game's mouse through queued pointer records, the cutscene Skip button,
// and the drawable list of the controls.
#include <SDL3/SDL.h>

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <utility>

#include "tarn/native/guest_clock.h"
#include "tarn/native/revive_prompt.h"
#include "tarn/native/touch_runtime.h"

namespace tarn::input {
namespace {

// Decides for each SDL event which consumer gets the finger, and carries out what the consumers
// answer. handle turns positions into pixels and chooses by state between the touch menu, the
// gameplay controls and the menu pad, with the game's mouse as the last resort. Action events meet
// in publish, which serves the portrait pointer, the pressed set and the pad. Held input is
// cancelled through the same path before a consumer loses its contacts. The free functions at the
// end forward to one shared TouchRuntime, which needs a window before it routes fingers.
int button_of(Phase phase) {
  switch (phase) {
    case Phase::began:
      return 1;
    case Phase::moved:
      return -1;
    default:
      return phase_ends(phase) ? 0 : -1;
  }
}

std::uint32_t now_ms() { return static_cast<std::uint32_t>(SDL_GetTicks()); }

}  // namespace

void RetailPointer::append(TouchPointer record) {
  // Motion while the game pumps no messages would grow the queue without
  // bound: a move folds into a move just before it, the later one winning.
  // Presses and releases are never folded.
  if (record.button == -1 && !queue_.empty() && queue_.back().button == -1 && queue_.back().client == record.client) {
    queue_.back() = record;
    return;
  }
  queue_.push_back(record);
}

void RetailPointer::queue(Point p, int button) { append({1, p.x, p.y, button, now_ms(), 0}); }

// Only the finger owner_ accepts gets through. Its place is kept in last_, because release_if_held
// has no event to take a position from.
bool RetailPointer::contact(std::int64_t finger, Point p, Phase phase) {
  if (!owner_.accepts(finger, phase)) return false;
  last_ = p;
  queue(p, button_of(phase));
  return true;
}

// Skips the ownership test and leaves last_ alone, since these events come from the portrait
// pointer and not from a finger the pointer owns.
void RetailPointer::resolved(Point p, Phase phase) { queue(p, button_of(phase)); }

void RetailPointer::click_client(int x, int y) {
  std::uint32_t t = now_ms();
  auto fx = static_cast<float>(x), fy = static_cast<float>(y);
  // Move, press and release share one time and carry the client flag. The move goes first, so the
  // pointer is in place before the button goes down.
  for (int button : {-1, 1, 0}) append({1, fx, fy, button, t, 1});
}

bool RetailPointer::release_if_held() {
  // Reports whether a release was queued, so callers count only real ones. Clearing held makes a
  // second call do nothing.
  if (!owner_.held) return false;
  owner_.held = false;
  queue(last_, 0);
  return true;
}

bool RetailPointer::take(TouchPointer& out) {
  if (queue_.empty()) return false;
  out = queue_.front();
  queue_.pop_front();
  return true;
}

// All sizes follow the height. A 2000x1000 viewport without insets gives h 110 and m 35, so the
// button spans 1701 to 1965 across and 35 to 145 down.
Rect SkipButton::place(const Viewport& v) {
  float h = 0.11f * v.height, m = 0.035f * v.height;
  float right = v.width - v.right - m, top = v.top + m;
  return {right - 2.4f * h, top, right, top + h};
}

bool SkipButton::offered() { return tarn_cutscene_skip_available() != 0; }

bool SkipButton::press(std::int64_t finger, float x, float y, Phase phase, const Viewport& viewport) {
  // Once pressed, the owning finger is consumed until it ends, even if it slides off or the offer
  // is withdrawn. Other fingers return false and go on to the next consumer.
  if (pressed_) {
    if (finger != owner_) return false;
    if (phase_ends(phase)) pressed_ = false;
    return true;
  }
  // Only a fresh touch can press the button, so a finger sliding onto it does nothing.
  if (phase != Phase::began || !offered()) return false;
  Rect r = place(viewport);
  if (!(x >= r.left && x < r.right && y >= r.top && y < r.bottom)) return false;
  owner_ = finger;
  pressed_ = true;
  // The skip is requested on touch down, not on lift, and once per press.
  tarn_cutscene_skip_request();
  return true;
}

}  // namespace tarn::input

namespace tarn::input {
namespace {

using pellum::touch::Contact;
using presentation::HudPlacement;
using presentation::HudRegions;
using presentation::LayoutViewport;

// Combined with the action's number this gives each delivered action its own zone, so a later
// release finds the holder that the hold created in the publisher.
constexpr std::uint32_t kDeliveryZone = 0x7F000000;
constexpr std::int64_t kDeliveryContact = -2;

bool is_finger(std::uint32_t type) {
  return type == SDL_EVENT_FINGER_DOWN || type == SDL_EVENT_FINGER_MOTION || type == SDL_EVENT_FINGER_UP ||
         type == SDL_EVENT_FINGER_CANCELED;
}

Phase phase_of(std::uint32_t type) {
  switch (type) {
    case SDL_EVENT_FINGER_DOWN:
      return Phase::began;
    case SDL_EVENT_FINGER_MOTION:
      return Phase::moved;
    case SDL_EVENT_FINGER_UP:
      return Phase::ended;
    default:
      return Phase::cancelled;
  }
}

bool down_of(Phase p) { return p == Phase::began || p == Phase::moved; }

class TouchRuntime {
 public:
  // Hides the Contact alias inside this class, which is why contacts_of spells out the router's
  // type in full.
  struct Contact {
    Point position;
    bool down = false;
  };

  explicit TouchRuntime(const PadCalls* calls) : pad_(calls) {}

  // Setting 2 is in force whatever was used last, 1 only while touch is the current source, and
  // other values never.
  bool active() const {
    int s = touch_setting();
    return s == 2 || (s == 1 && touch_source_is_touch());
  }
  bool touch_menu_shown() const { return window_ && active() && menu_shown_raw(); }
  // Together with touch_menu_shown and menu_visible this splits the active state: the touch menu
  // wins, then gameplay control decides between overlay and menu pad. At most one of the three
  // holds.
  bool overlay_visible() const {
    return window_ && active() && !menu_shown_raw() && tarn_gameplay_control_active(native::guest_clock_now_s());
  }
  bool menu_visible() const {
    return window_ && active() && !menu_shown_raw() && !tarn_gameplay_control_active(native::guest_clock_now_s());
  }

  void set_touch_menu(std::optional<TouchMenuView> view) {
    // A menu about to appear gets its pad first, because its deliveries may press buttons. The
    // test has to run before the view is moved from.
    if (view && window_ && !menu_shown_raw()) {
      touch_pad::ensure();
      touch_pad::claim_player_one();
    }
    deliver(touch_menu_.set_view(std::move(view), SDL_GetTicks()));
  }

  void deliver(const std::vector<TouchMenuDelivery>& deliveries) {
    for (const TouchMenuDelivery& d : deliveries) {
      using Kind = TouchMenuDelivery::Kind;
      ActionEvent e{kDeliveryContact, kDeliveryZone | static_cast<std::uint32_t>(d.action), d.action, 1, {0, 0},
                    Phase::began};
      if (d.kind == Kind::click) {
        pointer_.click_client(d.client.x, d.client.y);
        touch_census_add(TouchCount::retail_clicks);
      } else if (d.kind == Kind::hold) {
        // A hold publishes only the start. The button stays down until a release with the same
        // action, and so the same contact and zone, arrives.
        publish({e});
      } else if (d.kind == Kind::release) {
        e.phase = Phase::ended;
        publish({e});
      } else {
        // Other kinds are taps: start and end travel in one batch, so nothing stays held
        // afterwards.
        ActionEvent up = e;
        up.phase = Phase::ended;
        publish({e, up});
        touch_census_add(TouchCount::menu_pad_taps);
      }
    }
  }

  void publish(const std::vector<ActionEvent>& events) {
    if (events.empty()) return;
    for (const ActionEvent& e : portrait_.route(events)) pointer_.resolved(e.position, e.phase);
    for (const ActionEvent& e : events) {
      // Only the start counts, so a held button asks once. The request then waits until
      // take_menu_request collects it.
      if (e.action == TouchAction::port_menu && e.phase == Phase::began) menu_request_ = true;
      // pressed_ drives the drawn state and is keyed by zone alone, whichever contact holds it.
      if (phase_ends(e.phase)) {
        pressed_.erase(e.zone);
      } else {
        pressed_.insert(e.zone);
      }
    }
    pad_.publish(events);
  }

  void route_to_touch_menu(std::int64_t finger, Point p, Phase phase) {
    int w = 0, h = 0;
    if (!window_size(&w, &h)) return;
    touch_census_add(TouchCount::touch_menu_events);
    deliver(touch_menu_.contact(finger, p, phase, SDL_GetTicks()));
  }

  // The window's size in pixels; false when it cannot be used.
  bool window_size(int* w, int* h) const {
    // The window is tested first, so SDL is not asked about a null one.
    return window_ && SDL_GetWindowSizeInPixels(window_, w, h) && *w > 0 && *h > 0;
  }

  void set_window(SDL_Window* window) {
    // Counted with the host's requests: this lets go of everything held.
    touch_census_add(TouchCount::cancel_host);
    // Everything held is let go while the old window, viewport and zones still stand; the releases
    // could not be matched to zones afterwards.
    publish(controls_.cancel());
    gameplay_.clear();
    release_menu();
    deliver(touch_menu_.cancel());
    publish(controls_.set_hud(HudRegions{}));
    window_ = window;
    window_present_.store(window != nullptr, std::memory_order_relaxed);
    if (!window) {
      touch_menu_.set_viewport(LayoutViewport{});
      return;
    }
    touch_pad::prepare_for_host();
    int w = 0, h = 0;
    // With an unusable size the old viewport_ stays. The consumers below check the size again
    // before they use a position.
    if (!window_size(&w, &h)) return;
    SDL_Rect safe{0, 0, w, h};
    // If SDL cannot tell the safe area the whole window is used, which makes every inset 0.
    if (!SDL_GetWindowSafeArea(window, &safe)) safe = {0, 0, w, h};
    // The last four values are distances from the edges. A width of 2000 with a safe area from 80
    // and 1840 wide leaves 2000 - 1920 = 80 on the right.
    viewport_ = {static_cast<float>(w),
                 static_cast<float>(h),
                 static_cast<float>(safe.x),
                 static_cast<float>(safe.y),
                 static_cast<float>(w - (safe.x + safe.w)),
                 static_cast<float>(h - (safe.y + safe.h))};
    publish(controls_.set_viewport(viewport_));
    publish(menu_.set_viewport(viewport_));
    touch_menu_.set_viewport(viewport_);
  }

  void release_menu() {
    // The router must report its releases before the contacts are forgotten.
    publish(menu_.cancel());
    menu_contacts_.clear();
  }

  bool viewport(LayoutViewport* out) const {
    if (!window_) return false;
    *out = viewport_;
    return true;
  }

  static void count_contact(std::uint32_t type) {
    touch_census_add(type == SDL_EVENT_FINGER_DOWN     ? TouchCount::finger_down
                     : type == SDL_EVENT_FINGER_MOTION ? TouchCount::finger_moved
                     : type == SDL_EVENT_FINGER_UP     ? TouchCount::finger_up
                                                       : TouchCount::finger_canceled);
  }

  // One contact per map entry in finger-id order: the event's finger with
  // its phase, every other finger still down as moved at its last place.
  static std::vector<pellum::touch::Contact> contacts_of(const std::map<std::uint64_t, Contact>& map,
                                                         std::uint64_t finger, Phase phase) {
    std::vector<pellum::touch::Contact> out;
    out.reserve(map.size());
    for (const auto& [id, c] : map) {
      // The event's finger is listed even when it is lifting, so it must still be in the map here.
      // Callers therefore erase it only after routing.
      if (id == finger) {
        out.push_back({static_cast<std::int64_t>(id), c.position, phase});
      } else if (c.down) {
        out.push_back({static_cast<std::int64_t>(id), c.position, Phase::moved});
      }
    }
    return out;
  }

  bool route_to_menu(std::uint64_t finger, Point p, Phase phase) {
    int w = 0, h = 0;
    if (!window_size(&w, &h)) return false;
    auto it = menu_contacts_.find(finger);
    // A finger that began on the pad stays with it wherever it moves, so sliding off a button does
    // not hand it to the mouse.
    if (it != menu_contacts_.end()) {
      it->second = {p, down_of(phase)};
    } else {
      // A new finger is taken only when it starts on a zone. False lets handle pass it to the
      // game's mouse.
      if (phase != Phase::began || !menu_.hit(p)) return false;
      menu_contacts_[finger] = {p, true};
    }
    std::vector<ActionEvent> events = menu_.route(contacts_of(menu_contacts_, finger, phase));
    touch_census_add(TouchCount::zone_actions, events.size());
    publish(events);
    // Erased after routing, because contacts_of needs the entry to report the ending phase.
    if (!down_of(phase)) menu_contacts_.erase(finger);
    return true;
  }

  bool route_to_skip(std::uint64_t finger, Point p, Phase phase) {
    int w = 0, h = 0;
    return window_size(&w, &h) && skip_.press(static_cast<std::int64_t>(finger), p.x, p.y, phase, viewport_);
  }

  bool skip_button(Rect& out, bool& pressed) const {
    if (!window_ || !active() || !SkipButton::offered()) return false;
    out = SkipButton::place(viewport_);
    pressed = skip_.pressed();
    return true;
  }

  void route_to_pointer(std::uint64_t finger, Point p, Phase phase) {
    bool accepted = pointer_.contact(static_cast<std::int64_t>(finger), p, phase);
    touch_census_add(accepted ? TouchCount::pointer_contacts : TouchCount::pointer_refused);
  }

  bool route_to_controls(std::uint64_t finger, Point p, Phase phase) {
    int w = 0, h = 0;
    // An unusable window swallows the finger: true tells the caller it was handled.
    if (!window_size(&w, &h)) return true;
    bool down = down_of(phase);
    auto it = gameplay_.find(finger);
    // The end of an unknown finger is not consumed. An unknown finger that moves is adopted, for
    // instance one put down before gameplay control began.
    if (it == gameplay_.end() && !down) return false;
    gameplay_[finger] = {p, down};
    std::vector<ActionEvent> events = controls_.route(contacts_of(gameplay_, finger, phase));
    touch_census_add(TouchCount::zone_actions, events.size());
    publish(events);
    if (!down) gameplay_.erase(finger);
    return true;
  }

  void release_pointer() {
    if (pointer_.release_if_held()) touch_census_add(TouchCount::pointer_contacts);
  }

  // Returns true when the event was consumed, which only finger events can be. Other events still
  // run the state checks, so input held for a consumer that is no longer in charge is released by
  // whatever event comes next.
  bool handle(const SDL_Event& e) {
    bool finger = is_finger(e.type);
    if (finger) count_contact(e.type);
    if (!window_) {
      if (finger) touch_census_add(TouchCount::dropped_no_window);
      return false;
    }
    // Filled in only for finger events. SDL gives finger positions as fractions of the window, so
    // x 0.25 on a width of 2000 becomes 500.
    Point p;
    std::uint64_t id = 0;
    Phase phase = Phase::cancelled;
    int w = 0, h = 0;
    bool usable = window_size(&w, &h);
    if (finger) {
      id = e.tfinger.fingerID;
      phase = phase_of(e.type);
      p = {e.tfinger.x * static_cast<float>(w), e.tfinger.y * static_cast<float>(h)};
    }
    bool in_force = active();
    // The touch menu outranks everything but the Skip button. Contacts of the other consumers are
    // released first, or their buttons would stay down behind the menu.
    if (in_force && menu_shown_raw()) {
      if (!gameplay_.empty()) cancel(TouchCancelCause::overlay_hidden);
      if (!menu_contacts_.empty()) release_menu();
      release_pointer();
      if (!finger) return false;
      if (usable && route_to_skip(id, p, phase)) return true;
      route_to_touch_menu(static_cast<std::int64_t>(id), p, phase);
      return true;
    }
    bool gameplay = in_force && tarn_gameplay_control_active(native::guest_clock_now_s());
    // During gameplay every finger goes to the controls; neither Skip nor the mouse is tried.
    if (gameplay) {
      if (!menu_contacts_.empty()) release_menu();
      release_pointer();
      if (!finger) return false;
      return route_to_controls(id, p, phase);
    }
    // Neither the touch menu nor the gameplay controls: the menu pad while
    // touch is in force, else the game's own mouse.
    bool pad = in_force;
    // The mouse is not released here, since in this state a finger may still be holding it.
    if (!gameplay_.empty()) cancel(TouchCancelCause::overlay_hidden);
    if (!pad && !menu_contacts_.empty()) release_menu();
    if (!finger) return false;
    // The order matters: Skip, then the menu pad for fingers that start on it, then the mouse for
    // the rest. The finger counts as handled even when none of them took it.
    if (usable && route_to_skip(id, p, phase)) return true;
    if (pad && route_to_menu(id, p, phase)) return true;
    if (usable) route_to_pointer(id, p, phase);
    return true;
  }

  void cancel(TouchCancelCause cause) {
    static constexpr TouchCount kCounts[4] = {TouchCount::cancel_overlay_hidden, TouchCount::cancel_window,
                                              TouchCount::cancel_source, TouchCount::cancel_host};
    // The mask keeps the index inside the four counters whatever value the cause was given.
    touch_census_add(kCounts[static_cast<std::uint32_t>(cause) & 3]);
    // A hidden overlay leaves the mouse alone, because the finger holding it does not belong to
    // the overlay. The other causes end all input.
    if (cause != TouchCancelCause::overlay_hidden) release_pointer();
    // Cancelling comes before the HUD is emptied and the maps are cleared, so that releases still
    // reach the pad. The HUD zones stay away until regions and placement are set again.
    publish(controls_.cancel());
    publish(controls_.set_hud(HudRegions{}));
    publish(controls_.set_hud_placement(nullptr));
    gameplay_.clear();
    release_menu();
    pressed_.clear();
    skip_.clear();
    deliver(touch_menu_.cancel());
  }

  void handle_lifecycle(const SDL_Event& e) {
    if (!window_) return;
    switch (e.type) {
      case SDL_EVENT_WINDOW_HIDDEN:
      case SDL_EVENT_WINDOW_MINIMIZED:
      case SDL_EVENT_WINDOW_FOCUS_LOST:
        // The finger's end may not arrive once the window has lost focus or is hidden, so
        // everything is let go now.
        cancel(TouchCancelCause::window);
        break;
      case SDL_EVENT_WINDOW_RESIZED:
      case SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED:
      case SDL_EVENT_WINDOW_SAFE_AREA_CHANGED:
        // Setting the same window again cancels held input and rebuilds all zones for the new
        // size.
        set_window(window_);
        break;
      default:
        break;
    }
  }

  void note_source(const SDL_Event& e) {
    // Compares the source before and after the event, so only the change away from touch cancels.
    bool was = touch_source_is_touch();
    touch_source_note(&e);
    if (was && !touch_source_is_touch()) cancel(TouchCancelCause::source);
  }

  void set_hud_placement(const HudPlacement* p) { publish(controls_.set_hud_placement(overlay_visible() ? p : nullptr)); }
  // A null pointer and a hidden overlay both clear the regions, so HUD zones cannot be hit while
  // they are not shown.
  void set_hud_regions(const HudRegions* r) {
    publish(controls_.set_hud(r && overlay_visible() ? *r : HudRegions{}));
  }
  // Reading clears the request, so one press is reported to one caller.
  bool take_menu_request() { return std::exchange(menu_request_, false); }
  void set_power_slots(const int icons[4]) { publish(controls_.set_power_icons({icons[0], icons[1], icons[2], icons[3]})); }

  bool take_pointer(TouchPointer& out) {
    // The state can change without any SDL event, so the game's own polling also lets go of
    // contacts whose consumer is no longer visible. This happens before a record is taken.
    if (!gameplay_.empty() && !overlay_visible()) cancel(TouchCancelCause::overlay_hidden);
    if (!menu_contacts_.empty() && !menu_visible()) release_menu();
    return pointer_.take(out);
  }

  bool has_visuals() const { return overlay_visible() || menu_visible(); }

  std::uint64_t visuals(TouchVisual* out, std::uint64_t capacity) const {
    if (overlay_visible()) {
      // The stick's deflection and ring matter only for gameplay zones; the menu pad passes empty
      // ones.
      return overlay_visuals(controls_.zones(), pressed_, controls_.stick().deflection(), controls_.stick_ring(), out,
                             capacity);
    }
    if (menu_visible()) return overlay_visuals(menu_.zones(), pressed_, {}, {}, out, capacity);
    return 0;
  }

  TouchMenu& touch_menu() { return touch_menu_; }
  const TouchMenu& touch_menu() const { return touch_menu_; }
  bool window_present() const { return window_present_.load(std::memory_order_relaxed); }

 private:
  bool menu_shown_raw() const { return touch_menu_.has_view() && touch_menu_.viewport_valid(); }

  TouchControls controls_;
  MenuControls menu_;
  PadPublisher pad_;
  PortraitPointer portrait_;
  RetailPointer pointer_;
  SkipButton skip_;
  TouchMenu touch_menu_;
  // Both maps are keyed by SDL finger id. An entry lives from the first accepted event until the
  // finger's end has been routed, or until a cancel clears the map.
  std::map<std::uint64_t, Contact> gameplay_, menu_contacts_;
  std::set<std::uint32_t> pressed_;
  SDL_Window* window_ = nullptr;
  std::atomic<bool> window_present_{false};
  LayoutViewport viewport_;
  bool menu_request_ = false;
};

// Created during static initialisation and replaced only by the test reset, so runtime() always
// has an object to return.
std::unique_ptr<TouchRuntime> g_runtime = std::make_unique<TouchRuntime>(nullptr);
TouchRuntime& runtime() { return *g_runtime; }

}  // namespace

std::uint64_t overlay_visuals(std::span<const TouchControls::ZoneVisual> zones, const std::set<std::uint32_t>& pressed,
                              ThumbStick::Deflection deflection, Rect ring, TouchVisual* out, std::uint64_t capacity) {
  std::uint64_t n = 0;
  for (const auto& z : zones) {
    if (!z.drawn) continue;
    // Zones beyond the capacity are still counted but not written. With 14 drawn zones and room
    // for 10, ten are filled and 14 is returned; a null out gives the count alone.
    if (out && n < capacity) {
      // The stick is drawn at its ring, not at the larger zone that catches the finger.
      Rect r = z.stick ? ring : z.rect;
      ThumbStick::Deflection d = z.stick ? deflection : ThumbStick::Deflection{};
      out[n] = {z.id,     r.left, r.top, r.right, r.bottom, static_cast<std::uint32_t>(z.action),
                pressed.count(z.id) ? 1 : 0, z.stick ? 1 : 0, d.x, d.y, z.icon};
    }
    ++n;
  }
  return n;
}

void touch_runtime_window(SDL_Window* window) { runtime().set_window(window); }
int touch_runtime_event(const SDL_Event* e) { return e && runtime().handle(*e) ? 1 : 0; }
void touch_runtime_lifecycle_event(const SDL_Event* e) {
  if (e) runtime().handle_lifecycle(*e);
}
void touch_runtime_note_source(const SDL_Event* e) {
  if (e) runtime().note_source(*e);
}
void touch_runtime_cancel() { runtime().cancel(TouchCancelCause::host); }
void touch_runtime_cancel_because(TouchCancelCause cause) { runtime().cancel(cause); }
int touch_runtime_take_pointer(TouchPointer* out) { return out && runtime().take_pointer(*out) ? 1 : 0; }
void touch_runtime_set_menu(std::optional<TouchMenuView> view) { runtime().set_touch_menu(std::move(view)); }
TouchMenuState touch_menu_state() { return runtime().touch_menu().state(); }
int touch_runtime_viewport(LayoutViewport* out) { return out && runtime().viewport(out) ? 1 : 0; }
void touch_runtime_hud_regions(const HudRegions* regions) { runtime().set_hud_regions(regions); }
void touch_runtime_hud_placement(const HudPlacement* placement) { runtime().set_hud_placement(placement); }
void touch_runtime_power_slots(const int icons[4]) {
  if (icons) runtime().set_power_slots(icons);
}
int touch_runtime_take_menu_request() { return runtime().take_menu_request() ? 1 : 0; }
std::uint64_t touch_runtime_visuals(TouchVisual* out, std::uint64_t capacity) { return runtime().visuals(out, capacity); }
int touch_runtime_has_visuals() { return runtime().has_visuals() ? 1 : 0; }

int touch_runtime_skip_button(Rect* out, int* pressed) {
  Rect r;
  bool held = false;
  // On 0 neither output is written, and either pointer may be null.
  if (!runtime().skip_button(r, held)) return 0;
  if (out) *out = r;
  if (pressed) *pressed = held ? 1 : 0;
  return 1;
}

int touch_runtime_active() { return runtime().active() ? 1 : 0; }
int touch_runtime_overlay_visible() { return runtime().overlay_visible() ? 1 : 0; }
const char* touch_runtime_action_name(int action) {
  // Numbers outside 0 to 255 become 255 before the lookup, so 300 is not taken for some other
  // action.
  return touch_action_name(action < 0 || action > 255 ? static_cast<TouchAction>(255) : static_cast<TouchAction>(action));
}

void touch_runtime_report(const char* heading) {
  touch_census_report(heading, runtime().window_present() ? 1 : 0, touch_pad::host_devices(), touch_pad::host_capable());
}

int touch_inject(std::int64_t finger, float x, float y, TouchPhase phase) {
  // NaN or a point off the window would reach the stick and the pad.
  if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || x > 1 || y < 0 || y > 1) return 0;
  SDL_Event e{};
  e.type = phase == TouchPhase::down     ? SDL_EVENT_FINGER_DOWN
           : phase == TouchPhase::motion ? SDL_EVENT_FINGER_MOTION
           : phase == TouchPhase::up     ? SDL_EVENT_FINGER_UP
                                         : SDL_EVENT_FINGER_CANCELED;
  e.tfinger.fingerID = static_cast<SDL_FingerID>(finger);
  e.tfinger.x = x;
  e.tfinger.y = y;
  // The source is noted first because active() may depend on it: with setting 1 an injected touch
  // must already count as the source when it is routed. The revive prompt is asked next, and a
  // finger it takes never reaches the runtime.
  touch_runtime_note_source(&e);
  if (revive_prompt_event(e)) return 1;
  return touch_runtime_event(&e);
}

// Drops the old runtime without cancelling, so nothing it held is released through its pad calls.
void touch_runtime_reset_for_test(const PadCalls* calls) { g_runtime = std::make_unique<TouchRuntime>(calls); }
TouchMenu& touch_runtime_menu_for_test() { return runtime().touch_menu(); }

}  // namespace tarn::input
