// The engine's controller manager kept on the host side: every pad sample
// the game reads is published into it through the game-side adapter and,
// with quillon.input.verify on, read back and compared with what
// DirectInput handed the game. Also the capture of one pad sample and its
// write into the game's joystick state, so that both see the same read.
#include "tarn/native/quillon_controller_bridge.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "pellum/cvar.h"
#include "pellum/log.h"
#include "tarn/native/dinput.h"

namespace quillon::input {

// Pressed buttons are bits of one mask. The range check also keeps the shift within the mask; a
// button outside it is ignored.
void ControllerState::setPressed(Button b, bool on) {
  if (b >= kButtons) return;
  if (on) {
    buttons_ |= 1u << b;
  } else {
    buttons_ &= ~(1u << b);
  }
}

void ControllerState::setPressure(Button b, float value) {
  if (b >= kButtons) return;
  pressures_[b] = value < 0 ? 0.0f : value > 1 ? 1.0f : value;
}

void ControllerState::setStick(int index, Stick s) {
  if (index >= 0 && index < 2) sticks_[index] = s;
}

// Takes the lowest free slot. Id 0 stands for no device, and an id can be connected only once,
// which lets the other methods use it as the key.
ConnectStatus ControllerManager::connect(DeviceDescriptor descriptor, Controller* out) {
  if (descriptor.id == 0) return ConnectStatus::NoDevice;
  if (find(descriptor.id)) return ConnectStatus::AlreadyConnected;
  for (int s = 0; s < kSlots; ++s) {
    Controller& c = controllers_[s];
    if (c.connected) continue;
    // The whole entry is replaced, so no button or stick of the slot's former controller carries
    // over. The count and the caller's copy are set before the observer is told.
    c = Controller{static_cast<SlotId>(s), descriptor, ControllerState{}, true};
    ++count_;
    if (out) *out = c;
    notify(ConnectionChange::Connected, c);
    return ConnectStatus::Ok;
  }
  return ConnectStatus::Full;
}

bool ControllerManager::disconnect(DeviceId id) {
  Controller* c = findMutable(id);
  if (!c) return false;
  // Only the flag is cleared. The entry keeps its slot, descriptor and last state, so the event
  // can still say which controller left.
  c->connected = false;
  --count_;
  notify(ConnectionChange::Disconnected, *c);
  return true;
}

const Controller* ControllerManager::find(DeviceId id) const {
  if (id == 0) return nullptr;
  for (const Controller& c : controllers_) {
    if (c.connected && c.descriptor.id == id) return &c;
  }
  return nullptr;
}

// The cast is sound because this method is not const, so the array behind the pointer is not const
// either.
Controller* ControllerManager::findMutable(DeviceId id) { return const_cast<Controller*>(find(id)); }

// Replaces the whole state, without an event; a device that is not connected is refused, not
// added.
bool ControllerManager::publish(DeviceId id, const ControllerState& state) {
  Controller* c = findMutable(id);
  if (!c) return false;
  c->state = state;
  return true;
}

bool ControllerManager::updateDescriptor(DeviceDescriptor descriptor) {
  Controller* c = findMutable(descriptor.id);
  if (!c) return false;
  c->descriptor = descriptor;
  return true;
}

void ControllerManager::notify(ConnectionChange change, const Controller& controller) {
  if (observer_) observer_->onConnectionEvent(ConnectionEvent{change, controller});
}

// Goes through disconnect so that the count stays right and the observer gets an event for each
// controller.
void ControllerManager::disconnectAll() {
  for (Controller& c : controllers_) {
    if (c.connected) disconnect(c.descriptor.id);
  }
}

// Counts connected controllers, not slots: with slots 0 and 2 in use, n = 1 gives the one in slot
// 2. The counter moves only on connected entries.
const Controller* ControllerManager::controllerAt(std::uint64_t n) const {
  std::uint64_t seen = 0;
  for (const Controller& c : controllers_) {
    if (c.connected && seen++ == n) return &c;
  }
  return nullptr;
}

const Controller* ControllerManager::controllerInSlot(SlotId slot) const {
  return slot < kSlots && controllers_[slot].connected ? &controllers_[slot] : nullptr;
}

}  // namespace quillon::input

