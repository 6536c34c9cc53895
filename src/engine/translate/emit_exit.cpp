// Block exits. Each exit owns a chain slot caching one target and its host
// entry: a hit jumps straight into the next block (past its prologue, since
// the frame is shared), a miss leaves to the run loop, which links the slot.
// Indirect exits that miss probe the block cache's front cache first.
#include <cstddef>

#include "jit/engine_internal.h"
#include "translate/translate_internal.h"

namespace vexmill::jit {
namespace {

constexpr int32_t kBudget = offsetof(VexmJitChain, transfer_budget);
constexpr int32_t kStop = offsetof(VexmJitChain, stop_eip);
constexpr int32_t kLast = offsetof(VexmJitChain, last_target);
constexpr int32_t kTaken = offsetof(VexmJitChain, slot_taken);
constexpr int32_t kFront = offsetof(VexmJitChain, front);
constexpr int32_t kSlotEntry = offsetof(VexmJitChainSlot, entry);
constexpr uint32_t kBlockExits = 2;  // per block, as the chain area is sized

VexmJitChain* chain_of(const Tx& t) { return t.ctx ? t.ctx->chain : nullptr; }

void jump_to_leave(Tx& t) {
  const VexmEmitSite site = vexm_emit_jmp_rel32(&t.as);
  if (t.exits.leave_count == kMaxLeaveJumps) {
    t.as.failed = 1;
    return;
  }
  t.exits.leaves[t.exits.leave_count++] = site;
}

// With rcx = the chain area and eax the target: leave unless the target is
// the run's stop EIP or the transfer budget is spent, else count the target
// as the last one entered. The leave jumps are appended to `out`.
void emit_transfer_checks(Tx& t, VexmEmitSite out[2]) {
  vexm_emit_alu_r32_mem(&t.as, VEXM_CMP, RAX, RCX, kStop);
  out[0] = vexm_emit_jcc_rel32(&t.as, 4);  // the stop EIP: never entered by a chained jump
  vexm_emit_dec_m64(&t.as, RCX, kBudget);
  out[1] = vexm_emit_jcc_rel32(&t.as, 4);
  vexm_emit_store32(&t.as, RCX, kLast, RAX);
}

// The target is in eax (zero-extended).
void emit_slot_exit(Tx& t, bool indirect) {
  VexmJitChain* chain = chain_of(t);
  // A block has at most two exits; a third would break the run loop's sizing.
  const bool room = chain && t.out->chain_slots_claimed < kBlockExits;
  const int64_t s = room ? vexm_jit_chain_claim(chain) : -1;
  if (s < 0) {
    if (chain) t.out->chain_slots_spent++;
    emit_exit_reg(t, RAX, VEXM_EXIT_CONTINUE);
    return;
  }
  t.out->chain_slots_claimed++;
  const auto disp = static_cast<int32_t>(vexm_jit_chain_slot_disp(chain, static_cast<uint64_t>(s)));
  const uint32_t taken = static_cast<uint32_t>(s) + 1;
  vexm_emit_mov_r64_imm64(&t.as, RCX, reinterpret_cast<uint64_t>(vexm_jit_chain_base(chain)));
  vexm_emit_alu_r64_mem(&t.as, VEXM_CMP, RAX, RCX, disp);
  const VexmEmitSite miss = vexm_emit_jcc_rel32(&t.as, 5);
  VexmEmitSite leave[2];
  emit_transfer_checks(t, leave);
  vexm_emit_jmp_m64(&t.as, RCX, disp + kSlotEntry);

  vexm_emit_bind(&t.as, miss.pos, miss.end);
  if (indirect && chain->front && t.exits.probe_count < kMaxProbeJumps) {
    vexm_emit_store32_imm(&t.as, RCX, kTaken, taken);
    t.exits.probes[t.exits.probe_count++] = vexm_emit_jmp_rel32(&t.as);
  }
  for (const VexmEmitSite& l : leave) vexm_emit_bind(&t.as, l.pos, l.end);
  vexm_emit_store32_imm(&t.as, RCX, kTaken, taken);
  jump_to_leave(t);
}

}  // namespace

void emit_direct_exit(Tx& t, uint32_t target) {
  if (!chain_of(t)) {
    emit_exit_imm(t, target, VEXM_EXIT_CONTINUE);
    return;
  }
  vexm_emit_mov_r32_imm32(&t.as, RAX, target);
  emit_slot_exit(t, false);
}

void emit_indirect_exit(Tx& t, int reg) {
  if (!chain_of(t)) {
    emit_exit_reg(t, reg, VEXM_EXIT_CONTINUE);
    return;
  }
  if (reg != RAX) vexm_emit_mov_r32_r32(&t.as, RAX, reg);
  emit_slot_exit(t, true);
}

void emit_exit_tails(Tx& t) {
  if (t.exits.probe_count) {
    // rcx = the chain area, eax = the target; the slot taken is already set,
    // so a miss here lets the run loop relink the slot.
    for (unsigned i = 0; i < t.exits.probe_count; ++i)
      vexm_emit_bind(&t.as, t.exits.probes[i].pos, t.exits.probes[i].end);
    const uint64_t prologue = vexm_jit_chain_entry_offset();
    if (prologue >= 128) t.as.failed = 1;
    vexm_emit_load64(&t.as, RDX, RCX, kFront);
    vexm_emit_mov_r32_r32(&t.as, RSI, RAX);
    vexm_emit_shift_r32_imm8(&t.as, VEXM_SHR, RSI, 2);
    vexm_emit_alu_r32_imm32(&t.as, VEXM_AND, RSI, static_cast<int32_t>(JC_FRONT_MASK));
    vexm_emit_shift_r32_imm8(&t.as, VEXM_SHL, RSI, 4);
    static_assert(sizeof(JcFrontEntry) == 16);
    vexm_emit_alu_r64_r64(&t.as, VEXM_ADD, RDX, RSI);
    vexm_emit_alu_r64_mem(&t.as, VEXM_CMP, RAX, RDX, offsetof(JcFrontEntry, eip));
    VexmEmitSite leave[4];
    leave[0] = vexm_emit_jcc_rel32(&t.as, 5);
    vexm_emit_load64(&t.as, RDX, RDX, offsetof(JcFrontEntry, entry));
    vexm_emit_alu_r64_imm8(&t.as, VEXM_CMP, RDX, 0);
    leave[1] = vexm_emit_jcc_rel32(&t.as, 4);  // known, but refused to the fast path
    emit_transfer_checks(t, leave + 2);
    vexm_emit_store32_imm(&t.as, RCX, kTaken, 0);
    vexm_emit_alu_r64_imm8(&t.as, VEXM_ADD, RDX, static_cast<int8_t>(prologue));
    vexm_emit_jmp_r64(&t.as, RDX);
    // Falls into the shared leave: every slot exit that probes also jumps there.
    for (const VexmEmitSite& l : leave) vexm_emit_bind(&t.as, l.pos, l.end);
  }
  if (t.exits.leave_count) {
    for (unsigned i = 0; i < t.exits.leave_count; ++i)
      vexm_emit_bind(&t.as, t.exits.leaves[i].pos, t.exits.leaves[i].end);
    emit_exit_reg(t, RAX, VEXM_EXIT_CONTINUE);
  }
}

}  // namespace vexmill::jit
