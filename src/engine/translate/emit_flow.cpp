// Control transfers; their exits come from emit_exit.cpp, CALL sites from
// emit_leaf.cpp and Jcc conditions from emit_cond.cpp. Every exit carries the
// guest's flags in the host flags, so each transfer settles them first.
#include <initializer_list>

#include "translate/translate_internal.h"
#include "vexmill/semantics.h"

namespace vexmill::jit {
namespace {

uint32_t relative_target(const Tx& t, const VexmOperand& op) { return t.next_eip + op.imm; }

// Leaves to `taken` through the jump at `to_taken`, else (falling through,
// or from the jumps in `to_next`) to the next instruction; each path starts
// from the flag state at the branch.
void emit_two_way_exit(Tx& t, VexmEmitSite to_taken, uint32_t taken, std::initializer_list<VexmEmitSite> to_next = {}) {
  const FlagState at_branch = t.flags;
  for (const VexmEmitSite& s : to_next) vexm_emit_bind(&t.as, s.pos, s.end);
  emit_direct_exit(t, t.next_eip);
  vexm_emit_bind(&t.as, to_taken.pos, to_taken.end);
  t.flags = at_branch;
  emit_direct_exit(t, taken);
}

bool leaves_block(uint8_t op) {
  return op == VEXM_OP_LOOP || op == VEXM_OP_LOOPE || op == VEXM_OP_LOOPNE || op == VEXM_OP_JMP ||
         op == VEXM_OP_CALL || op == VEXM_OP_RET;
}

// LOOP, LOOPE, LOOPNE: (E)CX - 1 and the branch, without touching the flags
// (the count is tested through JRCXZ).
void emit_loop(Tx& t, const VexmInsn& insn) {
  const int w = insn.address_width == 16 ? 2 : 4;
  flags_for_exit(t);
  gpr_load(t, RCX, VEXM_ECX, w);
  vexm_emit_lea32(&t.as, RCX, RCX, -1, 0, -1);
  gpr_store(t, VEXM_ECX, RCX, w);
  if (w == 2) vexm_emit_movzx_w(&t.as, 2, RCX, RCX);
  vexm_emit_jrcxz(&t.as, 5);  // over the jump for a count left nonzero
  const VexmEmitSite counted = vexm_emit_jmp_rel32(&t.as);
  const VexmEmitSite zero = vexm_emit_jmp_rel32(&t.as);
  vexm_emit_bind(&t.as, counted.pos, counted.end);
  if (insn.op == VEXM_OP_LOOP) {
    emit_two_way_exit(t, vexm_emit_jmp_rel32(&t.as), relative_target(t, insn.operands[0]), {zero});
    return;
  }
  // LOOPE goes on while ZF is set, LOOPNE while it is clear.
  const VexmEmitSite stop = vexm_emit_jcc_rel32(&t.as, insn.op == VEXM_OP_LOOPE ? kCondNZ : kCondZ);
  emit_two_way_exit(t, vexm_emit_jmp_rel32(&t.as), relative_target(t, insn.operands[0]), {zero, stop});
}

// A direct call the block goes into: no host leaf answers it, the callee
// lies where the block's instruction offsets reach, and room is left.
bool may_go_into(const Tx& t, uint32_t target) {
  const VexmJitTranslateContext* ctx = t.ctx;
  if (!ctx || !ctx->chain || !t.region.may_continue || t.calls.depth == kMaxInlineDepth) return false;
  if (t.calls.exit_count + t.calls.depth >= kMaxInlineReturns) return false;
  if (target < t.block_eip || target - t.block_eip >= kInlineReach) return false;
  return !ctx->leaf_resolver || !ctx->leaf_resolver(target, ctx->leaf_user);
}

}  // namespace

void emit_return_exits(Tx& t) {
  InlineCalls& c = t.calls;
  for (unsigned i = 0; i < c.exit_count; ++i) {
    const ReturnExit& x = c.exits[i];
    vexm_emit_bind(&t.as, x.site.pos, x.site.end);
    t.flags = x.flags;
    t.eip = x.eip;
    emit_indirect_exit(t, R10);
  }
  c.exit_count = 0;
}

Emitted emit_flow(Tx& t, const VexmInsn& insn) {
  const VexmOperand& op0 = insn.operands[0];
  // The flags must reach every exit in the host flags: a call to find them
  // is made now, before any operand is loaded.
  if (leaves_block(insn.op)) flags_settle(t);  // clobbers the scratch registers
  if (leaves_block(insn.op) || insn.op == VEXM_OP_JCC) simd_flush(t, true);
  switch (insn.op) {
    case VEXM_OP_JCC: {
      const int cc = emit_jcc_condition(t, insn.cond);
      if (emit_region_branch(t, cc, relative_target(t, op0))) return Emitted::next;
      if (emit_conditional_exit(t, cc, relative_target(t, op0))) emit_direct_exit(t, t.next_eip);
      else emit_two_way_exit(t, vexm_emit_jcc_rel32(&t.as, cc), relative_target(t, op0));
      return Emitted::transfer;
    }
    case VEXM_OP_LOOP:
    case VEXM_OP_LOOPE:
    case VEXM_OP_LOOPNE: emit_loop(t, insn); return Emitted::transfer;
    case VEXM_OP_JMP:
      if (op0.kind == VEXM_OPERAND_IMM) {
        flags_for_exit(t);
        emit_direct_exit(t, relative_target(t, op0));
      } else if (op0.kind == VEXM_OPERAND_GPR && op0.width == 4) {
        flags_for_exit(t);
        emit_indirect_exit(t, home(op0.reg));  // compared where it lives
      } else {
        emit_operand_value(t, R10, op0, 4);
        flags_for_exit(t);
        emit_indirect_exit(t, R10);
      }
      return Emitted::transfer;
    case VEXM_OP_CALL:
      if (op0.kind == VEXM_OPERAND_IMM && may_go_into(t, relative_target(t, op0))) {
        emit_push_value(t, t.next_eip);
        t.calls.returns[t.calls.depth++] = t.next_eip;
        t.calls.count++;
        t.next_eip = relative_target(t, op0);
        return Emitted::next;
      }
      if (op0.kind == VEXM_OPERAND_IMM) {
        emit_call_direct(t, relative_target(t, op0));
      } else {
        emit_operand_value(t, RDX, op0, 4);  // the target, read before ESP moves
        emit_call_indirect(t);
      }
      return Emitted::transfer;
    case VEXM_OP_RET: {
      const uint32_t pop = 4 + (insn.operand_count ? op0.imm & 0xFFFF : 0);
      vexm_emit_mov_reg_rm(&t.as, 4, R10, stack_slot(t, 0));
      adjust_esp(t, static_cast<int32_t>(pop));
      flags_for_exit(t);
      InlineCalls& c = t.calls;
      if (insn.operand_count == 0 && c.depth > 0 && t.region.may_continue) {
        // The return address the call pushed: on at it, else the exit.
        esp_materialize(t);
        const uint32_t expected = c.returns[--c.depth];
        vexm_emit_lea32(&t.as, RCX, R10, -1, 0, -imm32(expected));
        vexm_emit_jrcxz(&t.as, 5);
        c.exits[c.exit_count++] = ReturnExit{vexm_emit_jmp_rel32(&t.as), t.flags, t.eip};
        t.trampoline_bytes += kReturnExitTail;
        t.next_eip = expected;
        return Emitted::next;
      }
      emit_indirect_exit(t, R10);
      return Emitted::transfer;
    }
    default: return Emitted::missing;
  }
}

}  // namespace vexmill::jit
