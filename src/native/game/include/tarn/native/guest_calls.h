// Host code reading the game's objects and calling the game's code: guest
// memory through the non-faulting view only, and no call into code that is
// not mapped. Each call runs on a copy of the caller's CPU record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_view.h"
#include "vexmill/x87_ops.h"

namespace tarn::guest {

// Calls into game code the way the game makes them, each on a copy of cpu
// (its ESP is where the arguments go): the caller's registers and x87 stack
// stay as they were, and what a call leaves on the copy is dropped with it.
struct GuestCall {
  // ECX = self; the callee removes its arguments. EAX.
  static std::uint32_t thiscall(const VexmCpu& cpu, std::uint32_t function, std::uint32_t self,
                                std::initializer_list<std::uint32_t> args) {
    return x86_guest_thiscall_copy(cpu, function, self, args, static_cast<std::uint32_t>(4 * args.size()))
        .gpr[VEXM_EAX];
  }
  // The caller removes the arguments. EAX.
  static std::uint32_t cdecl_call(const VexmCpu& cpu, std::uint32_t function,
                                  std::initializer_list<std::uint32_t> args) {
    return x86_guest_call_copy(cpu, function, args, 0).gpr[VEXM_EAX];
  }
  // A thiscall that must leave a value in ST0; without one the run stops
  // naming `what`.
  static long double thiscall_x87(const VexmCpu& cpu, std::uint32_t function, std::uint32_t self,
                                  std::initializer_list<std::uint32_t> args, const char* what) {
    VexmCpu done =
        x86_guest_thiscall_copy(cpu, function, self, args, static_cast<std::uint32_t>(4 * args.size()));
    return x87_require_st0(&done, what);
  }
  // value converted by the game's own float-to-integer routine, which takes
  // it from ST0.
  static std::int32_t to_integer(const VexmCpu& cpu, std::uint32_t routine, long double value) {
    VexmCpu call = cpu;
    if (!vexm_x87_push(&call.x87, value)) x87_fault("x87 stack overflow");
    return static_cast<std::int32_t>(x86_guest_call_copy(call, routine, {}, 0).gpr[VEXM_EAX]);
  }
};

}  // namespace tarn::guest

namespace tarn::native::game_calls {

// 0 when the word cannot be read.
inline std::uint32_t word_at(std::uint32_t address) {
  std::uint32_t value = 0;
  return LiveGuestMemory().read(address, &value, sizeof value) ? value : 0;
}

inline bool code_at(std::uint32_t entry) {
  std::uint8_t first = 0;
  return LiveGuestMemory().read(entry, &first, 1);
}

// The text at address, up to capacity - 1 bytes, cut there or where the
// readable memory ends; its length.
inline std::size_t text_at(std::uint32_t address, char* out, std::size_t capacity) {
  std::size_t n = 0;
  LiveGuestMemory view;
  // A page at a time, so a text that ends before an unmapped page is read.
  while (address && n + 1 < capacity) {
    std::uint32_t at = address + static_cast<std::uint32_t>(n);
    std::size_t chunk = 0x1000 - (at & 0xFFF);
    if (chunk > capacity - 1 - n) chunk = capacity - 1 - n;
    if (!view.read(at, out + n, chunk)) break;
    std::size_t end = 0;
    while (end < chunk && out[n + end]) ++end;
    n += end;
    if (end < chunk) break;
  }
  if (capacity) out[n] = 0;
  return n;
}

// The word in the object's virtual slot; 0 when the object or its vtable
// is 0 or unreadable.
inline std::uint32_t slot_of(std::uint32_t object, std::uint32_t slot) {
  std::uint32_t vtable = object ? word_at(object) : 0;
  return vtable ? word_at(vtable + 4 * slot) : 0;
}

// The method in that slot when its code is there, else 0.
inline std::uint32_t method(std::uint32_t object, std::uint32_t slot) {
  std::uint32_t fn = slot_of(object, slot);
  return fn && code_at(fn) ? fn : 0;
}

// An argument-less function's EAX (ECX 0); 0 when its code is not there.
inline std::uint32_t call_getter(const VexmCpu& cpu, std::uint32_t entry) {
  return code_at(entry) ? x86_guest_thiscall_copy(cpu, entry, 0, {}, 0).gpr[VEXM_EAX] : 0;
}

// A plain function: its caller removes the arguments; its EAX.
inline std::uint32_t call_function(const VexmCpu& cpu, std::uint32_t fn, std::initializer_list<std::uint32_t> args) {
  return x86_guest_call_copy(cpu, fn, args, 0).gpr[VEXM_EAX];
}

// A method that removes its own arguments; its EAX.
inline std::uint32_t call_method(const VexmCpu& cpu, std::uint32_t object, std::uint32_t fn,
                                 std::initializer_list<std::uint32_t> args) {
  return tarn::guest::GuestCall::thiscall(cpu, fn, object, args);
}

}  // namespace tarn::native::game_calls
