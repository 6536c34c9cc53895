// Guest COM calls into the DirectInput objects for tests and benchmarks:
// one vtable slot with `this` and its arguments, and a keyboard device
// formatted for 256 keys and acquired.
#pragma once

#include <initializer_list>
#include <iterator>

#include "guest_world.hpp"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dinput.h"
#include "tarn/native/dispatch.h"

namespace ziz::host {

// Slot `slot` of a guest COM object with `this` and args; the CPU after
// the body ran (ran false when no body is bound there). Allocates nothing.
inline VexmCpu com_slot(std::uint32_t object, int slot, const std::uint32_t* args, std::size_t n, int* ran = nullptr) {
  VexmCpu cpu = fresh_cpu();
  for (std::size_t i = n; i-- > 0;) push(cpu, args[i]);
  push(cpu, object);
  push(cpu, 0xDEADBEEF);
  std::uint32_t method = guest_read32(guest_read32(object) + 4 * static_cast<std::uint32_t>(slot));
  int r = x86_native_thunk_call(method, &cpu);
  if (ran) *ran = r;
  return cpu;
}
inline VexmCpu com_slot(std::uint32_t object, int slot, std::initializer_list<std::uint32_t> args, int* ran = nullptr) {
  return com_slot(object, slot, args.begin(), args.size(), ran);
}

// The device of `kind` from CreateDevice on di, using guest scratch at
// `scratch` (64 bytes); with `format`, formatted for 256 keys and acquired.
inline std::uint32_t dinput_open(std::uint32_t di, int kind, std::uint32_t scratch, bool format) {
  guest_write_bytes(scratch, tarn::native::dinput_guid_of(kind), 16);
  guest_write32(scratch + 16, 0);
  com_slot(di, 3, {scratch, scratch + 16, 0});
  std::uint32_t device = guest_read32(scratch + 16);
  if (!device || !format) return device;
  const std::uint32_t words[] = {24, 16, 2, 256, 256, 0};
  for (std::uint32_t i = 0; i < 6; ++i) guest_write32(scratch + 20 + 4 * i, words[i]);
  com_slot(device, 11, {scratch + 20});
  com_slot(device, 7, {});
  return device;
}

}  // namespace ziz::host