namespace brum2::input {

namespace {

using quillon::input::Button;
using quillon::input::ControllerState;
using tarn::input::DirectInputControllerSample;

constexpr std::uint16_t kPadDescriptor = 0x0107;
// DirectInput button i -> engine button.
constexpr Button kEngineButtonOf[10] = {14, 13, 15, 12, 10, 11, 0, 3, 1, 2};
// These six and the ten in the table above cover engine buttons 0 to 15 once each. They are set
// from the hat and the triggers instead of DirectInput buttons.
constexpr Button kUp = 4, kRight = 5, kDown = 6, kLeft = 7, kLeftTrigger = 8, kRightTrigger = 9;

// A call that could not be carried out. The 0 and 1 are not measured values; they only make the
// two sides differ.
ComparisonResult refused() { return {CompareKind::Contract, 0, 1, 0}; }

// In 64 bits: the range may be any lMin < lMax, and max - min overflows i32.
struct Scale {
  double half;
  std::int64_t centre;
  Scale(std::int32_t min, std::int32_t max) {
    std::int64_t span = static_cast<std::int64_t>(max) - min;
    half = static_cast<double>(static_cast<float>(static_cast<double>(span) * 0.5));
    // An odd span rounds the centre down: 0..65535 gives half 32767.5 and centre 32767. The
    // maximum then maps to just over 1, which unit clamps.
    centre = min + span / 2;
  }
  float unit(std::int32_t v) const {
    double u = static_cast<double>(static_cast<std::int64_t>(v) - centre) / half;
    return static_cast<float>(u < -1 ? -1 : u > 1 ? 1 : u);
  }
  // The way back from unit. With 0..65535, v = 1 gives round(32767.5) = 32768, plus 32767 is 65535
  // again.
  std::int64_t expected(float v) const {
    double c = v < -1 ? -1 : v > 1 ? 1 : v;
    return static_cast<std::int64_t>(std::round(c * half)) + centre;
  }
};

std::uint32_t pov_of_buttons(const ControllerState& s) {
  std::int32_t pov = tarn::native::dinput_pad_pov_of(s.pressed(kUp), s.pressed(kRight), s.pressed(kDown),
                                                     s.pressed(kLeft));
  // Capture casts the hat to unsigned in the same way, so a negative value compares equal on both
  // sides.
  return static_cast<std::uint32_t>(pov);
}

}  // namespace

const char* compare_kind_name(CompareKind kind) {
  static constexpr const char* kNames[] = {"match", "axis", "pov", "buttons", "contract"};
  auto k = static_cast<unsigned>(kind);
  return k < 5 ? kNames[k] : "unknown";
}

// Makes sure the pad is connected under its host slot, builds a fresh engine state from the sample
// and stores it. With verify on, the result is that of reading the stored state back; otherwise it
// is an empty one.
ComparisonResult OzControllerManagerAdapter::publish(int host_slot, const DirectInputControllerSample& sample,
                                                     std::int32_t min, std::int32_t max) {
  // An empty or reversed range must stop here, since Scale divides by half the span. The
  // subtraction is done in 64 bits because it can overflow 32.
  if (host_slot < 0 || host_slot > 3 || sample.device_id == 0 || static_cast<std::int64_t>(max) - min <= 0) {
    return refused();
  }
  if (host_ids_[host_slot] == sample.device_id) {
    if (!manager_.find(sample.device_id)) return refused();
  } else {
    // A different pad took this host slot, so the old one goes first and frees its place. If
    // connect then fails, the host id stays 0 and the next sample tries again.
    disconnectHostSlot(host_slot);
    if (manager_.connect({sample.device_id, kPadDescriptor}) != quillon::input::ConnectStatus::Ok) return refused();
    host_ids_[host_slot] = sample.device_id;
  }
  ControllerState state;
  for (int i = 0; i < 10; ++i) {
    bool on = (sample.buttons >> i & 1u) != 0;
    state.setPressed(kEngineButtonOf[i], on);
    state.setPressure(kEngineButtonOf[i], on ? 1.0f : 0.0f);
  }
  std::uint32_t pov = sample.pov;
  // The hat is in hundredths of a degree, clockwise from up. A diagonal presses two buttons: 4500
  // is up and right. A value not listed, such as centred, presses none.
  state.setPressed(kUp, pov == 0 || pov == 4500 || pov == 31500);
  state.setPressed(kRight, pov == 4500 || pov == 9000 || pov == 13500);
  state.setPressed(kDown, pov == 13500 || pov == 18000 || pov == 22500);
  state.setPressed(kLeft, pov == 22500 || pov == 27000 || pov == 31500);
  const Button triggers[2] = {kLeftTrigger, kRightTrigger};
  for (int t = 0; t < 2; ++t) {
    // Strictly above the threshold: at 0.5, a pressure of exactly 0.5 is not a press, though the
    // pressure itself is still stored.
    state.setPressed(triggers[t], sample.triggers[t] > settings_.trigger_threshold);
    state.setPressure(triggers[t], sample.triggers[t]);
  }
  Scale scale(min, max);
  // Axes 0 and 1 are the first stick, 3 and 4 the second. Axis 2 is not stored, because the
  // comparison derives it from the trigger pressures.
  state.setStick(0, {scale.unit(sample.axes[0]), scale.unit(sample.axes[1])});
  state.setStick(1, {scale.unit(sample.axes[3]), scale.unit(sample.axes[4])});
  if (!manager_.publish(sample.device_id, state)) return refused();
  return settings_.verify ? compareAgainstDirectInput(sample.device_id, sample, min, max) : ComparisonResult{};
}

// Connects or swaps the pad of a host slot without a sample. Id 0 empties the slot and returns
// false.
bool OzControllerManagerAdapter::synchronize(int host_slot, quillon::input::DeviceId id) {
  if (host_slot < 0 || host_slot > 3) return false;
  if (host_ids_[host_slot] != id) disconnectHostSlot(host_slot);
  if (id == 0) return false;
  if (host_ids_[host_slot] != id) {
    if (manager_.connect({id, kPadDescriptor}) != quillon::input::ConnectStatus::Ok) return false;
    host_ids_[host_slot] = id;
  }
  return manager_.find(id) != nullptr;
}

// Turns the stored state back into DirectInput values and checks axes, then hat, then buttons. The
// first difference is returned, so later ones in the same sample go unreported.
ComparisonResult OzControllerManagerAdapter::compareAgainstDirectInput(quillon::input::DeviceId id,
                                                                       const DirectInputControllerSample& sample,
                                                                       std::int32_t min, std::int32_t max) const {
  const quillon::input::Controller* c = manager_.find(id);
  if (!c) return refused();
  const ControllerState& s = c->state;
  Scale scale(min, max);
  // Axis 2 is the two triggers on one axis, left minus right: both fully pressed cancel out to the
  // centre. Axis 5 has no engine counterpart and is expected at rest.
  const std::int64_t expected[6] = {scale.expected(s.stick(0).x),
                                    scale.expected(s.stick(0).y),
                                    scale.expected(s.pressure(kLeftTrigger) - s.pressure(kRightTrigger)),
                                    scale.expected(s.stick(1).x),
                                    scale.expected(s.stick(1).y),
                                    scale.centre};
  for (std::uint8_t a = 0; a < 6; ++a) {
    std::int64_t diff = static_cast<std::int64_t>(sample.axes[a]) - expected[a];
    if (diff < 0) diff = -diff;
    // One unit of difference is allowed, for the rounding on the way through float and back.
    if (diff > 1) {
      return {CompareKind::Axis, a, sample.axes[a], expected[a]};
    }
  }
  std::uint32_t pov = pov_of_buttons(s);
  if (pov != sample.pov) return {CompareKind::Pov, 0, sample.pov, pov};
  std::uint16_t bits = 0;
  for (int i = 0; i < 10; ++i) {
    if (s.pressed(kEngineButtonOf[i])) bits = static_cast<std::uint16_t>(bits | 1u << i);
  }
  if (bits != sample.buttons) return {CompareKind::Buttons, 0, sample.buttons, bits};
  return {};
}

void OzControllerManagerAdapter::disconnectHostSlot(int host_slot) {
  if (host_slot < 0 || host_slot > 3 || host_ids_[host_slot] == 0) return;
  // The manager needs the id, so it is cleared afterwards. A second call finds 0 and does nothing.
  manager_.disconnect(host_ids_[host_slot]);
  host_ids_[host_slot] = 0;
}

void OzControllerManagerAdapter::onConnectionEvent(const quillon::input::ConnectionEvent& event) {
  if (sink_) sink_->onConnection(event.change, event.controller.slot, event.controller.descriptor.id);
}

}  // namespace brum2::input

