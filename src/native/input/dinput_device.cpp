// IDirectInputDevice8: one 32-slot vtable shared by the keyboard, the mouse
// and the gamepads; the registry of device records; and GetDeviceState,
// whose keyboard read is the input heartbeat.
#include <SDL3/SDL.h>

#include <cstdlib>
#include <cstring>

#include "dinput_internal.hpp"
#include "tarn/gpu/gpu.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/input_record.h"
#include "tarn/native/player_input.h"
#include "tarn/native/thunks.h"
#include "tarn/ui/ui.h"

namespace tarn::native {

using dinput::arg;
using dinput::put32;

namespace {

DInputDevice** g_devices = nullptr;
int g_ndevices = 0;
int g_capacity = 0;
std::uint32_t g_vtable = 0;
bool g_logged_property = false;
bool g_logged_device_data = false;
bool g_reported = false;

DInputDevice* self_device(VexmCpu* cpu) { return dinput_device_registry_find(arg(cpu, 0)); }

const char* kind_of(const DInputDevice* d) { return d ? dinput_device_kind_name(d->kind) : "device"; }

bool pad_gone(const DInputDevice* d) {
  return d->kind == DINPUT_GAMEPAD && dinput_pad_for_guid(d->instance.guid) < 0;
}

std::uint32_t dev_query(VexmCpu* cpu) {
  put32(arg(cpu, 2), arg(cpu, 0));
  return kDiOk;
}

std::uint32_t dev_addref(VexmCpu* cpu) {
  DInputDevice* d = self_device(cpu);
  if (!d) return 1;
  return static_cast<std::uint32_t>(++d->refs);
}

std::uint32_t dev_release(VexmCpu* cpu) {
  DInputDevice* d = self_device(cpu);
  if (!d) return 0;
  if (d->refs > 0) --d->refs;
  return static_cast<std::uint32_t>(d->refs);
}

std::uint32_t dev_caps(VexmCpu* cpu) {
  DInputDevice* d = self_device(cpu);
  std::uint32_t caps = arg(cpu, 1);
  if (!d || !caps) return kDiInvalidArg;
  struct Caps {
    std::uint32_t type, axes, buttons, povs;
  };
  Caps c{};
  switch (d->kind) {
    case DINPUT_GAMEPAD: {
      int slot = dinput_pad_for_guid(d->instance.guid);
      c = {0x115, 6, slot >= 0 ? static_cast<std::uint32_t>(dinput_pad_button_count(slot)) : 0u, 1};
      break;
    }
    case DINPUT_KEYBOARD: c = {0x103, 0, 256, 0}; break;
    default: c = {0x102, 3, 8, 0}; break;
  }
  guest_write32(caps + 4, 1);
  guest_write32(caps + 8, c.type);
  guest_write32(caps + 12, c.axes);
  guest_write32(caps + 16, c.buttons);
  guest_write32(caps + 20, c.povs);
  return kDiOk;
}

std::uint32_t dev_enum_objects(VexmCpu* cpu) {
  DInputDevice* d = self_device(cpu);
  if (!d) return kDiInvalidArg;
  if (d->kind == DINPUT_GAMEPAD) {
    std::uint32_t callback = arg(cpu, 1);
    if (!callback) return kDiInvalidArg;
    return dinput_joystick_enum_objects(cpu, dinput_pad_for_guid(d->instance.guid), callback, arg(cpu, 2),
                                        arg(cpu, 3));
  }
  tarn_log_error("DINPUT8: EnumObjects on the %s, which this host does not describe object by object. Nothing is "
                 "offered, and that is reported rather than passed off as an empty device.\n",
                 kind_of(d));
  return kDiOk;
}

std::uint32_t dev_set_property(VexmCpu* cpu) {
  DInputDevice* d = self_device(cpu);
  std::uint32_t prop = arg(cpu, 1), header = arg(cpu, 2);
  if (prop == 4 && header && d && d->kind == DINPUT_GAMEPAD) {
    auto lo = static_cast<std::int32_t>(guest_read32(header + 16));
    auto hi = static_cast<std::int32_t>(guest_read32(header + 20));
    if (lo >= hi) {
      tarn_log_error("DINPUT8: SetProperty(DIPROP_RANGE) with lMin %d not below lMax %d. Refused rather than stored: "
                     "an inverted range makes every axis read backwards.\n",
                     lo, hi);
      return kDiInvalidArg;
    }
    if (!d->range_set || d->range_min != lo || d->range_max != hi) {
      tarn_log_error("DINPUT8: gamepad %d axis range set to [%d, %d] by the game; every axis it reads is scaled into "
                     "that.\n",
                     dinput_pad_for_guid(d->instance.guid), lo, hi);
    }
    d->range_min = lo;
    d->range_max = hi;
    d->range_set = true;
    return kDiOk;
  }
  if (prop > 0xFFFF) return kDiOk;
  if (!g_logged_property) {
    g_logged_property = true;
    tarn_log_error("DINPUT8: SetProperty(#%u) is accepted and has NO effect here. Buffer size (#1) and axis mode (#2) "
                   "would change what GetDeviceData and GetDeviceState must return; see src/native/dinput_device.\n",
                   prop);
  }
  return kDiOk;
}

std::uint32_t dev_acquire(VexmCpu* cpu) {
  DInputDevice* d = self_device(cpu);
  if (!d) return kDiInvalidArg;
  ++d->acquires;
  if (pad_gone(d)) {
    ++d->refused_acquires;
    return kDiInputLost;
  }
  if (d->acquired) return kDiFalse;
  if (d->state_size) {
    d->acquired = true;
    return kDiOk;
  }
  ++d->refused_acquires;
  tarn_log_error("DINPUT8: Acquire on the %s before SetDataFormat.\n", kind_of(d));
  return kDiInvalidArg;
}

std::uint32_t dev_unacquire(VexmCpu* cpu) {
  if (DInputDevice* d = self_device(cpu)) d->acquired = false;
  return kDiOk;
}

std::uint32_t dev_get_state(VexmCpu* cpu) { return dinput_device_get_state(cpu, self_device(cpu)); }

std::uint32_t dev_get_data(VexmCpu* cpu) {
  if (!g_logged_device_data) {
    g_logged_device_data = true;
    tarn_log_error("DINPUT8: GetDeviceData (buffered input) on the %s -- no buffer was ever configured, so this "
                   "reports ZERO events, every time. If the game relies on buffered keys rather than GetDeviceState, "
                   "that is the next work item.\n",
                   kind_of(self_device(cpu)));
  }
  put32(arg(cpu, 3), 0);
  return kDiOk;
}

std::uint32_t dev_set_format(VexmCpu* cpu) {
  DInputDevice* d = self_device(cpu);
  std::uint32_t format = arg(cpu, 1);
  if (!d || !format) return kDiInvalidArg;
  d->state_size = guest_read32(format + 12);
  if (!d->state_size) {
    tarn_log_error("DINPUT8: SetDataFormat on the %s declared a zero-byte state. Refusing: GetDeviceState would then "
                   "fill nothing and the game would read its own stack.\n",
                   kind_of(d));
    return kDiInvalidArg;
  }
  tarn_log_error("DINPUT8: the %s data format is %u byte(s) over %u object(s).\n", kind_of(d), d->state_size,
                 guest_read32(format + 16));
  return kDiOk;
}

std::uint32_t dev_set_coop(VexmCpu* cpu) {
  DInputDevice* d = self_device(cpu);
  std::uint32_t flags = arg(cpu, 2);
  if (d) d->coop_flags = flags;
  if (flags & 1u) {
    tarn_log_error("DINPUT8: SetCooperativeLevel asked for EXCLUSIVE access to the %s (flags 0x%x); this host cannot "
                   "take the device from the desktop, so it stays shared.\n",
                   kind_of(d), flags);
  }
  return kDiOk;
}

std::uint32_t dev_poll(VexmCpu* cpu) {
  DInputDevice* d = self_device(cpu);
  if (!d) return kDiInvalidArg;
  ++d->polls;
  if (pad_gone(d)) {
    d->acquired = false;
    return kDiInputLost;
  }
  if (!d->acquired) return kDiNotAcquired;
  return d->kind == DINPUT_GAMEPAD ? kDiOk : kDiFalse;
}

#define DEVICE_METHODS(X, S)                  \
  X(QueryInterface, 2, dev_query)             \
  X(AddRef, 0, dev_addref)                    \
  X(Release, 0, dev_release)                  \
  X(GetCapabilities, 1, dev_caps)             \
  X(EnumObjects, 3, dev_enum_objects)         \
  S(GetProperty, dinput::stop_device)         \
  X(SetProperty, 2, dev_set_property)         \
  X(Acquire, 0, dev_acquire)                  \
  X(Unacquire, 0, dev_unacquire)              \
  X(GetDeviceState, 2, dev_get_state)         \
  X(GetDeviceData, 4, dev_get_data)           \
  X(SetDataFormat, 1, dev_set_format)         \
  S(SetEventNotification, dinput::stop_device) \
  X(SetCooperativeLevel, 2, dev_set_coop)     \
  S(GetObjectInfo, dinput::stop_device)       \
  S(GetDeviceInfo, dinput::stop_device)       \
  S(RunControlPanel, dinput::stop_device)     \
  S(Initialize, dinput::stop_device)          \
  S(CreateEffect, dinput::stop_device)        \
  S(EnumEffects, dinput::stop_device)         \
  S(GetEffectInfo, dinput::stop_device)       \
  S(GetForceFeedbackState, dinput::stop_device) \
  S(SendForceFeedbackCommand, dinput::stop_device) \
  S(EnumCreatedEffectObjects, dinput::stop_device) \
  S(Escape, dinput::stop_device)              \
  X(Poll, 0, dev_poll)                        \
  S(SendDeviceData, dinput::stop_device)      \
  S(EnumEffectsInFile, dinput::stop_device)   \
  S(WriteEffectToFile, dinput::stop_device)   \
  S(BuildActionMap, dinput::stop_device)      \
  S(SetActionMap, dinput::stop_device)        \
  S(GetImageInfo, dinput::stop_device)

constexpr dinput::Method kDeviceMethods[] = {DEVICE_METHODS(DINPUT_METHOD_ROW, DINPUT_STOP_ROW)};
static_assert(sizeof kDeviceMethods / sizeof kDeviceMethods[0] == 32);

DInputDevice* registry_append() {
  if (g_ndevices == g_capacity) {
    int capacity = g_capacity ? 2 * g_capacity : 8;
    auto* grown = static_cast<DInputDevice**>(std::realloc(g_devices, sizeof(DInputDevice*) * capacity));
    if (!grown) return nullptr;
    g_devices = grown;
    g_capacity = capacity;
  }
  auto* d = static_cast<DInputDevice*>(std::calloc(1, sizeof(DInputDevice)));
  if (!d) return nullptr;
  g_devices[g_ndevices++] = d;
  return d;
}

std::uint32_t device_alloc(DInputDeviceKind kind, const std::uint8_t* guid) {
  if (!g_vtable) {
    std::uint32_t vtable = guest_malloc(sizeof kDeviceMethods / sizeof kDeviceMethods[0] * 4);
    if (!vtable) tarn_log_fatal("DINPUT8: no guest memory for the device vtable\n");
    dinput::fill_vtable(vtable, "IDirectInputDevice8", kDeviceMethods);
    g_vtable = vtable;
  }
  std::uint32_t object = guest_malloc(8);
  if (!object) {
    tarn_log_error("DINPUT8: no guest memory for a device\n");
    return 0;
  }
  guest_write32(object, g_vtable);
  guest_write32(object + 4, 0);
  DInputDevice* d = registry_append();
  if (!d) {
    tarn_log_error("DINPUT8: no host memory for another device\n");
    return 0;
  }
  d->kind = kind;
  d->guest_object = object;
  d->refs = 1;
  d->range_min = 0;
  d->range_max = 65535;
  if (kind == DINPUT_GAMEPAD) {
    std::memcpy(d->instance.guid, guid, 16);
    int slot = dinput_pad_for_guid(guid);
    const char* name = dinput_pad_name(slot);
    tarn_log_error("DINPUT8: a native gamepad device at 0x%08x for pad %d (\"%s\")\n", object, slot, name ? name : "");
  } else {
    tarn_log_error("DINPUT8: a native %s device at 0x%08x%s\n", dinput_device_kind_name(kind), object,
                   dinput_system_available()
                       ? " (SDL-backed)"
                       : " -- with no SDL video subsystem up, so it will report nothing pressed");
  }
  return object;
}

void record_state(const DInputDevice* d, std::uint32_t state, std::uint32_t size) {
  const void* bytes = guest_host_ptr(state);
  unsigned long frame = dinput_presented_frames();
  double time = dinput::record_time();
  switch (d->kind) {
    case DINPUT_KEYBOARD: tarn::input::input_record_keyboard(bytes, size, frame, time); break;
    case DINPUT_MOUSE: tarn::input::input_record_mouse(bytes, size, frame, time); break;
    case DINPUT_GAMEPAD: {
      int slot = dinput_pad_for_guid(d->instance.guid);
      tarn::input::input_record_gamepad(slot, dinput_pad_persistent_id(slot), bytes, size, frame, time);
      break;
    }
  }
}

}  // namespace

std::uint32_t dinput_device_get_state(VexmCpu* cpu, DInputDevice* d) {
  std::uint32_t size = arg(cpu, 1), state = arg(cpu, 2);
  if (!d || !state) return kDiInvalidArg;
  if (!d->acquired) return kDiNotAcquired;
  if (size != d->state_size) {
    tarn_log_error("DINPUT8: GetDeviceState on the %s asked for %u bytes but its data format declared %u. Refusing "
                   "rather than writing a state whose fields land somewhere else.\n",
                   kind_of(d), size, d->state_size);
    return kDiInvalidArg;
  }
  if (pad_gone(d)) {
    d->acquired = false;
    return kDiInputLost;
  }
  ++d->state_reads;
  if (d->kind == DINPUT_KEYBOARD) {
    dinput_pad_virtual_tick(dinput_presented_frames());
    dinput8_hotplug_pump(cpu);
  }
  if (tarn::ui::ui_captures_input()) {
    if (d->kind == DINPUT_GAMEPAD) {
      joystick_write_neutral(state, size, d->range_min, d->range_max);
    } else {
      guest_fill_bytes(state, 0, size);
    }
  } else {
    switch (d->kind) {
      case DINPUT_GAMEPAD: {
        int slot = dinput_pad_for_guid(d->instance.guid);
        dinput_joystick_state(d, slot, state, size);
        if (joystick_active(state, size, d->range_min, d->range_max)) tarn::input::player_input_note_gamepad_activity(slot);
        tarn::input::player_input_note_gamepad_state(slot, state, size);
        break;
      }
      case DINPUT_KEYBOARD:
        dinput_system_keyboard_state(state, size);
        dinput_script_apply(cpu, state, size);
        tarn::input::player_input_note_keyboard_state(state, size);
        break;
      case DINPUT_MOUSE: dinput_system_mouse_state(state, size); break;
    }
  }
  record_state(d, state, size);
  return kDiOk;
}

std::uint32_t dinput_device_new(DInputDeviceKind kind) {
  if (DInputDevice* d = dinput_device_registry_find_system(kind)) {
    ++d->refs;
    return d->guest_object;
  }
  return device_alloc(kind, nullptr);
}

std::uint32_t dinput_device_new_pad(const std::uint8_t* guid) {
  if (!guid || dinput_pad_for_guid(guid) < 0) return 0;
  if (DInputDevice* d = dinput_device_registry_find_controller(guid)) {
    ++d->refs;
    return d->guest_object;
  }
  return device_alloc(DINPUT_GAMEPAD, guid);
}

DInputDevice* dinput_device_registry_find(std::uint32_t guest_object) {
  for (int i = 0; i < g_ndevices; ++i) {
    if (g_devices[i]->guest_object == guest_object) return g_devices[i];
  }
  return nullptr;
}

DInputDevice* dinput_device_registry_find_system(DInputDeviceKind kind) {
  if (kind == DINPUT_GAMEPAD) return nullptr;
  for (int i = 0; i < g_ndevices; ++i) {
    if (g_devices[i]->kind == kind) return g_devices[i];
  }
  return nullptr;
}

DInputDevice* dinput_device_registry_find_controller(const std::uint8_t* guid) {
  if (!guid) return nullptr;
  for (int i = 0; i < g_ndevices; ++i) {
    DInputDevice* d = g_devices[i];
    if (d->kind == DINPUT_GAMEPAD && std::memcmp(d->instance.guid, guid, 16) == 0) return d;
  }
  return nullptr;
}

int dinput_device_registry_count() { return g_ndevices; }

DInputDevice* dinput_device_registry_at(int i) { return i >= 0 && i < g_ndevices ? g_devices[i] : nullptr; }

void dinput_device_report() {
  if (g_reported) return;
  g_reported = true;
  if (g_ndevices == 0) {
    tarn_log_info("  dinput devices: none was ever created.\n");
    return;
  }
  tarn_log_info("  dinput devices:\n");
  for (int i = 0; i < g_ndevices; ++i) {
    const DInputDevice* d = g_devices[i];
    bool untouched = d->state_reads == 0 && d->polls == 0 && d->acquires == 0;
    tarn_log_info("        %-9s %u byte state, %s, %lu state read(s), %lu Poll(s), %lu Acquire(s)%s\n",
                  dinput_device_kind_name(d->kind), d->state_size, d->acquired ? "acquired" : "NOT acquired",
                  static_cast<unsigned long>(d->state_reads), static_cast<unsigned long>(d->polls),
                  static_cast<unsigned long>(d->acquires),
                  untouched ? "  -- the game never touched this device after creating it" : "");
  }
  if (unsigned long blind = dinput_system_blind_reads()) {
    tarn_log_info("        %lu of those read a device with no SDL video subsystem up, and reported nothing "
                  "pressed.\n",
                  blind);
  }
}

}  // namespace tarn::native
