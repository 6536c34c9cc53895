// x87 instructions in translated code. Accepted instructions run inline on
// the host x87 unit (whose format is the guest's, so loads, stores and
// arithmetic under the same control word are exact), with the top guest
// registers kept on the host stack across consecutive x87 instructions (the
// mirror, x87_mirror.cpp), in runs checked once at their start
// (x87_run.cpp). Guards on zero divisors and unordered compares leave a run
// for its slow continuation, the exact x87 routines on the VexmCpu.
#include <cstddef>

#include "translate/fp_internal.h"
#include "vexmill/x87_ops.h"

namespace vexmill::jit {
namespace {

int32_t x87_off(size_t field) { return static_cast<int32_t>(offsetof(VexmCpu, x87) + field); }
const int32_t kRegs = x87_off(offsetof(VexmX87, regs));
const int32_t kTags = x87_off(offsetof(VexmX87, tags));
const int32_t kTop = x87_off(offsetof(VexmX87, top));
const int32_t kControl = x87_off(offsetof(VexmX87, control));
const int32_t kStatus = x87_off(offsetof(VexmX87, status));
const int32_t kCensus = x87_off(offsetof(VexmX87, census));

bool is_st(const VexmOperand& o) { return o.kind == VEXM_OPERAND_ST && o.reg < 8; }
bool is_mem(const VexmOperand& o) { return o.kind == VEXM_OPERAND_MEM; }
bool mem_of(const VexmInsn& i, int a, int b = 0, int c = 0) {
  if (i.operand_count != 1 || !is_mem(i.operands[0])) return false;
  const int w = i.operands[0].width;
  return w == a || w == b || w == c;
}
// No operand or ST(i) alone.
bool st_or_none(const VexmInsn& i) { return i.operand_count == 0 || (i.operand_count == 1 && is_st(i.operands[0])); }

bool accept_arith(const VexmInsn& i) {
  if (i.x87_integer) return mem_of(i, 2, 4);
  if (i.operand_count == 1) return mem_of(i, 4, 8) || is_st(i.operands[0]);
  if (i.operand_count != 2 || !is_st(i.operands[0]) || !is_st(i.operands[1])) return false;
  const uint8_t d = i.operands[0].reg, s = i.operands[1].reg;
  if (d != 0 && s != 0) return false;
  return !i.x87_pops || (s == 0 && d > 0);  // the P forms: op ST(i), ST(0)
}

// Host x87 encodings.
void fstp_st0(Tx& t) { vexm_emit_x87_reg(&t.as, 0xDD, 0xD8); }
void host_reg_op(Tx& t, uint8_t group, int digit, int i) {
  vexm_emit_x87_reg(&t.as, group, static_cast<uint8_t>(0xC0 | digit << 3 | i));
}

// FLD or FILD of a memory operand: exact widening onto the host stack.
void x87_mem_load(Tx& t, const VexmInsn& insn, const VexmEmitRm& m) {
  const int w = insn.operands[0].width;
  if (insn.x87_integer || insn.x87_op == VEXM_X87_FILD) {
    if (w == 2) vexm_emit_x87_rm(&t.as, 0xDF, 0, m);
    else if (w == 4) vexm_emit_x87_rm(&t.as, 0xDB, 0, m);
    else vexm_emit_x87_rm(&t.as, 0xDF, 5, m);
    return;
  }
  vexm_emit_x87_rm(&t.as, w == 4 ? 0xD9 : 0xDD, 0, m);
}

// Host ST(0) = ST(0) op the memory operand, the D8/DC/DA/DE groups.
void x87_mem_arith(Tx& t, const VexmInsn& insn, int digit, const VexmEmitRm& m) {
  const int w = insn.operands[0].width;
  if (insn.x87_integer) vexm_emit_x87_rm(&t.as, w == 2 ? 0xDE : 0xDA, digit, m);
  else vexm_emit_x87_rm(&t.as, w == 4 ? 0xD8 : 0xDC, digit, m);
}

// /digit of the D8 group: ST(0) = ST(0) op operand (reversed: operand op ST(0)).
int arith_digit(const VexmInsn& insn) {
  static const int kDigit[4][2] = {{0, 0}, {4, 5}, {1, 1}, {6, 7}};
  return kDigit[insn.x87_arith & 3][insn.x87_reverse ? 1 : 0];
}
// /digit of the DC and DE groups: ST(i) = ST(i) op ST(0) (reversed: ST(0) op ST(i)).
int arith_digit_to_st_i(const VexmInsn& insn) {
  static const int kDigit[4][2] = {{0, 0}, {5, 4}, {1, 1}, {7, 6}};
  return kDigit[insn.x87_arith & 3][insn.x87_reverse ? 1 : 0];
}

// The (destination, source) ST indices of a register arithmetic form.
void arith_regs(const VexmInsn& insn, int* dst, int* src) {
  if (insn.operand_count == 2) {
    *dst = insn.operands[0].reg;
    *src = insn.operands[1].reg;
  } else if (insn.operand_count == 1) {
    *dst = 0;
    *src = insn.operands[0].reg;
  } else {
    *dst = 1;
    *src = 0;
  }
}

// The ST(i) of a compare or exchange (no operand: ST(1)).
int st_operand(const VexmInsn& insn) { return insn.operand_count == 1 ? insn.operands[0].reg : 1; }

uint8_t st_bit(int i) { return static_cast<uint8_t>(1u << i); }

// A value the host just pushed, mirrored and dirty.
void mirror_pushed(Tx& t) {
  t.x87.depth++;
  t.x87.dirty = static_cast<uint8_t>(t.x87.dirty << 1 | 1);
  t.x87.used = true;
}

// The mirror after the host popped its top.
void mirror_popped(Tx& t) {
  t.x87.depth--;
  t.x87.dirty = static_cast<uint8_t>(t.x87.dirty >> 1);
}

void host_pops(Tx& t, int n) {
  for (int k = 0; k < n; ++k) {
    fstp_st0(t);
    mirror_popped(t);
  }
}

// Guards that the mirrored ST(i) is not +-0: host FLDZ and FUCOMIP; unordered
// counts as nonzero.
void guard_nonzero_reg(Tx& t, int i) {
  vexm_emit_x87_reg(&t.as, 0xD9, 0xEE);                                // FLDZ
  vexm_emit_x87_reg(&t.as, 0xDF, static_cast<uint8_t>(0xE8 + i + 1));  // FUCOMIP ST(0), ST(i + 1)
  const VexmEmitSite unordered = vexm_emit_jcc_rel32(&t.as, kCondP);
  x87_run_exit(t, kCondZ);
  vexm_emit_bind(&t.as, unordered.pos, unordered.end);
}

// Guards that the memory operand is not zero.
void guard_nonzero_mem(Tx& t, const VexmInsn& insn, VexmEmitRm m) {
  const int w = insn.operands[0].width;
  if (insn.x87_integer) {
    if (w == 2) vexm_emit_movzx_rm(&t.as, 2, RAX, m);
    else vexm_emit_mov_reg_rm(&t.as, 4, RAX, m);
    vexm_emit_test_r32_r32(&t.as, RAX, RAX);
  } else if (w == 4) {
    vexm_emit_mov_reg_rm(&t.as, 4, RAX, m);
    vexm_emit_test_r32_imm32(&t.as, RAX, 0x7FFFFFFF);
  } else {
    VexmEmitRm high = m;
    high.disp += 4;
    vexm_emit_mov_reg_rm(&t.as, 4, RAX, high);
    vexm_emit_alu_r32_imm32(&t.as, VEXM_AND, RAX, 0x7FFFFFFF);
    vexm_emit_alu_reg_rm(&t.as, VEXM_OR, 4, RAX, m);
  }
  x87_run_exit(t, kCondZ);
}

// After a host compare: C0 from `below`, C3 = equal, C1 = C2 = 0 in the
// guest status; unordered (parity) leaves the run. eax and edx were zeroed
// before the compare.
void emit_compare_status(Tx& t, int below) {
  x87_run_exit(t, kCondP);
  vexm_emit_setcc_r8(&t.as, below, RAX);
  vexm_emit_setcc_r8(&t.as, kCondZ, RDX);
  vexm_emit_shift_r32_imm8(&t.as, VEXM_SHL, RAX, 8);
  vexm_emit_shift_r32_imm8(&t.as, VEXM_SHL, RDX, 14);
  vexm_emit_alu_r32_r32(&t.as, VEXM_OR, RAX, RDX);
  vexm_emit_load16_zx(&t.as, RDX, RBX, kStatus);
  vexm_emit_alu_r32_imm32(&t.as, VEXM_AND, RDX, ~(VEXM_X87_SW_C0 | VEXM_X87_SW_C1 | VEXM_X87_SW_C2 | VEXM_X87_SW_C3));
  vexm_emit_alu_r32_r32(&t.as, VEXM_OR, RDX, RAX);
  vexm_emit_store16_reg(&t.as, RBX, kStatus, RDX);
}

void zero_eax_edx(Tx& t) {
  vexm_emit_mov_r32_imm32(&t.as, RAX, 0);
  vexm_emit_mov_r32_imm32(&t.as, RDX, 0);
}

// Inline forms, on the mirror. The run that holds the instruction has
// checked the tags and the census at its start, loaded the guest's control
// word into the host unit when it differs, and has
// mirrored every register the instruction touches; TOP and the tags are
// the run's to write.

void fast_load(Tx& t, const VexmInsn& insn) {
  const VexmOperand& op = insn.operands[0];
  if (is_st(op)) vexm_emit_x87_reg(&t.as, 0xD9, static_cast<uint8_t>(0xC0 + op.reg));  // FLD ST(i)
  else x87_mem_load(t, insn, guest_memory(t, op, op.width));
  mirror_pushed(t);
}

void fast_constant(Tx& t, const VexmInsn& insn) {
  vexm_emit_x87_reg(&t.as, 0xD9, insn.x87_op == VEXM_X87_FLDZ ? 0xEE : 0xE8);
  mirror_pushed(t);
}

void fast_arith(Tx& t, const VexmInsn& insn) {
  const bool divide = insn.x87_arith == VEXM_X87_DIV;
  if (is_mem(insn.operands[0])) {
    const VexmEmitRm m = guest_memory(t, insn.operands[0], insn.operands[0].width);
    // FDIV needs a nonzero divisor; FDIVR divides by ST(0), which must be
    // nonzero too, so that the zero-divide flag is raised by the slow path.
    if (divide && !insn.x87_reverse) guard_nonzero_mem(t, insn, m);
    if (divide && insn.x87_reverse) guard_nonzero_reg(t, 0);
    x87_mem_arith(t, insn, arith_digit(insn), m);
    t.x87.dirty |= 1;
    return;
  }
  int dst = 0, src = 0;
  arith_regs(insn, &dst, &src);
  if (divide) guard_nonzero_reg(t, insn.x87_reverse ? dst : src);
  if (dst == 0) {
    host_reg_op(t, 0xD8, arith_digit(insn), src);
    t.x87.dirty |= 1;
    return;
  }
  host_reg_op(t, insn.x87_pops ? 0xDE : 0xDC, arith_digit_to_st_i(insn), dst);
  t.x87.dirty = static_cast<uint8_t>(t.x87.dirty | st_bit(dst));
  if (insn.x87_pops) mirror_popped(t);  // the host's P form popped
}

void fast_compare(Tx& t, const VexmInsn& insn) {
  if (insn.operand_count == 1 && is_mem(insn.operands[0])) {
    x87_mem_load(t, insn, guest_memory(t, insn.operands[0], insn.operands[0].width));
    zero_eax_edx(t);
    vexm_emit_x87_reg(&t.as, 0xDF, 0xE9);  // FUCOMIP: the operand against ST(0), the operand popped
    emit_compare_status(t, kCondA);       // ST(0) < operand: the operand is above
  } else {
    zero_eax_edx(t);
    vexm_emit_x87_reg(&t.as, 0xDB, static_cast<uint8_t>(0xE8 + st_operand(insn)));  // FUCOMI ST(0), ST(i)
    emit_compare_status(t, kCondB);
  }
  host_pops(t, insn.x87_pops);
}

void fast_store(Tx& t, const VexmInsn& insn) {
  const VexmOperand& op = insn.operands[0];
  if (is_mem(op)) {
    const VexmEmitRm m = guest_memory(t, op, op.width);
    vexm_emit_x87_rm(&t.as, op.width == 4 ? 0xD9 : 0xDD, insn.x87_pops ? 3 : 2, m);  // FST(P) m32 / m64
    if (insn.x87_pops) mirror_popped(t);
    return;
  }
  host_reg_op(t, 0xDD, insn.x87_pops ? 3 : 2, op.reg);  // FST(P) ST(i)
  t.x87.dirty = static_cast<uint8_t>(t.x87.dirty | st_bit(op.reg));
  if (insn.x87_pops) mirror_popped(t);
}

void fast_exchange(Tx& t, const VexmInsn& insn) {
  const int i = st_operand(insn);
  vexm_emit_x87_reg(&t.as, 0xD9, static_cast<uint8_t>(0xC8 + i));  // FXCH ST(i)
  t.x87.dirty = static_cast<uint8_t>(t.x87.dirty | 1u | st_bit(i));
}

void fast_sign(Tx& t, const VexmInsn& insn) {
  vexm_emit_x87_reg(&t.as, 0xD9, insn.x87_op == VEXM_X87_FCHS ? 0xE0 : 0xE1);
  t.x87.dirty |= 1;
}

void fast_sqrt(Tx& t, const VexmInsn&) {
  vexm_emit_x87_reg(&t.as, 0xD9, 0xFA);  // FSQRT
  vexm_emit_x87_reg(&t.as, 0xDF, 0xE0);  // FNSTSW AX: the host's C1
  vexm_emit_alu_r32_imm32(&t.as, VEXM_AND, RAX, VEXM_X87_SW_C1);
  vexm_emit_load16_zx(&t.as, RDX, RBX, kStatus);
  vexm_emit_alu_r32_imm32(&t.as, VEXM_AND, RDX, ~VEXM_X87_SW_C1);
  vexm_emit_alu_r32_r32(&t.as, VEXM_OR, RDX, RAX);
  vexm_emit_store16_reg(&t.as, RBX, kStatus, RDX);
  t.x87.dirty |= 1;
}

// What each inline form does to the stack. Registers deeper than ST(6)
// are never mirrored, so forms reaching them have no inline form.
bool effect_of(const VexmInsn& insn, X87Effect* e) {
  *e = X87Effect{};
  const bool mem = insn.operand_count >= 1 && is_mem(insn.operands[0]);
  switch (insn.x87_op) {
    case VEXM_X87_FLD:
    case VEXM_X87_FILD:
      if (!mem && insn.operands[0].reg > 5) return false;
      if (!mem) e->reads = st_bit(insn.operands[0].reg);
      e->push = true;
      return true;
    case VEXM_X87_FLDZ:
    case VEXM_X87_FLD1: e->push = true; return true;
    case VEXM_X87_FARITH: {
      const bool divide = insn.x87_arith == VEXM_X87_DIV;
      e->control = e->census = true;
      e->reads = 1;
      e->guarded = divide;
      if (mem) {
        e->temp = divide && insn.x87_reverse;
        return true;
      }
      int dst = 0, src = 0;
      arith_regs(insn, &dst, &src);
      if (dst > 6 || src > 6) return false;
      e->reads = static_cast<uint8_t>(st_bit(dst) | st_bit(src));
      e->temp = divide;
      e->pops = insn.x87_pops;
      return true;
    }
    case VEXM_X87_FCOM:
      e->guarded = true;
      e->pops = insn.x87_pops;
      if (mem) {
        e->reads = 1;
        e->temp = true;
        return true;
      }
      if (st_operand(insn) > 6) return false;
      e->reads = static_cast<uint8_t>(1 | st_bit(st_operand(insn)));
      return true;
    case VEXM_X87_FST:
      e->reads = 1;
      e->pops = insn.x87_pops;
      if (mem) {
        e->control = true;
        return true;
      }
      if (insn.operands[0].reg > 6) return false;
      e->writes = st_bit(insn.operands[0].reg);
      return true;
    case VEXM_X87_FXCH:
      if (st_operand(insn) > 6) return false;
      e->reads = static_cast<uint8_t>(1 | st_bit(st_operand(insn)));
      return true;
    case VEXM_X87_FCHS:
    case VEXM_X87_FABS: e->reads = 1; return true;
    case VEXM_X87_FN:
      if (insn.x87_fn != VEXM_X87_FN_FSQRT) return false;
      e->reads = 1;
      e->control = true;
      return true;
    default: return false;  // FIST, FTST, the other constants and functions, FNCLEX: the exact routines only
  }
}

X87Packed packed_of(const VexmInsn& insn) {
  // FILD's operand is an integer whether or not the decoder marks it so.
  const bool integer = insn.x87_integer || insn.x87_op == VEXM_X87_FILD;
  X87Packed p{insn.x87_op, insn.x87_arith, insn.x87_fn, insn.x87_pops, insn.x87_reverse, integer, 0, 0};
  const VexmOperand& a = insn.operands[0];
  if (insn.operand_count >= 1 && is_mem(a)) p.width = a.width;
  if (insn.x87_op == VEXM_X87_FARITH && !p.width) {
    int dst = 0, src = 0;
    arith_regs(insn, &dst, &src);
    p.reg = static_cast<uint8_t>(dst ? dst | 8 : src);
  } else if (insn.operand_count >= 1 && is_st(a)) {
    p.reg = a.reg;
  } else if (insn.x87_op == VEXM_X87_FCOM || insn.x87_op == VEXM_X87_FXCH) {
    p.reg = 1;  // no operand: ST(1)
  }
  return p;
}

void emit_slow_call(Tx& t, const VexmInsn& insn, bool has_mem) {
  if (!has_mem) vexm_emit_mov_r32_imm32(&t.as, R11, 0);
  emit_call(t, reinterpret_cast<const void*>(&jit_x87_slow),
            {arg_cpu(), arg_reg(R11), arg_imm(pack_x87(packed_of(insn)))}, CallFlags::kept, 0);
}

// FNSTSW AX, FLDCW, FNSTCW: plain moves, no slow path.
bool emit_word_moves(Tx& t, const VexmInsn& insn) {
  switch (insn.x87_op) {
    case VEXM_X87_FNSTSW:
      vexm_emit_load16_zx(&t.as, RAX, RBX, kStatus);
      vexm_emit_alu_r32_imm32(&t.as, VEXM_AND, RAX, 0xC7FF);
      vexm_emit_load8_zx(&t.as, RDX, RBX, kTop);
      vexm_emit_alu_r32_imm32(&t.as, VEXM_AND, RDX, 7);
      vexm_emit_shift_r32_imm8(&t.as, VEXM_SHL, RDX, 11);
      vexm_emit_alu_r32_r32(&t.as, VEXM_OR, RAX, RDX);
      gpr_store(t, VEXM_EAX, RAX, 2);
      return true;
    case VEXM_X87_FLDCW:
      emit_mem_prepare_w(t, insn.operands[0], 2);
      vexm_emit_load16_zx(&t.as, RAX, R11, 0);
      vexm_emit_store16_reg(&t.as, RBX, kControl, RAX);
      return true;
    case VEXM_X87_FNSTCW:
      emit_mem_prepare_w(t, insn.operands[0], 2);
      vexm_emit_load16_zx(&t.as, RAX, RBX, kControl);
      vexm_emit_store16_reg(&t.as, R11, 0, RAX);
      return true;
    case VEXM_X87_FWAIT: return true;
    default: return false;
  }
}

}  // namespace

int32_t x87_top_offset() { return kTop; }
int32_t x87_regs_offset() { return kRegs; }

bool x87_can_emit(const VexmInsn& i) {
  switch (i.x87_op) {
    case VEXM_X87_FCHS: case VEXM_X87_FABS: case VEXM_X87_FTST: return i.operand_count == 0;
    case VEXM_X87_FCOM:
      if (i.x87_pops == 2) return i.operand_count == 0 || (i.operand_count == 1 && is_st(i.operands[0]) &&
                                                          i.operands[0].reg == 1);
      if (i.operand_count == 1 && is_mem(i.operands[0])) return mem_of(i, i.x87_integer ? 2 : 4, i.x87_integer ? 4 : 8);
      return st_or_none(i);
    case VEXM_X87_FXCH: return st_or_none(i);
    case VEXM_X87_FN: return i.x87_fn <= VEXM_X87_FN_FPREM1 && i.x87_fn != VEXM_X87_FN_FXTRACT;
    case VEXM_X87_FLDCW:
    case VEXM_X87_FNSTCW: return mem_of(i, 2);
    case VEXM_X87_FILD: return mem_of(i, 2, 4, 8);
    case VEXM_X87_FLD: return mem_of(i, 4, 8) || (i.operand_count == 1 && is_st(i.operands[0]));
    case VEXM_X87_FARITH: return accept_arith(i);
    case VEXM_X87_FST: return mem_of(i, 4, 8) || (i.operand_count == 1 && is_st(i.operands[0]));
    case VEXM_X87_FIST: return mem_of(i, 2, 4, 8);
    case VEXM_X87_FLDZ: case VEXM_X87_FLD1: case VEXM_X87_FLDPI: case VEXM_X87_FLDL2E: case VEXM_X87_FLDL2T:
    case VEXM_X87_FLDLN2: case VEXM_X87_FLDLG2: case VEXM_X87_FNCLEX: case VEXM_X87_FWAIT:
      return i.operand_count == 0;
    case VEXM_X87_FNSTSW:
      return i.operand_count == 1 && i.operands[0].kind == VEXM_OPERAND_GPR && i.operands[0].reg == VEXM_EAX &&
             i.operands[0].width == 2;
    default: return false;  // FCOMI, FCMOVcc, FNSAVE, FRSTOR, FFREE, FNINIT
  }
}

bool x87_effect(const VexmInsn& insn, X87Effect* e) { return insn.op == VEXM_OP_X87 && effect_of(insn, e); }

void x87_emit_fast(Tx& t, const VexmInsn& insn) {
  switch (insn.x87_op) {
    case VEXM_X87_FLD:
    case VEXM_X87_FILD: fast_load(t, insn); break;
    case VEXM_X87_FLDZ:
    case VEXM_X87_FLD1: fast_constant(t, insn); break;
    case VEXM_X87_FARITH: fast_arith(t, insn); break;
    case VEXM_X87_FCOM: fast_compare(t, insn); break;
    case VEXM_X87_FST: fast_store(t, insn); break;
    case VEXM_X87_FXCH: fast_exchange(t, insn); break;
    case VEXM_X87_FCHS:
    case VEXM_X87_FABS: fast_sign(t, insn); break;
    default: fast_sqrt(t, insn); break;
  }
}

void x87_emit_slow(Tx& t, const VexmInsn& insn) {
  const bool has_mem = insn.operand_count >= 1 && is_mem(insn.operands[0]);
  // The operand is checked before anything changes, so a fault leaves the
  // x87 state as it was before the instruction.
  if (has_mem) emit_mem_prepare_w(t, insn.operands[0], insn.operands[0].width);
  emit_slow_call(t, insn, has_mem);
}

Emitted emit_x87(Tx& t, const VexmInsn& insn) {
  if (insn.op != VEXM_OP_X87) return Emitted::missing;
  if (emit_word_moves(t, insn)) return Emitted::next;
  // Every other form may reach its slow path, whose call clobbers the host
  // XMM registers: cached ones go to the record on every path.
  simd_flush(t, true);
  if (!t.x87.runs.active && !x87_run_begin(t, insn)) {  // no inline form: the exact routine on the whole state
    x87_flush(t);
    x87_emit_slow(t, insn);
    return Emitted::next;
  }
  if (t.x87.runs.stashed) t.out->sites[t.index].flags_in_host = VEXM_JIT_FLAGS_IN_R11;
  x87_emit_fast(t, insn);
  x87_run_next(t, insn);
  return Emitted::next;
}

}  // namespace vexmill::jit