namespace tarn::input {

namespace {

struct QuillonControllerBridge {
  bool verify;
  brum2::input::OzControllerManagerAdapter adapter;
  // Device ids at the last inventory, 0 for none. They drive the transition counts, apart from the
  // adapter's own host ids.
  std::uint32_t seen[4] = {};
  QuillonBridgeCounts counts{};
  // Each (pad, kind, index) mismatch is logged once and counted always.
  bool mismatch_logged[4][6][8] = {};
  explicit QuillonControllerBridge(bool v) : verify(v), adapter({v, 0.5f}) {}
};

QuillonControllerBridge* g_bridge = nullptr;
std::once_flag g_bridge_once;

QuillonControllerBridge& bridge() {
  // The setting is read when the bridge is first used; a later change has no effect until the test
  // reset.
  std::call_once(g_bridge_once, [] {
    g_bridge = new QuillonControllerBridge(pellum_cvar_flag("quillon.input.verify", 1) != 0);
  });
  return *g_bridge;
}

}  // namespace

// Returns 0 with a zeroed sample when the slot has no device. The axes are already scaled to
// min..max, so the same range must go to quillon_controller_observe.
int directinput_controller_capture(int slot, std::int32_t min, std::int32_t max, DirectInputControllerSample* out) {
  *out = DirectInputControllerSample{};
  out->device_id = tarn::native::dinput_pad_device_id(slot);
  if (!out->device_id) return 0;
  for (int a = 0; a < 6; ++a) out->axes[a] = tarn::native::dinput_pad_axis(slot, a, min, max);
  out->pov = static_cast<std::uint32_t>(tarn::native::dinput_pad_pov(slot));
  int buttons = tarn::native::dinput_pad_button_count(slot);
  for (int b = 0; b < buttons && b < 10; ++b) {
    if (tarn::native::dinput_pad_button(slot, b)) out->buttons = static_cast<std::uint16_t>(out->buttons | 1u << b);
  }
  out->triggers[0] = tarn::native::dinput_pad_trigger_pressure(slot, 0);
  out->triggers[1] = tarn::native::dinput_pad_trigger_pressure(slot, 1);
  return 1;
}

// Fills DirectInput's joystick layout: axes from byte 0, the first hat at 32, buttons from 48.
// Only pressed buttons are written, so the caller must have cleared the state before.
void directinput_controller_write(const DirectInputControllerSample& sample, std::uint8_t* state,
                                  std::uint32_t length) {
  if (length < 36) return;
  std::memcpy(state, sample.axes, sizeof sample.axes);
  std::memcpy(state + 32, &sample.pov, 4);
  if (length <= 48) return;
  // A short buffer gets only the buttons that fit: length 52 takes the first 4.
  std::uint32_t n = length < 58 ? length - 48 : 10;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (sample.buttons >> i & 1u) state[48 + i] = 0x80;
  }
}

