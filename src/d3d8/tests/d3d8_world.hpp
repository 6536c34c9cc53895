// The Direct3D 8 tests' world: the native tests' guest world with its heap,
// and guest code that calls a method through its interface's guest vtable.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "tarn/d3d8/d3d8.h"
#include "tarn/d3d8/d3d8_device.h"
#include "vexmill/cpu.h"

namespace ziz::d3d8 {

inline constexpr std::uint32_t kCallCode = 0x26301000;
inline constexpr std::uint32_t kData = 0x26308000;

// The guest world and the heap, once per process.
void bring_up();

// push args (last first); push self; call [vtable + 4 slot]; ret -- run as a
// guest call, whose stack contract checks the method's pop. The CPU after.
VexmCpu call_through_vtable(D3D8IfaceId iface, int slot, std::uint32_t self,
                            std::initializer_list<std::uint32_t> args = {});
// The same on an object of iface; the method's EAX.
std::uint32_t call(const D3D8Object* object, int slot, std::initializer_list<std::uint32_t> args = {});

// The present parameters of the draw tests' device: one 64x64 back buffer
// of format 22 with an automatic depth buffer of format 75.
D3D8PresentParameters small_present_parameters();
// A software-vertex device on them, or null.
D3D8Object* small_device();

// For benchmarks: the best main-thread CPU ns per call of
// push a1; push a0; push self; call [slot], from a loop at `loop_at`.
double ns_per_vtable_call(std::uint32_t loop_at, std::uint32_t slot, std::uint32_t self, std::uint32_t a0,
                          std::uint32_t a1, std::uint32_t calls, int rounds);

}  // namespace ziz::d3d8
