// Which decoded instruction forms the translator accepts; everything else
// ends a block before it (or, at a block's start, stops the run).
#include "translate/fp_internal.h"
#include "translate/translate_internal.h"
#include "vexmill/semantics.h"

namespace vexmill::jit {
namespace {

// Judges an instruction purely from its decoded fields; nothing is emitted and no state is kept.
// can_emit turns away 16-bit addressing first, then picks a check by operation, built from the
// small operand predicates, while x87 and SIMD forms go to their own checks. The emitters lean on
// these answers: emit_mov, for one, uses the destination's width for both operands without
// checking the source's. Accepting a new shape here therefore needs an emitter that handles it.
bool width_ok(int w) { return w == 1 || w == 2 || w == 4; }
bool is_gpr(const VexmOperand& o) { return o.kind == VEXM_OPERAND_GPR && o.reg < 8; }
bool is_mem(const VexmOperand& o) { return o.kind == VEXM_OPERAND_MEM; }
bool is_imm(const VexmOperand& o) { return o.kind == VEXM_OPERAND_IMM; }
bool is_rm(const VexmOperand& o) { return is_gpr(o) || is_mem(o); }
bool is_rm32(const VexmOperand& o) { return is_rm(o) && o.width == 4; }
// Relative immediates are branch targets; the data forms refuse them, so a displacement is not
// taken for a plain value.
bool is_rel(const VexmOperand& o) { return is_imm(o) && o.relative; }
// The width matters as much as the number: register 1 at width 4 is ECX, which is no shift count.
bool is_cl(const VexmOperand& o) { return is_gpr(o) && o.width == 1 && o.reg == VEXM_ECX; }
bool is_count(const VexmOperand& o) { return (is_imm(o) && !o.relative) || is_cl(o); }

// ADD..TEST and MOV: register or memory destination; a source of the same
// width or an immediate; never memory to memory.
bool two_operand_form(const VexmInsn& i) {
  if (i.operand_count != 2) return false;
  const VexmOperand &d = i.operands[0], &s = i.operands[1];
  if (!is_rm(d) || !width_ok(d.width)) return false;
  // The immediate's own width is not compared; emit_alu and emit_test mask it to the destination's
  // width.
  if (is_imm(s)) return !s.relative;
  return is_rm(s) && s.width == d.width && !(is_mem(d) && is_mem(s));
}

bool accept_alu(const VexmInsn& i) {
  switch (i.alu_op) {
    case VEXM_ALU_ADD: case VEXM_ALU_OR: case VEXM_ALU_AND: case VEXM_ALU_SUB: case VEXM_ALU_XOR:
    case VEXM_ALU_CMP: case VEXM_ALU_TEST: case VEXM_ALU_ADC: case VEXM_ALU_SBB:
      return two_operand_form(i);
    case VEXM_ALU_SHL: case VEXM_ALU_SHR: case VEXM_ALU_SAR: case VEXM_ALU_ROL: case VEXM_ALU_ROR:
    case VEXM_ALU_RCL: case VEXM_ALU_RCR:
      // The count's width is independent of the destination's: SHL of a 4-byte register by the
      // 1-byte CL passes.
      return i.operand_count == 2 && is_rm(i.operands[0]) && width_ok(i.operands[0].width) &&
             is_count(i.operands[1]);
    default: return false;
  }
}

bool accept_imul(const VexmInsn& i) {
  if (i.operand_count == 1) return is_rm(i.operands[0]) && width_ok(i.operands[0].width);
  const VexmOperand &d = i.operands[0], &s = i.operands[1];
  // Only the one-operand form multiplies bytes; these forms need a 16- or 32-bit register as
  // destination.
  if (!is_gpr(d) || (d.width != 2 && d.width != 4) || !is_rm(s) || s.width != d.width) return false;
  // Also refuses a count of 0 or above 3, which the lines before let through.
  return i.operand_count == 2 || (i.operand_count == 3 && is_imm(i.operands[2]));
}

bool no_operands(const VexmInsn& i) { return i.operand_count == 0; }

}  // namespace

bool can_emit(const VexmInsn& i) {
  // The bound of 3 keeps a larger operand count from reading past the operands examined here.
  for (uint32_t k = 0; k < i.operand_count && k < 3; ++k)
    if (is_mem(i.operands[k]) && i.operands[k].addr16) return false;
  const VexmOperand &a = i.operands[0], &b = i.operands[1];
  switch (i.op) {
    case VEXM_OP_ALU: return accept_alu(i);
    case VEXM_OP_ALU_UNARY:
      // Here alu_op is numbered by the VEXM_UNARY values, not the VEXM_ALU ones.
      return i.operand_count == 1 && is_rm(a) && width_ok(a.width) && i.alu_op < VEXM_UNARY_COUNT;
    case VEXM_OP_MOV: return two_operand_form(i);
    case VEXM_OP_MOVZX:
    case VEXM_OP_MOVSX:
      // The source must be strictly narrower: 1 to 2, 1 to 4 and 2 to 4 pass, 2 to 2 does not.
      return i.operand_count == 2 && is_gpr(a) && (a.width == 2 || a.width == 4) && is_rm(b) &&
             (b.width == 1 || b.width == 2) && b.width < a.width;
    case VEXM_OP_LEA: return i.operand_count == 2 && is_gpr(a) && a.width == 4 && is_mem(b);
    case VEXM_OP_PUSH: return i.operand_count == 1 && (is_rm32(a) || (is_imm(a) && !a.relative));
    case VEXM_OP_POP: return i.operand_count == 1 && is_rm32(a);
    case VEXM_OP_XCHG:
      // emit_xchg takes one operand as memory and the other as a register, so two memory operands
      // cannot be allowed.
      return i.operand_count == 2 && is_rm(a) && is_rm(b) && width_ok(a.width) && b.width == a.width &&
             !(is_mem(a) && is_mem(b));
    case VEXM_OP_JMP:
    case VEXM_OP_CALL: return i.operand_count == 1 && (is_rel(a) || is_rm32(a));
    case VEXM_OP_JCC:
    case VEXM_OP_LOOP:
    case VEXM_OP_LOOPE:
    case VEXM_OP_LOOPNE: return i.operand_count == 1 && is_rel(a);
    case VEXM_OP_SETCC: return i.cond < 16 && i.operand_count == 1 && is_rm(a) && a.width == 1;
    case VEXM_OP_RET: return no_operands(i) || (i.operand_count == 1 && is_imm(a) && !a.relative);
    case VEXM_OP_LEAVE: case VEXM_OP_CDQ: case VEXM_OP_PUSHFD: case VEXM_OP_POPFD: case VEXM_OP_CLD:
    case VEXM_OP_STD: case VEXM_OP_SAHF: case VEXM_OP_LAHF: case VEXM_OP_CPUID: case VEXM_OP_RDTSC:
      return no_operands(i);
    // Operands are ignored because nothing is emitted for them, though a 16-bit address was
    // already refused above.
    case VEXM_OP_NOP: return true;
    case VEXM_OP_MUL: return i.operand_count == 1 && is_rm(a) && width_ok(a.width);
    case VEXM_OP_IMUL: return accept_imul(i);
    case VEXM_OP_DIV:
    // emit_divide loads a 4-byte divisor, so the 8- and 16-bit forms are refused.
    case VEXM_OP_IDIV: return i.operand_count == 1 && is_rm32(a);
    case VEXM_OP_STRING:
      // The operation and width are range-checked before they reach the support query.
      return i.string_op < VEXM_STRING_OP_COUNT && width_ok(i.string_width) &&
             vexm_string_is_supported(i.string_op, i.rep, i.string_width);
    case VEXM_OP_SHLD:
    case VEXM_OP_SHRD:
      return i.operand_count == 3 && is_rm32(a) && is_gpr(b) && b.width == 4 && is_count(i.operands[2]);
    case VEXM_OP_X87: return x87_can_emit(i);
    case VEXM_OP_SIMD: return simd_can_emit(i);
    default: return false;
  }
}

}  // namespace vexmill::jit
