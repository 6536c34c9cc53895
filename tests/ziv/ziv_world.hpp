// The guest world of the ZIV tests: the native tests' world with its heap,
// and the stand-in zevIVUrud.dll (at its preferred base) and libOZGfx.dll
// (relocated to kGfxBase) mapped and registered as guest modules.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace ziz::ziv {

inline constexpr std::uint32_t kGfxBase = 0x20000000;
inline constexpr std::uint32_t gfx(std::uint32_t linked) { return linked - 0x10000000 + kGfxBase; }

// Once per process; the calling thread holds the guest lock afterwards.
void bring_up();

// zevIVUrud's ozZivRegister for an engine class, with libOZGfx's parent
// hooks; vtable_hook 0 for none. The meta it stored in the slot.
std::uint32_t engine_register(int abstract_class, std::uint32_t meta_slot, const char* name, std::uint32_t size,
                              std::uint32_t vtable_hook);

// The thiscall at vtable slot `slot` of object; its EAX. The call's stack
// contract checks the slot's pop.
std::uint32_t call_slot(std::uint32_t object, int slot, std::initializer_list<std::uint32_t> args = {});

std::uint32_t float_bits(float f);

}  // namespace ziz::ziv
