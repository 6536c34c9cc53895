// DirectInput 7: the IDirectInput7 object behind DINPUT.dll's
// DirectInputCreateEx, serving the system keyboard and mouse; and what both
// versions share: vtables, the stopping slots, the interface objects and
// the instance buffers handed to EnumDevices callbacks.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dinput_internal.hpp"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/host_imports.h"
#include "tarn/native/thunks.h"

namespace tarn::native {

namespace dinput {

void put32(std::uint32_t addr, std::uint32_t value) {
  if (addr) guest_write32(addr, value);
}

void fill_vtable(std::uint32_t at, const char* iface, const Method* methods, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    void* ctx = const_cast<char*>(methods[i].name);
    put32(at + 4 * static_cast<std::uint32_t>(i), x86_native_callback(methods[i].body, iface, methods[i].name, ctx));
  }
}

namespace {

[[noreturn]] void stop_with(const char* format) {
  const char* name = static_cast<const char*>(x86_callback_ctx());
  tarn_log_error(format, name ? name : "(unknown slot)");
  x86_diag_dump();
  std::abort();
}

}  // namespace

void stop_di7(VexmCpu*) {
  stop_with("\n*** DINPUT: IDirectInput7::%s was called, and is not implemented.\n    EnumDevices reports no devices, "
            "so nothing should have a device to ask about --\n    reaching this means that assumption is wrong. See "
            "src/native/dinput.\n");
}

void stop_di8(VexmCpu*) {
  stop_with("\n*** DINPUT8: IDirectInput8::%s was called, and is not implemented.\n    EnumDevices reports no devices, "
            "so nothing should have a device to ask about --\n    reaching this means the game wants one anyway, and "
            "THAT is the work item.\n    See src/native/dinput8.\n");
}

void stop_device(VexmCpu*) {
  stop_with("\n*** DINPUT8: IDirectInputDevice8::%s was called, and is not implemented.\n    The keyboard and mouse "
            "are served; this is the method the game wants NEXT, and that name IS the work item.\n    See "
            "src/native/dinput_device.\n");
}

std::uint32_t iface_query(VexmCpu* cpu) {
  put32(arg(cpu, 2), arg(cpu, 0));
  return kDiOk;
}

std::uint32_t iface_addref(VexmCpu* cpu) {
  std::uint32_t self = arg(cpu, 0);
  std::uint32_t n = guest_read32(self + 4) + 1;
  guest_write32(self + 4, n);
  return n;
}

std::uint32_t iface_release(VexmCpu* cpu) {
  std::uint32_t self = arg(cpu, 0);
  std::uint32_t n = guest_read32(self + 4);
  if (n) --n;
  guest_write32(self + 4, n);
  return n;
}

std::uint32_t iface_ok(VexmCpu*) { return kDiOk; }

std::uint32_t create_interface(VexmCpu* cpu, const InterfaceShape& shape, std::uint32_t* object) {
  std::uint32_t out = arg(cpu, 3), outer = arg(cpu, 4);
  if (outer) {
    put32(out, 0);
    return kDiInvalidArg;
  }
  if (!*object) {
    std::uint32_t vtable = guest_malloc(static_cast<std::uint32_t>(shape.count * 4));
    std::uint32_t self = vtable ? guest_malloc(8) : 0;
    if (!self) tarn_log_fatal("%s", shape.no_memory);
    fill_vtable(vtable, shape.iface, shape.methods, shape.count);
    guest_write32(self, vtable);
    guest_write32(self + 4, 1);
    *object = self;
    tarn_log_error(shape.created, arg(cpu, 1), self);
  }
  put32(out, *object);
  guest_write32(*object + 4, guest_read32(*object + 4) + 1);
  return kDiOk;
}

void guid_text(std::uint32_t guid_addr, char* out, std::size_t size) {
  std::uint8_t g[16] = {};
  guest_memory_try_read(guid_addr, g, sizeof g);
  std::snprintf(out, size, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g[3], g[2], g[1],
                g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

const char* di7_type_name(std::uint32_t type) {
  static const char* const names[] = {"ALL", "DEVICE", "MOUSE", "KEYBOARD", "JOYSTICK"};
  return type < 5 ? names[type] : "(unknown)";
}

const char* di8_class_name(std::uint32_t type) {
  static const char* const names[] = {"ALL", "DEVICE", "POINTER", "KEYBOARD", "GAMECTRL"};
  return type < 5 ? names[type] : "(device type, not a class)";
}

std::uint32_t fill_system_instance(int version, DInputDeviceKind kind) {
  std::uint32_t buf = dinput_instance_buffer(version);
  if (!buf) return 0;
  const char* name = kind == DINPUT_KEYBOARD ? "Keyboard" : "Mouse";
  guest_fill_bytes(buf, 0, 580);
  guest_write32(buf, 580);
  guest_write_bytes(buf + 4, dinput_guid_of(kind), 16);
  guest_write_bytes(buf + 20, dinput_guid_of(kind), 16);
  guest_write32(buf + 36, kind == DINPUT_KEYBOARD ? 0x0303 : 0x0102);
  guest_write_bytes(buf + 40, name, static_cast<std::uint32_t>(std::strlen(name) + 1));
  guest_write_bytes(buf + 300, name, static_cast<std::uint32_t>(std::strlen(name) + 1));
  return buf;
}

std::uint32_t call_enum_callback(VexmCpu* cpu, std::uint32_t callback, std::uint32_t instance, std::uint32_t ref) {
  return x86_guest_call_copy(*cpu, callback, {instance, ref}, 8).gpr[VEXM_EAX];
}

double record_time() { return guest_clock_elapsed_s(); }

}  // namespace dinput

using dinput::arg;
using dinput::put32;

namespace {

constexpr std::uint8_t kSysKeyboard[16] = {0x61, 0x2B, 0x1D, 0x6F, 0xA0, 0xD5, 0xCF, 0x11,
                                           0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00};
constexpr std::uint8_t kSysMouse[16] = {0x60, 0x2B, 0x1D, 0x6F, 0xA0, 0xD5, 0xCF, 0x11,
                                        0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00};

std::uint32_t g_di7 = 0;
std::uint32_t g_instance[2] = {};  // version 7, version 8

struct Di7Signature {
  std::uint32_t type, flags, callback;
  unsigned long calls;
  int first_offered;
};
constexpr int kSignatures = 8;
Di7Signature g_sigs[kSignatures];
int g_nsigs = 0;
bool g_logged_kind[3] = {};

// The signature row of this call, a new one when there is room; null
// (with *fresh false) when all rows are taken.
Di7Signature* note_signature(std::uint32_t type, std::uint32_t flags, std::uint32_t callback, bool* fresh) {
  *fresh = false;
  for (int i = 0; i < g_nsigs; ++i) {
    Di7Signature& s = g_sigs[i];
    if (s.type == type && s.flags == flags && s.callback == callback) return &s;
  }
  if (g_nsigs == kSignatures) return nullptr;
  *fresh = true;
  g_sigs[g_nsigs] = {type, flags, callback, 0, 0};
  return &g_sigs[g_nsigs++];
}

std::uint32_t di7_create_device_as(const char* method, std::uint32_t guid, std::uint32_t out, std::uint32_t outer) {
  if (!out) return kDiInvalidArg;
  guest_write32(out, 0);
  if (outer || !guid) return kDiInvalidArg;
  int kind = dinput_guid_kind(guid);
  if (!kind) {
    std::uint8_t g[4] = {};
    guest_memory_try_read(guid, g, sizeof g);
    tarn_log_error("DINPUT: %s for {%02X%02X%02X%02X-...} -- not the system keyboard or mouse, and this host "
                   "enumerates nothing else, so there is no device to open.\n",
                   method, g[3], g[2], g[1], g[0]);
    return kDiDeviceNotReg;
  }
  std::uint32_t device = dinput_device_new(static_cast<DInputDeviceKind>(kind));
  if (!device) return kDiOutOfMemory;
  if (!g_logged_kind[kind]) {
    g_logged_kind[kind] = true;
    tarn_log_error("DINPUT: %s handed the engine the system %s at 0x%08x -- the DirectInput 7 path now serves the "
                   "same devices as the DirectInput 8 one.\n",
                   method, dinput_device_kind_name(kind), device);
  }
  guest_write32(out, device);
  return kDiOk;
}

std::uint32_t di7_create_device(VexmCpu* cpu) {
  return di7_create_device_as("CreateDevice", arg(cpu, 1), arg(cpu, 2), arg(cpu, 3));
}

std::uint32_t di7_create_device_ex(VexmCpu* cpu) {
  return di7_create_device_as("CreateDeviceEx", arg(cpu, 1), arg(cpu, 3), arg(cpu, 4));
}

std::uint32_t di7_enum_devices(VexmCpu* cpu) {
  std::uint32_t type = arg(cpu, 1), callback = arg(cpu, 2), ref = arg(cpu, 3), flags = arg(cpu, 4);
  if (!callback) return kDiInvalidArg;
  std::uint32_t low = type & 0xFF;
  int offered = 0;
  bool go_on = true;
  if (low == 0 || low == 3) {
    ++offered;
    go_on = dinput::call_enum_callback(cpu, callback, dinput::fill_system_instance(7, DINPUT_KEYBOARD), ref) != 0;
  }
  if (go_on && (low == 0 || low == 2)) {
    ++offered;
    dinput::call_enum_callback(cpu, callback, dinput::fill_system_instance(7, DINPUT_MOUSE), ref);
  }
  bool fresh = false;
  Di7Signature* s = note_signature(type, flags, callback, &fresh);
  if (!s) return kDiOk;
  ++s->calls;
  if (fresh) {
    s->first_offered = offered;
    tarn_log_error("DINPUT: EnumDevices(devType=%u %s, flags=0x%x) offered %d device(s) to the callback at 0x%08x "
                   "(%s).\n",
                   type, dinput::di7_type_name(type), flags, offered, callback, dinput_callback_name(callback));
    if (!offered) {
      tarn_log_error("  NONE matched that device class. This host serves the system keyboard and mouse only, so a "
                     "request for joysticks finds nothing -- and that is a missing subsystem, not an empty machine.\n");
    }
  }
  return kDiOk;
}

}  // namespace

std::uint32_t dinput::device_status(VexmCpu* cpu, int version) {
  std::uint32_t guid = arg(cpu, 1);
  if (!guid) return kDiInvalidArg;
  if (dinput_guid_kind(guid)) return kDiOk;
  if (version == 7) return kDiFalse;
  dinput_pad_refresh();
  std::uint8_t g[16] = {};
  guest_memory_try_read(guid, g, sizeof g);
  return dinput_pad_for_guid(g) >= 0 ? kDiOk : kDiFalse;
}

namespace {

std::uint32_t di7_status(VexmCpu* cpu) { return dinput::device_status(cpu, 7); }

#define DI7_METHODS(X, S)                                                                    \
  DINPUT_IFACE_METHODS(X, S, di7_create_device, di7_enum_devices, di7_status, dinput::stop_di7) \
  X(CreateDeviceEx, 4, di7_create_device_ex)

constexpr dinput::Method kDi7Methods[] = {DI7_METHODS(DINPUT_METHOD_ROW, DINPUT_STOP_ROW)};
static_assert(sizeof kDi7Methods / sizeof kDi7Methods[0] == 10);

std::uint32_t direct_input_create_ex(VexmCpu* cpu) {
  static const dinput::InterfaceShape shape{
      "IDirectInput7", kDi7Methods, 10, "DINPUT: no guest memory for the IDirectInput7 object\n",
      "DINPUT: DirectInputCreateEx(version=0x%x) -> a native IDirectInput7 at 0x%08x (SDL-backed input pending)\n"};
  return dinput::create_interface(cpu, shape, &g_di7);
}

const HostImport kDinputRows[] = {{"DirectInputCreateEx", 0, imp_DINPUT_DirectInputCreateEx}};

}  // namespace

void imp_DINPUT_DirectInputCreateEx(VexmCpu* cpu) { win32::stdcall_row<direct_input_create_ex, 5>(cpu); }

void host_imports_register_dinput() {
  host_imports_register("DINPUT.dll", kDinputRows, sizeof kDinputRows / sizeof kDinputRows[0]);
}

int dinput_guid_kind(std::uint32_t guid_addr) {
  std::uint8_t g[16];
  if (!guid_addr || !guest_memory_try_read(guid_addr, g, sizeof g)) return 0;
  if (std::memcmp(g, kSysKeyboard, 16) == 0) return DINPUT_KEYBOARD;
  if (std::memcmp(g, kSysMouse, 16) == 0) return DINPUT_MOUSE;
  return 0;
}

const std::uint8_t* dinput_guid_of(int kind) {
  return kind == DINPUT_KEYBOARD ? kSysKeyboard : kind == DINPUT_MOUSE ? kSysMouse : nullptr;
}

const char* dinput_device_kind_name(int kind) {
  switch (kind) {
    case DINPUT_KEYBOARD: return "keyboard";
    case DINPUT_MOUSE: return "mouse";
    case DINPUT_GAMEPAD: return "gamepad";
    default: return "(unknown)";
  }
}

std::uint32_t dinput_instance_buffer(int version) {
  std::uint32_t& buf = g_instance[version == 7 ? 0 : 1];
  if (!buf) buf = guest_malloc(580);
  return buf;
}

const char* dinput_callback_name(std::uint32_t callback) {
  const char* name = x86_native_name_at(callback);
  return name ? name : "in no body this host can name";
}

void dinput_report() {
  if (g_nsigs == 0) {
    tarn_log_info("  dinput: EnumDevices was never called, so no device list was even asked for.\n");
    return;
  }
  tarn_log_info("  dinput: %d distinct EnumDevices call(s):\n", g_nsigs);
  for (int i = 0; i < g_nsigs; ++i) {
    const Di7Signature& s = g_sigs[i];
    const char* name = x86_native_name_at(s.callback);
    tarn_log_info("        devType %u %-9s flags 0x%-4x  x%-5lu  offered %d  callback 0x%08x %s\n", s.type,
                  dinput::di7_type_name(s.type), s.flags, s.calls, s.first_offered, s.callback, name ? name : "");
  }
}

}  // namespace tarn::native
