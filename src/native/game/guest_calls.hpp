// Host code reading the game's objects and calling the game's code: guest
// memory through the non-faulting view only, and no call into code that is
// not mapped. Each call runs on a copy of the caller's CPU record.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "tarn/native/dispatch.h"
#include "tarn/native/guest_view.h"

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

// A method that removes its own arguments; its EAX.
inline std::uint32_t call_method(const VexmCpu& cpu, std::uint32_t object, std::uint32_t fn,
                                 std::initializer_list<std::uint32_t> args) {
  return x86_guest_thiscall_copy(cpu, fn, object, args, static_cast<std::uint32_t>(4 * args.size())).gpr[VEXM_EAX];
}

}  // namespace tarn::native::game_calls
