/*
 * Lets native tests call D3D8 interface methods as guest code would. A call is assembled as x86
 * code at a fixed guest address, run on a fresh CPU through the object's vtable, and its result
 * read from EAX. Bring-up starts the host first and then its heap. The device helper skips the
 * vtable and creates a small device directly.
 */
#include "d3d8_world.hpp"

#include <vector>

#include "guest_world.hpp"
#include "tarn/native/dispatch.h"

namespace ziz::d3d8 {

void bring_up() {
  ziz::host::bring_up();
  ziz::host::bring_up_heap();
}

VexmCpu call_through_vtable(D3D8IfaceId iface, int slot, std::uint32_t self,
                            std::initializer_list<std::uint32_t> args) {
  ziz::host::Asm code(kCallCode);
  std::vector<std::uint32_t> pushed(args);
  // Arguments are pushed from last to first, then self, so self lies nearest the return address as
  // the first parameter.
  for (auto it = pushed.rbegin(); it != pushed.rend(); ++it) code.push_imm(*it);
  // Vtable entries are four bytes each: slot 3 is called through the address at vtable + 12.
  code.push_imm(self).call_mem(d3d8_iface_vtable(iface) + 4u * static_cast<std::uint32_t>(slot)).ret().place();
  VexmCpu cpu = ziz::host::fresh_cpu();
  x86_guest_call(&cpu, kCallCode);
  return cpu;
}

std::uint32_t call(const D3D8Object* object, int slot, std::initializer_list<std::uint32_t> args) {
  return call_through_vtable(d3d8_object_iface(object), slot, d3d8_object_guest(object), args).gpr[VEXM_EAX];
}

D3D8PresentParameters small_present_parameters() {
  D3D8PresentParameters pp{};
  pp.back_buffer_width = pp.back_buffer_height = 64;
  pp.back_buffer_format = 22;
  pp.back_buffer_count = 1;
  pp.auto_depth_stencil = 1;
  pp.auto_depth_stencil_format = 75;
  return pp;
}

D3D8Object* small_device() {
  D3D8PresentParameters pp = small_present_parameters();
  return tarn::d3d8::d3d8_device_create(0, 1, 0, 0x20, &pp);
}

double ns_per_vtable_call(std::uint32_t loop_at, std::uint32_t slot, std::uint32_t self, std::uint32_t a0,
                          std::uint32_t a1, std::uint32_t calls, int rounds) {
  return ziz::host::ns_per_loop_call(
      loop_at, [&](ziz::host::Asm& a) { a.push_imm(a1).push_imm(a0).push_imm(self).call_mem(slot); }, calls, rounds,
      nullptr, CLOCK_THREAD_CPUTIME_ID);
}

}  // namespace ziz::d3d8
