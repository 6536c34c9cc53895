// Block exits. Each exit owns a chain slot. A direct exit is a jump whose
// displacement is the link: it goes to the exit's stub, which leaves to the
// run loop through the slot, until the run loop points it at the target
// block's chain entry. An indirect exit compares its target with the one its
// slot is linked to (LEA and JRCXZ to a jump that is the link), then looks
// it up in the chain area's target table and jumps to the entry's block
// through memory, so that the host predicts a site's targets as it would the
// guest's own jump; only a target in neither leaves to the run loop. Nothing
// counts transfers: the run loop enforces the stop EIP and interception
// points when it links, and a leave request takes the backward and indirect
// links away (the chain area's header says how). None of this touches the
// guest's registers or flags.
#include <cstddef>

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

// Without touching the flags: on to the block in the target table's entry
// edx when its key is `key` (r11 = the table), else a LOOP to a place bound
// later (bind_short).
size_t probe_target(Tx& t, int key) {
  vexm_emit_mov_reg_rm(&t.as, 4, RCX, VexmEmitRm{-1, R11, RDX, 2, 0, false});
  // ecx = the entry's negated key + key + 1: 1 on a match, which LOOP takes to 0.
  vexm_emit_lea32(&t.as, RCX, RCX, key, 0, 1);
  const size_t miss = t.as.len;
  vexm_emit_loop(&t.as, 0);
  vexm_emit_jmp_rm(&t.as, VexmEmitRm{-1, R11, RDX, 3, static_cast<int32_t>(offsetof(VexmJitTargets, hosts)), false});
  return miss;
}

// The target table's two entries for `key` (vexm_jit_target_hash and
// vexm_jit_target_second_hash) in turn; answers the LOOP taken when neither holds it.
size_t look_up_target(Tx& t, int key) {
  vexm_emit_movzx_w(&t.as, 2, RDX, key);
  vexm_emit_load64(&t.as, R11, kChainReg, kTargets);
  const size_t first_missed = probe_target(t, key);
  bind_short(t, first_missed);
  // edx = key + bits 16-23 of key (BSWAP puts them in DH), in 16 bits.
  vexm_emit_mov_r32_r32(&t.as, RDX, key);
  vexm_emit_bswap32(&t.as, RDX);
  vexm_emit_movzx_w(&t.as, 1, RDX, VEXM_HIGH_BYTE + RDX);
  vexm_emit_lea32(&t.as, RDX, RDX, key, 0, 0);
  vexm_emit_movzx_w(&t.as, 2, RDX, RDX);
  return probe_target(t, key);
}

// A JRCXZ back to `to`, within 128 bytes.
void jrcxz_back(Tx& t, size_t to) {
  const ptrdiff_t distance = static_cast<ptrdiff_t>(to) - static_cast<ptrdiff_t>(t.as.len + 2);
  if (distance < -128) t.as.failed = 1;
  vexm_emit_jrcxz(&t.as, static_cast<int8_t>(distance < -128 ? 0 : distance));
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
  // The slot's target: ecx = key - target, which only LEA writes, so the
  // flags stay in the host's for the block the link enters.
  align_poll_site(t, lea_disp32_opcode_bytes(key));
  chain->patches[s].compare_offset = static_cast<uint32_t>(vexm_emit_lea32_disp32_site(&t.as, RCX, key, 0));
  const size_t hit = short_jrcxz(t);
  const size_t missed = look_up_target(t, key);
  // The link. An empty slot's displacement (0) may match: its jump leaves through the slot.
  ExitStub& stub = new_stub(t, s, 0, true);
  stub.key = key;
  bind_short(t, hit);
  align_poll_site(t, kJmpOpcodeBytes);
  const size_t link_at = t.as.len;
  stub.link = vexm_emit_jmp_rel32(&t.as);
  note_link_poll(t, stub.link);
  chain->patches[s].site_offset = static_cast<uint32_t>(stub.link.pos);
  if (!polled(t)) {
    bind_short(t, stopped);
    vexm_emit_mov_r32_r32(&t.as, RAX, key);
    jump_to_leave(t);
  }
  // In neither: through the slot while it is empty (its link goes to its
  // stub then), so that the run loop links it; else the run loop enters the
  // target in the table. rcx + 1 is 0 only for an empty slot's all-ones target.
  bind_short(t, missed);
  vexm_emit_load64(&t.as, RCX, kChainReg, slot_target_offset(static_cast<uint32_t>(s)));
  vexm_emit_lea64(&t.as, RCX, RCX, 1);
  jrcxz_back(t, link_at);
  vexm_emit_store32_imm(&t.as, kChainReg, kTaken, VEXM_JIT_TARGET_MISS);
  vexm_emit_mov_r32_r32(&t.as, RAX, key);
  jump_to_leave(t);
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
      vexm_emit_mov_r32_r32(&t.as, RAX, stub.key);
      jump_to_leave(t);
      continue;
    }
    emit_flags_store(&t.as);  // chained exits carry the flags in the host flags
    vexm_emit_store32_imm(&t.as, RBX, eip_offset(), stub.target);
    emit_leave(t, VEXM_EXIT_CONTINUE);
  }
  if (x.leave_count) {
    for (unsigned i = 0; i < x.leave_count; ++i) vexm_emit_bind(&t.as, x.leaves[i].pos, x.leaves[i].end);
    emit_flags_store(&t.as);
    emit_exit_reg(t, RAX, VEXM_EXIT_CONTINUE);
  }
}

}  // namespace vexmill::jit
