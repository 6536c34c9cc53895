// Block exits. Each exit owns a chain slot. A direct exit is a jump whose
// displacement is the link: it goes to the exit's stub, which leaves to the
// run loop through the slot, until the run loop points it at the target
// block's chain entry. An indirect exit compares its target with the ones
// its slots are linked to without touching the flags (LEA and JRCXZ to a
// jump that is the link, into the target's chain entry); past them it keeps
// the guest's flags in ax (LAHF, SETO AL) and looks the target up in the
// chain area's target table, whose entries are the blocks' saved-flags
// entries, which put the flags back where the block reads them. Nothing
// counts transfers: the run loop enforces the stop EIP and interception
// points when it links, and a leave request takes the backward and indirect
// links away (the chain area's header says how). None of this touches the
// guest's registers or flags.
#include <cstddef>
#include <cstring>

#include "vexmill_internal/chain.h"
#include "translate/translate_internal.h"

namespace vexmill::jit {
namespace {

constexpr int32_t kGo = offsetof(VexmJitChain, go);
constexpr int32_t kLast = offsetof(VexmJitChain, last_target);
constexpr int32_t kTaken = offsetof(VexmJitChain, slot_taken);
constexpr int32_t kTargets = offsetof(VexmJitChain, targets);

VexmJitChain* chain_of(const Tx& t) { return t.ctx ? t.ctx->chain : nullptr; }

// A leave request can rewrite this block's jumps while it runs.
bool polled(const Tx& t) { return t.ctx && t.ctx->poll_sites; }

void add_jump(Tx& t, VexmEmitSite* list, unsigned* count, unsigned most, VexmEmitSite site) {
  if (*count == most) {
    t.as.failed = 1;
    return;
  }
  list[(*count)++] = site;
}

void jump_to_leave(Tx& t) {
  add_jump(t, t.exits.leaves, &t.exits.leave_count, kMaxLeaveJumps, vexm_emit_jmp_rel32(&t.as));
}

// To the tail that puts the flags kept in ax back and leaves with EIP = r10d.
void jump_to_restoring_leave(Tx& t, int cond = -1) {
  const VexmEmitSite site = cond < 0 ? vexm_emit_jmp_rel32(&t.as) : vexm_emit_jcc_rel32(&t.as, cond);
  add_jump(t, t.exits.restoring, &t.exits.restoring_count, kMaxLeaveJumps, site);
}

// The flags LAHF and SETO AL kept in ax back into the host flags: adding
// 0x7F to AL overflows exactly when OF was set, SAHF gives the rest.
void restore_saved_flags(VexmEmitter* as) {
  vexm_emit_alu_imm_w(as, VEXM_ADD, 1, RAX, 0x7F);
  vexm_emit_sahf(as);
}

constexpr int8_t kJmpRel32Bytes = 5;
// LEA ecx, [reg + disp32] up to its displacement: a REX for r8-r15, 8D,
// ModRM, and a SIB for r12.
size_t lea_disp32_opcode_bytes(int reg) { return (reg >= 8 ? 1 : 0) + 2 + ((reg & 7) == 4 ? 1 : 0); }

// JRCXZ to a place bound later (bind_short), within 127 bytes.
size_t short_jrcxz(Tx& t) {
  const size_t at = t.as.len;
  vexm_emit_jrcxz(&t.as, 0);
  return at;
}
void bind_short(Tx& t, size_t at) {
  const size_t distance = t.as.len - (at + 2);
  if (t.as.failed || distance > 127) {
    t.as.failed = 1;
    return;
  }
  t.as.buf[at + 1] = static_cast<uint8_t>(distance);
}

// A guest register's home survives the flag stash and the compares: the
// target is compared there, and copied to r10 only on the ways out.
bool compared_in_place(int reg) {
  for (const int h : kHome)
    if (h == reg) return true;
  return false;
}

// Where the code cannot be rewritten while it runs, a backward exit goes on
// only while the chain area's `go` is set: the next instruction (a jump,
// `kJmpRel32Bytes` long) is passed over when it is not. Flags stay as they are.
void emit_go_check(Tx& t) {
  vexm_emit_load64(&t.as, RCX, kChainReg, kGo);
  vexm_emit_jrcxz(&t.as, kJmpRel32Bytes);
}

// Whether `n` more links fit among the block's poll sites: a link a leave
// request cannot reach would keep a run in translated code for good.
bool poll_room(const Tx& t, unsigned n) { return t.out->poll_count + n <= VEXM_JIT_MAX_POLL_SITES; }

// A slot for this exit, or -1 (counted) when the area is full.
int64_t claim_slot(Tx& t) {
  VexmJitChain* chain = chain_of(t);
  // A block has at most kBlockExits slots; one more would break the run loop's sizing.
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

// A link a leave request points at its stub (the jump emitted after
// align_poll_site): the run loop links it again when the exit is next taken.
void note_link_poll(Tx& t, const VexmEmitSite& link) {
  if (t.out->poll_count == VEXM_JIT_MAX_POLL_SITES) {
    t.as.failed = 1;
    return;
  }
  t.out->polls[t.out->poll_count++] = VexmJitPollSite{static_cast<uint32_t>(link.pos), 0, 1};
}

void bind_if_used(Tx& t, const VexmEmitSite& site) {
  if (site.end) vexm_emit_bind(&t.as, site.pos, site.end);
}

int32_t slot_target_offset(uint32_t slot) {
  return static_cast<int32_t>(offsetof(VexmJitChain, slots) + slot * sizeof(VexmJitChainSlot) +
                              offsetof(VexmJitChainSlot, target));
}

// With the flags kept: leaves through the first empty one of `n` slots, so
// that the run loop links the target there; falls through when all are linked.
void leave_through_empty_slot(Tx& t, ExitStub* group, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    vexm_emit_alu_rm_imm(&t.as, VEXM_CMP, 4, vexm_rm_mem(kChainReg, slot_target_offset(group[i].slot)), 0xFFFFFFFFu);
    group[i].empty = vexm_emit_jcc_rel32(&t.as, kCondZ);
  }
}

// With the flags kept and every slot linked elsewhere: the target table's
// entry for r10d, else a leave that has the run loop enter the target there.
void look_up_target(Tx& t) {
  vexm_emit_imul_r32_imm32(&t.as, RCX, R10, static_cast<int32_t>(VEXM_JIT_TARGET_MULTIPLIER));
  vexm_emit_shift_r32_imm8(&t.as, VEXM_SHR, RCX, 32 - VEXM_JIT_TARGET_BITS);
  vexm_emit_load64(&t.as, R11, kChainReg, kTargets);
  vexm_emit_alu_reg_rm(&t.as, VEXM_CMP, 4, R10, VexmEmitRm{-1, R11, RCX, 2, 0, false});
  const VexmEmitSite miss = vexm_emit_jcc_rel32(&t.as, kCondNZ);
  vexm_emit_jmp_rm(&t.as, VexmEmitRm{-1, R11, RCX, 3, static_cast<int32_t>(offsetof(VexmJitTargets, hosts)), false});
  vexm_emit_bind(&t.as, miss.pos, miss.end);
  vexm_emit_store32_imm(&t.as, kChainReg, kTaken, VEXM_JIT_TARGET_MISS);
  jump_to_restoring_leave(t);
}

}  // namespace

void align_poll_site(Tx& t, size_t opcode_bytes) {
  constexpr uintptr_t kLine = 64;
  const uintptr_t at = reinterpret_cast<uintptr_t>(t.as.buf) + t.as.len + opcode_bytes;
  if ((at & (kLine - 1)) > kLine - 4) vexm_emit_nop(&t.as, static_cast<int>(kLine - (at & (kLine - 1))));
}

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
  if (chain_of(t)) vexm_emit_store32_imm(&t.as, kChainReg, kLast, t.block_eip);
  emit_epilogue(&t.as);
}

