// String instructions with and without repeat prefixes.
#include "core/internal.h"
#include "vexmill/semantics.h"

namespace {

// One element; on a fault *fault receives the address that failed.
bool element(VexmCpu* cpu, const VexmMem* mem, unsigned op, int width, uint32_t step,
             uint32_t* fault) {
  uint32_t* gpr = cpu->gpr;
  // The addresses are copied first and the registers advance only after every access has
  // succeeded, so a fault leaves ESI and EDI on the failing element.
  const uint32_t esi = gpr[VEXM_ESI], edi = gpr[VEXM_EDI];
  uint32_t a = 0, b = 0;
  switch (op) {
    case VEXM_STRING_MOVS:
      // The comma expression stores the failing address and then returns false.
      if (!vexm_mem_read(mem, esi, width, &a)) return *fault = esi, false;
      if (!vexm_mem_write(mem, edi, width, a)) return *fault = edi, false;
      break;
    case VEXM_STRING_STOS:
      if (!vexm_mem_write(mem, edi, width, gpr[VEXM_EAX])) return *fault = edi, false;
      break;
    case VEXM_STRING_LODS:
      if (!vexm_mem_read(mem, esi, width, &a)) return *fault = esi, false;
      vexm_reg_write(cpu, VEXM_EAX, width, a);
      break;
    case VEXM_STRING_SCAS:
      if (!vexm_mem_read(mem, edi, width, &b)) return *fault = edi, false;
      // Only the flags of the comparison matter here; the accumulator is the left operand and
      // memory the right.
      vexm_alu(VEXM_ALU_CMP, gpr[VEXM_EAX], b, width, &cpu->flags);
      break;
    default:  // CMPS
      if (!vexm_mem_read(mem, esi, width, &a)) return *fault = esi, false;
      if (!vexm_mem_read(mem, edi, width, &b)) return *fault = edi, false;
      // The ESI element is the left operand, so the flags describe [ESI] - [EDI].
      vexm_alu(VEXM_ALU_CMP, a, b, width, &cpu->flags);
      break;
  }
  // STOS and SCAS never touch ESI, and LODS never touches EDI. The addition wraps at 32 bits,
  // which also makes a backward step work.
  if (op != VEXM_STRING_STOS && op != VEXM_STRING_SCAS) gpr[VEXM_ESI] = esi + step;
  if (op != VEXM_STRING_LODS) gpr[VEXM_EDI] = edi + step;
  return true;
}

// REP STOS and REP MOVS forward over plain memory: one host fill or copy.
bool fast_path(VexmCpu* cpu, const VexmMem* mem, unsigned op, int width) {
  if (cpu->df) return false;
  uint32_t* gpr = cpu->gpr;
  // Widened because a count of 0xFFFFFFFF at width 4 does not fit 32 bits.
  const uint64_t bytes = (uint64_t)width * gpr[VEXM_ECX];
  if (op == VEXM_STRING_STOS) {
    const uint32_t eax = gpr[VEXM_EAX];
    // The bytes of EAX in little-endian order, of which a narrower fill uses the first width
    // bytes.
    const uint8_t pattern[4] = {(uint8_t)eax, (uint8_t)(eax >> 8), (uint8_t)(eax >> 16),
                                (uint8_t)(eax >> 24)};
    if (!vexm_mem_fill(mem, gpr[VEXM_EDI], pattern, width, gpr[VEXM_ECX])) return false;
  } else if (op == VEXM_STRING_MOVS) {
    if (bytes > UINT32_MAX) return false;
    // A refusal leaves all registers untouched, so the caller can still run the element loop from
    // the start.
    if (!vexm_mem_copy_disjoint(mem, gpr[VEXM_EDI], gpr[VEXM_ESI], (uint32_t)bytes)) return false;
    gpr[VEXM_ESI] += (uint32_t)bytes;
  } else {
    return false;
  }
  // The registers end up as the element loop would leave them: EDI past the last element and ECX
  // at zero.
  gpr[VEXM_EDI] += (uint32_t)bytes;
  gpr[VEXM_ECX] = 0;
  return true;
}

}  // namespace

extern "C" {

int vexm_string_is_supported(unsigned op, unsigned rep, int width) {
  if (op >= VEXM_STRING_OP_COUNT || rep > VEXM_REP_REPNE || !vexmill::width_ok(width)) return 0;
  // REPNE is accepted only for the two comparing operations, since its stop condition depends on
  // ZF.
  return rep != VEXM_REP_REPNE || op == VEXM_STRING_SCAS || op == VEXM_STRING_CMPS;
}

int vexm_string_execute(VexmCpu* cpu, const VexmMem* mem, const VexmInsn* insn,
                        uint32_t* fault_addr) {
  if (!cpu || !insn) return VEXM_STRING_FAULT;
  const unsigned op = insn->string_op, rep = insn->rep;
  const int width = insn->string_width;
  if (!vexm_string_is_supported(op, rep, width)) return VEXM_STRING_UNDEFINED_REP;
  // Going backwards, the step is the two's complement of the width: 0xFFFFFFFC for width 4.
  const uint32_t step = cpu->df ? 0u - (uint32_t)width : (uint32_t)width;
  uint32_t fault = 0;
  auto faulted = [&] {
    if (fault_addr) *fault_addr = fault;
    return VEXM_STRING_FAULT;
  };
  if (rep == VEXM_REP_NONE) return element(cpu, mem, op, width, step, &fault) ? VEXM_STRING_OK : faulted();
  // A reference, so each decrement lands in the CPU state. After a fault ECX still counts the
  // failing element, and running the instruction again continues from there.
  uint32_t& ecx = cpu->gpr[VEXM_ECX];
  // A zero count does no access and leaves the flags alone.
  if (ecx == 0 || fast_path(cpu, mem, op, width)) return VEXM_STRING_OK;
  const bool compares = op == VEXM_STRING_SCAS || op == VEXM_STRING_CMPS;
  while (ecx != 0) {
    if (!element(cpu, mem, op, width, step, &fault)) return faulted();
    --ecx;
    // REPNE stops once ZF is set, the other prefix once it is clear. The count drops first, so
    // REPNE SCAS with ECX = 5 and a match on the third element ends with ECX = 2.
    if (compares && vexm_flag_zf(&cpu->flags) == (rep == VEXM_REP_REPNE ? 1 : 0)) break;
  }
  return VEXM_STRING_OK;
}

}  // extern "C"