void quillon_controller_sync_inventory() {
  QuillonControllerBridge& b = bridge();
  for (int s = 0; s < 4; ++s) {
    std::uint32_t id = tarn::native::dinput_pad_device_id(s);
    // A swapped pad counts as one disconnect and one connect. Only the disconnect reaches the
    // adapter here; the new pad is connected when its first sample is published.
    if (id == b.seen[s]) continue;
    if (b.seen[s]) {
      b.adapter.disconnectHostSlot(s);
      ++b.counts.disconnects;
    }
    b.seen[s] = id;
    if (id) ++b.counts.connects;
  }
}

void quillon_controller_observe(int slot, const DirectInputControllerSample* sample, std::int32_t min,
                                std::int32_t max) {
  if (!sample) return;
  QuillonControllerBridge& b = bridge();
  if (slot < 0 || slot > 3) return;
  // Must come before publish. If a pad moved from slot 1 to slot 0, this releases it from slot 1;
  // otherwise connect would refuse its id as already connected.
  quillon_controller_sync_inventory();
  ++b.counts.observations;
  brum2::input::ComparisonResult r = b.adapter.publish(slot, *sample, min, max);
  // With verify off, a refused publish is not counted either; only the observation is.
  if (!b.verify) return;
  ++b.counts.comparisons;
  if (r.kind == brum2::input::CompareKind::Match) {
    ++b.counts.matches;
    return;
  }
  ++b.counts.mismatches;
  auto kind = static_cast<unsigned>(r.kind);
  // Kind and index are clamped to the table's bounds. A refused publish lands in the contract row
  // at index 0, so it is logged once per pad.
  bool& logged = b.mismatch_logged[slot][kind < 6 ? kind : 5][r.index < 8 ? r.index : 7];
  if (logged) return;
  logged = true;
  pellum_log_error("quillon.input", "DirectInput A/B mismatch on pad %d %s[%u]: retained=%lld shared=%lld", slot,
                   brum2::input::compare_kind_name(r.kind), static_cast<unsigned>(r.index),
                   static_cast<long long>(r.retained), static_cast<long long>(r.shared));
}

