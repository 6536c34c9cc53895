// The engine's controller model on the host side: four controllers of 32
// buttons with pressures and two sticks (quillon::input), an adapter in the
// game's terms (brum2::input), and the bridge that publishes every pad read
// into it and checks the result against what DirectInput handed the game.
// Also the capture of one pad sample and its write into a joystick state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace quillon::input {

using DeviceId = std::uint32_t;
using SlotId = std::uint8_t;
using Button = std::uint32_t;
inline constexpr int kSlots = 4;
inline constexpr Button kButtons = 32;

struct Stick {
  float x = 0, y = 0;
};

class ControllerState {
 public:
  std::uint32_t buttons() const { return buttons_; }
  bool pressed(Button b) const { return b < kButtons && (buttons_ >> b & 1u); }
  float pressure(Button b) const { return b < kButtons ? pressures_[b] : 0.0f; }
  Stick stick(int index) const { return index >= 0 && index < 2 ? sticks_[index] : Stick{}; }
  void setPressed(Button b, bool on);
  void setPressure(Button b, float value);
  void setStick(int index, Stick s);
  // The index and whether it is below 32.
  static std::pair<std::uint32_t, bool> buttonIndex(Button b) { return {b, b < kButtons}; }

 private:
  std::uint32_t buttons_ = 0;
  std::array<float, kButtons> pressures_{};
  std::array<Stick, 2> sticks_{};
};

struct DeviceDescriptor {
  DeviceId id = 0;
  std::uint16_t word = 0;
};

struct Controller {
  SlotId slot = 0;
  DeviceDescriptor descriptor;
  ControllerState state;
  bool connected = false;
};

enum class ConnectionChange : std::uint8_t { Connected = 0, Disconnected = 1 };

struct ConnectionEvent {
  ConnectionChange change;
  Controller controller;
};

class ConnectionObserver {
 public:
  virtual ~ConnectionObserver() = default;
  virtual void onConnectionEvent(const ConnectionEvent& event) = 0;
};

enum class ConnectStatus : int { Ok = 0, NoDevice = 1, AlreadyConnected = 2, Full = 3 };

class ControllerManager {
 public:
  explicit ControllerManager(ConnectionObserver* observer = nullptr) : observer_(observer) {}
  ConnectStatus connect(DeviceDescriptor descriptor, Controller* out = nullptr);
  bool disconnect(DeviceId id);
  const Controller* find(DeviceId id) const;
  Controller* findMutable(DeviceId id);
  bool publish(DeviceId id, const ControllerState& state);
  bool updateDescriptor(DeviceDescriptor descriptor);
  void notify(ConnectionChange change, const Controller& controller);
  void disconnectAll();
  std::uint64_t size() const { return count_; }
  const Controller* controllerAt(std::uint64_t n) const;
  const Controller* controllerInSlot(SlotId slot) const;

 private:
  std::array<Controller, kSlots> controllers_{};
  std::uint64_t count_ = 0;
  ConnectionObserver* observer_;
};

}  // namespace quillon::input

namespace tarn::input {

// One pad sample as the game sees it.
struct DirectInputControllerSample {
  std::uint32_t device_id;  // 0: no pad
  std::int32_t axes[6];     // X, Y, Z, Rx, Ry, Rz in the caller's range
  std::uint32_t pov;        // hundredths of a degree, 0xFFFFFFFF centred
  std::uint16_t buttons;    // bit i = DirectInput button i
  float triggers[2];        // left, right pressure 0..1
};

}  // namespace tarn::input

namespace brum2::input {

struct OzControllerManagerSettings {
  bool verify = true;
  float trigger_threshold = 0.5f;
};

class GuestConnectionSink {
 public:
  virtual ~GuestConnectionSink() = default;
  virtual void onConnection(quillon::input::ConnectionChange change, quillon::input::SlotId slot,
                            quillon::input::DeviceId id) = 0;
};

enum class CompareKind : std::uint8_t { Match = 0, Axis = 1, Pov = 2, Buttons = 3, Contract = 4 };
const char* compare_kind_name(CompareKind kind);

struct ComparisonResult {
  CompareKind kind = CompareKind::Match;
  std::uint8_t index = 0;
  std::int64_t retained = 0;
  std::int64_t shared = 0;
};

class OzControllerManagerAdapter : public quillon::input::ConnectionObserver {
 public:
  explicit OzControllerManagerAdapter(OzControllerManagerSettings settings, GuestConnectionSink* sink = nullptr)
      : settings_(settings), sink_(sink), manager_(this) {}
  ComparisonResult publish(int host_slot, const tarn::input::DirectInputControllerSample& sample, std::int32_t min,
                           std::int32_t max);
  bool synchronize(int host_slot, quillon::input::DeviceId id);
  ComparisonResult compareAgainstDirectInput(quillon::input::DeviceId id,
                                             const tarn::input::DirectInputControllerSample& sample, std::int32_t min,
                                             std::int32_t max) const;
  void disconnectHostSlot(int host_slot);
  const quillon::input::ControllerManager& controllers() const { return manager_; }
  void onConnectionEvent(const quillon::input::ConnectionEvent& event) override;

 private:
  OzControllerManagerSettings settings_;
  GuestConnectionSink* sink_;
  quillon::input::ControllerManager manager_;
  std::array<quillon::input::DeviceId, quillon::input::kSlots> host_ids_{};
};

}  // namespace brum2::input

namespace tarn::input {

// 1 when the slot holds a pad, else 0 with the sample zeroed.
int directinput_controller_capture(int slot, std::int32_t min, std::int32_t max, DirectInputControllerSample* out);
// Into a DIJOYSTATE layout of `length` (at least 36) bytes already neutral.
void directinput_controller_write(const DirectInputControllerSample& sample, std::uint8_t* state,
                                  std::uint32_t length);
void quillon_controller_observe(int slot, const DirectInputControllerSample* sample, std::int32_t min,
                                std::int32_t max);
void quillon_controller_sync_inventory();
void quillon_controller_report();

struct QuillonBridgeCounts {
  std::uint64_t observations, comparisons, matches, mismatches, connects, disconnects;
};
QuillonBridgeCounts quillon_controller_counts();
const quillon::input::ControllerManager& quillon_controller_manager();
// Tests: a fresh bridge with the verify flag given (negative: the variable).
void quillon_controller_reset_for_test(int verify);

}  // namespace tarn::input
