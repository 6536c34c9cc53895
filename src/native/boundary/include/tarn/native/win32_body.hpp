// The host body convention as the Win32 surfaces write it: a body reads its
// arguments by index and returns what goes to EAX; the row the table holds
// pops the return address and the arguments, so a body cannot pop wrong.
#pragma once

#include <cstdint>

#include "tarn/native/guest_memory.h"
#include "vexmill/cpu.h"

namespace tarn::native::win32 {

using Body = std::uint32_t (*)(VexmCpu* cpu);

// Argument i (from 0) of the call being answered.
inline std::uint32_t arg(const VexmCpu* cpu, int i) { return guest_read32(cpu->gpr[VEXM_ESP] + 4 + 4 * i); }
// The address the call returns to.
inline std::uint32_t return_address(const VexmCpu* cpu) { return guest_read32(cpu->gpr[VEXM_ESP]); }
// A guest string argument; null for the null pointer.
inline const char* text(std::uint32_t addr) { return addr ? static_cast<const char*>(guest_host_ptr(addr)) : nullptr; }

template <Body body, int args>
void stdcall_row(VexmCpu* cpu) {
  std::uint32_t eax = body(cpu);
  cpu->gpr[VEXM_EAX] = eax;
  cpu->gpr[VEXM_ESP] += 4 + 4 * args;
}

// The C runtime's convention: the caller removes the arguments.
template <Body body>
void cdecl_row(VexmCpu* cpu) {
  std::uint32_t eax = body(cpu);
  cpu->gpr[VEXM_EAX] = eax;
  cpu->gpr[VEXM_ESP] += 4;
}

}  // namespace tarn::native::win32
