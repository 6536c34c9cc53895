// Conditions (Jcc, SETcc) over the lazy flag record. When the block knows
// the record's last producer, the condition is derived in the host from the
// stored operands or result; when the block itself stored that record with
// nothing in between that could change it, without any check at run time,
// else behind a check of the record's kind and width. Everything else asks
// vexm_cond.
#include "translate/translate_internal.h"
#include "vexmill/semantics.h"

namespace vexmill::jit {
namespace {

// How a condition comes from the producer's record.
enum class Derive {
  none,    // not covered: vexm_cond
  parity,  // PF of the stored result
  add,     // the host adds a and b again
  sub,     // the host compares a and b again
  test,    // the host tests the stored result (CF and OF are 0)
  zero,    // constant 0
  one,     // constant 1
};

bool zero_or_sign(unsigned cond) { return cond == VEXM_COND_Z || cond == VEXM_COND_NZ || cond == VEXM_COND_S || cond == VEXM_COND_NS; }

Derive derivation(int kind, unsigned cond) {
  if (kind < VEXM_FLAGS_ADD || kind > VEXM_FLAGS_SAR) return Derive::none;
  if (cond == VEXM_COND_P || cond == VEXM_COND_NP) return Derive::parity;
  switch (kind) {
    case VEXM_FLAGS_ADD: return Derive::add;
    case VEXM_FLAGS_SUB: return Derive::sub;
    case VEXM_FLAGS_LOGIC:
      if (cond == VEXM_COND_O || cond == VEXM_COND_B) return Derive::zero;
      if (cond == VEXM_COND_NO || cond == VEXM_COND_NB) return Derive::one;
      return Derive::test;
    default: return zero_or_sign(cond) ? Derive::test : Derive::none;  // INC, DEC and the shifts
  }
}

bool is_constant(Derive d) { return d == Derive::zero || d == Derive::one; }

// Loads a record field into reg, moved to the top of the register for widths 1 and 2.
void load_field_at_top(Tx& t, int reg, int32_t disp, int width) {
  vexm_emit_load32(&t.as, reg, RBX, disp);
  if (width < 4) vexm_emit_shift_r32_imm8(&t.as, VEXM_SHL, reg, static_cast<uint8_t>(32 - 8 * width));
}

// Host flags = the guest's for the condition (a flag-setting derivation).
void emit_derivation(Tx& t, Derive d, int width) {
  VexmEmitter* as = &t.as;
  switch (d) {
    case Derive::parity:
      vexm_emit_load32(as, RCX, RBX, flag_field_result());
      vexm_emit_test_r32_r32(as, RCX, RCX);
      return;
    case Derive::add:
    case Derive::sub:
      load_field_at_top(t, RCX, flag_field_a(), width);
      load_field_at_top(t, RDX, flag_field_b(), width);
      vexm_emit_alu_r32_r32(as, d == Derive::add ? VEXM_ADD : VEXM_CMP, RCX, RDX);
      return;
    default:
      load_field_at_top(t, RCX, flag_field_result(), width);
      vexm_emit_test_r32_r32(as, RCX, RCX);
      return;
  }
}

void emit_vexm_cond(Tx& t, unsigned cond) {
  vexm_emit_mov_r32_imm32(&t.as, RDI, cond);
  emit_flags_arg(t, RSI);
  emit_call(t, reinterpret_cast<const void*>(&vexm_cond));
}

// eax = the derivation's value.
void emit_derived_value(Tx& t, Derive d, unsigned cond, int width) {
  if (is_constant(d)) {
    vexm_emit_mov_r32_imm32(&t.as, RAX, d == Derive::one ? 1 : 0);
    return;
  }
  emit_derivation(t, d, width);
  vexm_emit_mov_r32_imm32(&t.as, RAX, 0);  // a move keeps the host flags
  vexm_emit_setcc_r8(&t.as, static_cast<int>(cond), RAX);
}

// Counts and lowers the condition: the host condition code when the host
// flags hold it, else -1 with the value in eax. A block-ending Jcc may put
// the record check's mismatch path out of line.
int lower(Tx& t, unsigned cond, bool block_end) {
  VexmJitTranslation* out = t.out;
  const FlagState& f = t.flags;
  out->cond_total++;
  if (f.kind < 0) {
    out->cond_unrecorded++;
    emit_vexm_cond(t, cond);
    return -1;
  }
  const Derive d = f.width == 1 || f.width == 2 || f.width == 4 ? derivation(f.kind, cond) : Derive::none;
  if (d == Derive::none) {
    out->cond_uncovered++;
    emit_vexm_cond(t, cond);
    return -1;
  }
  out->cond_inline++;
  if (flags_stored_here(t)) {
    out->cond_static++;
    if (is_constant(d)) {
      emit_derived_value(t, d, cond, f.width);
      return -1;
    }
    // Straight after a 32-bit producer the host flags are already the answer.
    if (f.host_live_at != t.as.len) emit_derivation(t, d, f.width);
    return static_cast<int>(cond);
  }
  // The record must still be the one the block saw written.
  vexm_emit_load16_zx(&t.as, RCX, RBX, flag_field_kind());
  vexm_emit_alu_r32_imm32(&t.as, VEXM_CMP, RCX, f.kind | f.width << 8);
  const VexmEmitSite mismatch = vexm_emit_jcc_rel32(&t.as, VEXM_COND_NZ);
  emit_derived_value(t, d, cond, f.width);
  FlagState& state = t.flags;
  if (block_end && !state.slow_used) {
    state.slow_used = true;
    state.slow_site = mismatch;
    state.slow_cond = cond;
    state.slow_resume = t.as.len;
    t.valid = 0;  // the slow path joins here
    return -1;
  }
  const VexmEmitSite done = vexm_emit_jmp_rel32(&t.as);
  vexm_emit_bind(&t.as, mismatch.pos, mismatch.end);
  emit_vexm_cond(t, cond);
  vexm_emit_bind(&t.as, done.pos, done.end);
  return -1;
}

}  // namespace

int emit_jcc_condition(Tx& t, unsigned cond) {
  const int cc = lower(t, cond, true);
  if (cc >= 0) return cc;
  vexm_emit_test_r32_r32(&t.as, RAX, RAX);
  return VEXM_COND_NZ;
}

void vexm_x64_emit_setcc(Tx& t, const VexmInsn& insn) {
  const int cc = lower(t, insn.cond, false);
  if (cc >= 0) {
    vexm_emit_mov_r32_imm32(&t.as, RAX, 0);
    vexm_emit_setcc_r8(&t.as, cc, RAX);
  }
  const VexmOperand& dst = insn.operands[0];
  if (dst.kind == VEXM_OPERAND_GPR) {
    gpr_store(t, dst.reg, RAX, 1);
    return;
  }
  vexm_emit_mov_r32_r32(&t.as, RDX, RAX);  // the address is prepared after the value
  emit_mem_prepare_w(t, dst, 1);
  vexm_emit_store8_reg(&t.as, R11, 0, RDX);
}

void vexm_x64_emit_cond_slow_path(Tx& t) {
  const FlagState& f = t.flags;
  if (!f.slow_used) return;
  vexm_emit_bind(&t.as, f.slow_site.pos, f.slow_site.end);
  emit_vexm_cond(t, f.slow_cond);
  const VexmEmitSite back = vexm_emit_jmp_rel32(&t.as);
  vexm_emit_bind_to(&t.as, back.pos, back.end, f.slow_resume);
}

}  // namespace vexmill::jit
