// Block exits. Each exit owns a chain slot. A direct exit is a jump whose
// displacement is the link: it goes to the exit's stub, which leaves to the
// run loop through the slot, until the run loop points it at the target
// block's chain entry. An indirect exit compares its target with the slot's
// cached one and jumps through the slot's entry, else probes the block
// cache's front cache. Only backward and indirect transfers spend the
// transfer budget; the run loop enforces the stop EIP and interception points
// when it links. None of this touches the guest's registers or flags.
#include <cstddef>

#include "vexmill_internal/chain.h"
#include "translate/translate_internal.h"

namespace vexmill::jit {
namespace {

constexpr int32_t kBudget = offsetof(VexmJitChain, transfer_budget);
constexpr int32_t kStop = offsetof(VexmJitChain, stop_eip);
constexpr int32_t kLast = offsetof(VexmJitChain, last_target);
constexpr int32_t kTaken = offsetof(VexmJitChain, slot_taken);
constexpr int32_t kFront = offsetof(VexmJitChain, front);

VexmJitChain* chain_of(const Tx& t) { return t.ctx ? t.ctx->chain : nullptr; }

void chain_base(Tx& t) {
  vexm_emit_mov_r64_imm64(&t.as, R11, reinterpret_cast<uint64_t>(vexm_jit_chain_base(chain_of(t))));
}

void jump_to_leave(Tx& t) {
  const VexmEmitSite site = vexm_emit_jmp_rel32(&t.as);
  if (t.exits.leave_count == kMaxLeaveJumps) {
    t.as.failed = 1;
    return;
  }
  t.exits.leaves[t.exits.leave_count++] = site;
}

// The budget minus one; when that spends it, the next instruction (`skip`
// bytes long) is passed over. Flags stay as they are.
void emit_budget_step(Tx& t, int8_t skip) {
  vexm_emit_lea64(&t.as, kBudgetReg, kBudgetReg, -1);
  vexm_emit_mov_r64_r64(&t.as, RCX, kBudgetReg);
  vexm_emit_jrcxz(&t.as, skip);
}

uint64_t budget_address(const Tx& t) {
  return reinterpret_cast<uint64_t>(vexm_jit_chain_base(chain_of(t))) + static_cast<uint64_t>(kBudget);
}

constexpr int8_t kJmpRel32Bytes = 5;
constexpr unsigned kIndirectTargets = 4;

// The flags LAHF and SETO AL kept in ax back into the host flags: adding
// 0x7F to AL overflows exactly when OF was set, SAHF gives the rest.
void restore_saved_flags(Tx& t) {
  vexm_emit_alu_imm_w(&t.as, VEXM_ADD, 1, RAX, 0x7F);
  vexm_emit_sahf(&t.as);
}

// A slot for this exit, or -1 (counted) when the area is full.
int64_t claim_slot(Tx& t) {
  VexmJitChain* chain = chain_of(t);
  // A block has at most two exits; a third would break the run loop's sizing.
  const int64_t s = t.out->chain_slots_claimed < kBlockExits ? vexm_jit_chain_claim(chain) : -1;
  if (s < 0) t.out->chain_slots_spent++;
  else t.out->chain_slots_claimed++;
  return s;
}

ExitStub& new_stub(Tx& t, int64_t slot, uint32_t target, bool indirect) {
  ExitStub& stub = t.exits.stubs[t.exits.stub_count++];
  stub = ExitStub{};
  stub.slot = static_cast<uint32_t>(slot);
  stub.target = target;
  stub.indirect = indirect;
  return stub;
}

void bind_if_used(Tx& t, const VexmEmitSite& site) {
  if (site.end) vexm_emit_bind(&t.as, site.pos, site.end);
}

// The rel8 of the short jump ending at `end` pointed here.
void patch_rel8(Tx& t, size_t end) {
  const size_t d = t.as.len - end;
  if (d > 127 || !vexm_emit_ok(&t.as)) {
    t.as.failed = 1;
    return;
  }
  t.as.buf[end - 1] = static_cast<uint8_t>(d);
}

int32_t slot_target_offset(uint32_t slot) {
  return static_cast<int32_t>(offsetof(VexmJitChain, slots) + slot * sizeof(VexmJitChainSlot) +
                              offsetof(VexmJitChainSlot, target));
}

// r11 = the chain area. An indirect exit with several slots leaves through
// an empty one while there is one, so that the run loop links its target
// there; jumps on with all of them taken.
void leave_through_empty_slot(Tx& t, const ExitStub* group, unsigned n) {
  size_t empty[kIndirectTargets];
  for (unsigned i = 0; i < n; ++i) {
    vexm_emit_load64(&t.as, RCX, R11, slot_target_offset(group[i].slot));
    vexm_emit_lea64(&t.as, RCX, RCX, 1);  // all ones: empty
    vexm_emit_jrcxz(&t.as, 0);
    empty[i] = t.as.len;
  }
  const VexmEmitSite on = vexm_emit_jmp_rel32(&t.as);
  for (unsigned i = 0; i < n; ++i) {
    patch_rel8(t, empty[i]);
    vexm_emit_store32_imm(&t.as, R11, kTaken, group[i].slot + 1);
    jump_to_leave(t);
  }
  vexm_emit_bind(&t.as, on.pos, on.end);
}

}  // namespace

void emit_leave(Tx& t, uint32_t code) {
  esp_materialize(t);
  vexm_emit_mov_r32_imm32(&t.as, RAX, code);
  ExitState& x = t.exits;
  if (x.leave_emitted) {
    const VexmEmitSite back = vexm_emit_jmp_rel32(&t.as);
    vexm_emit_bind_to(&t.as, back.pos, back.end, x.leave_at);
    return;
  }
  x.leave_emitted = true;
  x.leave_at = t.as.len;
  emit_homes_store(&t.as);
  if (chain_of(t)) {
    chain_base(t);
    vexm_emit_store32_imm(&t.as, R11, kLast, t.block_eip);
    vexm_emit_store64(&t.as, R11, kBudget, kBudgetReg);
  }
  emit_epilogue(&t.as);
}

void emit_budget_to_reg(Tx& t) {
  if (!chain_of(t)) return;
  vexm_emit_load_rax_abs(&t.as, budget_address(t));
  vexm_emit_mov_r64_r64(&t.as, kBudgetReg, RAX);
}


void emit_direct_exit(Tx& t, uint32_t target) {
  esp_materialize(t);
  const int64_t s = chain_of(t) ? claim_slot(t) : -1;
  if (s < 0) {
    flags_save(t);
    emit_exit_imm(t, target, VEXM_EXIT_CONTINUE);
    return;
  }
  ExitStub& stub = new_stub(t, s, target, false);
  stub.backward = target <= t.eip;  // a guest loop spends the budget
  if (stub.backward) emit_budget_step(t, kJmpRel32Bytes);
  stub.link = vexm_emit_jmp_rel32(&t.as);
  if (stub.backward) stub.spent = vexm_emit_jmp_rel32(&t.as);
  chain_of(t)->patches[s].site_offset = static_cast<uint32_t>(stub.link.pos);
}

bool emit_conditional_exit(Tx& t, int cc, uint32_t target) {
  if (!chain_of(t) || target <= t.eip || t.out->chain_slots_claimed >= kBlockExits) return false;
  if (t.esp_delta != 0) t.as.failed = 1;  // a branch: the delta was applied before it
  const int64_t s = claim_slot(t);
  if (s < 0) return false;
  ExitStub& stub = new_stub(t, s, target, false);
  stub.link = vexm_emit_jcc_rel32(&t.as, cc);
  chain_of(t)->patches[s].site_offset = static_cast<uint32_t>(stub.link.pos);
  return true;
}

void emit_indirect_exit(Tx& t, int reg) {
  esp_materialize(t);
  VexmJitChain* chain = chain_of(t);
  const int64_t s = chain ? claim_slot(t) : -1;
  if (s < 0) {
    flags_save(t);
    emit_exit_reg(t, reg, VEXM_EXIT_CONTINUE);
    return;
  }
  if (reg != RAX) vexm_emit_mov_r32_r32(&t.as, RAX, reg);
  // Up to kIndirectTargets linked targets, each with its own slot, while the
  // block keeps a slot for every side exit still to come.
  int64_t slots[kIndirectTargets] = {s};
  unsigned n = 1;
  while (n < kIndirectTargets && t.out->chain_slots_claimed + t.region.label_count < kBlockExits &&
         vexm_jit_chain_claimed(chain) < vexm_jit_chain_capacity(chain))
    slots[n++] = claim_slot(t);
  // rcx = eax - a linked target, without touching the flags; a match jumps
  // to that target's budget step and link.
  size_t hit[kIndirectTargets];
  for (unsigned i = 0; i < n; ++i) {
    chain->patches[slots[i]].compare_offset = static_cast<uint32_t>(vexm_emit_lea32_disp32(&t.as, RCX, RAX, 0));
    vexm_emit_jrcxz(&t.as, 0);
    hit[i] = t.as.len;
  }
  const VexmEmitSite miss = vexm_emit_jmp_rel32(&t.as);
  for (unsigned i = 0; i < n; ++i) {
    patch_rel8(t, hit[i]);
    ExitStub& stub = new_stub(t, slots[i], 0, true);
    if (i == 0) {
      stub.miss = miss;
      stub.targets = static_cast<uint8_t>(n);
    }
    emit_budget_step(t, kJmpRel32Bytes);
    stub.link = vexm_emit_jmp_rel32(&t.as);
    chain->patches[slots[i]].site_offset = static_cast<uint32_t>(stub.link.pos);
    stub.spent = vexm_emit_jmp_rel32(&t.as);
  }
}

void emit_exit_tails(Tx& t) {
  ExitState& x = t.exits;
  VexmJitChain* chain = chain_of(t);
  size_t group_miss = 0;  // where the misses of the current indirect exit's later slots go
  for (unsigned i = 0; i < x.stub_count; ++i) {
    const ExitStub& stub = x.stubs[i];
    if (stub.indirect) {
      // Unlinked, the jump gives back the budget and joins the miss; a spent
      // budget leaves without a probe.
      bind_if_used(t, stub.spent);
      chain_base(t);
      vexm_emit_store32_imm(&t.as, R11, kTaken, stub.slot + 1);
      jump_to_leave(t);
      bind_if_used(t, stub.link);
      chain->patches[stub.slot].stub_offset = static_cast<uint32_t>(t.as.len);
      vexm_emit_lea64(&t.as, kBudgetReg, kBudgetReg, 1);
      if (!stub.targets) {  // a later slot of the exit before
        const VexmEmitSite to = vexm_emit_jmp_rel32(&t.as);
        vexm_emit_bind_to(&t.as, to.pos, to.end, group_miss);
        continue;
      }
      group_miss = t.as.len;
      bind_if_used(t, stub.miss);
      chain_base(t);
      if (stub.targets > 1) leave_through_empty_slot(t, &stub, stub.targets);
    }
    if (!stub.indirect) {
      // An unlinked jump gives back the budget a backward edge took, as no transfer was made.
      bind_if_used(t, stub.link);
      chain->patches[stub.slot].stub_offset = static_cast<uint32_t>(t.as.len);
      if (stub.backward) vexm_emit_lea64(&t.as, kBudgetReg, kBudgetReg, 1);
      bind_if_used(t, stub.spent);
      chain_base(t);
      emit_flags_store(&t.as);  // chained exits carry the flags in the host flags
    }
    vexm_emit_store32_imm(&t.as, R11, kTaken, stub.slot + 1);
    if (!stub.indirect) {
      vexm_emit_store32_imm(&t.as, RBX, eip_offset(), stub.target);
      emit_leave(t, VEXM_EXIT_CONTINUE);
    } else if (chain->front && x.probe_count < kMaxProbeJumps) {
      x.probes[x.probe_count++] = vexm_emit_jmp_rel32(&t.as);
    } else {
      jump_to_leave(t);
    }
  }
  if (x.probe_count) {
    // r11 = the chain area, eax = the target; the slot taken is already set,
    // so a miss here lets the run loop relink the slot. The guest's flags are
    // kept in ax (LAHF, SETO) around the probe's arithmetic.
    for (unsigned i = 0; i < x.probe_count; ++i) vexm_emit_bind(&t.as, x.probes[i].pos, x.probes[i].end);
    const uint64_t prologue = vexm_jit_chain_entry_offset();
    if (prologue >= 128) t.as.failed = 1;
    vexm_emit_mov_r32_r32(&t.as, R10, RAX);
    vexm_emit_lahf(&t.as);
    vexm_emit_setcc_r8(&t.as, kCondO, RAX);
    vexm_emit_load64(&t.as, RDX, R11, kFront);
    vexm_emit_mov_r32_r32(&t.as, RCX, R10);
    vexm_emit_shift_r32_imm8(&t.as, VEXM_SHR, RCX, 2);
    vexm_emit_alu_r32_imm32(&t.as, VEXM_AND, RCX, static_cast<int32_t>(JC_FRONT_MASK));
    vexm_emit_shift_r32_imm8(&t.as, VEXM_SHL, RCX, 4);
    static_assert(sizeof(JcFrontEntry) == 16);
    vexm_emit_alu_r64_r64(&t.as, VEXM_ADD, RDX, RCX);
    VexmEmitSite miss[4];
    vexm_emit_alu_r64_mem(&t.as, VEXM_CMP, R10, RDX, offsetof(JcFrontEntry, eip));
    miss[0] = vexm_emit_jcc_rel32(&t.as, kCondNZ);
    vexm_emit_load64(&t.as, RDX, RDX, offsetof(JcFrontEntry, entry));
    vexm_emit_alu_r64_imm8(&t.as, VEXM_CMP, RDX, 0);
    miss[1] = vexm_emit_jcc_rel32(&t.as, kCondZ);  // known, but refused to the fast path
    vexm_emit_alu_r32_mem(&t.as, VEXM_CMP, R10, R11, kStop);
    miss[2] = vexm_emit_jcc_rel32(&t.as, kCondZ);  // the stop EIP: never entered by a chained jump
    vexm_emit_alu_r64_imm8(&t.as, VEXM_SUB, kBudgetReg, 1);
    miss[3] = vexm_emit_jcc_rel32(&t.as, kCondZ);
    vexm_emit_store32_imm(&t.as, R11, kTaken, 0);
    vexm_emit_alu_r64_imm8(&t.as, VEXM_ADD, RDX, static_cast<int8_t>(prologue));
    restore_saved_flags(t);
    vexm_emit_jmp_r64(&t.as, RDX);
    for (const VexmEmitSite& m : miss) vexm_emit_bind(&t.as, m.pos, m.end);
    restore_saved_flags(t);
    vexm_emit_mov_r32_r32(&t.as, RAX, R10);
    // Falls into the shared leave.
  }
  if (x.leave_count || x.probe_count) {
    for (unsigned i = 0; i < x.leave_count; ++i) vexm_emit_bind(&t.as, x.leaves[i].pos, x.leaves[i].end);
    emit_flags_store(&t.as);
    emit_exit_reg(t, RAX, VEXM_EXIT_CONTINUE);
  }
}

}  // namespace vexmill::jit
