// Conditions (Jcc, SETcc) are the host's own on the guest's flags: the guest's
// sixteen condition codes are the host's. When the block's last producer left
// the flags in the host they are read there; otherwise they come back from the
// record first.
#include "translate/translate_internal.h"
#include "vexmill/semantics.h"

namespace vexmill::jit {
namespace {

// Counts the condition and puts the guest's flags into the host flags.
void lower(Tx& t) {
  VexmJitTranslation* out = t.out;
  out->cond_total++;
  if (t.flags.host) {
    out->cond_inline++;
    out->cond_static++;
    return;
  }
  if (flags_settle(t)) out->cond_unrecorded++;
  else out->cond_uncovered++;  // a word the block saved itself
  flags_to_host(t, FlagsNeed::all_scratch);
}

}  // namespace

int emit_jcc_condition(Tx& t, unsigned cond) {
  lower(t);
  return static_cast<int>(cond);
}

void vexm_x64_emit_setcc(Tx& t, const VexmInsn& insn) {
  lower(t);
  vexm_emit_mov_r32_imm32(&t.as, RAX, 0);  // a move keeps the host flags
  vexm_emit_setcc_r8(&t.as, static_cast<int>(insn.cond), RAX);
  const VexmOperand& dst = insn.operands[0];
  if (dst.kind == VEXM_OPERAND_GPR) {
    gpr_store(t, dst.reg, RAX, 1);
    return;
  }
  vexm_emit_mov_r32_r32(&t.as, RDX, RAX);  // the address is prepared after the value
  emit_mem_prepare_w(t, dst, 1);
  vexm_emit_store8_reg(&t.as, R11, 0, RDX);
}

}  // namespace vexmill::jit
