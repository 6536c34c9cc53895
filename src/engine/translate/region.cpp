// Regions: a block goes on past a conditional branch. A branch a little
// ahead becomes a jump inside the block once translation reaches its target
// (else a side exit); a branch back to the block's own start jumps to its
// body, as the host's own branch where a preemption request can point it at
// a leave (a poll site), else after testing the chain area's `go`; any other
// taken branch is a side exit.
#include <cstddef>

#include "translate/fp_internal.h"
#include "translate/translate_internal.h"
#include "vexmill_internal/chain.h"

namespace vexmill::jit {
namespace {

constexpr int8_t kJmpRel32Bytes = 5;

bool add_label(Tx& t, uint32_t target, VexmEmitSite site, int poll = -1) {
  RegionState& r = t.region;
  if (r.label_count == kMaxRegionLabels) return false;
  r.labels[r.label_count++] = RegionLabel{target, t.eip, site, poll};
  t.trampoline_bytes += kSideExitTail;
  return true;
}

// The back edge as the guest's branch itself (fused with the flag producer
// before it); the leave it may be pointed at comes in the tail.
void emit_poll_back_edge(Tx& t, int cc, size_t start) {
  RegionState& r = t.region;
  align_poll_site(t, kJccOpcodeBytes);
  const VexmEmitSite back = vexm_emit_jcc_rel32(&t.as, cc);
  vexm_emit_bind_to(&t.as, back.pos, back.end, start);
  const int poll = static_cast<int>(t.out->poll_count++);
  t.out->polls[poll] = VexmJitPollSite{static_cast<uint32_t>(back.pos), 0, 0};
  add_label(t, t.block_eip, VexmEmitSite{0, 0}, poll);
  r.labels[r.label_count - 1].from = t.block_eip;
}

}  // namespace

bool emit_region_branch(Tx& t, int cc, uint32_t target) {
  RegionState& r = t.region;
  if (t.esp_delta != 0) t.as.failed = 1;  // a branch: the delta was applied before it
  if (!t.ctx || !t.ctx->chain || !r.may_continue || r.label_count == kMaxRegionLabels) return false;
  const size_t start = target == t.block_eip ? x87_loop_start(t) : 0;
  if (target == t.block_eip && t.ctx->poll_sites && t.out->poll_count < VEXM_JIT_MAX_POLL_SITES) {
    emit_poll_back_edge(t, cc, start);
    return true;
  }
  if (target == t.block_eip) {
    // The back edge where the code cannot be rewritten while it runs: not
    // taken, the block goes on; taken, the body again while the chain area
    // says go, else a leave at the start.
    const VexmEmitSite on = vexm_emit_jcc_rel32(&t.as, cc ^ 1);
    vexm_emit_load64(&t.as, RCX, kChainReg, static_cast<int32_t>(offsetof(VexmJitChain, go)));
    vexm_emit_jrcxz(&t.as, kJmpRel32Bytes);
    const VexmEmitSite again = vexm_emit_jmp_rel32(&t.as);
    vexm_emit_bind_to(&t.as, again.pos, again.end, start);
    add_label(t, target, vexm_emit_jmp_rel32(&t.as));
    r.labels[r.label_count - 1].from = target;
    vexm_emit_bind(&t.as, on.pos, on.end);
    return true;
  }
  if (target > t.eip && target - t.next_eip <= kRegionReach) return add_label(t, target, vexm_emit_jcc_rel32(&t.as, cc));
  return target > t.eip && emit_conditional_exit(t, cc, target);
}

void bind_region_labels(Tx& t, uint32_t pc) {
  RegionState& r = t.region;
  bool joined = false;
  for (unsigned i = 0; i < r.label_count;) {
    RegionLabel& l = r.labels[i];
    if (l.target != pc || l.from == l.target) {
      ++i;
      continue;
    }
    if (!joined) {
      // Both paths meet with the x87 mirror empty, ESP in its home and the flags in the host.
      esp_materialize(t);
      x87_flush(t);
      simd_flush(t, true);
      flags_settle(t);
      flags_for_exit(t);
      joined = true;
    }
    vexm_emit_bind(&t.as, l.site.pos, l.site.end);
    t.trampoline_bytes -= kSideExitTail;
    l = r.labels[--r.label_count];
  }
  if (joined) t.flags = FlagState{true, false, false, false};
}

void emit_region_exits(Tx& t) {
  RegionState& r = t.region;
  for (unsigned i = 0; i < r.label_count; ++i) {
    const RegionLabel& l = r.labels[i];
    if (l.poll >= 0) t.out->polls[l.poll].leave = static_cast<uint32_t>(t.as.len);
    else vexm_emit_bind(&t.as, l.site.pos, l.site.end);
    t.flags = FlagState{true, false, false, false};
    if (l.from == l.target) {  // a back edge whose budget is spent, or that was asked to leave
      flags_save(t);
      emit_exit_imm(t, l.target, VEXM_EXIT_CONTINUE);
      continue;
    }
    t.eip = l.from;
    emit_direct_exit(t, l.target);
  }
  r.label_count = 0;
}

}  // namespace vexmill::jit
