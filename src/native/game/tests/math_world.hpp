// The guest world with the stand-in dorUZOduv.dll (tests/installation) mapped
// and registered, so that the exact-math overrides bind to its routines and
// their verify modes and the benchmark run them as the guest's own bodies.
#pragma once

#include <cstdint>

#include "guest_world.hpp"

namespace ziz::host {

// Once per process.
void bring_up_math();
// The mapped address of a dorUZOduv.dll address at its preferred base.
std::uint32_t math_mapped(std::uint32_t va);
// The routine an entry's jmp leads to: its body past the interception.
std::uint32_t math_body(std::uint32_t va);
// Forgets the module's base, as if it were unmapped.
void math_unmap();

}  // namespace ziz::host
