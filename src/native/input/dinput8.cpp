// DirectInput 8: the IDirectInput8 object that GetProcAddress finds as
// DINPUT8.DLL!DirectInput8Create. It hands out the same keyboard and mouse
// devices as version 7 and offers connected gamepads through EnumDevices.
#include <cstring>

#include "dinput_internal.hpp"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/host_imports.h"
#include "tarn/native/thunks.h"

namespace tarn::native {

using dinput::arg;

namespace {

std::uint32_t g_di8 = 0;
unsigned long g_creates = 0;

struct Di8Signature {
  std::uint32_t cls, flags, callback;
  unsigned long calls, total;
  int first, last;
};
constexpr int kSignatures = 8;
Di8Signature g_sigs[kSignatures];
int g_nsigs = 0;
bool g_enum_reached = false;

std::uint32_t di8_create_device(VexmCpu* cpu) {
  std::uint32_t guid = arg(cpu, 1), out = arg(cpu, 2), outer = arg(cpu, 3);
  if (!out) return kDiInvalidArg;
  guest_write32(out, 0);
  if (!guid || outer) return kDiInvalidArg;
  int kind = dinput_guid_kind(guid);
  std::uint32_t device = 0;
  if (kind) {
    device = dinput_device_new(static_cast<DInputDeviceKind>(kind));
  } else {
    std::uint8_t g[16] = {};
    guest_memory_try_read(guid, g, sizeof g);
    if (dinput_pad_for_guid(g) < 0) {
      char text[40];
      dinput::guid_text(guid, text, sizeof text);
      tarn_log_error("DINPUT8: CreateDevice(%s) -- not the system keyboard or mouse, and no enumerated device can "
                     "match it because EnumDevices reports none.\n",
                     text);
      return kDiDeviceNotReg;
    }
    device = dinput_device_new_pad(g);
  }
  if (!device) return kDiOutOfMemory;
  guest_write32(out, device);
  return kDiOk;
}

// Offers the connected pads; the number offered.
int offer_pads(VexmCpu* cpu, std::uint32_t callback, std::uint32_t ref, int connected) {
  int offered = 0;
  for (int slot = 0; slot < 8 && offered < connected; ++slot) {
    std::uint8_t guid[16];
    if (!dinput_pad_instance_guid(slot, guid)) continue;
    std::uint32_t buf = dinput_instance_buffer(8);
    if (!buf) break;
    guest_fill_bytes(buf, 0, 580);
    guest_write32(buf, 580);
    guest_write_bytes(buf + 4, guid, 16);
    std::uint8_t product[16] = {};
    dinput_pad_product_guid(slot, product);
    guest_write_bytes(buf + 20, product, 16);
    guest_write32(buf + 36, 0x00010115);
    const char* name = dinput_pad_name(slot);
    if (!name || !*name) name = "Gamepad";
    std::uint32_t n = static_cast<std::uint32_t>(strnlen(name, 259));
    guest_write_bytes(buf + 40, name, n);
    guest_write_bytes(buf + 300, name, n);
    ++offered;
    if (dinput::call_enum_callback(cpu, callback, buf, ref) == 0) break;
  }
  return offered;
}

void note_signature(std::uint32_t cls, std::uint32_t flags, std::uint32_t callback, int offered) {
  Di8Signature* s = nullptr;
  for (int i = 0; i < g_nsigs && !s; ++i) {
    if (g_sigs[i].cls == cls && g_sigs[i].flags == flags && g_sigs[i].callback == callback) s = &g_sigs[i];
  }
  bool fresh = false;
  if (!s) {
    if (g_nsigs == kSignatures) return;
    s = &g_sigs[g_nsigs++];
    *s = {cls, flags, callback, 0, 0, offered, 0};
    fresh = true;
  }
  ++s->calls;
  s->total += static_cast<unsigned long>(offered);
  s->last = offered;
  if (!fresh) return;
  if (offered) {
    tarn_log_error("DINPUT8: EnumDevices(class=%u %s, flags=0x%x) offered %d device(s) to the callback at 0x%08x "
                   "(%s).\n",
                   cls, dinput::di8_class_name(cls), flags, offered, callback, dinput_callback_name(callback));
  } else {
    tarn_log_error("DINPUT8: EnumDevices(class=%u %s, flags=0x%x) found NO device to offer.\n  The protocol works -- "
                   "the callback at 0x%08x (%s) would run once per device -- so this is an empty device list, not a "
                   "missing one. For a gamepad class, plug one in; see src/native/dinput_pad.\n",
                   cls, dinput::di8_class_name(cls), flags, callback, dinput_callback_name(callback));
  }
}

std::uint32_t di8_enum_devices(VexmCpu* cpu) {
  std::uint32_t cls = arg(cpu, 1), callback = arg(cpu, 2), ref = arg(cpu, 3), flags = arg(cpu, 4);
  if (!callback) return kDiInvalidArg;
  g_enum_reached = true;
  dinput_pad_refresh();
  int connected = dinput_pad_count();
  if (cls == 4) {
    dinput8_controller_slots_set_manager(ref);
    dinput8_hotplug_note_game_enumeration(callback, ref, win32::return_address(cpu));
  } else if (cls != 0) {
    note_signature(cls, flags, callback, 0);
    return kDiOk;
  }
  int offered = offer_pads(cpu, callback, ref, connected);
  if (cls == 4) dinput8_hotplug_enumerated(dinput_pad_generation(), connected, offered);
  note_signature(cls, flags, callback, offered);
  return kDiOk;
}

std::uint32_t di8_status(VexmCpu* cpu) { return dinput::device_status(cpu, 8); }

#define DI8_METHODS(X, S)                                                                    \
  DINPUT_IFACE_METHODS(X, S, di8_create_device, di8_enum_devices, di8_status, dinput::stop_di8) \
  S(EnumDevicesBySemantics, dinput::stop_di8)                                                \
  S(ConfigureDevices, dinput::stop_di8)

constexpr dinput::Method kDi8Methods[] = {DI8_METHODS(DINPUT_METHOD_ROW, DINPUT_STOP_ROW)};
static_assert(sizeof kDi8Methods / sizeof kDi8Methods[0] == 11);

std::uint32_t direct_input8_create(VexmCpu* cpu) {
  static const dinput::InterfaceShape shape{
      "IDirectInput8", kDi8Methods, 11, "DINPUT8: no guest memory for the IDirectInput8 object\n",
      "DINPUT8: DirectInput8Create(version=0x%x) -> a native IDirectInput8 at 0x%08x. Input is no longer disabled "
      "wholesale; connected gamepads are enumerated.\n"};
  ++g_creates;
  return dinput::create_interface(cpu, shape, &g_di8);
}

const HostImport kDinput8Rows[] = {{"DirectInput8Create", 0, imp_DINPUT8_DirectInput8Create}};

}  // namespace

void imp_DINPUT8_DirectInput8Create(VexmCpu* cpu) { win32::stdcall_row<direct_input8_create, 5>(cpu); }

void dinput8_install() { x86_native_export("DINPUT8.DLL", "DirectInput8Create", imp_DINPUT8_DirectInput8Create); }

void host_imports_register_dinput8() {
  host_imports_register("DINPUT8.dll", kDinput8Rows, sizeof kDinput8Rows / sizeof kDinput8Rows[0]);
}


void dinput8_report() {
  if (g_creates == 0) {
    tarn_log_info("  dinput8: DirectInput8Create was never called.\n");
    return;
  }
  if (!g_enum_reached) {
    tarn_log_info("  dinput8: %lu DirectInput8Create call(s), and EnumDevices was never reached.\n", g_creates);
    return;
  }
  tarn_log_info("  dinput8: %lu DirectInput8Create call(s); %d distinct EnumDevices signature(s); %lu controller "
                "inventory generation admission(s):\n",
                g_creates, g_nsigs, dinput8_hotplug_admissions());
  for (int i = 0; i < g_nsigs; ++i) {
    const Di8Signature& s = g_sigs[i];
    const char* name = x86_native_name_at(s.callback);
    tarn_log_info("        class %u %-9s flags 0x%-4x  x%-5lu  offered %lu total (first %d, last %d)  callback 0x%08x "
                  "%s\n",
                  s.cls, dinput::di8_class_name(s.cls), s.flags, s.calls, s.total, s.first, s.last, s.callback,
                  name ? name : "");
  }
}

}  // namespace tarn::native
