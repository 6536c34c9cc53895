// The pad publisher: action events of every touch consumer become presses,
// releases and axis values on the synthetic pad. A button goes down with its
// first holder and up with its last, so chords share a trigger.
#include <cstdio>

#include "tarn/log.h"
#include "tarn/native/dinput.h"
#include "tarn/native/touch_controls.h"

namespace tarn::input {
namespace {

// Maps action events to synthetic pad buttons and axes through the PadCalls table. publish
// prepares the pad, handles the events one by one as buttons and then looks at the whole batch
// once per axis. Buttons are counted twice over: holders_ remembers which contact and zone pairs
// are down, and references_ how many of them need each button. Only a count leaving or reaching
// zero calls the pad.
struct ActionButtons {
  TouchAction action;
  const char* buttons[2];
  std::size_t count;
};

// In the chords the trigger stands first, so publish_button presses it before the face button.
// count keeps the unused second pointer of single-button rows out of the returned span.
constexpr ActionButtons kActionButtons[] = {
    {TouchAction::light_attack, {"a"}, 1},
    {TouchAction::heavy_attack, {"b"}, 1},
    {TouchAction::jump, {"y"}, 1},
    {TouchAction::use, {"x"}, 1},
    {TouchAction::power_1, {"righttrigger", "a"}, 2},
    {TouchAction::power_2, {"righttrigger", "b"}, 2},
    {TouchAction::power_3, {"righttrigger", "x"}, 2},
    {TouchAction::power_4, {"righttrigger", "y"}, 2},
    {TouchAction::energy_pack, {"lefttrigger"}, 1},
    {TouchAction::health_pack, {"rightshoulder"}, 1},
    {TouchAction::next_hero, {"up"}, 1},
    {TouchAction::previous_hero, {"down"}, 1},
    {TouchAction::decrease_aggr, {"left"}, 1},
    {TouchAction::increase_aggr, {"right"}, 1},
    {TouchAction::map_toggle, {"rightstick"}, 1},
    {TouchAction::pause, {"start"}, 1},
    {TouchAction::stats, {"back"}, 1},
    {TouchAction::menu_up, {"up"}, 1},
    {TouchAction::menu_down, {"down"}, 1},
    {TouchAction::menu_left, {"left"}, 1},
    {TouchAction::menu_right, {"right"}, 1},
    {TouchAction::menu_a, {"a"}, 1},
    {TouchAction::menu_b, {"b"}, 1},
    {TouchAction::menu_x, {"x"}, 1},
    {TouchAction::menu_y, {"y"}, 1},
    {TouchAction::menu_left_shoulder, {"leftshoulder"}, 1},
    {TouchAction::menu_right_shoulder, {"rightshoulder"}, 1},
    {TouchAction::menu_right_trigger, {"righttrigger"}, 1},
    {TouchAction::menu_left_trigger, {"lefttrigger"}, 1},
};

struct Axis {
  const char* name;
  TouchAction negative, positive;
};
// These actions have no row in kActionButtons, so publish_button passes over them and they act
// through publish_axis alone.
constexpr Axis kAxes[] = {{"lefty", TouchAction::forward, TouchAction::backward},
                          {"leftx", TouchAction::move_left, TouchAction::move_right},
                          {"righty", TouchAction::camera_up, TouchAction::camera_down},
                          {"rightx", TouchAction::camera_left, TouchAction::camera_right}};

constexpr std::uint32_t kMessageSize = 256;

// The claim needs the slot of an attached pad, so ensure goes first.
void prepare_pad() {
  touch_pad::ensure();
  touch_pad::claim_player_one();
}

native::TarnPadPollCounts poll_counts() {
  native::TarnPadPollCounts c{};
  native::dinput_pad_poll_counts(&c);
  return c;
}

// Initialised by position, so the order must follow the members of PadCalls. The last two entries
// take a fresh snapshot of the poll counts on each call.
const PadCalls kVirtualPad = {
    prepare_pad,
    native::dinput_pad_virtual_set,
    native::dinput_pad_virtual_release,
    native::dinput_pad_virtual_release_now,
    [] { return poll_counts().button_reads; },
    [] { return poll_counts().down_reads; },
};

}  // namespace

const PadCalls& virtual_pad_calls() { return kVirtualPad; }

std::span<const char* const> touch_action_buttons(TouchAction action) {
  for (const ActionButtons& row : kActionButtons) {
    if (row.action == action) return {row.buttons, row.count};
  }
  return {};
}

void PadPublisher::publish(std::span<const ActionEvent> events) {
  // Returning before prepare keeps an empty batch from attaching or claiming the pad.
  if (events.empty()) return;
  calls_->prepare();
  for (const ActionEvent& e : events) publish_button(e);
  for (const Axis& a : kAxes) publish_axis(events, a.name, a.negative, a.positive);
}

void PadPublisher::publish_button(const ActionEvent& e) {
  std::span<const char* const> buttons = touch_action_buttons(e.action);
  if (buttons.empty()) return;
  auto key = std::make_pair(e.contact, e.zone);
  if (!phase_ends(e.phase)) {
    // A move of a contact that already holds the zone inserts nothing, so it adds no reference. A
    // move of an unknown pair counts as a press.
    if (!holders_.insert(key).second) return;
    for (const char* b : buttons) {
      // With power_1 and power_2 held by two fingers, righttrigger stands at 2 and was pressed
      // once. Lifting one finger leaves 1 and the trigger down; lifting the other releases it.
      if (references_[b]++ == 0) press(b, e.value);
    }
    return;
  }
  // An end without a recorded holder, such as a second end of the same contact, must not lower the
  // counts.
  if (holders_.erase(key) == 0) return;
  for (const char* b : buttons) {
    int& refs = references_[b];
    // The test sees the count before the decrement, so 1 means the last holder has gone. A
    // cancelled touch uses the immediate release call, a normal lift the ordinary one.
    if (refs > 0 && refs-- == 1) release(b, e.phase == Phase::cancelled);
  }
}

void PadPublisher::press(const char* button, float value) {
  char msg[kMessageSize] = "";
  if (!calls_->set(button, msg, kMessageSize, value, -1)) {
    touch_census_add(TouchCount::button_refused);
    tarn_log_error("touch: could not press virtual button %s: %s\n", button, msg);
    return;
  }
  touch_census_add(TouchCount::button_changes);
  if (first_press_poll_ == 0) {
    // One is added so that 0 can keep meaning "no press yet", even when the game has read nothing.
    // With 10 reads at the press, 11 is stored; at 25 reads the release computes 25 - 11 + 1 = 15.
    first_press_poll_ = calls_->button_reads() + 1;
    tarn_log_info("touch: first press of \"%s\" published -- %s\n", button, msg);
  }
}

void PadPublisher::release(const char* button, bool now) {
  if (!(now ? calls_->release_now(button) : calls_->release(button))) {
    touch_census_add(TouchCount::button_refused);
    tarn_log_error("touch: could not release virtual button %s\n", button);
    return;
  }
  touch_census_add(TouchCount::button_changes);
  if (first_press_poll_ != 0 && !release_logged_) {
    release_logged_ = true;
    tarn_log_info("touch: first press of \"%s\" released -- the game read a button %lu time(s) while it was held, "
                  "%lu of them DOWN\n",
                  button, static_cast<unsigned long>(calls_->button_reads() - first_press_poll_ + 1),
                  static_cast<unsigned long>(calls_->down_reads()));
  }
}

void PadPublisher::publish_axis(std::span<const ActionEvent> events, const char* axis, TouchAction negative,
                                TouchAction positive) {
  std::optional<float> v = touch_axis_value(events, negative, positive);
  // Without a value the batch does not concern this axis, which keeps its position.
  if (!v) return;
  bool released = false;
  for (const ActionEvent& e : events) {
    released |= (e.action == negative || e.action == positive) && phase_ends(e.phase);
  }
  bool ok;
  char msg[kMessageSize] = "";
  // One ending event in either direction is enough to release the axis, and the value is then
  // ignored.
  if (released) {
    ok = calls_->release(axis) != 0;
    if (!ok) tarn_log_error("touch: could not release virtual axis %s\n", axis);
  } else {
    ok = calls_->set(axis, msg, kMessageSize, *v, 0) != 0;
    if (!ok) tarn_log_error("touch: could not move virtual axis %s: %s\n", axis, msg);
  }
  touch_census_add(ok ? TouchCount::axis_changes : TouchCount::axis_refused);
}

int PadPublisher::references(const char* button) const {
  auto it = references_.find(button);
  return it == references_.end() ? 0 : it->second;
}

}  // namespace tarn::input