void emit_chain_to_reg(Tx& t) {
  if (chain_of(t)) vexm_emit_mov_r64_imm64(&t.as, kChainReg, reinterpret_cast<uint64_t>(chain_of(t)));
}

void emit_direct_exit(Tx& t, uint32_t target) {
  esp_materialize(t);
  const bool backward = target <= t.eip;  // a guest loop
  const bool linkable = !backward || !polled(t) || poll_room(t, 1);
  if (chain_of(t) && !linkable) t.out->chain_slots_spent++;
  const int64_t s = chain_of(t) && linkable ? claim_slot(t) : -1;
  if (s < 0) {
    flags_save(t);
    emit_exit_imm(t, target, VEXM_EXIT_CONTINUE);
    return;
  }
  ExitStub& stub = new_stub(t, s, target, false);
  if (backward && !polled(t)) emit_go_check(t);
  if (backward && polled(t)) align_poll_site(t, kJmpOpcodeBytes);
  stub.link = vexm_emit_jmp_rel32(&t.as);
  if (backward && !polled(t)) stub.spent = vexm_emit_jmp_rel32(&t.as);
  if (backward && polled(t)) note_link_poll(t, stub.link);
  chain_of(t)->patches[s].site_offset = static_cast<uint32_t>(stub.link.pos);
}

