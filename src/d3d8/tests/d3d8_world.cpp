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
  for (auto it = pushed.rbegin(); it != pushed.rend(); ++it) code.push_imm(*it);
  code.push_imm(self).call_mem(d3d8_iface_vtable(iface) + 4u * static_cast<std::uint32_t>(slot)).ret().place();
  VexmCpu cpu = ziz::host::fresh_cpu();
  x86_guest_call(&cpu, kCallCode);
  return cpu;
}

std::uint32_t call(const D3D8Object* object, int slot, std::initializer_list<std::uint32_t> args) {
  return call_through_vtable(d3d8_object_iface(object), slot, d3d8_object_guest(object), args).gpr[VEXM_EAX];
}

}  // namespace ziz::d3d8
