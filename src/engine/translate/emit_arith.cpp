// Integer arithmetic through the reference routines: ALU and shifts
// (vexm_alu), NOT/NEG/INC/DEC (vexm_alu_unary), multiply, divide and the
// double shifts. The routines write the lazy flag record themselves.
#include "translate/translate_internal.h"
#include "vexmill/semantics.h"

namespace vexmill::jit {
namespace {

// Slot of the translated frame that keeps r11 across a helper call.
constexpr int32_t kSpillSlot = 0;

void save_pointer(Tx& t) { vexm_emit_store64(&t.as, RSP, kSpillSlot, R11); }
void restore_pointer(Tx& t) { vexm_emit_load64(&t.as, R11, RSP, kSpillSlot); }

// esi = the destination's value; a memory destination keeps its host pointer in the spill slot.
void load_destination(Tx& t, const VexmOperand& dst, int width) {
  if (dst.kind == VEXM_OPERAND_MEM) {
    emit_mem_prepare_w(t, dst, width);
    emit_load_w(t, RSI, width);
    save_pointer(t);
  } else {
    gpr_load(t, RSI, dst.reg, width);
  }
}

// Stores eax back to the destination loaded by load_destination.
void store_destination(Tx& t, const VexmOperand& dst, int width) {
  if (dst.kind == VEXM_OPERAND_MEM) {
    restore_pointer(t);
    emit_store_w(t, RAX, width);
  } else {
    gpr_store(t, dst.reg, RAX, width);
  }
}

void emit_alu(Tx& t, const VexmInsn& insn) {
  const VexmOperand& dst = insn.operands[0];
  const VexmOperand& src = insn.operands[1];
  const int w = dst.width;
  const unsigned op = insn.alu_op;
  if (src.kind == VEXM_OPERAND_MEM) {
    emit_operand_value(t, RDX, src, w);  // the memory source first; the destination is a register
    load_destination(t, dst, w);
  } else {
    load_destination(t, dst, w);
    // A shift count is CL or an immediate; other sources are at the destination width.
    emit_operand_value(t, RDX, src, src.kind == VEXM_OPERAND_GPR ? src.width : w);
  }
  vexm_emit_mov_r32_imm32(&t.as, RDI, op);
  vexm_emit_mov_r32_imm32(&t.as, RCX, static_cast<uint32_t>(w));
  emit_flags_arg(t, R8);
  emit_call(t, reinterpret_cast<const void*>(&vexm_alu));
  if (op != VEXM_ALU_CMP && op != VEXM_ALU_TEST) store_destination(t, dst, w);
}

void emit_unary(Tx& t, const VexmInsn& insn) {
  const VexmOperand& dst = insn.operands[0];
  const int w = dst.width;
  load_destination(t, dst, w);
  vexm_emit_mov_r32_imm32(&t.as, RDI, insn.alu_op);
  vexm_emit_mov_r32_imm32(&t.as, RDX, static_cast<uint32_t>(w));
  emit_flags_arg(t, RCX);
  emit_call(t, reinterpret_cast<const void*>(&vexm_alu_unary));
  store_destination(t, dst, w);
}

void emit_multiply(Tx& t, const VexmInsn& insn) {
  const bool is_signed = insn.op == VEXM_OP_IMUL;
  if (insn.operand_count == 1) {
    const int w = insn.operands[0].width;
    emit_operand_value(t, RSI, insn.operands[0], w);
    vexm_emit_mov_r32_imm32(&t.as, RDX, is_signed ? 1 : 0);
    vexm_emit_mov_r32_imm32(&t.as, RCX, static_cast<uint32_t>(w));
    emit_cpu_arg(t);
    emit_call(t, reinterpret_cast<const void*>(&vexm_multiply_accumulator));
    return;
  }
  const VexmOperand& dst = insn.operands[0];
  const int w = dst.width;
  if (insn.operand_count == 3) {
    emit_operand_value(t, RSI, insn.operands[1], w);
    vexm_emit_mov_r32_imm32(&t.as, RDX, insn.operands[2].imm & vexm_width_mask(w));
  } else {
    emit_operand_value(t, RSI, insn.operands[1], w);
    gpr_load(t, RDX, dst.reg, w);
  }
  vexm_emit_mov_r32_imm32(&t.as, RCX, dst.reg);
  vexm_emit_mov_r32_imm32(&t.as, R8, static_cast<uint32_t>(w));
  emit_cpu_arg(t);
  emit_call(t, reinterpret_cast<const void*>(&vexm_imul_to_register));
}

void emit_divide(Tx& t, const VexmInsn& insn) {
  emit_operand_value(t, RSI, insn.operands[0], 4);
  vexm_emit_mov_r32_imm32(&t.as, RDX, insn.op == VEXM_OP_IDIV ? 1 : 0);
  emit_cpu_arg(t);
  emit_call(t, reinterpret_cast<const void*>(&jit_divide));
  vexm_emit_mov_r32_imm32(&t.as, R10, t.eip);
  vexm_emit_test_r32_r32(&t.as, RAX, RAX);
  emit_divide_jump(t, 4);  // zero: divide error
}

void emit_double_shift(Tx& t, const VexmInsn& insn) {
  const VexmOperand& dst = insn.operands[0];
  if (dst.kind == VEXM_OPERAND_MEM) {
    emit_mem_prepare_w(t, dst, 4);
    vexm_emit_mov_r64_r64(&t.as, RSI, R11);
  } else {
    vexm_emit_lea64(&t.as, RSI, RBX, gpr_offset(dst.reg));
  }
  gpr_load(t, RDX, insn.operands[1].reg, 4);
  const VexmOperand& count = insn.operands[2];
  if (count.kind == VEXM_OPERAND_IMM) vexm_emit_mov_r32_imm32(&t.as, RCX, count.imm & 0xFF);
  else gpr_load(t, RCX, VEXM_ECX, 1);
  vexm_emit_mov_r32_imm32(&t.as, R8, insn.op == VEXM_OP_SHLD ? 1 : 0);
  emit_cpu_arg(t);
  emit_call(t, reinterpret_cast<const void*>(&vexm_cpu_double_shift32));
}

void emit_setcc(Tx& t, const VexmInsn& insn) {
  emit_cond_value(t, insn.cond);
  const VexmOperand& dst = insn.operands[0];
  if (dst.kind == VEXM_OPERAND_GPR) {
    gpr_store(t, dst.reg, RAX, 1);
    return;
  }
  vexm_emit_mov_r32_r32(&t.as, RDX, RAX);
  emit_mem_prepare_w(t, dst, 1);
  vexm_emit_store8_reg(&t.as, R11, 0, RDX);
}

}  // namespace

Emitted emit_arith(Tx& t, const VexmInsn& insn) {
  switch (insn.op) {
    case VEXM_OP_ALU: emit_alu(t, insn); return Emitted::next;
    case VEXM_OP_ALU_UNARY: emit_unary(t, insn); return Emitted::next;
    case VEXM_OP_MUL:
    case VEXM_OP_IMUL: emit_multiply(t, insn); return Emitted::next;
    case VEXM_OP_DIV:
    case VEXM_OP_IDIV: emit_divide(t, insn); return Emitted::next;
    case VEXM_OP_SHLD:
    case VEXM_OP_SHRD: emit_double_shift(t, insn); return Emitted::next;
    case VEXM_OP_SETCC: emit_setcc(t, insn); return Emitted::next;
    default: return Emitted::missing;
  }
}

}  // namespace vexmill::jit
