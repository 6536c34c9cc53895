// DirectInput 7 and 8 as the guest sees them: the interface objects, the
// device objects for the system keyboard, mouse and gamepads, the keyboard
// read that carries the per-frame input work, keys from SDL, the FIFO,
// injected and scripted presses, and the pad inventory the devices ask.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexmill/cpu.h"

namespace tarn::native {

inline constexpr std::uint32_t kDiOk = 0;
inline constexpr std::uint32_t kDiFalse = 1;
inline constexpr std::uint32_t kDiInvalidArg = 0x80070057;
inline constexpr std::uint32_t kDiOutOfMemory = 0x8007000E;
inline constexpr std::uint32_t kDiNotAcquired = 0x8007000C;
inline constexpr std::uint32_t kDiInputLost = 0x8007001E;
inline constexpr std::uint32_t kDiDeviceNotReg = 0x80040154;

enum DInputDeviceKind : int { DINPUT_KEYBOARD = 1, DINPUT_MOUSE = 2, DINPUT_GAMEPAD = 3 };

struct ControllerInstance {
  std::uint8_t guid[16];
};

// One device object; the registry key is the guest object address.
struct DInputDevice {
  DInputDeviceKind kind;
  std::uint32_t guest_object;
  std::int32_t refs;
  std::uint32_t state_size;
  std::uint32_t coop_flags;
  bool acquired;
  std::uint64_t state_reads;
  std::uint64_t polls;
  std::uint64_t acquires;
  std::uint64_t refused_acquires;
  ControllerInstance instance;
  std::int32_t range_min;
  std::int32_t range_max;
  bool range_set;
  bool size_noted;  // a short state was logged once
};

// --- entry points and reports ---------------------------------------------

void imp_DINPUT_DirectInputCreateEx(VexmCpu* cpu);
void imp_DINPUT8_DirectInput8Create(VexmCpu* cpu);
// Publishes DINPUT8.DLL!DirectInput8Create for GetProcAddress.
void dinput8_install();
// The "DINPUT.dll" and "DINPUT8.dll" import tables.
void host_imports_register_dinput();
void host_imports_register_dinput8();
void dinput_report();
void dinput8_report();
// Prints only on its first call.
void dinput_device_report();

// --- GUIDs and kinds --------------------------------------------------------

// 1 keyboard, 2 mouse, 0 anything else (a null address included).
int dinput_guid_kind(std::uint32_t guid_addr);
// The 16 bytes of GUID_SysKeyboard (1) or GUID_SysMouse (2); null otherwise.
const std::uint8_t* dinput_guid_of(int kind);
const char* dinput_device_kind_name(int kind);

// --- devices and their registry ---------------------------------------------

std::uint32_t dinput_device_new(DInputDeviceKind kind);
std::uint32_t dinput_device_new_pad(const std::uint8_t* instance_guid);
DInputDevice* dinput_device_registry_find(std::uint32_t guest_object);
// Never answers for gamepads.
DInputDevice* dinput_device_registry_find_system(DInputDeviceKind kind);
DInputDevice* dinput_device_registry_find_controller(const std::uint8_t* instance_guid);
int dinput_device_registry_count();
DInputDevice* dinput_device_registry_at(int i);
// The GetDeviceState body on cpu's stack (this, cbData, lpvData); its result.
std::uint32_t dinput_device_get_state(VexmCpu* cpu, DInputDevice* device);
// The 580-byte DIDEVICEINSTANCEA of one DirectInput version (7 or 8),
// allocated on first use; 0 when the heap has none.
std::uint32_t dinput_instance_buffer(int version);
// The export name of a guest callback, or the text for none.
const char* dinput_callback_name(std::uint32_t callback);

// --- keyboard and mouse from SDL -------------------------------------------

struct DikRow {
  std::int32_t scancode;
  std::int32_t dik;
};
inline constexpr int kDikRows = 102;
extern const DikRow kDikMap[kDikRows];

int dinput_system_available();
unsigned long dinput_system_blind_reads();
// 0 when the table has no row for the scancode.
int dinput_system_dik(int scancode);
const char* dinput_system_dik_name(int dik);
void dinput_system_keyboard_state(std::uint32_t state, std::uint32_t size);
void dinput_system_mouse_state(std::uint32_t state, std::uint32_t size);

// What the fills read of SDL; tests replace it (null restores SDL's).
struct DinputSdlSeam {
  int (*video_up)();
  void (*pump)();
  const bool* (*keyboard)(int* count);
  std::uint32_t (*relative_mouse)(float* dx, float* dy);
};
void dinput_system_set_seam(const DinputSdlSeam* seam);

// --- injected and scripted presses -----------------------------------------

int dinput_inject_press(const char* key, double now, double hold, const char* source, char* msg,
                        std::uint32_t msg_size);
void dinput_fifo_apply(VexmCpu* cpu, std::uint32_t state, std::uint32_t size, double now);
void dinput_script_start();
void dinput_script_apply(VexmCpu* cpu, std::uint32_t state, std::uint32_t size);
// The number of scripted events parsed (parsing first).
int dinput_script_event_count();
// Tests: forget the parsed script, the slots, the FIFO and the clock.
void dinput_input_reset_for_test();
// Tests: the frame count script frame entries compare with (negative: the
// presented-frame count).
void dinput_frames_set_for_test(long frames);
unsigned long dinput_presented_frames();

// --- gamepads: up to eight SDL pads presented as Xbox 360 pads -------------

inline constexpr int DINPUT_PAD_MAX = 8;

// Seven polling counters, in this order.
struct TarnPadPollCounts {
  std::uint64_t button_reads, down_reads, unanswerable_reads, empty_reads, axis_reads, off_centre_reads,
      refreshes;
};

int dinput_pad_subsystem_start();
void dinput_pad_refresh();
std::uint64_t dinput_pad_generation();
// Connected pads, refreshing first when no refresh has run.
int dinput_pad_count();
void dinput_pad_device_counts(std::uint64_t* opens, std::uint64_t* closes);
// 0 no pad, 1 used without a handle, 2 with the handle (stored in *handle).
int dinput_pad_handle(int slot, void** handle);
// Per slot; 0, -1 or null for a slot above 7 or empty.
int dinput_pad_instance_guid(int slot, std::uint8_t* out);
int dinput_pad_product_guid(int slot, std::uint8_t* out);
const char* dinput_pad_name(int slot);
const char* dinput_pad_persistent_id(int slot);
int dinput_pad_persistent_id_is_stable(int slot);
std::uint32_t dinput_pad_device_id(int slot);
int dinput_pad_button_count(int slot);
int dinput_pad_uses_xbox_glyphs(int slot);
int dinput_pad_describe(int slot, const char** name, int* buttons, int* glyphs);
// Lookups: the first matching pad slot, -1 when none.
int dinput_pad_for_guid(const std::uint8_t* instance_guid);
int dinput_pad_for_joystick_id(std::uint32_t id);
// Never matches null, empty or a session id ("sdl-session-...").
int dinput_pad_for_persistent_id(const char* id);
int dinput_pad_type_uses_xbox_glyphs(int sdl_gamepad_type);
void dinput_pad_make_product_guid(std::uint8_t* out, std::uint16_t vendor, std::uint16_t product);
void dinput_pad_make_instance_guid(std::uint8_t* out, const std::uint8_t* sdl_guid, std::uint32_t joystick_id);

// What names a pad across runs: the override, else its serial, its path or
// (for this connection only) its name, hashed with SDL's GUID.
struct PadIdentity {
  const char* override_id;  // the virtual pad's, or null
  const char* serial;
  const char* path;
  const char* name;
  std::uint8_t sdl_guid[16];
  std::uint32_t joystick_id;
  std::uint16_t vendor, product;
};
// At most 63 characters into out (64 bytes).
void dinput_pad_make_persistent_id(const PadIdentity& pad, char* out);

// Sampling; neutral for a slot that is not readable.
void dinput_pad_refresh_state();
int dinput_pad_button(int slot, int button);
int dinput_pad_button_uncounted(int slot, int button);
std::int32_t dinput_pad_axis(int slot, int axis, std::int32_t min, std::int32_t max);
std::int32_t dinput_pad_axis_uncounted(int slot, int axis, std::int32_t min, std::int32_t max);
std::int32_t dinput_pad_pov(int slot);
std::int32_t dinput_pad_pov_uncounted(int slot);
float dinput_pad_trigger_pressure(int slot, int trigger);
int dinput_pad_open_gamepad_button(int slot, int sdl_button);
int dinput_pad_open_gamepad_axis(int slot, int sdl_axis);
void dinput_pad_poll_counts(TarnPadPollCounts* out);
std::uint64_t dinput_pad_button_read_count(int button);
std::uint64_t dinput_pad_axis_read_count(int axis);
std::uint64_t dinput_pad_pov_read_count();
int axis_is_trigger(int sdl_axis);
std::int32_t trigger_raw(float pressure);
// The POV of d-pad directions: hundredths of a degree, -1 centred.
std::int32_t dinput_pad_pov_of(bool up, bool right, bool down, bool left);

// DirectInput side.
// 0 when size is below 176 (the state is zeroed all the same); else 1 with
// the neutral DIJOYSTATE2 for the range.
int joystick_write_neutral(std::uint32_t state, std::uint32_t size, std::int32_t min, std::int32_t max);
// GetDeviceState on a pad device: neutral, then one sample written and
// handed to the controller-manager bridge.
void dinput_joystick_state(DInputDevice* device, int slot, std::uint32_t state, std::uint32_t size);
std::uint32_t dinput_joystick_enum_objects(VexmCpu* cpu, int slot, std::uint32_t callback, std::uint32_t ref,
                                           std::uint32_t flags);
int joystick_active(std::uint32_t state, std::uint32_t size, std::int32_t min, std::int32_t max);
// The exit report (once) and the heartbeat's lines.
void dinput_pad_report();
void dinput_pad_poll_report();
// Tests: forget every pad (closing them) and zero the counters.
void dinput_pad_reset_for_test();

// --- the virtual pad ---------------------------------------------------------

void dinput_pad_virtual_from_env();
int dinput_pad_virtual_attach_for_touch();
void dinput_pad_virtual_tick(unsigned long frames);
int dinput_pad_virtual_set(const char* name, char* msg, std::uint32_t msg_size, double value, double hold);
int dinput_pad_virtual_release(const char* name);
int dinput_pad_virtual_release_now(const char* name);
std::uint32_t dinput_pad_virtual_joystick_id();
int dinput_pad_virtual_slot();
const char* dinput_pad_virtual_identity_override(std::uint32_t joystick_id);
void dinput_pad_virtual_counts(std::uint64_t* presses, std::uint64_t* axis_sets, std::uint64_t* deadline_releases);
std::uint64_t dinput_pad_virtual_deferred_releases();
// At every SDL state refresh: the lowest button down or awaiting release, -1.
int dinput_pad_virtual_report_reader_view();
// The gamepad mapping the virtual pad offers for a joystick GUID text; its
// length (at most 599 characters).
std::size_t dinput_pad_virtual_mapping(const char* guid_text, char* out, std::size_t size);
// Tests: detach the pad, forget its bookkeeping, and read time from now()
// (null: the guest clock).
void dinput_pad_virtual_reset_for_test(double (*now)());

// --- pad admission into the game's input manager -------------------------------

// The admission state of the pad inventory; every operation accepts null.
struct ControllerHotplug {
  std::uint64_t generation;
  bool valid;
  int count;
  int offered;
  std::uint64_t admissions;
};
void controller_hotplug_invalidate(ControllerHotplug* h);
int controller_hotplug_needs_admission(ControllerHotplug* h, std::uint64_t generation);
void controller_hotplug_enumerated(ControllerHotplug* h, std::uint64_t generation, int count, int offered);
void controller_hotplug_admitted(ControllerHotplug* h);

void dinput8_controller_slots_set_manager(std::uint32_t manager);
// The manager slot 0..9 that names the pad, -1 when none or no manager.
int dinput8_controller_slot_for_host_pad(int pad);
// The host pad whose GUID a manager slot names, -1 when none.
int dinput8_controller_host_pad_for_slot(int slot);
std::size_t dinput8_controller_slots_probe(char* buffer, std::size_t size);
void dinput8_hotplug_pump(VexmCpu* cpu);
void dinput8_check_controller_table();
void dinput8_hotplug_note_game_enumeration(std::uint32_t callback, std::uint32_t manager,
                                           std::uint32_t return_address);
void dinput8_hotplug_enumerated(std::uint64_t generation, int count, int offered);
unsigned long dinput8_hotplug_admissions();
// Tests: forget the manager, the routine and the hot-plug record.
void dinput8_admission_reset_for_test();

}  // namespace tarn::native