void quillon_controller_report() {
  QuillonControllerBridge& b = bridge();
  const QuillonBridgeCounts& c = b.counts;
  pellum_log_info("quillon.input",
                  "shared ozControllerManager adapter: %llu observation(s), A/B %s, %llu comparison(s), %llu match, "
                  "%llu mismatch, %llu connect transition(s), %llu disconnect transition(s)",
                  static_cast<unsigned long long>(c.observations), b.verify ? "enabled" : "disabled",
                  static_cast<unsigned long long>(c.comparisons), static_cast<unsigned long long>(c.matches),
                  static_cast<unsigned long long>(c.mismatches), static_cast<unsigned long long>(c.connects),
                  static_cast<unsigned long long>(c.disconnects));
}

QuillonBridgeCounts quillon_controller_counts() { return bridge().counts; }

// The reference points into the bridge and ends with it at the test reset.
const quillon::input::ControllerManager& quillon_controller_manager() { return bridge().adapter.controllers(); }

void quillon_controller_reset_for_test(int verify) {
  // Uses up the once flag first; otherwise the next bridge() call would replace the object made
  // below. A negative verify reads the setting again.
  bridge();
  bool v = verify < 0 ? pellum_cvar_flag("quillon.input.verify", 1) != 0 : verify != 0;
  delete g_bridge;
  g_bridge = new QuillonControllerBridge(v);
}

}  // namespace tarn::input