bool emit_conditional_exit(Tx& t, int cc, uint32_t target) {
  const bool backward = target <= t.eip;
  if (!chain_of(t) || (backward && (!polled(t) || !poll_room(t, 1))) || t.out->chain_slots_claimed >= kBlockExits)
    return false;
  if (t.esp_delta != 0) t.as.failed = 1;  // a branch: the delta was applied before it
  const int64_t s = claim_slot(t);
  if (s < 0) return false;
  ExitStub& stub = new_stub(t, s, target, false);
  if (backward) align_poll_site(t, kJccOpcodeBytes);
  stub.link = vexm_emit_jcc_rel32(&t.as, cc);
  if (backward) note_link_poll(t, stub.link);
  chain_of(t)->patches[s].site_offset = static_cast<uint32_t>(stub.link.pos);
  return true;
}

void emit_indirect_exit(Tx& t, int reg) {
  esp_materialize(t);
  VexmJitChain* chain = chain_of(t);
  if (chain && !poll_room(t, 1)) t.out->chain_slots_spent++;
  const int64_t s = chain && poll_room(t, 1) ? claim_slot(t) : -1;
  if (s < 0) {
    flags_save(t);
    emit_exit_reg(t, reg, VEXM_EXIT_CONTINUE);
    return;
  }
  const int key = compared_in_place(reg) ? reg : R10;
  if (key == R10 && reg != R10) vexm_emit_mov_r32_r32(&t.as, R10, reg);
  size_t stopped = 0;
  if (!polled(t)) {
    vexm_emit_load64(&t.as, RCX, kChainReg, kGo);
    stopped = short_jrcxz(t);
  }
  // Up to kIndirectTargets linked targets, each with its own slot, while the
  // block keeps a slot for every side exit still to come.
  int64_t slots[kIndirectTargets] = {s};
  unsigned n = 1;
  while (n < kIndirectTargets && t.out->chain_slots_claimed + t.region.label_count < kBlockExits &&
         poll_room(t, n + 1) && vexm_jit_chain_claimed(chain) < vexm_jit_chain_capacity(chain))
    slots[n++] = claim_slot(t);
  // Each linked target: ecx = key - target, which only LEA writes, so the
  // flags stay in the host's for the block the link enters.
  size_t hits[kIndirectTargets];
  for (unsigned i = 0; i < n; ++i) {
    align_poll_site(t, lea_disp32_opcode_bytes(key));
    chain->patches[slots[i]].compare_offset =
        static_cast<uint32_t>(vexm_emit_lea32_disp32_site(&t.as, RCX, key, 0));
    hits[i] = short_jrcxz(t);
  }
  const VexmEmitSite missed = vexm_emit_jmp_rel32(&t.as);
  if (!polled(t)) {
    bind_short(t, stopped);
    vexm_emit_mov_r32_r32(&t.as, RAX, key);
    jump_to_leave(t);
  }
  // The links. An empty slot's displacement (0) may match: its jump leaves through the slot.
  ExitStub* group = &t.exits.stubs[t.exits.stub_count];
  for (unsigned i = 0; i < n; ++i) {
    ExitStub& stub = new_stub(t, slots[i], 0, true);
    stub.key = key;
    bind_short(t, hits[i]);
    align_poll_site(t, kJmpOpcodeBytes);
    stub.link = vexm_emit_jmp_rel32(&t.as);
    note_link_poll(t, stub.link);
    chain->patches[slots[i]].site_offset = static_cast<uint32_t>(stub.link.pos);
  }
  vexm_emit_bind(&t.as, missed.pos, missed.end);
  if (key != R10) vexm_emit_mov_r32_r32(&t.as, R10, key);
  vexm_emit_lahf(&t.as);
  vexm_emit_setcc_r8(&t.as, kCondO, RAX);
  t.flags = FlagState{false, false, true, false};  // kept in ax: the compares below clobber the host's
  leave_through_empty_slot(t, group, n);
  look_up_target(t);
}

