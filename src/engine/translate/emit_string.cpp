// String instructions. Over the identity-mapped view they run inline: one
// element as host moves and compares on the homes, stepped by the direction
// flag without touching the host flags; REP MOVS and REP STOS with the
// direction flag clear as the host's own repeated instruction, which leaves
// ECX, ESI and EDI exact at a fault. The repeated compares, the other views,
// a segment or address-size prefix and REP with the direction flag set go
// through the routine, as does REP LODS.
#include "translate/translate_internal.h"
#include "vexmill/semantics.h"

namespace vexmill::jit {
namespace {

// Host opcodes of the byte forms; the wider forms are one more.
constexpr uint8_t kHostOpcode[VEXM_STRING_OP_COUNT] = {0xA4, 0xAA, 0xAC, 0xAE, 0xA6};
constexpr uint8_t kRepPrefix = 0xF3;

bool inline_view(const Tx& t) {
  return t.host_base == 0 && t.guest_base == 0 && t.size == 0xFFFFFFFFu && t.guard_bytes >= 4;
}

VexmEmitRm at(int guest) { return vexm_rm_mem32(home(guest), -1, 0, 0); }

void emit_routine(Tx& t, const VexmInsn& insn) {
  emit_call(t, reinterpret_cast<const void*>(&jit_string),
            {arg_cpu(), arg_imm(reinterpret_cast<uint64_t>(t.mem)), arg_imm(pack_string(insn))},
            insn.string_op == VEXM_STRING_SCAS || insn.string_op == VEXM_STRING_CMPS ? CallFlags::written
                                                                                   : CallFlags::kept,
            reg_bit(VEXM_EAX) | reg_bit(VEXM_ECX) | reg_bit(VEXM_ESI) | reg_bit(VEXM_EDI));
  vexm_emit_test_r32_r32(&t.as, RAX, RAX);
  emit_fault_jump(t, kCondNZ);  // the access failed
}

// rcx = the step of one element: w, or -w with the direction flag set.
// As w * (~(2 DF) + 2), which leaves the host flags alone.
void emit_step(Tx& t, int w) {
  vexm_emit_load8_zx(&t.as, RCX, RBX, df_offset());
  vexm_emit_lea32(&t.as, RCX, RCX, RCX, 0, 0);
  vexm_emit_not_r64(&t.as, RCX);
  vexm_emit_lea32(&t.as, RCX, -1, RCX, w == 4 ? 2 : w == 2 ? 1 : 0, 2 * w);
}

void step(Tx& t, int guest) { vexm_emit_lea32(&t.as, home(guest), home(guest), RCX, 0, 0); }

void emit_one(Tx& t, const VexmInsn& insn) {
  const int w = insn.string_width;
  emit_step(t, w);
  switch (insn.string_op) {
    case VEXM_STRING_MOVS:
      if (w == 4) vexm_emit_mov_reg_rm(&t.as, 4, RAX, at(VEXM_ESI));
      else vexm_emit_movzx_rm(&t.as, w, RAX, at(VEXM_ESI));
      vexm_emit_mov_rm(&t.as, w, at(VEXM_EDI), RAX);
      step(t, VEXM_ESI);
      step(t, VEXM_EDI);
      break;
    case VEXM_STRING_STOS:
      vexm_emit_mov_rm(&t.as, w, at(VEXM_EDI), home(VEXM_EAX));
      step(t, VEXM_EDI);
      break;
    case VEXM_STRING_LODS:
      vexm_emit_mov_reg_rm(&t.as, w, home(VEXM_EAX), at(VEXM_ESI));
      step(t, VEXM_ESI);
      break;
    case VEXM_STRING_SCAS:
      flags_write_begin(t);
      vexm_emit_alu_reg_rm(&t.as, VEXM_CMP, w, home(VEXM_EAX), at(VEXM_EDI));
      flags_write_end(t);
      step(t, VEXM_EDI);
      break;
    default:  // CMPS: [ESI] - [EDI]
      if (w == 4) vexm_emit_mov_reg_rm(&t.as, 4, RAX, at(VEXM_ESI));
      else vexm_emit_movzx_rm(&t.as, w, RAX, at(VEXM_ESI));
      flags_write_begin(t);
      vexm_emit_alu_reg_rm(&t.as, VEXM_CMP, w, RAX, at(VEXM_EDI));
      flags_write_end(t);
      step(t, VEXM_ESI);
      step(t, VEXM_EDI);
      break;
  }
}

// REP MOVS, REP STOS: with the direction flag clear, the host instruction on
// rsi, rdi and rcx, with the homes it takes over (EDX's and EBX's) in r10 and
// r11 meanwhile; else the routine. Both paths keep the flags where they were.
void emit_repeated(Tx& t, const VexmInsn& insn) {
  const bool movs = insn.string_op == VEXM_STRING_MOVS;
  const FlagState before = t.flags;
  vexm_emit_load8_zx(&t.as, RCX, RBX, df_offset());
  vexm_emit_jrcxz(&t.as, 5);
  const VexmEmitSite down = vexm_emit_jmp_rel32(&t.as);
  vexm_emit_mov_r64_r64(&t.as, R10, RSI);
  vexm_emit_mov_r64_r64(&t.as, R11, RDI);
  if (movs) vexm_emit_mov_r32_r32(&t.as, RSI, home(VEXM_ESI));
  vexm_emit_mov_r32_r32(&t.as, RDI, home(VEXM_EDI));
  vexm_emit_mov_r32_r32(&t.as, RCX, home(VEXM_ECX));
  if (!movs) vexm_emit_mov_r32_r32(&t.as, RAX, home(VEXM_EAX));
  t.out->sites[t.index].string_regs = movs ? VEXM_JIT_STRING_MOVS : VEXM_JIT_STRING_STOS;
  vexm_emit_string(&t.as, kRepPrefix, kHostOpcode[insn.string_op], insn.string_width);
  if (movs) vexm_emit_mov_r32_r32(&t.as, home(VEXM_ESI), RSI);
  vexm_emit_mov_r32_r32(&t.as, home(VEXM_EDI), RDI);
  vexm_emit_mov_r32_r32(&t.as, home(VEXM_ECX), RCX);
  vexm_emit_mov_r64_r64(&t.as, RSI, R10);
  vexm_emit_mov_r64_r64(&t.as, RDI, R11);
  const VexmEmitSite done = vexm_emit_jmp_rel32(&t.as);

  vexm_emit_bind(&t.as, down.pos, down.end);
  flags_save(t);
  emit_routine(t, insn);
  if (before.host && !before.dead) flags_to_host(t, FlagsNeed::all_scratch);
  vexm_emit_bind(&t.as, done.pos, done.end);
  t.flags = before;
}

}  // namespace

Emitted emit_string(Tx& t, const VexmInsn& insn) {
  const bool plain = inline_view(t) && !insn.address_size_prefix && insn.segment_prefix != VEXM_SEG_FS &&
                     insn.segment_prefix != VEXM_SEG_GS;
  const bool fills = insn.string_op == VEXM_STRING_MOVS || insn.string_op == VEXM_STRING_STOS;
  if (plain && insn.rep == VEXM_REP_NONE) {
    emit_one(t, insn);
  } else if (plain && fills) {
    emit_repeated(t, insn);
  } else {
    flags_save(t);
    emit_routine(t, insn);
  }
  return Emitted::next;
}

}  // namespace vexmill::jit
