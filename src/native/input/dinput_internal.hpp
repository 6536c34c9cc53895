// What the DirectInput units share: vtables filled from method tables,
// the stopping body of each interface, the interface-object creation both
// versions use, and the device state hooks the recording reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tarn/native/dinput.h"
#include "tarn/native/overrides.h"
#include "tarn/native/win32_body.hpp"

namespace tarn::native::dinput {

using win32::arg;

struct Method {
  const char* name;
  X86HostBody body;
};

// A stdcall row of a method with `args` arguments after `this`.
#define DINPUT_METHOD_ROW(name, args, body) {#name, win32::stdcall_row<body, (args) + 1>},
// A slot with no body: it stops the run naming itself.
#define DINPUT_STOP_ROW(name, stop) {#name, stop},
// Slots 0-8 of IDirectInput7 and IDirectInput8, one meaning in both but
// for the version's own CreateDevice, EnumDevices, GetDeviceStatus and stop.
#define DINPUT_IFACE_METHODS(X, S, create, enumerate, status, stop) \
  X(QueryInterface, 2, dinput::iface_query)                        \
  X(AddRef, 0, dinput::iface_addref)                               \
  X(Release, 0, dinput::iface_release)                             \
  X(CreateDevice, 3, create)                                       \
  X(EnumDevices, 4, enumerate)                                     \
  X(GetDeviceStatus, 1, status)                                    \
  X(RunControlPanel, 2, dinput::iface_ok)                          \
  X(Initialize, 2, dinput::iface_ok)                               \
  S(FindDevice, stop)

// The slots of one vtable at `at`; each callback's context is its method
// name, so that a stopping slot can say which one it is.
void fill_vtable(std::uint32_t at, const char* iface, const Method* methods, std::size_t n);
template <std::size_t N>
void fill_vtable(std::uint32_t at, const char* iface, const Method (&methods)[N]) {
  fill_vtable(at, iface, methods, N);
}

// The three stopping bodies: the interface's text with the slot's name, the
// diagnostic dump, then abort.
void stop_di7(VexmCpu* cpu);
void stop_di8(VexmCpu* cpu);
void stop_device(VexmCpu* cpu);

// Stores value at addr when addr is not null.
void put32(std::uint32_t addr, std::uint32_t value);

// IDirectInput7/8 bodies with one meaning in both versions.
std::uint32_t iface_query(VexmCpu* cpu);
std::uint32_t iface_addref(VexmCpu* cpu);
std::uint32_t iface_release(VexmCpu* cpu);
std::uint32_t iface_ok(VexmCpu* cpu);
// GetDeviceStatus of version 7 or 8.
std::uint32_t device_status(VexmCpu* cpu, int version);

// One interface object of `count` slots, built on the first call into
// *object and then logged with `created` (version, address); the shared
// steps of DirectInputCreateEx and DirectInput8Create.
struct InterfaceShape {
  const char* iface;
  const Method* methods;
  std::size_t count;
  const char* no_memory;  // the abort text
  const char* created;
};
std::uint32_t create_interface(VexmCpu* cpu, const InterfaceShape& shape, std::uint32_t* object);

// The GUID as "{%02X%02X%02X%02X-...}" (bytes 3..0, 5,4, 7,6, 8,9, 10..15).
void guid_text(std::uint32_t guid_addr, char* out, std::size_t size);

// Names for EnumDevices' device types (version 7) and classes (version 8).
const char* di7_type_name(std::uint32_t type);
const char* di8_class_name(std::uint32_t type);

// Fills the version's instance buffer for a system device; its address.
std::uint32_t fill_system_instance(int version, DInputDeviceKind kind);
// Calls a guest EnumDevices callback (stdcall, two arguments); its EAX.
std::uint32_t call_enum_callback(VexmCpu* cpu, std::uint32_t callback, std::uint32_t instance, std::uint32_t ref);

// The guest seconds the recording stamps states with.
double record_time();

}  // namespace tarn::native::dinput