void emit_exit_tails(Tx& t) {
  ExitState& x = t.exits;
  VexmJitChain* chain = chain_of(t);
  for (unsigned i = 0; i < x.stub_count; ++i) {
    const ExitStub& stub = x.stubs[i];
    // The unlinked jump (and a backward exit that may not go on) leaves through the slot.
    bind_if_used(t, stub.link);
    chain->patches[stub.slot].stub_offset = static_cast<uint32_t>(t.as.len);
    bind_if_used(t, stub.spent);
    vexm_emit_store32_imm(&t.as, kChainReg, kTaken, stub.slot + 1);
    if (stub.indirect) {
      // From its link the flags are the host's; from the empty-slot test, kept in ax.
      vexm_emit_mov_r32_r32(&t.as, RAX, stub.key);
      jump_to_leave(t);
      if (!stub.empty.end) continue;
      vexm_emit_bind(&t.as, stub.empty.pos, stub.empty.end);
      vexm_emit_store32_imm(&t.as, kChainReg, kTaken, stub.slot + 1);
      jump_to_restoring_leave(t);
      continue;
    }
    emit_flags_store(&t.as);  // chained exits carry the flags in the host flags
    vexm_emit_store32_imm(&t.as, RBX, eip_offset(), stub.target);
    emit_leave(t, VEXM_EXIT_CONTINUE);
  }
  if (x.restoring_count) {
    for (unsigned i = 0; i < x.restoring_count; ++i) vexm_emit_bind(&t.as, x.restoring[i].pos, x.restoring[i].end);
    restore_saved_flags(&t.as);
    vexm_emit_mov_r32_r32(&t.as, RAX, R10);
    jump_to_leave(t);
  }
  if (x.leave_count) {
    for (unsigned i = 0; i < x.leave_count; ++i) vexm_emit_bind(&t.as, x.leaves[i].pos, x.leaves[i].end);
    emit_flags_store(&t.as);
    emit_exit_reg(t, RAX, VEXM_EXIT_CONTINUE);
  }
}

void emit_saved_flags_entry(VexmEmitter* as, bool flags_read) {
  if (flags_read) restore_saved_flags(as);
  else vexm_emit_nop(as, kSavedFlagsEntryBytes);
}

bool saved_flags_entry_restores(const uint8_t* entry) {
  uint8_t nop[kSavedFlagsEntryBytes];
  VexmEmitter as;
  vexm_emit_init(&as, nop, sizeof nop);
  emit_saved_flags_entry(&as, false);
  return std::memcmp(entry, nop, sizeof nop) != 0;
}

}  // namespace vexmill::jit
