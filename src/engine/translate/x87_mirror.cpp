// The x87 mirror: write-back, reload and spill of the guest x87 registers
// kept on the host x87 stack, and the block's mirror routines. The routines
// take rbx = the VexmCpu and ecx as their argument, read TOP from the
// VexmCpu (current wherever they are called) and clobber eax, ecx, edx and
// the flags; r10, r11 and the guest registers' homes are left alone.
#include "translate/fp_internal.h"

namespace vexmill::jit {
namespace {

void call_routine(Tx& t, X87Routine r) {
  X87Mirror& m = t.x87;
  const VexmEmitSite site = vexm_emit_call_rel32(&t.as);
  if (m.calls[r] == kX87RoutineCalls[r]) {
    m.overflow = true;
    t.as.failed = 1;
    return;
  }
  m.sites[r][m.calls[r]++] = site;
}

// edx = the address of guest ST(r10d)'s slot minus the slot array's offset.
void slot_of_index(Tx& t) {
  vexm_emit_load8_zx(&t.as, RDX, RBX, x87_top_offset());
  vexm_emit_alu_r32_r32(&t.as, VEXM_ADD, RDX, R10);
  vexm_emit_alu_r32_imm32(&t.as, VEXM_AND, RDX, 7);
  vexm_emit_shift_r32_imm8(&t.as, VEXM_SHL, RDX, 4);
  vexm_emit_alu_r64_r64(&t.as, VEXM_ADD, RDX, RBX);
}

void emit_reload_routine(Tx& t) {  // ecx = n >= 1: FLD guest ST(n - 1) ... ST(0)
  vexm_emit_push_r64(&t.as, R10);
  const size_t loop = t.as.len;
  vexm_emit_alu_r32_imm32(&t.as, VEXM_SUB, RCX, 1);
  vexm_emit_mov_r32_r32(&t.as, R10, RCX);
  slot_of_index(t);
  vexm_emit_x87_m(&t.as, 0xDB, 5, RDX, x87_regs_offset());
  vexm_emit_test_r32_r32(&t.as, RCX, RCX);
  const VexmEmitSite again = vexm_emit_jcc_rel32(&t.as, 5);
  vexm_emit_bind_to(&t.as, again.pos, again.end, loop);
  vexm_emit_pop_r64(&t.as, R10);
  vexm_emit_ret(&t.as);
}

void emit_store_mask_routine(Tx& t) {  // ecx = mask with a terminator bit above the top entry
  vexm_emit_push_r64(&t.as, R10);
  vexm_emit_mov_r32_imm32(&t.as, R10, 0);
  const size_t loop = t.as.len;
  vexm_emit_alu_r32_imm32(&t.as, VEXM_CMP, RCX, 1);
  const VexmEmitSite done = vexm_emit_jcc_rel32(&t.as, 6);  // mask <= 1
  vexm_emit_test_r32_imm32(&t.as, RCX, 1);
  const VexmEmitSite discard = vexm_emit_jcc_rel32(&t.as, 4);
  slot_of_index(t);
  vexm_emit_x87_m(&t.as, 0xDB, 7, RDX, x87_regs_offset());
  const VexmEmitSite next = vexm_emit_jmp_rel32(&t.as);
  vexm_emit_bind(&t.as, discard.pos, discard.end);
  vexm_emit_x87_reg(&t.as, 0xDD, 0xD8);  // FSTP ST(0)
  vexm_emit_bind(&t.as, next.pos, next.end);
  vexm_emit_alu_r32_imm32(&t.as, VEXM_ADD, R10, 1);
  vexm_emit_shift_r32_imm8(&t.as, VEXM_SHR, RCX, 1);
  const VexmEmitSite again = vexm_emit_jmp_rel32(&t.as);
  vexm_emit_bind_to(&t.as, again.pos, again.end, loop);
  vexm_emit_bind(&t.as, done.pos, done.end);
  vexm_emit_pop_r64(&t.as, R10);
  vexm_emit_ret(&t.as);
}

void emit_spill_all_routine(Tx& t) {  // every value on the host stack into its guest register
  vexm_emit_push_r64(&t.as, R10);
  vexm_emit_mov_r32_imm32(&t.as, R10, 0);
  const size_t loop = t.as.len;
  vexm_emit_alu_r32_imm32(&t.as, VEXM_CMP, R10, 8);
  const VexmEmitSite full = vexm_emit_jcc_rel32(&t.as, 3);  // jae
  vexm_emit_x87_reg(&t.as, 0xD9, 0xE5);  // FXAM
  vexm_emit_x87_reg(&t.as, 0xDF, 0xE0);  // FNSTSW AX
  vexm_emit_alu_r32_imm32(&t.as, VEXM_AND, RAX, 0x4500);
  vexm_emit_alu_r32_imm32(&t.as, VEXM_CMP, RAX, 0x4100);
  const VexmEmitSite empty = vexm_emit_jcc_rel32(&t.as, 4);
  slot_of_index(t);
  vexm_emit_x87_m(&t.as, 0xDB, 7, RDX, x87_regs_offset());
  vexm_emit_alu_r32_imm32(&t.as, VEXM_ADD, R10, 1);
  const VexmEmitSite again = vexm_emit_jmp_rel32(&t.as);
  vexm_emit_bind_to(&t.as, again.pos, again.end, loop);
  vexm_emit_bind(&t.as, full.pos, full.end);
  vexm_emit_bind(&t.as, empty.pos, empty.end);
  vexm_emit_pop_r64(&t.as, R10);
  vexm_emit_ret(&t.as);
}

}  // namespace

void x87_write_back(Tx& t, unsigned depth, unsigned dirty) {
  if (depth == 0) return;
  if (dirty == 0) {
    for (unsigned i = 0; i < depth; ++i) vexm_emit_x87_reg(&t.as, 0xDD, 0xD8);
    return;
  }
  vexm_emit_mov_r32_imm32(&t.as, RCX, dirty | 1u << depth);
  call_routine(t, kX87StoreMask);
}

void x87_flush(Tx& t) {
  x87_write_back(t, t.x87.depth, t.x87.dirty);
  t.x87.depth = 0;
  t.x87.dirty = 0;
}

void x87_reload(Tx& t, unsigned n) {
  if (n == 0) return;
  vexm_emit_mov_r32_imm32(&t.as, RCX, n);
  call_routine(t, kX87Reload);
  t.x87.used = true;
}

void x87_need(Tx& t, unsigned n) {
  if (t.x87.depth >= n) return;
  x87_flush(t);
  x87_reload(t, n);
  t.x87.depth = static_cast<uint8_t>(n);
  t.x87.dirty = 0;
}

void x87_before(Tx& t, const VexmInsn& insn) {
  // Code without a call keeps the mirror: a call needs the host x87 stack empty.
  const EmitterRow* row = emitter_row(insn.op);
  if (!row || !row->keeps_x87_mirror) x87_flush(t);
}

void x87_fault_spill(Tx& t) {
  if (t.x87.used) call_routine(t, kX87SpillAll);
}

void x87_emit_routines(Tx& t) {
  using Emit = void (*)(Tx&);
  static const Emit kEmit[kX87RoutineCount] = {emit_reload_routine, emit_store_mask_routine,
                                               emit_spill_all_routine};
  for (int r = 0; r < kX87RoutineCount; ++r) {
    X87Mirror& m = t.x87;
    if (m.calls[r] == 0) continue;
    const size_t at = t.as.len;
    kEmit[r](t);
    for (unsigned k = 0; k < m.calls[r]; ++k) vexm_emit_bind_to(&t.as, m.sites[r][k].pos, m.sites[r][k].end, at);
  }
}

}  // namespace vexmill::jit
