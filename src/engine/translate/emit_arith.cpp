// Integer arithmetic. Every ALU, unary, shift and rotate form runs as the same
// host instruction at the guest's width on the guest's values, so the host
// computes the result and every flag the guest instruction would; readers of
// the old flags (ADC, SBB, INC, DEC, rotates, shifts by CL) get them loaded
// into the host flags first. Multiply, divide and the double shifts go
// through their routines, which write the record.
#include <cstddef>

#include "translate/translate_internal.h"
#include "vexmill/semantics.h"

namespace vexmill::jit {
namespace {

// What an operation needs of the flags before it.
enum class Reads { nothing, carry, all };

struct AluRow {
  unsigned op;
  int host_op;
  bool writes_destination;
  Reads reads;
};
constexpr AluRow kAlu[] = {
    {VEXM_ALU_ADD, VEXM_ADD, true, Reads::nothing}, {VEXM_ALU_OR, VEXM_OR, true, Reads::nothing},
    {VEXM_ALU_ADC, VEXM_ADC, true, Reads::carry},   {VEXM_ALU_SBB, VEXM_SBB, true, Reads::carry},
    {VEXM_ALU_AND, VEXM_AND, true, Reads::nothing}, {VEXM_ALU_SUB, VEXM_SUB, true, Reads::nothing},
    {VEXM_ALU_XOR, VEXM_XOR, true, Reads::nothing}, {VEXM_ALU_CMP, VEXM_CMP, false, Reads::nothing},
};

// Shifts and rotates: what a count other than 0 leaves of the old flags.
struct ShiftRow {
  unsigned op;
  int host_op;
  Reads reads;
};
constexpr ShiftRow kShift[] = {
    {VEXM_ALU_SHL, VEXM_SHL, Reads::nothing}, {VEXM_ALU_SHR, VEXM_SHR, Reads::nothing},
    {VEXM_ALU_SAR, VEXM_SAR, Reads::nothing}, {VEXM_ALU_ROL, VEXM_ROL, Reads::all},
    {VEXM_ALU_ROR, VEXM_ROR, Reads::all},     {VEXM_ALU_RCL, VEXM_RCL, Reads::all},
    {VEXM_ALU_RCR, VEXM_RCR, Reads::all},
};

// The row of an operation table for `op`, or NULL.
template <typename Row, size_t N>
const Row* row_for(const Row (&table)[N], unsigned op) {
  for (const Row& r : table)
    if (r.op == op) return &r;
  return nullptr;
}

// Before the operands: a reader of the old flags may need a call to find them.
void settle_for(Tx& t, Reads reads) {
  if (reads != Reads::nothing && flags_settle(t)) t.out->carry_ins++;
}

void load_for(Tx& t, Reads reads) {
  if (reads != Reads::nothing) flags_to_host(t, reads == Reads::carry ? FlagsNeed::carry : FlagsNeed::all);
  flags_write_begin(t);
}

bool high_byte(const VexmOperand& op, int width) { return op.kind == VEXM_OPERAND_GPR && width == 1 && op.reg >= 4; }

// The destination the instruction operates on in place: its home register,
// its memory, or for AH..BH the high byte of rax holding its whole register
// (written back by finish_destination).
VexmEmitRm destination(Tx& t, const VexmOperand& op, int width) {
  if (op.kind == VEXM_OPERAND_MEM) return guest_memory(t, op, width);
  if (!high_byte(op, width)) return vexm_rm_reg(home(op.reg));
  gpr_load(t, RAX, op.reg & 3, 4);
  return vexm_rm_reg(VEXM_HIGH_BYTE + RAX);
}

void finish_destination(Tx& t, const VexmOperand& op, int width) {
  if (high_byte(op, width)) gpr_store(t, op.reg & 3, RAX, 4);
}

// A register source: its home, or its value in edx where the home cannot be
// named beside the destination (a high byte on either side).
int source_reg(Tx& t, const VexmOperand& src, const VexmOperand& dst, int width) {
  if (!high_byte(src, width) && !high_byte(dst, width)) return home(src.reg);
  gpr_load(t, RDX, src.reg, width);
  return RDX;
}

void emit_alu(Tx& t, const VexmInsn& insn, const AluRow& k) {
  const VexmOperand& dst = insn.operands[0];
  const VexmOperand& src = insn.operands[1];
  const int w = dst.width;
  settle_for(t, k.reads);
  if (src.kind == VEXM_OPERAND_MEM && !high_byte(dst, w)) {
    const VexmEmitRm s = guest_memory(t, src, w);
    load_for(t, k.reads);
    vexm_emit_alu_reg_rm(&t.as, k.host_op, w, home(dst.reg), s);
    flags_write_end(t);
    return;
  }
  int s = -1;
  if (src.kind == VEXM_OPERAND_MEM) emit_operand_value(t, s = RDX, src, w);  // beside a high byte
  else if (src.kind == VEXM_OPERAND_GPR) s = source_reg(t, src, dst, w);
  const VexmEmitRm d = destination(t, dst, w);
  load_for(t, k.reads);
  if (s < 0) vexm_emit_alu_rm_imm(&t.as, k.host_op, w, d, src.imm & vexm_width_mask(w));
  else vexm_emit_alu_rm(&t.as, k.host_op, w, d, s);
  flags_write_end(t);
  if (k.writes_destination) finish_destination(t, dst, w);
}

void emit_test(Tx& t, const VexmInsn& insn) {
  const VexmOperand& dst = insn.operands[0];
  const VexmOperand& src = insn.operands[1];
  const int w = dst.width;
  int s = -1;
  if (src.kind == VEXM_OPERAND_MEM) emit_operand_value(t, s = RDX, src, w);
  else if (src.kind == VEXM_OPERAND_GPR) s = source_reg(t, src, dst, w);
  const VexmEmitRm d = destination(t, dst, w);
  flags_write_begin(t);
  if (s < 0) vexm_emit_test_rm_imm(&t.as, w, d, src.imm & vexm_width_mask(w));
  else vexm_emit_test_rm(&t.as, w, d, s);
  flags_write_end(t);
}

void emit_shift(Tx& t, const VexmInsn& insn, const ShiftRow& k) {
  const VexmOperand& dst = insn.operands[0];
  const VexmOperand& count = insn.operands[1];
  const int w = dst.width;
  const bool by_cl = count.kind == VEXM_OPERAND_GPR;
  const uint8_t c = static_cast<uint8_t>(count.imm);
  if (!by_cl && (c & 31) == 0) {
    // Changes nothing, but the access is still checked, as the processor does.
    if (dst.kind == VEXM_OPERAND_MEM) guest_memory(t, dst, w);
    return;
  }
  // A count of CL may be 0 at run time, which keeps every flag.
  const Reads reads = by_cl ? Reads::all : k.reads;
  settle_for(t, reads);
  const VexmEmitRm d = destination(t, dst, w);
  if (by_cl) gpr_load(t, RCX, VEXM_ECX, 4);
  load_for(t, reads);
  if (by_cl) vexm_emit_shift_rm_cl(&t.as, k.host_op, w, d);
  else vexm_emit_shift_rm_imm(&t.as, k.host_op, w, d, c);
  flags_write_end(t);
  finish_destination(t, dst, w);
}

void emit_unary(Tx& t, const VexmInsn& insn) {
  const VexmOperand& dst = insn.operands[0];
  const int w = dst.width;
  const unsigned op = insn.alu_op;
  const bool inc_dec = op == VEXM_UNARY_INC || op == VEXM_UNARY_DEC;
  const Reads reads = inc_dec ? Reads::carry : Reads::nothing;
  settle_for(t, reads);
  const VexmEmitRm d = destination(t, dst, w);
  if (op == VEXM_UNARY_NOT) {
    vexm_emit_not_neg_rm(&t.as, 2, w, d);  // no flags
  } else {
    load_for(t, reads);
    if (inc_dec) vexm_emit_inc_dec_rm(&t.as, op == VEXM_UNARY_DEC, w, d);
    else vexm_emit_not_neg_rm(&t.as, 3, w, d);
    flags_write_end(t);
  }
  finish_destination(t, dst, w);
}

void emit_alu_op(Tx& t, const VexmInsn& insn) {
  if (insn.alu_op == VEXM_ALU_TEST) emit_test(t, insn);
  else if (const AluRow* k = row_for(kAlu, insn.alu_op)) emit_alu(t, insn, *k);
  else if (const ShiftRow* s = row_for(kShift, insn.alu_op)) emit_shift(t, insn, *s);
}

void emit_multiply(Tx& t, const VexmInsn& insn) {
  const bool is_signed = insn.op == VEXM_OP_IMUL;
  if (insn.operand_count == 1) {
    const int w = insn.operands[0].width;
    emit_operand_value(t, R10, insn.operands[0], w);
    emit_call(t, reinterpret_cast<const void*>(&vexm_multiply_accumulator),
              {arg_cpu(), arg_reg(R10), arg_imm(is_signed ? 1 : 0), arg_imm(static_cast<uint32_t>(w))},
              CallFlags::written, reg_bit(VEXM_EAX) | reg_bit(VEXM_EDX));
    return;
  }
  const VexmOperand& dst = insn.operands[0];
  const int w = dst.width;
  const bool dead = flag_write_is_dead(t);
  const int source = dead ? RAX : R10, other = dead ? RDX : R11;
  emit_operand_value(t, source, insn.operands[1], w);
  if (insn.operand_count == 3) vexm_emit_mov_r32_imm32(&t.as, other, insn.operands[2].imm & vexm_width_mask(w));
  else gpr_load(t, other, dst.reg, w);
  if (dead) {
    // Nothing reads the flags: the low half of the host product is the result.
    vexm_emit_imul_r64_r64(&t.as, RAX, RDX);
    flags_written_dead(t);
    gpr_store(t, dst.reg, RAX, w);
    return;
  }
  emit_call(t, reinterpret_cast<const void*>(&vexm_imul_to_register),
            {arg_cpu(), arg_reg(R10), arg_reg(R11), arg_imm(dst.reg), arg_imm(static_cast<uint32_t>(w))},
            CallFlags::written, reg_bit(dst.reg));
}

void emit_divide(Tx& t, const VexmInsn& insn) {
  emit_operand_value(t, R10, insn.operands[0], 4);
  emit_call(t, reinterpret_cast<const void*>(&jit_divide),
            {arg_cpu(), arg_reg(R10), arg_imm(insn.op == VEXM_OP_IDIV ? 1 : 0)}, CallFlags::kept,
            reg_bit(VEXM_EAX) | reg_bit(VEXM_EDX));
  vexm_emit_mov_r32_imm32(&t.as, R10, t.eip);
  vexm_emit_test_r32_r32(&t.as, RAX, RAX);
  emit_divide_jump(t, kCondZ);  // zero: divide error
}

void emit_double_shift(Tx& t, const VexmInsn& insn) {
  const VexmOperand& dst = insn.operands[0];
  // The routine shifts guest memory, or the register's slot in the record.
  if (dst.kind == VEXM_OPERAND_MEM) emit_mem_prepare_w(t, dst, 4);
  else vexm_emit_lea64(&t.as, R11, RBX, gpr_offset(dst.reg));
  gpr_load(t, R10, insn.operands[1].reg, 4);
  const VexmOperand& count = insn.operands[2];
  if (count.kind == VEXM_OPERAND_IMM) vexm_emit_mov_r32_imm32(&t.as, RAX, count.imm & 0xFF);
  else gpr_load(t, RAX, VEXM_ECX, 1);
  emit_call(t, reinterpret_cast<const void*>(&vexm_cpu_double_shift32),
            {arg_cpu(), arg_reg(R11), arg_reg(R10), arg_reg(RAX), arg_imm(insn.op == VEXM_OP_SHLD ? 1 : 0)},
            CallFlags::written, dst.kind == VEXM_OPERAND_MEM ? 0 : reg_bit(dst.reg));
}

}  // namespace

Emitted emit_arith(Tx& t, const VexmInsn& insn) {
  switch (insn.op) {
    case VEXM_OP_ALU: emit_alu_op(t, insn); return Emitted::next;
    case VEXM_OP_ALU_UNARY: emit_unary(t, insn); return Emitted::next;
    case VEXM_OP_MUL:
    case VEXM_OP_IMUL: emit_multiply(t, insn); return Emitted::next;
    case VEXM_OP_DIV:
    case VEXM_OP_IDIV: emit_divide(t, insn); return Emitted::next;
    case VEXM_OP_SHLD:
    case VEXM_OP_SHRD: emit_double_shift(t, insn); return Emitted::next;
    case VEXM_OP_SETCC: vexm_x64_emit_setcc(t, insn); return Emitted::next;
    default: return Emitted::missing;
  }
}

}  // namespace vexmill::jit
