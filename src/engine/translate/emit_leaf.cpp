// CALL sites. A call whose target the host answers with a leaf calls the host
// function straight from the block: CALL rel32 targets are resolved now,
// indirect CALLs get a leaf site that asks the resolver at run time.
#include <cstddef>
#include <initializer_list>

#include "vexmill_internal/chain.h"
#include "translate/translate_internal.h"
#include "vexmill/semantics.h"

namespace vexmill::jit {
namespace {

constexpr uint32_t kSiteAnswers = 4;  // a site asks the resolver no more often

// The flags as the routine left them in the record, back in the host for an exit.
void flags_back_for_exit(Tx& t) { flags_reload(t); }

// With the leaf in r11 and EIP = the call target: call it; an answered call
// continues at the return address, else (through `not_answered`) the block
// leaves to the target. The flag state after the call is in `after`.
void emit_leaf_call(Tx& t, VexmEmitSite* not_answered, FlagState* after) {
  emit_call_reg(t, R11, {arg_cpu()});
  vexm_emit_test_r32_r32(&t.as, RAX, RAX);
  *not_answered = vexm_emit_jcc_rel32(&t.as, kCondZ);
  *after = t.flags;
  flags_back_for_exit(t);
  emit_direct_exit(t, t.next_eip);
}

// The guest's flags, while they are the host's, into r14 as LAHF leaves AH
// with OF in AL, and back (clobbering rax); the chain area's address
// returns to r14 after.
void flags_stash(Tx& t) {
  vexm_emit_lahf(&t.as);
  vexm_emit_setcc_r8(&t.as, kCondO, RAX);
  vexm_emit_mov_r32_r32(&t.as, kChainReg, RAX);
}
void flags_unstash(Tx& t) {
  vexm_emit_mov_r32_r32(&t.as, RAX, kChainReg);
  vexm_emit_alu_imm_w(&t.as, VEXM_ADD, 1, RAX, 0x7F);  // OF from AL, before SAHF sets the rest
  vexm_emit_sahf(&t.as);
  emit_chain_to_reg(t);
}

// After the call, either way: the flags as the block knew them before it.
void flags_back(Tx& t, const FlagState& before, bool stashed) {
  if (stashed) flags_unstash(t);
  t.flags = before;
  flags_for_exit(t);
}

void count_into(Tx& t, const VexmLeafForm& form, int which) {
  if (!form.counts) return;
  vexm_emit_mov_r64_imm64(&t.as, R11, reinterpret_cast<uint64_t>(form.counts));
  vexm_emit_inc_m64(&t.as, R11, 8 * which);
}

// A leaf in a lean form (VexmLeafForm) at a CALL rel32 site, the return
// address pushed: an answer continues at it, a decline leaves to `target`.
void emit_lean_leaf_call(Tx& t, uint32_t target, const VexmLeafForm& form) {
  const unsigned kept = kCallClobberedHomes | form.reads | reg_bit(VEXM_ESP);
  const unsigned answered = kCallClobberedHomes | (form.writes & ~reg_bit(VEXM_ESP));
  simd_flush(t, true);  // a call clobbers every XMM register
  emit_homes_store(&t.as, kept);
  // What the block knows of the flags holds again after the call; in between
  // nothing here may save them.
  const FlagState before = t.flags;
  const bool stashed = before.host && !before.dead;
  t.flags.dead = true;
  if (stashed) flags_stash(t);
  if (form.marker) vexm_emit_store32_imm_fs(&t.as, form.marker, target);
  vexm_emit_mov_r64_r64(&t.as, RDI, RBX);
  vexm_emit_mov_r64_imm64(&t.as, R11, reinterpret_cast<uint64_t>(form.fn));
  vexm_emit_call_r64(&t.as, R11);
  if (form.marker) vexm_emit_store32_imm_fs(&t.as, form.marker, 0);
  vexm_emit_test_r32_r32(&t.as, RAX, RAX);
  const VexmEmitSite declined = vexm_emit_jcc_rel32(&t.as, kCondZ);
  count_into(t, form, 0);
  emit_homes_load(&t.as, answered);
  if (form.pops) vexm_emit_lea32(&t.as, home(VEXM_ESP), home(VEXM_ESP), -1, 0, form.pops);
  flags_back(t, before, stashed);
  emit_direct_exit(t, t.next_eip);

  vexm_emit_bind(&t.as, declined.pos, declined.end);
  t.flags.dead = true;
  count_into(t, form, 1);
  emit_homes_load(&t.as, kept);
  flags_back(t, before, stashed);
}

}  // namespace

void emit_call_direct(Tx& t, uint32_t target) {
  emit_push_value(t, t.next_eip);
  esp_materialize(t);  // before the paths part
  const VexmJitTranslateContext* ctx = t.ctx;
  const void* leaf = ctx && ctx->chain && ctx->leaf_resolver ? ctx->leaf_resolver(target, ctx->leaf_user) : nullptr;
  VexmLeafForm form{};
  if (leaf && ctx->leaf_form && ctx->leaf_form(leaf, ctx->leaf_form_user, &form) && form.fn) {
    t.out->leaf_calls_direct++;
    emit_lean_leaf_call(t, target, form);
  } else if (leaf) {
    t.out->leaf_calls_direct++;
    vexm_emit_store32_imm(&t.as, RBX, eip_offset(), target);
    vexm_emit_mov_r64_imm64(&t.as, R11, reinterpret_cast<uint64_t>(leaf));
    VexmEmitSite not_answered;
    FlagState after;
    emit_leaf_call(t, &not_answered, &after);
    vexm_emit_bind(&t.as, not_answered.pos, not_answered.end);
    t.flags = after;
    flags_back_for_exit(t);
  } else {
    flags_for_exit(t);
  }
  emit_direct_exit(t, target);
}

void emit_call_indirect(Tx& t) {
  emit_push_value(t, t.next_eip);
  esp_materialize(t);  // before the paths part
  VexmJitLeafSite* site = t.ctx ? vexm_jit_leaf_sites_claim(t.ctx->leaf_sites) : nullptr;
  if (!site) {
    flags_for_exit(t);
    emit_indirect_exit(t, RDX);
    return;
  }
  t.out->leaf_sites++;
  vexm_emit_store32(&t.as, RBX, eip_offset(), RDX);
  vexm_emit_mov_r64_imm64(&t.as, RCX, reinterpret_cast<uint64_t>(site));
  vexm_emit_alu_r32_mem(&t.as, VEXM_CMP, RDX, RCX, offsetof(VexmJitLeafSite, target));
  const VexmEmitSite ask = vexm_emit_jcc_rel32(&t.as, kCondNZ);
  vexm_emit_load64(&t.as, RAX, RCX, offsetof(VexmJitLeafSite, leaf));
  const VexmEmitSite cached = vexm_emit_jmp_rel32(&t.as);

  // A new target: ask the resolver while the site has answers left.
  vexm_emit_bind(&t.as, ask.pos, ask.end);
  vexm_emit_load32(&t.as, RAX, RCX, offsetof(VexmJitLeafSite, answers));
  vexm_emit_alu_r32_imm32(&t.as, VEXM_CMP, RAX, kSiteAnswers);
  const VexmEmitSite spent = vexm_emit_jcc_rel32(&t.as, kCondAE);
  emit_call(t, reinterpret_cast<const void*>(&vexm_jit_leaf_site_fill), {arg_reg(RCX), arg_reg(RDX)}, CallFlags::kept, 0);

  vexm_emit_bind(&t.as, cached.pos, cached.end);
  vexm_emit_alu_r64_imm8(&t.as, VEXM_CMP, RAX, 0);
  const VexmEmitSite no_leaf = vexm_emit_jcc_rel32(&t.as, kCondZ);
  vexm_emit_mov_r64_r64(&t.as, R11, RAX);
  VexmEmitSite not_answered;
  FlagState after;
  emit_leaf_call(t, &not_answered, &after);

  // Not answered: the routine may have left the record in any form.
  for (const VexmEmitSite& s : {spent, no_leaf, not_answered}) vexm_emit_bind(&t.as, s.pos, s.end);
  t.flags = after;
  flags_back_for_exit(t);
  vexm_emit_load32(&t.as, RAX, RBX, eip_offset());
  emit_indirect_exit(t, RAX);
}

}  // namespace vexmill::jit
