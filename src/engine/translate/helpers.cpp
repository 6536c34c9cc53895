// Routines translated code calls for the instructions it does not inline.
#include "translate/translate_internal.h"
#include "vexmill/semantics.h"

namespace vexmill::jit {

// Runs string instructions and 32-bit divides for translated code through the shared semantics
// routines, on the guest state in the CPU record.
int jit_string(VexmCpu* cpu, const VexmMem* mem, uint32_t packed) {
  VexmInsn insn{};
  insn.op = VEXM_OP_STRING;
  // One byte per field, lowest first: 0x00040102 gives operation 2, rep 1, width 4.
  insn.string_op = static_cast<uint8_t>(packed);
  insn.rep = static_cast<uint8_t>(packed >> 8);
  insn.string_width = static_cast<uint8_t>(packed >> 16);
  insn.address_width = 32;
  return vexm_string_execute(cpu, mem, &insn, nullptr) == VEXM_STRING_OK ? 0 : 1;
}

// Returns 1 on success, the reverse of jit_string, where 0 is success.
int jit_divide(VexmCpu* cpu, uint32_t divisor, int is_signed) {
  uint32_t quotient = 0, remainder = 0;
  const uint32_t hi = cpu->gpr[VEXM_EDX], lo = cpu->gpr[VEXM_EAX];
  const int ok = is_signed ? vexm_alu_idiv(hi, lo, divisor, 4, &quotient, &remainder, &cpu->flags)
                           : vexm_alu_div(hi, lo, divisor, 4, &quotient, &remainder, &cpu->flags);
  // Leaves before either register is written, so a failed divide keeps the dividend in EDX:EAX.
  if (!ok) return 0;
  cpu->gpr[VEXM_EAX] = quotient;
  cpu->gpr[VEXM_EDX] = remainder;
  return 1;
}

}  // namespace vexmill::jit
