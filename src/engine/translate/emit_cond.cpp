// Conditions (Jcc, SETcc) over the lazy flag record.
#include "translate/translate_internal.h"
#include "vexmill/semantics.h"

namespace vexmill::jit {

void emit_cond_value(Tx& t, unsigned cond) {
  t.out->cond_total++;
  t.out->cond_unrecorded++;
  vexm_emit_mov_r32_imm32(&t.as, RDI, cond);
  emit_flags_arg(t, RSI);
  emit_call(t, reinterpret_cast<const void*>(&vexm_cond));
}

int emit_jcc_condition(Tx& t, unsigned cond) {
  emit_cond_value(t, cond);
  vexm_emit_test_r32_r32(&t.as, RAX, RAX);
  return 5;
}

void emit_cond_slow_path(Tx&) {}

}  // namespace vexmill::jit
