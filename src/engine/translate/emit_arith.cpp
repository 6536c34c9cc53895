// Integer arithmetic. ADD..TEST, NOT/NEG/INC/DEC and SHL/SHR/SAR run as host
// operations that store the lazy flag record themselves, unless a later
// instruction of the block overwrites it first; ADC, SBB and the rotates go
// through vexm_alu, multiply, divide and the double shifts through their
// routines, which write the record as the interpreter does.
#include <cstddef>

#include "translate/translate_internal.h"
#include "vexmill/semantics.h"

namespace vexmill::jit {
namespace {

// Slot of the translated frame that keeps r11 across a helper call.
constexpr int32_t kSpillSlot = 0;

void save_pointer(Tx& t) { vexm_emit_store64(&t.as, RSP, kSpillSlot, R11); }
void restore_pointer(Tx& t) { vexm_emit_load64(&t.as, R11, RSP, kSpillSlot); }

void mask_to(Tx& t, int reg, int width) {
  if (width < 4) vexm_emit_alu_r32_imm32(&t.as, VEXM_AND, reg, imm32(vexm_width_mask(width)));
}

// esi = the destination's value; a memory destination leaves its host address in r11.
void load_destination(Tx& t, const VexmOperand& dst, int width) {
  if (dst.kind == VEXM_OPERAND_MEM) {
    emit_mem_prepare_w(t, dst, width);
    emit_load_w(t, RSI, width);
  } else {
    gpr_load(t, RSI, dst.reg, width);
  }
}

// Stores eax to the destination load_destination read (r11 still its address).
void store_destination(Tx& t, const VexmOperand& dst, int width) {
  if (dst.kind == VEXM_OPERAND_MEM) emit_store_w(t, RAX, width);
  else gpr_store(t, dst.reg, RAX, width);
}

// The two-operand operations the host runs itself.
struct InlineAlu {
  unsigned op;
  int host_op;
  int kind;
  bool writes_destination;
};
constexpr InlineAlu kInlineAlu[] = {
    {VEXM_ALU_ADD, VEXM_ADD, VEXM_FLAGS_ADD, true},    {VEXM_ALU_OR, VEXM_OR, VEXM_FLAGS_LOGIC, true},
    {VEXM_ALU_AND, VEXM_AND, VEXM_FLAGS_LOGIC, true},  {VEXM_ALU_SUB, VEXM_SUB, VEXM_FLAGS_SUB, true},
    {VEXM_ALU_XOR, VEXM_XOR, VEXM_FLAGS_LOGIC, true},  {VEXM_ALU_CMP, VEXM_SUB, VEXM_FLAGS_SUB, false},
    {VEXM_ALU_TEST, VEXM_AND, VEXM_FLAGS_LOGIC, false},
};

// The row of an operation table for `op`, or NULL.
template <typename Row, size_t N>
const Row* row_for(const Row (&table)[N], unsigned op) {
  for (const Row& r : table)
    if (r.op == op) return &r;
  return nullptr;
}

void emit_alu_inline(Tx& t, const VexmInsn& insn, const InlineAlu& k) {
  const VexmOperand& dst = insn.operands[0];
  const VexmOperand& src = insn.operands[1];
  const int w = dst.width;
  const bool imm = src.kind == VEXM_OPERAND_IMM;
  const uint32_t imm_value = src.imm & vexm_width_mask(w);
  if (src.kind == VEXM_OPERAND_MEM) {
    emit_operand_value(t, RDX, src, w);  // the memory source first; the destination is a register
    gpr_load(t, RSI, dst.reg, w);
  } else {
    load_destination(t, dst, w);
    if (!imm) gpr_load(t, RDX, src.reg, w);
  }
  vexm_emit_mov_r32_r32(&t.as, RAX, RSI);
  if (imm) vexm_emit_alu_r32_imm32(&t.as, k.host_op, RAX, imm32(imm_value));
  else vexm_emit_alu_r32_r32(&t.as, k.host_op, RAX, RDX);
  if (k.kind != VEXM_FLAGS_LOGIC) mask_to(t, RAX, w);
  const bool dead = flag_write_is_dead(t);
  if (!dead) emit_flag_record(t, {RSI, 0}, imm ? RecordOperand{-1, imm_value} : RecordOperand{RDX, 0}, RAX, k.kind, w);
  if (k.writes_destination) store_destination(t, dst, w);
  if (!dead) note_flag_store(t, k.kind, w, w == 4);
}

void emit_unary(Tx& t, const VexmInsn& insn) {
  const VexmOperand& dst = insn.operands[0];
  const int w = dst.width;
  const unsigned op = insn.alu_op;
  const bool dead = op == VEXM_UNARY_NOT || flag_write_is_dead(t);
  const bool keeps_carry = op == VEXM_UNARY_INC || op == VEXM_UNARY_DEC;
  // Before the operand: finding CF may take a call.
  if (keeps_carry && !dead) emit_save_carry(t);
  load_destination(t, dst, w);
  int kind = VEXM_FLAGS_SUB;
  RecordOperand a{RSI, 0}, b{-1, 1};
  switch (op) {
    case VEXM_UNARY_NOT:
      vexm_emit_mov_r32_r32(&t.as, RAX, RSI);
      vexm_emit_alu_r32_imm32(&t.as, VEXM_XOR, RAX, imm32(vexm_width_mask(w)));
      break;
    case VEXM_UNARY_NEG:
      vexm_emit_alu_r32_r32(&t.as, VEXM_XOR, RAX, RAX);
      vexm_emit_alu_r32_r32(&t.as, VEXM_SUB, RAX, RSI);
      a = {-1, 0};
      b = {RSI, 0};
      break;
    default:
      vexm_emit_mov_r32_r32(&t.as, RAX, RSI);
      vexm_emit_alu_r32_imm32(&t.as, op == VEXM_UNARY_INC ? VEXM_ADD : VEXM_SUB, RAX, 1);
      kind = op == VEXM_UNARY_INC ? VEXM_FLAGS_INC : VEXM_FLAGS_DEC;
      break;
  }
  if (op != VEXM_UNARY_NOT) mask_to(t, RAX, w);
  if (!dead) emit_flag_record(t, a, b, RAX, kind, w);
  store_destination(t, dst, w);
  if (!dead) note_flag_store(t, kind, w, w == 4);
}

struct InlineShift {
  unsigned op;
  int host_op;
  int kind;
};
constexpr InlineShift kInlineShift[] = {
    {VEXM_ALU_SHL, VEXM_SHL, VEXM_FLAGS_SHL},
    {VEXM_ALU_SHR, VEXM_SHR, VEXM_FLAGS_SHR},
    {VEXM_ALU_SAR, VEXM_SAR, VEXM_FLAGS_SAR},
};

void emit_shift_inline(Tx& t, const VexmInsn& insn, const InlineShift& k) {
  const VexmOperand& dst = insn.operands[0];
  const VexmOperand& count = insn.operands[1];
  const int w = dst.width;
  const bool by_cl = count.kind == VEXM_OPERAND_GPR;
  const uint32_t c = count.imm & 31;
  // The access is checked even when the count turns out to be 0, as the processor does.
  if (dst.kind == VEXM_OPERAND_MEM) emit_mem_prepare_w(t, dst, w);
  if (!by_cl && c == 0) return;
  const bool dead = flag_write_is_dead(t);
  if (dst.kind == VEXM_OPERAND_MEM) emit_load_w(t, RSI, w);
  else gpr_load(t, RSI, dst.reg, w);
  VexmEmitSite skip{};
  if (by_cl) {
    gpr_load(t, RCX, VEXM_ECX, 1);
    vexm_emit_alu_r32_imm32(&t.as, VEXM_AND, RCX, 31);
    skip = vexm_emit_jcc_rel32(&t.as, VEXM_COND_Z);  // a zero count changes nothing
  }
  vexm_emit_mov_r32_r32(&t.as, RAX, RSI);
  if (k.op == VEXM_ALU_SAR && w < 4) {
    const uint8_t bits = static_cast<uint8_t>(32 - 8 * w);
    vexm_emit_shift_r32_imm8(&t.as, VEXM_SHL, RAX, bits);
    vexm_emit_shift_r32_imm8(&t.as, VEXM_SAR, RAX, bits);
  }
  if (by_cl) vexm_emit_shift_r32_cl(&t.as, k.host_op, RAX);
  else vexm_emit_shift_r32_imm8(&t.as, k.host_op, RAX, static_cast<uint8_t>(c));
  if (k.op != VEXM_ALU_SHR) mask_to(t, RAX, w);
  if (!dead) emit_flag_record(t, {RSI, 0}, by_cl ? RecordOperand{RCX, 0} : RecordOperand{-1, c}, RAX, k.kind, w);
  store_destination(t, dst, w);
  if (by_cl) {
    vexm_emit_bind(&t.as, skip.pos, skip.end);
    if (!dead) t.flags.kind = -1;  // written or not, depending on CL
  } else if (!dead) {
    note_flag_store(t, k.kind, w, w == 4);
  }
}

// ADC, SBB and the rotates: vexm_alu computes the result and writes the record.
void emit_alu_routine(Tx& t, const VexmInsn& insn) {
  const VexmOperand& dst = insn.operands[0];
  const VexmOperand& src = insn.operands[1];
  const int w = dst.width;
  const unsigned op = insn.alu_op;
  if (src.kind == VEXM_OPERAND_MEM) {
    emit_operand_value(t, RDX, src, w);  // the memory source first; the destination is a register
    load_destination(t, dst, w);
  } else {
    load_destination(t, dst, w);
    // A rotate count is CL or an immediate; other sources are at the destination width.
    emit_operand_value(t, RDX, src, src.kind == VEXM_OPERAND_GPR ? src.width : w);
  }
  if (dst.kind == VEXM_OPERAND_MEM) save_pointer(t);
  vexm_emit_mov_r32_imm32(&t.as, RDI, op);
  vexm_emit_mov_r32_imm32(&t.as, RCX, static_cast<uint32_t>(w));
  emit_flags_arg(t, R8);
  emit_call(t, reinterpret_cast<const void*>(&vexm_alu));
  if (dst.kind == VEXM_OPERAND_MEM) restore_pointer(t);
  store_destination(t, dst, w);
  const bool carry_op = op == VEXM_ALU_ADC || op == VEXM_ALU_SBB;
  t.flags.kind = carry_op ? VEXM_FLAGS_EXPLICIT : -1;
  t.flags.width = 0;
}

void emit_alu(Tx& t, const VexmInsn& insn) {
  if (const InlineAlu* k = row_for(kInlineAlu, insn.alu_op)) emit_alu_inline(t, insn, *k);
  else if (const InlineShift* s = row_for(kInlineShift, insn.alu_op)) emit_shift_inline(t, insn, *s);
  else emit_alu_routine(t, insn);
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
    t.flags.kind = -1;
    return;
  }
  const VexmOperand& dst = insn.operands[0];
  const int w = dst.width;
  const int source = flag_write_is_dead(t) ? RAX : RSI;
  emit_operand_value(t, source, insn.operands[1], w);
  if (insn.operand_count == 3) vexm_emit_mov_r32_imm32(&t.as, RDX, insn.operands[2].imm & vexm_width_mask(w));
  else gpr_load(t, RDX, dst.reg, w);
  if (source == RAX) {
    // Nothing reads the flags: the low half of the host product is the result.
    vexm_emit_imul_r64_r64(&t.as, RAX, RDX);
    gpr_store(t, dst.reg, RAX, w);
    return;
  }
  vexm_emit_mov_r32_imm32(&t.as, RCX, dst.reg);
  vexm_emit_mov_r32_imm32(&t.as, R8, static_cast<uint32_t>(w));
  emit_cpu_arg(t);
  emit_call(t, reinterpret_cast<const void*>(&vexm_imul_to_register));
  t.flags.kind = -1;
}

void emit_divide(Tx& t, const VexmInsn& insn) {
  emit_operand_value(t, RSI, insn.operands[0], 4);
  vexm_emit_mov_r32_imm32(&t.as, RDX, insn.op == VEXM_OP_IDIV ? 1 : 0);
  emit_cpu_arg(t);
  emit_call(t, reinterpret_cast<const void*>(&jit_divide));
  vexm_emit_mov_r32_imm32(&t.as, R10, t.eip);
  vexm_emit_test_r32_r32(&t.as, RAX, RAX);
  emit_divide_jump(t, VEXM_COND_Z);  // zero: divide error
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
  t.flags.kind = -1;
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
    case VEXM_OP_SETCC: vexm_x64_emit_setcc(t, insn); return Emitted::next;
    default: return Emitted::missing;
  }
}

}  // namespace vexmill::jit
