// Lowering shared by every emitter: frame, exits, the guest-register cache,
// memory operands with bounds checks, fault sites and helper calls.
#include <cstddef>
#include <initializer_list>

#include "translate/fp_internal.h"
#include "translate/translate_internal.h"

namespace vexmill::jit {

int32_t gpr_offset(int reg) { return static_cast<int32_t>(offsetof(VexmCpu, gpr) + 4 * static_cast<size_t>(reg)); }
int32_t eip_offset() { return static_cast<int32_t>(offsetof(VexmCpu, eip)); }
int32_t flags_offset() { return static_cast<int32_t>(offsetof(VexmCpu, flags)); }
int32_t df_offset() { return static_cast<int32_t>(offsetof(VexmCpu, df)); }
int32_t fs_base_offset() { return static_cast<int32_t>(offsetof(VexmCpu, fs_base)); }
int32_t gs_base_offset() { return static_cast<int32_t>(offsetof(VexmCpu, gs_base)); }

// Frame -------------------------------------------------------------------------

void emit_prologue(VexmEmitter* as) {
  for (int reg : {RBX, R14, R15, R12, R13, RBP}) vexm_emit_push_r64(as, reg);
  vexm_emit_alu_r64_imm8(as, VEXM_SUB, RSP, 8);
  vexm_emit_mov_r64_r64(as, RBX, RDI);
}

void emit_epilogue(VexmEmitter* as) {
  vexm_emit_alu_r64_imm8(as, VEXM_ADD, RSP, 8);
  for (int reg : {RBP, R13, R12, R15, R14, RBX}) vexm_emit_pop_r64(as, reg);
  vexm_emit_ret(as);
}

void emit_exit_imm(Tx& t, uint32_t eip, uint32_t code) {
  vexm_emit_store32_imm(&t.as, RBX, eip_offset(), eip);
  vexm_emit_mov_r32_imm32(&t.as, RAX, code);
  emit_epilogue(&t.as);
}

void emit_exit_reg(Tx& t, int reg, uint32_t code) {
  vexm_emit_store32(&t.as, RBX, eip_offset(), reg);
  vexm_emit_mov_r32_imm32(&t.as, RAX, code);
  emit_epilogue(&t.as);
}

// Guest-register cache --------------------------------------------------------

namespace {

// A bound label or a helper call since the last look: every cached copy may be stale.
void sync(Tx& t) {
  const uint32_t generation = t.as.bound + t.as.calls;
  if (generation != t.generation) {
    t.valid = 0;
    t.generation = generation;
  }
}

// The host register caching `guest`, assigning one when `assign` and a slot is free; -1 for none.
int cache_reg(Tx& t, int guest, bool assign) {
  if (!t.slot[guest] && assign && t.slots_used < 3) t.slot[guest] = static_cast<uint8_t>(++t.slots_used);
  return t.slot[guest] ? kGprCacheReg[t.slot[guest] - 1] : -1;
}

unsigned valid_bit(const Tx& t, int guest) { return 1u << (t.slot[guest] - 1); }

}  // namespace

void gpr_load(Tx& t, int host, int guest, int width) {
  sync(t);
  const int full = width == 1 ? guest & 3 : guest;
  if (width < 4) {
    // Stores write through, so the record holds the current bytes.
    const int32_t off = gpr_offset(full) + (width == 1 && guest >= 4 ? 1 : 0);
    if (width == 1) vexm_emit_load8_zx(&t.as, host, RBX, off);
    else vexm_emit_load16_zx(&t.as, host, RBX, off);
    return;
  }
  const int creg = cache_reg(t, full, true);
  if (creg >= 0 && !(t.valid & valid_bit(t, full))) {
    vexm_emit_load32(&t.as, creg, RBX, gpr_offset(full));
    t.valid |= valid_bit(t, full);
  }
  if (creg >= 0) vexm_emit_mov_r32_r32(&t.as, host, creg);
  else vexm_emit_load32(&t.as, host, RBX, gpr_offset(full));
}

namespace {

// A value to store: a host register, or an immediate when reg < 0.
struct Value {
  int reg;
  uint32_t imm;
};

void store_value(Tx& t, int guest, Value v, int width) {
  sync(t);
  const int full = width == 1 ? guest & 3 : guest;
  const int32_t off = gpr_offset(full) + (width == 1 && guest >= 4 ? 1 : 0);
  VexmEmitter* as = &t.as;
  if (width == 4) {
    if (v.reg >= 0) vexm_emit_store32(as, RBX, off, v.reg);
    else vexm_emit_store32_imm(as, RBX, off, v.imm);
    const int creg = cache_reg(t, full, true);
    if (creg >= 0) {
      if (v.reg >= 0) vexm_emit_mov_r32_r32(as, creg, v.reg);
      else vexm_emit_mov_r32_imm32(as, creg, v.imm);
      t.valid |= valid_bit(t, full);
    }
    return;
  }
  if (width == 2 && v.reg >= 0) vexm_emit_store16_reg(as, RBX, off, v.reg);
  else if (width == 2) vexm_emit_store16_imm(as, RBX, off, static_cast<uint16_t>(v.imm));
  else if (v.reg >= 0) vexm_emit_store8_reg(as, RBX, off, v.reg);
  else vexm_emit_store8_imm(as, RBX, off, static_cast<uint8_t>(v.imm));
  // A narrower store leaves the cached copy stale.
  if (t.slot[full]) t.valid &= ~valid_bit(t, full);
}

}  // namespace

void gpr_store(Tx& t, int guest, int host, int width) { store_value(t, guest, Value{host, 0}, width); }
void gpr_store_imm(Tx& t, int guest, uint32_t imm, int width) { store_value(t, guest, Value{-1, imm}, width); }

// Memory operands ---------------------------------------------------------------

namespace {

uint8_t scale_shift(uint8_t scale) { return scale == 8 ? 3 : scale == 4 ? 2 : scale == 2 ? 1 : 0; }

// Faults unless eax (edi with a guest base) leaves room for `width` bytes, then r11 = host address.
void emit_bounds_and_pointer(Tx& t, int width) {
  const uint32_t w = static_cast<uint32_t>(width);
  int offset_reg = RAX;
  if (t.guest_base != 0) {
    vexm_emit_mov_r32_r32(&t.as, RDI, RAX);
    vexm_emit_alu_r32_imm32(&t.as, VEXM_SUB, RDI, imm32(t.guest_base));
    offset_reg = RDI;
  }
  if (t.guest_base == 0 && t.size == 0xFFFFFFFFu) {
    if (w > t.guard_bytes) {
      vexm_emit_alu_r32_imm32(&t.as, VEXM_CMP, RAX, imm32(0xFFFFFFFFu - w));
      emit_fault_jump(t, kCondA);
    }
  } else if (t.size < w) {
    emit_fault_jump(t, -1);
  } else {
    vexm_emit_alu_r32_imm32(&t.as, VEXM_CMP, offset_reg, imm32(t.size - w));
    emit_fault_jump(t, kCondA);
  }
  if (t.host_base == 0 && t.guest_base == 0) {
    vexm_emit_mov_r32_r32(&t.as, R11, RAX);
  } else if (t.host_base < 0x80000000ull) {
    vexm_emit_lea64(&t.as, R11, offset_reg, static_cast<int32_t>(t.host_base));
  } else {
    vexm_emit_mov_r64_imm64(&t.as, R11, t.host_base);
    vexm_emit_alu_r64_r64(&t.as, VEXM_ADD, R11, offset_reg);
  }
}

}  // namespace

// eax = the operand's address, through LEA so that the flags stay as they are.
void emit_address_parts(Tx& t, const VexmOperand& op) {
  if (op.base < 0 && op.index < 0) {
    vexm_emit_mov_r32_imm32(&t.as, RAX, static_cast<uint32_t>(op.disp));
    return;
  }
  if (op.base >= 0) gpr_load(t, RAX, op.base, 4);
  if (op.index >= 0) gpr_load(t, RDI, op.index, 4);
  vexm_emit_lea32(&t.as, RAX, op.base >= 0 ? RAX : -1, op.index >= 0 ? RDI : -1, scale_shift(op.scale), op.disp);
}

void emit_mem_prepare_w(Tx& t, const VexmOperand& op, int width) {
  emit_address_parts(t, op);
  if (op.segment == VEXM_SEG_FS) vexm_emit_alu_r32_mem(&t.as, VEXM_ADD, RAX, RBX, fs_base_offset());
  else if (op.segment == VEXM_SEG_GS) vexm_emit_alu_r32_mem(&t.as, VEXM_ADD, RAX, RBX, gs_base_offset());
  emit_bounds_and_pointer(t, width);
}

void emit_stack_prepare(Tx& t, int32_t delta) {
  gpr_load(t, RAX, VEXM_ESP, 4);
  if (delta != 0) vexm_emit_lea32(&t.as, RAX, RAX, -1, 0, delta);
  emit_bounds_and_pointer(t, 4);
}

void emit_load_w(Tx& t, int dst, int width) {
  if (width == 1) vexm_emit_load8_zx(&t.as, dst, R11, 0);
  else if (width == 2) vexm_emit_load16_zx(&t.as, dst, R11, 0);
  else vexm_emit_load32(&t.as, dst, R11, 0);
}

void emit_store_w(Tx& t, int src, int width) {
  if (width == 1) vexm_emit_store8_reg(&t.as, R11, 0, src);
  else if (width == 2) vexm_emit_store16_reg(&t.as, R11, 0, src);
  else vexm_emit_store32(&t.as, R11, 0, src);
}

void emit_operand_value(Tx& t, int dst, const VexmOperand& op, int width) {
  switch (op.kind) {
    case VEXM_OPERAND_GPR: gpr_load(t, dst, op.reg, width); break;
    case VEXM_OPERAND_MEM:
      emit_mem_prepare_w(t, op, width);
      emit_load_w(t, dst, width);
      break;
    default: vexm_emit_mov_r32_imm32(&t.as, dst, op.imm & vexm_width_mask(width)); break;
  }
}

// Fault sites -----------------------------------------------------------------------

void emit_fault_jump(Tx& t, int cond) {
  flags_save(t);
  const VexmEmitSite site = cond < 0 ? vexm_emit_jmp_rel32(&t.as) : vexm_emit_jcc_rel32(&t.as, cond);
  if (t.fault_count == kMaxFaultSites) {
    t.as.failed = 1;
    return;
  }
  if (t.fault_count == 0 || t.faults[t.fault_count - 1].eip != t.eip) t.trampoline_bytes += kTrampolineBytes;
  t.faults[t.fault_count++] = FaultSite{site, t.eip};
}

void emit_divide_jump(Tx& t, int cond) {
  flags_save(t);
  const VexmEmitSite site = vexm_emit_jcc_rel32(&t.as, cond);
  if (t.divide_count == kMaxDivideSites) {
    t.as.failed = 1;
    return;
  }
  t.divides[t.divide_count++] = site;
}

void emit_tails(Tx& t) {
  if (t.fault_count) {
    // One trampoline per run of sites with equal EIP; the last falls into the common exit.
    VexmEmitSite to_exit[kMaxFaultSites];
    unsigned jumps = 0;
    unsigned i = 0;
    while (i < t.fault_count) {
      const uint32_t eip = t.faults[i].eip;
      for (; i < t.fault_count && t.faults[i].eip == eip; ++i)
        vexm_emit_bind(&t.as, t.faults[i].site.pos, t.faults[i].site.end);
      vexm_emit_mov_r32_imm32(&t.as, R10, eip);
      if (i < t.fault_count) to_exit[jumps++] = vexm_emit_jmp_rel32(&t.as);
    }
    for (unsigned k = 0; k < jumps; ++k) vexm_emit_bind(&t.as, to_exit[k].pos, to_exit[k].end);
    x87_fault_spill(t);
    emit_exit_reg(t, R10, VEXM_EXIT_MEMORY_FAULT);
  }
  if (t.divide_count) {
    for (unsigned k = 0; k < t.divide_count; ++k) vexm_emit_bind(&t.as, t.divides[k].pos, t.divides[k].end);
    emit_exit_reg(t, R10, VEXM_EXIT_DIVIDE_ERROR);
  }
}

// Helper calls ------------------------------------------------------------------

void emit_call(Tx& t, const void* fn, CallFlags flags) {
  vexm_emit_mov_r64_imm64(&t.as, RAX, reinterpret_cast<uint64_t>(fn));
  vexm_emit_call_r64(&t.as, RAX);
  flags_after_call(t, flags == CallFlags::kept);
}

void emit_cpu_arg(Tx& t) { vexm_emit_mov_r64_r64(&t.as, RDI, RBX); }

void emit_flags_arg(Tx& t, int reg) { vexm_emit_lea64(&t.as, reg, RBX, flags_offset()); }

}  // namespace vexmill::jit
