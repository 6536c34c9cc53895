// The gameplay touch controls and what turns touch into game input: the
// action vocabulary, the zones over the layout and the game's HUD, the
// floating thumb stick, the publisher that presses the synthetic pad by
// reference count, the menu pad, a finger as the game's mouse, the Skip
// button, and the touch census with the touch pad's attach.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "pellum/touch.hpp"
#include "tarn/native/touch_layout.h"
#include "tarn/ui/touch_action.h"

namespace tarn::input {

using presentation::Rect;

// "unknown-action" above 43.
const char* touch_action_name(TouchAction action);

using pellum::touch::Phase;
using pellum::touch::Point;

// An ended or cancelled phase lets go.
inline bool phase_ends(Phase p) { return p == Phase::ended || p == Phase::cancelled; }

struct ActionEvent {
  std::int64_t contact = 0;  // the SDL finger id, -2 for touch-menu deliveries
  std::uint32_t zone = 0;
  TouchAction action = TouchAction::forward;
  float value = 0;  // 0..1
  Point position;
  Phase phase = Phase::began;
};

using Viewport = presentation::LayoutViewport;

// A drag inside the stick zone as an analog deflection around an origin
// that follows the finger beyond full travel.
class ThumbStick {
 public:
  struct Deflection {
    float x = 0, y = 0;
  };
  void set_travel(float travel);
  void release();
  Deflection track(const pellum::touch::Event& event);
  bool active() const { return active_; }
  Point origin() const { return origin_; }
  Deflection deflection() const { return deflection_; }

 private:
  float travel_ = 0;
  bool active_ = false;
  Point origin_;
  Deflection deflection_;
};

// Single-finger ownership.
struct PointerOwner {
  std::int64_t owner = 0;
  bool held = false;
  bool accepts(std::int64_t contact, Phase phase);
};

// Keeps the portrait and game menu-button taps of its one finger.
struct PortraitPointer : PointerOwner {
  std::vector<ActionEvent> route(std::span<const ActionEvent> events);
};

// The last value of each side of an axis, clamped; none when neither occurs.
std::optional<float> touch_axis_value(std::span<const ActionEvent> events, TouchAction negative, TouchAction positive);

class TouchControls {
 public:
  struct ZoneVisual {
    std::uint32_t id = 0;
    Rect rect;
    std::int32_t priority = 0;
    TouchAction action = TouchAction::forward;
    bool stick = false;
    bool drawn = false;
    std::int32_t icon = -1;
  };

  std::vector<ActionEvent> set_viewport(Viewport viewport);
  std::vector<ActionEvent> cancel();
  void rebuild_zones();
  std::vector<ActionEvent> set_hud(const presentation::HudRegions& regions);
  std::vector<ActionEvent> set_hud_placement(const presentation::HudPlacement* placement);
  std::vector<ActionEvent> set_power_icons(const std::array<int, 4>& icons);
  // Validates one HUD-region group into out; the accepted mask (0 for a
  // group that fails).
  std::uint32_t accept_regions(std::span<const Rect> rects, std::uint32_t mask, std::span<Rect> out) const;
  Rect port_menu_rect(Rect slot) const;
  std::vector<ActionEvent> route(std::span<const pellum::touch::Contact> contacts);
  std::vector<ActionEvent> translate(std::span<const pellum::touch::Event> events);
  Rect stick_ring() const;

  std::span<const ZoneVisual> zones() const { return zones_; }
  const ThumbStick& stick() const { return stick_; }
  std::uint64_t rebuilds() const { return rebuilds_; }

 private:
  ThumbStick stick_;
  Rect stick_rect_;
  Viewport viewport_;
  std::array<int, 4> icons_ = {-1, -1, -1, -1};
  presentation::HudRegions regions_;
  presentation::HudPlacement placement_;
  bool has_placement_ = false;
  std::vector<ZoneVisual> zones_;
  pellum::touch::Router gameplay_, region_;
  std::uint64_t rebuilds_ = 0;
};

// The pad buttons an action presses; empty for axes and non-pad actions.
std::span<const char* const> touch_action_buttons(TouchAction action);

// What the publisher calls of the synthetic pad; the virtual pad's own
// functions unless a test records them.
struct PadCalls {
  void (*prepare)();  // make sure the pad exists and belongs to player one
  int (*set)(const char* name, char* msg, std::uint32_t msg_size, double value, double hold);
  int (*release)(const char* name);
  int (*release_now)(const char* name);
  std::uint64_t (*button_reads)();
  std::uint64_t (*down_reads)();
};
const PadCalls& virtual_pad_calls();

class PadPublisher {
 public:
  explicit PadPublisher(const PadCalls* calls = nullptr) : calls_(calls ? calls : &virtual_pad_calls()) {}
  void publish(std::span<const ActionEvent> events);
  void publish_button(const ActionEvent& event);
  void press(const char* button, float value);
  void release(const char* button, bool now);
  void publish_axis(std::span<const ActionEvent> events, const char* axis, TouchAction negative,
                    TouchAction positive);
  int references(const char* button) const;

