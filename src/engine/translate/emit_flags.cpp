// Where the guest's arithmetic flags live while a block runs. A flag-writing
// instruction runs as the same host instruction at the same width, so the
// host flags are the guest's; they are saved into the CPU record (as an
// EXPLICIT word) only when something else is about to overwrite them while
// they may still be read: a helper call, a bounds check, a block exit.
// Readers that find them only in the record load them back first.
#include <cstddef>

#include "translate/translate_internal.h"
#include "vexmill/semantics.h"

namespace vexmill::jit {
namespace {

int32_t field(size_t offset) { return flags_offset() + static_cast<int32_t>(offset); }

// The bits a word loaded into the host flags may carry: the arithmetic flags,
// IF and the reserved bit. DF, TF and AC from a guest POPFD must not reach the host.
constexpr int32_t kLoadableFlags = VEXM_EFLAGS_ARITH | VEXM_EFLAGS_FIXED;

}  // namespace

int32_t flag_field_a() { return field(offsetof(VexmFlags, a)); }
int32_t flag_field_kind() { return field(offsetof(VexmFlags, kind)); }

void flags_clobber_hook(void* tx) {
  Tx& t = *static_cast<Tx*>(tx);
  flags_save(t);
  t.flags.host = false;
}

void emit_flags_store(VexmEmitter* as) {
  // The whole host word becomes the record's EXPLICIT operand (its upper half, 0, lands in b).
  vexm_emit_pushfq(as);
  vexm_emit_pop_m64(as, RBX, flag_field_a());
  vexm_emit_store16_imm(as, RBX, flag_field_kind(), static_cast<uint16_t>(VEXM_FLAGS_EXPLICIT | 4 << 8));
}

void flags_save(Tx& t) {
  FlagState& f = t.flags;
  if (!f.host || f.record || f.dead) return;
  emit_flags_store(&t.as);
  f.record = true;
  f.explicit_word = true;
}

void flags_for_exit(Tx& t) {
  if (!t.flags.host && !t.flags.explicit_word) t.as.failed = 1;  // not settled: a translator fault
  flags_to_host(t, FlagsNeed::all_scratch);
}

bool flags_settle(Tx& t) {
  FlagState& f = t.flags;
  if (f.host || f.explicit_word) return false;
  if (t.exits.flag_reload_count < kMaxFlagReloads) {
    flags_reload(t);
    return true;
  }
  // An EXPLICIT record already is its word; any other is turned into one by a call.
  VexmEmitter* as = &t.as;
  vexm_emit_load8_zx(as, RCX, RBX, flag_field_kind());
  vexm_emit_alu_r32_imm32(as, VEXM_CMP, RCX, VEXM_FLAGS_EXPLICIT);
  const VexmEmitSite done = vexm_emit_jcc_rel32(as, kCondZ);
  emit_call(t, reinterpret_cast<const void*>(&jit_flags_settle), {arg_field(flags_offset())}, CallFlags::written, 0);
  vexm_emit_bind(as, done.pos, done.end);
  f.record = true;
  f.explicit_word = true;
  return true;
}

void flags_to_host(Tx& t, FlagsNeed need) {
  FlagState& f = t.flags;
  if (f.host) return;
  VexmEmitter* as = &t.as;
  if (need == FlagsNeed::carry) {
    // The instruction writes every other flag itself.
    vexm_emit_bt_m32_imm(as, RBX, flag_field_a(), 0);
    return;
  }
  if (need == FlagsNeed::all_scratch) {
    emit_flags_load(as);
  } else {
    vexm_emit_push_m64(as, RBX, flag_field_a());
    vexm_emit_and_m64_imm(as, RSP, 0, kLoadableFlags);
    vexm_emit_popfq(as);
  }
  f.host = true;
}

void emit_flags_load(VexmEmitter* as) {
  // ah = the low flags byte; al = OF, which adding 0x7F turns into the host OF; SAHF does the rest.
  vexm_emit_load32(as, RAX, RBX, flag_field_a());
  vexm_emit_mov_r32_r32(as, RCX, RAX);
  vexm_emit_shift_r32_imm8(as, VEXM_SHR, RCX, 11);
  vexm_emit_mov_w(as, 1, VEXM_HIGH_BYTE + RAX, RAX);
  vexm_emit_mov_w(as, 1, RAX, RCX);
  vexm_emit_alu_imm_w(as, VEXM_AND, 1, RAX, 1);
  vexm_emit_alu_imm_w(as, VEXM_ADD, 1, RAX, 0x7F);
  vexm_emit_sahf(as);
}

void emit_flags_load_any(VexmEmitter* as) {
  vexm_emit_load8_zx(as, RCX, RBX, flag_field_kind());
  vexm_emit_alu_r32_imm32(as, VEXM_CMP, RCX, VEXM_FLAGS_EXPLICIT);
  const VexmEmitSite done = vexm_emit_jcc_rel32(as, kCondZ);
  vexm_emit_lea64(as, RDI, RBX, flags_offset());
  vexm_emit_mov_r64_imm64(as, RAX, reinterpret_cast<uint64_t>(&jit_flags_settle));
  vexm_emit_call_r64(as, RAX);
  vexm_emit_bind(as, done.pos, done.end);
  emit_flags_load(as);
}

void flags_reload(Tx& t) {
  simd_flush(t, true);  // the routine may call, which clobbers every XMM register
  ExitState& x = t.exits;
  if (x.flag_reload_count == kMaxFlagReloads) {
    // No routine call left: the same inline.
    t.flags.explicit_word = false;
    t.flags.host = false;
    flags_settle(t);
    flags_to_host(t, FlagsNeed::all_scratch);
    return;
  }
  x.flag_reloads[x.flag_reload_count++] = vexm_emit_call_rel32(&t.as);
  FlagState& f = t.flags;
  f.host = true;
  f.record = true;
  f.explicit_word = true;
}

void emit_flag_reload_routine(Tx& t) {
  ExitState& x = t.exits;
  if (!x.flag_reload_count) return;
  for (unsigned i = 0; i < x.flag_reload_count; ++i)
    vexm_emit_bind(&t.as, x.flag_reloads[i].pos, x.flag_reloads[i].end);
  VexmEmitter* as = &t.as;
  vexm_emit_load8_zx(as, RCX, RBX, flag_field_kind());
  vexm_emit_alu_r32_imm32(as, VEXM_CMP, RCX, VEXM_FLAGS_EXPLICIT);
  const VexmEmitSite done = vexm_emit_jcc_rel32(as, kCondZ);
  // Called with the stack 8 below alignment; the call clobbers the homes that are argument registers.
  vexm_emit_lea64(as, RSP, RSP, -8);
  emit_homes_store(as, kCallClobberedHomes);
  vexm_emit_lea64(as, RDI, RBX, flags_offset());
  vexm_emit_mov_r64_imm64(as, RAX, reinterpret_cast<uint64_t>(&jit_flags_settle));
  vexm_emit_call_r64(as, RAX);
  emit_homes_load(as, kCallClobberedHomes);
  vexm_emit_lea64(as, RSP, RSP, 8);
  vexm_emit_bind(as, done.pos, done.end);
  emit_flags_load(as);
  vexm_emit_ret(as);
}

void flags_write_begin(Tx& t) { t.flags.host = false; }

void flags_write_end(Tx& t) {
  FlagState& f = t.flags;
  f.host = true;
  f.record = false;
  f.explicit_word = false;
  f.dead = flag_write_is_dead(t);
}

void flags_written_dead(Tx& t) {
  FlagState& f = t.flags;
  f.host = false;
  f.dead = true;
}

void flags_after_call(Tx& t, bool record_kept) {
  FlagState& f = t.flags;
  f.host = false;
  f.record = true;
  if (!record_kept) f.explicit_word = false;
  f.dead = false;
}

void jit_flags_settle(VexmFlags* f) { vexm_flags_set_explicit(f, vexm_eflags(f)); }

}  // namespace vexmill::jit
