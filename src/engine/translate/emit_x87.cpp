// x87 instructions in translated code. Accepted instructions run inline on
// the host x87 unit (whose format is the guest's, so loads, stores and
// arithmetic under the same control word are exact), with the top guest
// registers kept on the host stack across consecutive x87 instructions (the
// mirror, x87_mirror.cpp). Run-time guards on the tags, the control word,
// the census, zero divisors and unordered compares send an instruction to
// its slow path, the exact x87 routine on the VexmCpu. TOP and the tags are
// written to the VexmCpu eagerly; only register values are deferred.
#include <cstddef>

#include "translate/fp_internal.h"
#include "vexmill/x87_ops.h"

namespace vexmill::jit {
namespace {

constexpr int kMaxGuards = 8;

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

// One lowered instruction: the guard jumps to its slow path and the mirror
// as the guards see it.
struct Lowering {
  Tx& t;
  VexmEmitSite guards[kMaxGuards];
  int count = 0;
  uint8_t depth = 0, dirty = 0;  // the mirror at the guards

  void guard(int cond) {
    if (count == kMaxGuards) {
      t.x87.overflow = true;
      t.as.failed = 1;
      return;
    }
    guards[count++] = vexm_emit_jcc_rel32(&t.as, cond);
  }
  // Registers ST(0)..ST(n - 1) mirrored, then the state the guards see.
  void need(unsigned n) {
    x87_need(t, n);
    depth = t.x87.depth;
    dirty = t.x87.dirty;
  }
};

// reg = the physical number of ST(i), from TOP in kX87TopReg.
void emit_phys(Tx& t, int reg, int i) {
  vexm_emit_mov_r32_r32(&t.as, reg, kX87TopReg);
  if (i) vexm_emit_alu_r32_imm32(&t.as, VEXM_ADD, reg, i);
  vexm_emit_alu_r32_imm32(&t.as, VEXM_AND, reg, 7);
}

// rcx = the address of ST(i)'s 16-byte slot minus kRegs (so [rcx + kRegs]).
void emit_slot(Tx& t, int i) {
  emit_phys(t, RCX, i);
  vexm_emit_shift_r32_imm8(&t.as, VEXM_SHL, RCX, 4);
  vexm_emit_alu_r64_r64(&t.as, VEXM_ADD, RCX, RBX);
}

// rcx = &tags[phys(ST(i))] minus kTags.
void emit_tag_ptr(Tx& t, int i) {
  emit_phys(t, RCX, i);
  vexm_emit_alu_r64_r64(&t.as, VEXM_ADD, RCX, RBX);
}

// Guards that ST(i) is present (want_empty: that it is empty).
void guard_tag(Lowering& l, int i, bool want_empty) {
  Tx& t = l.t;
  int phys = kX87TopReg;  // ST(0)'s tag is tags[TOP]
  if (i) emit_phys(t, phys = RDX, i);
  vexm_emit_test_rm_imm(&t.as, 1, VexmEmitRm{-1, RBX, phys, 0, kTags, false}, 1);
  l.guard(want_empty ? 4 : 5);  // present: jz / jnz to the slow path
}

void guard_control(Lowering& l) {
  Tx& t = l.t;
  vexm_emit_alu_rm_imm(&t.as, VEXM_CMP, 2, vexm_rm_mem(RBX, kControl), t.out->host_control & 0xFFFF);
  l.guard(5);
}

void guard_no_census(Lowering& l) {
  Tx& t = l.t;
  vexm_emit_load64(&t.as, RAX, RBX, kCensus);
  vexm_emit_alu_r64_r64(&t.as, VEXM_OR, RAX, RAX);
  l.guard(5);
}

// Guards that the mirrored ST(i) is not +-0: host FLDZ and FUCOMIP; unordered
// counts as nonzero.
void guard_nonzero_reg(Lowering& l, int i) {
  Tx& t = l.t;
  vexm_emit_x87_reg(&t.as, 0xD9, 0xEE);                                // FLDZ
  vexm_emit_x87_reg(&t.as, 0xDF, static_cast<uint8_t>(0xE8 + i + 1));  // FUCOMIP ST(0), ST(i + 1)
  const VexmEmitSite unordered = vexm_emit_jcc_rel32(&t.as, 10);
  l.guard(4);
  vexm_emit_bind(&t.as, unordered.pos, unordered.end);
}

// Guards that the memory operand at r11 is not zero.
void guard_nonzero_mem(Lowering& l, const VexmInsn& insn) {
  Tx& t = l.t;
  const int w = insn.operands[0].width;
  if (insn.x87_integer) {
    if (w == 2) vexm_emit_load16_zx(&t.as, RAX, R11, 0);
    else vexm_emit_load32(&t.as, RAX, R11, 0);
    vexm_emit_test_r32_r32(&t.as, RAX, RAX);
  } else if (w == 4) {
    vexm_emit_load32(&t.as, RAX, R11, 0);
    vexm_emit_test_r32_imm32(&t.as, RAX, 0x7FFFFFFF);
  } else {
    vexm_emit_load32(&t.as, RAX, R11, 4);
    vexm_emit_alu_r32_imm32(&t.as, VEXM_AND, RAX, 0x7FFFFFFF);
    vexm_emit_alu_r32_mem(&t.as, VEXM_OR, RAX, R11, 0);
  }
  l.guard(4);
}

// Host x87 encodings.
void fld80(Tx& t, int base, int32_t disp) { vexm_emit_x87_m(&t.as, 0xDB, 5, base, disp); }
void fstp80(Tx& t, int base, int32_t disp) { vexm_emit_x87_m(&t.as, 0xDB, 7, base, disp); }
void fstp_st0(Tx& t) { vexm_emit_x87_reg(&t.as, 0xDD, 0xD8); }
void host_reg_op(Tx& t, uint8_t group, int digit, int i) {
  vexm_emit_x87_reg(&t.as, group, static_cast<uint8_t>(0xC0 | digit << 3 | i));
}

// FLD or FILD of the memory operand at [r11]: exact widening onto the host stack.
void x87_mem_load(Tx& t, const VexmInsn& insn) {
  const int w = insn.operands[0].width;
  if (insn.x87_integer || insn.x87_op == VEXM_X87_FILD) {
    if (w == 2) vexm_emit_x87_m(&t.as, 0xDF, 0, R11, 0);
    else if (w == 4) vexm_emit_x87_m(&t.as, 0xDB, 0, R11, 0);
    else vexm_emit_x87_m(&t.as, 0xDF, 5, R11, 0);
    return;
  }
  vexm_emit_x87_m(&t.as, w == 4 ? 0xD9 : 0xDD, 0, R11, 0);
}

// Host ST(0) = ST(0) op the memory operand at [r11], the D8/DC/DA/DE groups.
void x87_mem_arith(Tx& t, const VexmInsn& insn, int digit) {
  const int w = insn.operands[0].width;
  if (insn.x87_integer) vexm_emit_x87_m(&t.as, w == 2 ? 0xDE : 0xDA, digit, R11, 0);
  else vexm_emit_x87_m(&t.as, w == 4 ? 0xD8 : 0xDC, digit, R11, 0);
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

// Guest push of the value the host just loaded: TOP - 1, the new top's tag
// valid, the value mirrored and dirty.
void emit_push_host_value(Tx& t) {
  emit_phys(t, RAX, 7);
  vexm_emit_store8_reg(&t.as, RBX, kTop, RAX);
  vexm_emit_mov_r32_r32(&t.as, kX87TopReg, RAX);
  vexm_emit_alu_r64_r64(&t.as, VEXM_ADD, RAX, RBX);
  vexm_emit_store8_imm(&t.as, RAX, kTags, VEXM_X87_TAG_VALID);
  t.x87.depth++;
  t.x87.dirty = static_cast<uint8_t>(t.x87.dirty << 1 | 1);
  t.x87.used = true;
}

// Guest pops: the top's tag empty, TOP + 1. The host entries were popped by the caller.
void emit_guest_pops(Tx& t, int n) {
  for (int k = 0; k < n; ++k) {
    emit_tag_ptr(t, 0);
    vexm_emit_store8_imm(&t.as, RCX, kTags, VEXM_X87_TAG_EMPTY);
    emit_phys(t, RAX, 1);
    vexm_emit_store8_reg(&t.as, RBX, kTop, RAX);
    vexm_emit_mov_r32_r32(&t.as, kX87TopReg, RAX);
  }
}

// The mirror after the host popped its top.
void mirror_popped(Tx& t) {
  t.x87.depth--;
  t.x87.dirty = static_cast<uint8_t>(t.x87.dirty >> 1);
}

// Host and guest pops.
void emit_pops(Tx& t, int n) {
  for (int k = 0; k < n; ++k) {
    fstp_st0(t);
    mirror_popped(t);
  }
  emit_guest_pops(t, n);
}

// After a host compare: C0 from `below`, C3 = equal, C1 = C2 = 0 in the
// guest status; unordered (parity) goes to the slow path. eax and edx were
// zeroed before the compare.
void emit_compare_status(Lowering& l, int below) {
  Tx& t = l.t;
  l.guard(10);  // jp: unordered
  vexm_emit_setcc_r8(&t.as, below, RAX);
  vexm_emit_setcc_r8(&t.as, 4, RDX);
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

// Fast paths. Each returns false before emitting anything when the form has
// none, else emits its guards through `l` (after making sure the registers
// it needs are mirrored), then the host operations on the mirror.

// Room for a push: a full mirror is written back first.
void make_room(Lowering& l) {
  if (l.t.x87.depth == 7) x87_flush(l.t);
  l.need(0);
}

bool fast_load(Lowering& l, const VexmInsn& insn) {
  Tx& t = l.t;
  const VexmOperand& op = insn.operands[0];
  const bool reg_form = is_st(op);
  if (reg_form && op.reg == 7) return false;  // ST(7) cannot be present with room for the push
  make_room(l);
  if (reg_form) guard_tag(l, op.reg, false);
  guard_tag(l, 7, true);
  if (!reg_form) {
    x87_mem_load(t, insn);
  } else if (op.reg < t.x87.depth) {
    vexm_emit_x87_reg(&t.as, 0xD9, static_cast<uint8_t>(0xC0 + op.reg));  // FLD ST(i)
  } else {
    emit_slot(t, op.reg);
    fld80(t, RCX, kRegs);
  }
  emit_push_host_value(t);
  return true;
}

bool fast_constant(Lowering& l, const VexmInsn& insn) {
  if (insn.x87_op != VEXM_X87_FLDZ && insn.x87_op != VEXM_X87_FLD1) return false;
  make_room(l);
  guard_tag(l, 7, true);
  vexm_emit_x87_reg(&l.t.as, 0xD9, insn.x87_op == VEXM_X87_FLDZ ? 0xEE : 0xE8);
  emit_push_host_value(l.t);
  return true;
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

bool fast_arith(Lowering& l, const VexmInsn& insn) {
  Tx& t = l.t;
  const bool divide = insn.x87_arith == VEXM_X87_DIV;
  int dst = 0, src = 0;
  const bool mem = is_mem(insn.operands[0]);
  if (!mem) arith_regs(insn, &dst, &src);
  if (dst > 6 || src > 6) return false;
  const int other = dst == 0 ? src : dst;
  l.need(static_cast<unsigned>(other + 1));
  guard_control(l);
  guard_no_census(l);
  guard_tag(l, 0, false);
  if (mem) {
    // FDIV needs a nonzero divisor; FDIVR divides by ST(0), which must be
    // nonzero too, so that the zero-divide flag is raised by the slow path.
    if (divide && !insn.x87_reverse) guard_nonzero_mem(l, insn);
    if (divide && insn.x87_reverse) guard_nonzero_reg(l, 0);
    x87_mem_arith(t, insn, arith_digit(insn));
    t.x87.dirty |= 1;
    return true;
  }
  if (other) guard_tag(l, other, false);
  if (divide) guard_nonzero_reg(l, insn.x87_reverse ? dst : src);
  if (dst == 0) {
    host_reg_op(t, 0xD8, arith_digit(insn), src);
    t.x87.dirty |= 1;
    return true;
  }
  host_reg_op(t, insn.x87_pops ? 0xDE : 0xDC, arith_digit_to_st_i(insn), dst);
  t.x87.dirty = static_cast<uint8_t>(t.x87.dirty | 1u << dst);
  if (insn.x87_pops) {
    mirror_popped(t);  // the host's P form popped
    emit_guest_pops(t, 1);
  }
  return true;
}

bool fast_compare(Lowering& l, const VexmInsn& insn) {
  Tx& t = l.t;
  const bool mem = insn.operand_count == 1 && is_mem(insn.operands[0]);
  const int i = insn.operand_count == 1 && !mem ? insn.operands[0].reg : 1;
  if (i > 6) return false;
  l.need(mem ? 1 : static_cast<unsigned>(i + 1));
  guard_tag(l, 0, false);
  if (mem) {
    x87_mem_load(t, insn);
    zero_eax_edx(t);
    vexm_emit_x87_reg(&t.as, 0xDF, 0xE9);  // FUCOMIP: the operand against ST(0), the operand popped
    emit_compare_status(l, 7);            // ST(0) < operand: the operand is above
  } else {
    guard_tag(l, i, false);
    zero_eax_edx(t);
    vexm_emit_x87_reg(&t.as, 0xDB, static_cast<uint8_t>(0xE8 + i));  // FUCOMI ST(0), ST(i)
    emit_compare_status(l, 2);
  }
  emit_pops(t, insn.x87_pops);
  return true;
}

bool fast_store(Lowering& l, const VexmInsn& insn) {
  Tx& t = l.t;
  if (insn.x87_op == VEXM_X87_FIST) return false;
  const VexmOperand& op = insn.operands[0];
  l.need(1);
  if (is_mem(op)) guard_control(l);
  guard_tag(l, 0, false);
  if (is_mem(op)) {
    vexm_emit_x87_m(&t.as, op.width == 4 ? 0xD9 : 0xDD, insn.x87_pops ? 3 : 2, R11, 0);  // FST(P) m32 / m64
    if (insn.x87_pops) {
      mirror_popped(t);
      emit_guest_pops(t, 1);
    }
    return true;
  }
  const int i = op.reg;
  if (i < t.x87.depth) {
    host_reg_op(t, 0xDD, insn.x87_pops ? 3 : 2, i);  // FST(P) ST(i)
    t.x87.dirty = static_cast<uint8_t>(t.x87.dirty | 1u << i);
    if (insn.x87_pops) mirror_popped(t);
  } else {
    vexm_emit_x87_reg(&t.as, 0xD9, 0xC0);  // FLD ST(0), stored straight into the slot
    emit_slot(t, i);
    fstp80(t, RCX, kRegs);
    if (insn.x87_pops) {
      fstp_st0(t);
      mirror_popped(t);
    }
  }
  emit_tag_ptr(t, i);
  vexm_emit_store8_imm(&t.as, RCX, kTags, VEXM_X87_TAG_VALID);
  if (insn.x87_pops) emit_guest_pops(t, 1);
  return true;
}

bool fast_exchange(Lowering& l, const VexmInsn& insn) {
  Tx& t = l.t;
  const int i = insn.operand_count == 1 ? insn.operands[0].reg : 1;
  if (i > 6) return false;
  l.need(static_cast<unsigned>(i + 1));
  guard_tag(l, 0, false);
  guard_tag(l, i, false);
  vexm_emit_x87_reg(&t.as, 0xD9, static_cast<uint8_t>(0xC8 + i));  // FXCH ST(i)
  t.x87.dirty = static_cast<uint8_t>(t.x87.dirty | 1u | 1u << i);
  return true;
}

bool fast_sign(Lowering& l, const VexmInsn& insn) {
  Tx& t = l.t;
  l.need(1);
  guard_tag(l, 0, false);
  vexm_emit_x87_reg(&t.as, 0xD9, insn.x87_op == VEXM_X87_FCHS ? 0xE0 : 0xE1);
  t.x87.dirty |= 1;
  return true;
}

bool fast_sqrt(Lowering& l, const VexmInsn& insn) {
  Tx& t = l.t;
  if (insn.x87_fn != VEXM_X87_FN_FSQRT) return false;
  l.need(1);
  guard_control(l);
  guard_tag(l, 0, false);
  vexm_emit_x87_reg(&t.as, 0xD9, 0xFA);  // FSQRT
  vexm_emit_x87_reg(&t.as, 0xDF, 0xE0);  // FNSTSW AX: the host's C1
  vexm_emit_alu_r32_imm32(&t.as, VEXM_AND, RAX, VEXM_X87_SW_C1);
  vexm_emit_load16_zx(&t.as, RDX, RBX, kStatus);
  vexm_emit_alu_r32_imm32(&t.as, VEXM_AND, RDX, ~VEXM_X87_SW_C1);
  vexm_emit_alu_r32_r32(&t.as, VEXM_OR, RDX, RAX);
  vexm_emit_store16_reg(&t.as, RBX, kStatus, RDX);
  t.x87.dirty |= 1;
  return true;
}

bool fast_path(Lowering& l, const VexmInsn& insn) {
  switch (insn.x87_op) {
    case VEXM_X87_FLD:
    case VEXM_X87_FILD: return fast_load(l, insn);
    case VEXM_X87_FARITH: return fast_arith(l, insn);
    case VEXM_X87_FCOM: return fast_compare(l, insn);
    case VEXM_X87_FST:
    case VEXM_X87_FIST: return fast_store(l, insn);
    case VEXM_X87_FXCH: return fast_exchange(l, insn);
    case VEXM_X87_FCHS:
    case VEXM_X87_FABS: return fast_sign(l, insn);
    case VEXM_X87_FN: return fast_sqrt(l, insn);
    case VEXM_X87_FTST:
    case VEXM_X87_FNCLEX: return false;
    default: return fast_constant(l, insn);
  }
}

X87Packed packed_of(const VexmInsn& insn) {
  X87Packed p{insn.x87_op, insn.x87_arith, insn.x87_fn, insn.x87_pops, insn.x87_reverse, insn.x87_integer, 0, 0};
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

Emitted emit_x87(Tx& t, const VexmInsn& insn) {
  if (insn.op != VEXM_OP_X87) return Emitted::missing;
  if (emit_word_moves(t, insn)) return Emitted::next;
  // Every other form may reach its slow path, whose call clobbers the host
  // XMM registers: cached ones go to the record on every path.
  simd_flush(t, true);
  const bool has_mem = insn.operand_count >= 1 && is_mem(insn.operands[0]);
  // The operand is checked before anything changes, so a fault leaves the
  // x87 state as it was before the instruction.
  if (has_mem) emit_mem_prepare_w(t, insn.operands[0], insn.operands[0].width);
  // TOP stays in its register from one x87 instruction to the next, unless
  // the operand's check used that register.
  if (!t.x87.top_live || (has_mem && t.guest_base != 0)) vexm_emit_load8_zx(&t.as, kX87TopReg, RBX, kTop);
  t.x87.top_live = true;
  Lowering l{t, {}, 0, 0, 0};
  if (!fast_path(l, insn)) {  // nothing emitted: the slow path alone, on the whole state
    x87_flush(t);
    emit_slow_call(t, insn, has_mem);
    vexm_emit_load8_zx(&t.as, kX87TopReg, RBX, kTop);
    return Emitted::next;
  }
  const VexmEmitSite done = vexm_emit_jmp_rel32(&t.as);
  for (int k = 0; k < l.count; ++k) vexm_emit_bind(&t.as, l.guards[k].pos, l.guards[k].end);
  // Slow path: the mirror as the guards saw it written back, the exact
  // routine, then the fast path's mirror depth reloaded.
  x87_write_back(t, l.depth, l.dirty);
  emit_slow_call(t, insn, has_mem);
  x87_reload(t, t.x87.depth);
  vexm_emit_load8_zx(&t.as, kX87TopReg, RBX, kTop);  // the routine moved TOP, and the call took the register
  vexm_emit_bind(&t.as, done.pos, done.end);
  return Emitted::next;
}

}  // namespace vexmill::jit
