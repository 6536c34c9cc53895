// DirectInput 7 and 8 as the guest sees them: the interface objects, the
// device objects for the system keyboard, mouse and gamepads, the keyboard
// read that carries the per-frame input work, keys from SDL, the FIFO,
// injected and scripted presses, and the pad inventory the devices ask.
#pragma once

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

// --- gamepads (an empty inventory in this build) ---------------------------

void dinput_pad_refresh();
std::uint32_t dinput_pad_generation();
int dinput_pad_count();
// Lookups: the first matching pad slot, -1 when none.
int dinput_pad_for_guid(const std::uint8_t* instance_guid);
int dinput_pad_for_joystick_id(std::uint32_t id);
int dinput_pad_for_persistent_id(const char* id);
const char* dinput_pad_name(int slot);
const char* dinput_pad_persistent_id(int slot);
int dinput_pad_button_count(int slot);
int dinput_pad_instance_guid(int slot, std::uint8_t* out);
int dinput_pad_product_guid(int slot, std::uint8_t* out);
// 0 (state zeroed) below 176 bytes; else the neutral DIJOYSTATE2 for the range.
int joystick_write_neutral(std::uint32_t state, std::uint32_t size, std::int32_t min, std::int32_t max);
void dinput_pad_fill_state(DInputDevice* device, std::uint32_t state, std::uint32_t size);
int joystick_active(std::uint32_t state, std::uint32_t size, std::int32_t min, std::int32_t max);
void dinput_pad_virtual_tick(unsigned long frames);
void dinput_pad_virtual_from_env();
void dinput_pad_report();
void dinput8_hotplug_pump(VexmCpu* cpu);
void dinput8_hotplug_note_game_enumeration(std::uint32_t return_address);
void dinput8_hotplug_enumerated(std::uint32_t generation, int connected, int offered);
void dinput8_controller_slots_set_manager(std::uint32_t manager);
unsigned long dinput8_hotplug_admissions();
void player_input_note_keyboard_state(std::uint32_t state, std::uint32_t size);
void player_input_note_gamepad_activity(int pad);
void player_input_note_gamepad_state(int pad, std::uint32_t state, std::uint32_t size);

}  // namespace tarn::native
