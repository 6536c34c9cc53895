// Stand-ins for the five engine functions the selector probe watches, in
// four mapped modules, so its overrides resolve in the tests' guest world;
// and the game's body of the dialog-selection transform, which the
// overlay's override runs between its probe hooks. Each stand-in counts its
// calls and returns; the title builder sets node matrix 12 from matrix 13
// on its way.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "d3d8_world.hpp"

namespace ziz::d3d8 {

// The Direct3D 8 tests' world with the stand-ins, once per process.
void bring_up_stand_ins(std::initializer_list<const char*> sets);

namespace stand_in {

// Attribute set-matrix (this, 1 argument), multiply (this, 2), copy (cdecl,
// 2), node set-matrix (this, 1), graphics set-matrix (stdcall, 2).
enum Function : int { kAttrSet, kMultiply, kCopy, kNodeSet, kGfxSet };
inline constexpr std::uint32_t kTitleBuilderVa = 0x005707D0;
inline constexpr std::uint32_t kMatrices = kData + 0x12000;
inline constexpr std::uint32_t kCounters = kData + 0x14000;

// The mapped address of a stand-in, its call counter, and guest matrix k
// (k x 64 bytes into the matrices; matrix k's first float is k).
std::uint32_t at(Function f);
inline std::uint32_t counter(Function f) { return kCounters + 4u * static_cast<std::uint32_t>(f); }
inline std::uint32_t matrix(int k) { return kMatrices + 64u * static_cast<std::uint32_t>(k); }

}  // namespace stand_in

}  // namespace ziz::d3d8