 private:
  const PadCalls* calls_;
  std::uint64_t first_press_poll_ = 0;
  bool release_logged_ = false;
  std::set<std::pair<std::int64_t, std::uint32_t>> holders_;
  std::map<std::string, int> references_;
};

// The on-screen pad of screens without gameplay.
class MenuControls {
 public:
  std::vector<ActionEvent> set_viewport(Viewport viewport);
  std::vector<ActionEvent> cancel();
  bool hit(Point p) const;
  std::vector<ActionEvent> route(std::span<const pellum::touch::Contact> contacts);
  std::vector<ActionEvent> translate(std::span<const pellum::touch::Event> events) const;
  std::span<const TouchControls::ZoneVisual> zones() const { return zones_; }

 private:
  std::vector<TouchControls::ZoneVisual> zones_;
  pellum::touch::Router router_;
};

// One queued pointer record for the host's guest mouse.
struct TouchPointer {
  std::int32_t valid = 0;
  float x = 0, y = 0;         // window pixels, or guest client pixels with client set
  std::int32_t button = -1;   // 1 press, 0 release, -1 move only
  std::uint32_t time = 0;     // SDL_GetTicks milliseconds
  std::int32_t client = 0;
};

// A finger as the game's own mouse.
class RetailPointer {
 public:
  void queue(Point p, int button);
  bool contact(std::int64_t finger, Point p, Phase phase);
  void resolved(Point p, Phase phase);
  void click_client(int x, int y);
  bool release_if_held();
  bool take(TouchPointer& out);
  std::size_t queued() const { return queue_.size(); }

 private:
  void append(TouchPointer record);
  PointerOwner owner_;
  Point last_;
  std::deque<TouchPointer> queue_;
};

// The cutscene Skip button at the top right of the safe area.
class SkipButton {
 public:
  static Rect place(const Viewport& viewport);
  static bool offered();
  bool press(std::int64_t finger, float x, float y, Phase phase, const Viewport& viewport);
  bool pressed() const { return pressed_; }
  void clear() { pressed_ = false; }

 private:
  std::int64_t owner_ = 0;
  bool pressed_ = false;
};

// The touch census: why touch did or did not reach the game. Counters in
// order; increments and reads are relaxed atomics.
#define TARN_TOUCH_COUNTS(X)                                                                            \
  X(finger_down) X(finger_moved) X(finger_up) X(finger_canceled) X(dropped_no_window) X(pointer_contacts) \
  X(pointer_refused) X(touch_menu_events) X(retail_clicks) X(menu_pad_taps) X(zone_actions)              \
  X(button_changes) X(button_refused) X(axis_changes) X(axis_refused) X(pad_attached) X(pad_missing)      \
  X(claimed) X(claim_refused) X(claim_run_assignment) X(claim_reservation) X(claim_no_slot)              \
  X(cancel_overlay_hidden) X(cancel_window) X(cancel_source) X(cancel_host)

enum class TouchCount : int {
#define TARN_TOUCH_COUNT_ENUM(id) id,
  TARN_TOUCH_COUNTS(TARN_TOUCH_COUNT_ENUM)
#undef TARN_TOUCH_COUNT_ENUM
      count
};

struct TouchCensus {
  std::uint64_t counts[static_cast<int>(TouchCount::count)] = {};
};
TouchCensus* touch_census();
void touch_census_read(TouchCensus* out);
void touch_census_add(TouchCount which, std::uint64_t n = 1);
std::uint64_t touch_census_get(TouchCount which);
void touch_census_reset();

namespace touch_pad {
// Attaches the synthetic pad for touch once per run, whatever the setting.
void ensure();
// Player one's claim; settled with the session assignments.
void claim_player_one();
void reset_for_test();
}  // namespace touch_pad

}  // namespace tarn::input
