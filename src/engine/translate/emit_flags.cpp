// The lazy flag record as translated code writes it, and what the translator
// knows about the record's last producer within the block.
#include <cstddef>

#include "translate/translate_internal.h"
#include "vexmill/semantics.h"

namespace vexmill::jit {
namespace {

int32_t field(size_t offset) { return flags_offset() + static_cast<int32_t>(offset); }

void store_operand(Tx& t, int32_t disp, RecordOperand v) {
  if (v.reg >= 0) vexm_emit_store32(&t.as, RBX, disp, v.reg);
  else vexm_emit_store32_imm(&t.as, RBX, disp, v.imm);
}

uint32_t generation(const Tx& t) { return t.as.bound + t.as.calls; }

}  // namespace

int32_t flag_field_a() { return field(offsetof(VexmFlags, a)); }
int32_t flag_field_b() { return field(offsetof(VexmFlags, b)); }
int32_t flag_field_result() { return field(offsetof(VexmFlags, result)); }
int32_t flag_field_kind() { return field(offsetof(VexmFlags, kind)); }
int32_t flag_field_saved_carry() { return field(offsetof(VexmFlags, saved_carry)); }

void emit_flag_record(Tx& t, RecordOperand a, RecordOperand b, int result, int kind, int width) {
  store_operand(t, flag_field_a(), a);
  store_operand(t, flag_field_b(), b);
  vexm_emit_store32(&t.as, RBX, flag_field_result(), result);
  vexm_emit_store16_imm(&t.as, RBX, flag_field_kind(), static_cast<uint16_t>(kind | width << 8));
}

void note_flag_store(Tx& t, int kind, int width, bool host_live) {
  FlagState& f = t.flags;
  f.kind = kind;
  f.width = width;
  f.stored = true;
  f.stored_kind = kind;
  f.stored_width = width;
  f.stored_generation = generation(t);
  f.host_live_at = host_live ? t.as.len : SIZE_MAX;
}

bool flags_stored_here(const Tx& t) {
  const FlagState& f = t.flags;
  return f.stored && f.kind == f.stored_kind && f.width == f.stored_width && f.stored_generation == generation(t);
}

namespace {

// eax = vexm_flag_cf(&cpu->flags), counted as a carry-in call.
void emit_flag_cf_call(Tx& t) {
  emit_flags_arg(t, RDI);
  emit_call(t, reinterpret_cast<const void*>(&vexm_flag_cf));
  t.out->carry_ins++;
}

// For a producer the block does not know: the record picks the rule at run
// time; INC and DEC and the 32-bit ADD and SUB are inline, the rest ask
// vexm_flag_cf.
void emit_save_carry_at_run_time(Tx& t) {
  VexmEmitter* as = &t.as;
  const int32_t carry = flag_field_saved_carry();
  vexm_emit_load16_zx(as, RCX, RBX, flag_field_kind());  // kind | width << 8
  vexm_emit_mov_r32_r32(as, RDX, RCX);
  vexm_emit_alu_r32_imm32(as, VEXM_AND, RDX, 0xFF);
  vexm_emit_alu_r32_imm32(as, VEXM_SUB, RDX, VEXM_FLAGS_INC);
  vexm_emit_alu_r32_imm32(as, VEXM_CMP, RDX, VEXM_FLAGS_DEC - VEXM_FLAGS_INC);
  const VexmEmitSite kept = vexm_emit_jcc_rel32(as, VEXM_COND_BE);  // the record's own saved carry is CF
  VexmEmitSite to_store[2];
  for (int k = 0; k < 2; ++k) {
    const int kind = k == 0 ? VEXM_FLAGS_ADD : VEXM_FLAGS_SUB;
    vexm_emit_alu_r32_imm32(as, VEXM_CMP, RCX, kind | 4 << 8);
    const VexmEmitSite other = vexm_emit_jcc_rel32(as, VEXM_COND_NZ);
    // ADD: result < a; SUB: a < b.
    vexm_emit_load32(as, RDX, RBX, kind == VEXM_FLAGS_ADD ? flag_field_result() : flag_field_a());
    vexm_emit_alu_r32_mem(as, VEXM_CMP, RDX, RBX, kind == VEXM_FLAGS_ADD ? flag_field_a() : flag_field_b());
    vexm_emit_setcc_r8(as, VEXM_COND_B, RAX);
    to_store[k] = vexm_emit_jmp_rel32(as);
    vexm_emit_bind(as, other.pos, other.end);
  }
  emit_flag_cf_call(t);
  for (const VexmEmitSite& s : to_store) vexm_emit_bind(as, s.pos, s.end);
  vexm_emit_store8_reg(as, RBX, carry, RAX);
  vexm_emit_bind(as, kept.pos, kept.end);
}

}  // namespace

void emit_save_carry(Tx& t) {
  VexmEmitter* as = &t.as;
  const int32_t carry = flag_field_saved_carry();
  switch (t.flags.kind) {
    case VEXM_FLAGS_NONE:
    case VEXM_FLAGS_LOGIC: vexm_emit_store8_imm(as, RBX, carry, 0); return;
    case VEXM_FLAGS_INC:
    case VEXM_FLAGS_DEC: return;  // the record's own saved carry is CF
    case VEXM_FLAGS_ADD:  // result < a
    case VEXM_FLAGS_SUB:  // a < b
      // Straight after the producer's 32-bit host operation its CF is the answer.
      if (t.flags.host_live_at == t.as.len && flags_stored_here(t)) {
        vexm_emit_setcc_r8(as, VEXM_COND_B, RCX);
        vexm_emit_store8_reg(as, RBX, carry, RCX);
        return;
      }
      vexm_emit_load32(as, RCX, RBX, t.flags.kind == VEXM_FLAGS_ADD ? flag_field_result() : flag_field_a());
      vexm_emit_alu_r32_mem(as, VEXM_CMP, RCX, RBX, t.flags.kind == VEXM_FLAGS_ADD ? flag_field_a() : flag_field_b());
      vexm_emit_setcc_r8(as, VEXM_COND_B, RCX);
      vexm_emit_store8_reg(as, RBX, carry, RCX);
      return;
    case VEXM_FLAGS_EXPLICIT:
      vexm_emit_load8_zx(as, RCX, RBX, flag_field_a());
      vexm_emit_alu_r32_imm32(as, VEXM_AND, RCX, 1);
      vexm_emit_store8_reg(as, RBX, carry, RCX);
      return;
    case -1: emit_save_carry_at_run_time(t); return;
    default:  // a shift's carry
      emit_flag_cf_call(t);
      vexm_emit_store8_reg(as, RBX, carry, RAX);
      return;
  }
}

void note_routine_flags(Tx& t, const VexmInsn& insn) {
  FlagState& f = t.flags;
  switch (insn.op) {
    case VEXM_OP_POPFD:
    case VEXM_OP_SAHF:
      f.kind = VEXM_FLAGS_EXPLICIT;
      f.width = 0;
      return;
    case VEXM_OP_STRING:
      if (insn.string_op == VEXM_STRING_SCAS || insn.string_op == VEXM_STRING_CMPS) f.kind = -1;
      return;
    default: return;
  }
}

}  // namespace vexmill::jit
