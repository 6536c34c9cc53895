// Lowering shared by every emitter: frame, exits, the guest registers' home
// registers, memory operands with bounds checks, fault sites and helper calls.
#include <cstddef>
#include <initializer_list>

#include "translate/fp_internal.h"
#include "translate/translate_internal.h"
#include "vexmill/semantics.h"

namespace vexmill::jit {

int32_t gpr_offset(int reg) { return static_cast<int32_t>(offsetof(VexmCpu, gpr) + 4 * static_cast<size_t>(reg)); }
int32_t eip_offset() { return static_cast<int32_t>(offsetof(VexmCpu, eip)); }
int32_t flags_offset() { return static_cast<int32_t>(offsetof(VexmCpu, flags)); }
int32_t df_offset() { return static_cast<int32_t>(offsetof(VexmCpu, df)); }
int32_t fs_base_offset() { return static_cast<int32_t>(offsetof(VexmCpu, fs_base)); }
int32_t gs_base_offset() { return static_cast<int32_t>(offsetof(VexmCpu, gs_base)); }

// Frame -------------------------------------------------------------------------

void emit_homes_load(VexmEmitter* as, unsigned regs) {
  for (int g = 0; g < 8; ++g)
    if (regs >> g & 1) vexm_emit_load32(as, kHome[g], RBX, gpr_offset(g));
}

void emit_homes_store(VexmEmitter* as, unsigned regs) {
  for (int g = 0; g < 8; ++g)
    if (regs >> g & 1) vexm_emit_store32(as, RBX, gpr_offset(g), kHome[g]);
}

VexmEmitSite emit_prologue(VexmEmitter* as) {
  for (int reg : {RBX, R14, R15, R12, R13, RBP}) vexm_emit_push_r64(as, reg);
  // Keeps calls aligned and leaves the flags alone; x87 runs keep the guest's
  // and the host's control words in these 8 bytes.
  vexm_emit_lea64(as, RSP, RSP, -8);
  vexm_emit_mov_r64_r64(as, RBX, RDI);
  return vexm_emit_jmp_rel32(as);
}

void emit_entry_tail(Tx& t, VexmEmitSite prologue_jump, size_t chain_entry) {
  vexm_emit_bind(&t.as, prologue_jump.pos, prologue_jump.end);
  emit_flags_load_any(&t.as);
  emit_chain_to_reg(t);
  emit_homes_load(&t.as);
  const VexmEmitSite back = vexm_emit_jmp_rel32(&t.as);
  vexm_emit_bind_to(&t.as, back.pos, back.end, chain_entry);
}

void emit_epilogue(VexmEmitter* as) {
  vexm_emit_lea64(as, RSP, RSP, 8);
  for (int reg : {RBP, R13, R12, R15, R14, RBX}) vexm_emit_pop_r64(as, reg);
  vexm_emit_ret(as);
}

void emit_exit_imm(Tx& t, uint32_t eip, uint32_t code) {
  vexm_emit_store32_imm(&t.as, RBX, eip_offset(), eip);
  emit_leave(t, code);
}

void emit_exit_reg(Tx& t, int reg, uint32_t code) {
  vexm_emit_store32(&t.as, RBX, eip_offset(), reg);
  emit_leave(t, code);
}

// Guest registers -------------------------------------------------------------

namespace {

bool high_byte(int guest, int width) { return width == 1 && guest >= 4; }

// A legacy register other than `avoid` for merging a high byte.
int merge_reg(int avoid) { return avoid == RCX ? RDX : RCX; }

}  // namespace

void gpr_load(Tx& t, int host, int guest, int width) {
  if (guest == VEXM_ESP && width == 4 && t.esp_delta != 0) {
    vexm_emit_lea32(&t.as, host, home(guest), -1, 0, t.esp_delta);
    return;
  }
  if (guest == VEXM_ESP && width == 2) esp_materialize(t);
  if (width == 4) {
    vexm_emit_mov_r32_r32(&t.as, host, home(guest));
  } else if (high_byte(guest, width)) {
    // AH..BH: through a legacy register, whose high byte needs no REX prefix.
    const int via = host < 4 ? host : RAX;
    vexm_emit_mov_r32_r32(&t.as, via, home(guest & 3));
    vexm_emit_movzx_w(&t.as, 1, via, VEXM_HIGH_BYTE + via);
    if (via != host) vexm_emit_mov_r32_r32(&t.as, host, via);
  } else {
    vexm_emit_movzx_w(&t.as, width, host, home(guest));
  }
}

void gpr_store(Tx& t, int guest, int host, int width) {
  if (guest == VEXM_ESP && width == 4) t.esp_delta = 0;  // the whole register is written
  if (guest == VEXM_ESP && width == 2) esp_materialize(t);
  if (width == 4) {
    vexm_emit_mov_r32_r32(&t.as, home(guest), host);
  } else if (high_byte(guest, width)) {
    const int merge = merge_reg(host);
    vexm_emit_mov_r32_r32(&t.as, merge, home(guest & 3));
    vexm_emit_mov_w(&t.as, 1, VEXM_HIGH_BYTE + merge, host);
    vexm_emit_mov_r32_r32(&t.as, home(guest & 3), merge);
  } else {
    vexm_emit_mov_w(&t.as, width, home(guest), host);
  }
}

void gpr_store_imm(Tx& t, int guest, uint32_t imm, int width) {
  if (width == 4) {
    if (guest == VEXM_ESP) t.esp_delta = 0;
    vexm_emit_mov_r32_imm32(&t.as, home(guest), imm);
    return;
  }
  vexm_emit_mov_r32_imm32(&t.as, RAX, imm);
  gpr_store(t, guest, RAX, width);
}

// Memory operands ---------------------------------------------------------------

namespace {

int scale_shift(uint8_t scale) { return scale == 8 ? 3 : scale == 4 ? 2 : scale == 2 ? 1 : 0; }

// Faults unless eax (its offset into the view with a guest base) leaves room
// for `width` bytes, then r11 = host address.
void emit_bounds_and_pointer(Tx& t, int width) {
  const uint32_t w = static_cast<uint32_t>(width);
  int offset_reg = RAX;
  if (t.guest_base != 0) {
    vexm_emit_lea32(&t.as, R10, RAX, -1, 0, -static_cast<int32_t>(t.guest_base));
    offset_reg = R10;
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

// The displacement of a memory operand, with ESP's pending delta when ESP is its base.
int32_t displacement(const Tx& t, const VexmOperand& op) {
  return op.disp + (op.base == VEXM_ESP ? t.esp_delta : 0);
}

void address_into(Tx& t, int dst, const VexmOperand& op) {
  vexm_emit_lea32(&t.as, dst, op.base >= 0 ? home(op.base) : -1, op.index >= 0 ? home(op.index) : -1,
                  scale_shift(op.scale), displacement(t, op));
}

void lea_into(Tx& t, int dst, const VexmOperand& op) {
  // A scaled index costs the host's LEA a second cycle on the base's path
  // too: with a scale of 2 the index is doubled apart, so the base's value
  // goes through in one.
  if (op.scale == 2 && op.base >= 0 && op.index >= 0 && op.base != op.index) {
    vexm_emit_lea32(&t.as, RDX, home(op.index), home(op.index), 0, 0);
    vexm_emit_lea32(&t.as, dst, home(op.base), RDX, 0, displacement(t, op));
    return;
  }
  address_into(t, dst, op);
}

void esp_materialize(Tx& t) {
  if (t.esp_delta == 0) return;
  vexm_emit_lea32(&t.as, home(VEXM_ESP), home(VEXM_ESP), -1, 0, t.esp_delta);
  t.esp_delta = 0;
}

bool esp_delta_kept(const VexmInsn& insn) {
  switch (insn.op) {
    case VEXM_OP_PUSH: return true;  // its value is read through gpr_load, which applies the delta
    // They apply the delta themselves before they leave or call.
    case VEXM_OP_CALL: case VEXM_OP_RET: return true;
    case VEXM_OP_POP: return insn.operands[0].kind == VEXM_OPERAND_GPR;
    case VEXM_OP_MOV: case VEXM_OP_MOVZX: case VEXM_OP_MOVSX: case VEXM_OP_LEA: case VEXM_OP_ALU_UNARY:
    case VEXM_OP_NOP: break;
    case VEXM_OP_ALU:
      // Not the ones that read the old flags: they may call for them on one path.
      if (insn.alu_op != VEXM_ALU_ADD && insn.alu_op != VEXM_ALU_OR && insn.alu_op != VEXM_ALU_AND &&
          insn.alu_op != VEXM_ALU_SUB && insn.alu_op != VEXM_ALU_XOR && insn.alu_op != VEXM_ALU_CMP &&
          insn.alu_op != VEXM_ALU_TEST)
        return false;
      break;
    default: return false;
  }
  if (insn.op == VEXM_OP_ALU_UNARY && (insn.alu_op == VEXM_UNARY_INC || insn.alu_op == VEXM_UNARY_DEC)) return false;
  for (uint32_t k = 0; k < insn.operand_count && k < 3; ++k) {
    const VexmOperand& o = insn.operands[k];
    if (o.kind == VEXM_OPERAND_GPR && o.reg == VEXM_ESP && o.width >= 2) return false;
    if (o.kind == VEXM_OPERAND_MEM && (o.segment == VEXM_SEG_FS || o.segment == VEXM_SEG_GS)) return false;
  }
  return true;
}

namespace {

// The identity-mapped 4 GiB view (host base 0, the whole space, a guard
// region past 4 GiB): a guest address is its host address and an access of
// at most the guard's size needs no check.
bool identity_view(const Tx& t, int width) {
  return t.host_base == 0 && t.guest_base == 0 && t.size == 0xFFFFFFFFu && static_cast<uint32_t>(width) <= t.guard_bytes;
}

}  // namespace

void emit_address_parts(Tx& t, const VexmOperand& op) { address_into(t, RAX, op); }

void emit_mem_prepare_w(Tx& t, const VexmOperand& op, int width) {
  if (identity_view(t, width) && op.segment != VEXM_SEG_FS && op.segment != VEXM_SEG_GS) {
    address_into(t, R11, op);  // zero-extended: the host address
    return;
  }
  emit_address_parts(t, op);
  if (op.segment == VEXM_SEG_FS) vexm_emit_alu_r32_mem(&t.as, VEXM_ADD, RAX, RBX, fs_base_offset());
  else if (op.segment == VEXM_SEG_GS) vexm_emit_alu_r32_mem(&t.as, VEXM_ADD, RAX, RBX, gs_base_offset());
  emit_bounds_and_pointer(t, width);
}

VexmEmitRm guest_memory(Tx& t, const VexmOperand& op, int width) {
  if (identity_view(t, width) && op.segment != VEXM_SEG_FS && op.segment != VEXM_SEG_GS)
    return vexm_rm_mem32(op.base >= 0 ? home(op.base) : -1, op.index >= 0 ? home(op.index) : -1, scale_shift(op.scale),
                         displacement(t, op));
  emit_mem_prepare_w(t, op, width);
  return vexm_rm_mem(R11, 0);
}

VexmEmitRm stack_slot(Tx& t, int32_t delta) {
  if (identity_view(t, 4)) return vexm_rm_mem32(home(VEXM_ESP), -1, 0, t.esp_delta + delta);
  vexm_emit_lea32(&t.as, RAX, home(VEXM_ESP), -1, 0, delta);
  emit_bounds_and_pointer(t, 4);
  return vexm_rm_mem(R11, 0);
}

void adjust_esp(Tx& t, int32_t delta) {
  // Kept small: the fault map holds it in 16 bits.
  constexpr int32_t kMostDelta = 0x1000;
  if (identity_view(t, 4) && t.esp_delta + delta > -kMostDelta && t.esp_delta + delta < kMostDelta) {
    t.esp_delta += delta;
    return;
  }
  vexm_emit_lea32(&t.as, home(VEXM_ESP), home(VEXM_ESP), -1, 0, t.esp_delta + delta);
  t.esp_delta = 0;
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
    case VEXM_OPERAND_MEM: {
      const VexmEmitRm m = guest_memory(t, op, width);
      if (width == 4) vexm_emit_mov_reg_rm(&t.as, 4, dst, m);
      else vexm_emit_movzx_rm(&t.as, width, dst, m);
      break;
    }
    default: vexm_emit_mov_r32_imm32(&t.as, dst, op.imm & vexm_width_mask(width)); break;
  }
}

// Fault sites -----------------------------------------------------------------------

void emit_fault_jump(Tx& t, int cond) {
  esp_materialize(t);
  flags_save(t);
  simd_flush(t, false);
  const VexmEmitSite site = cond < 0 ? vexm_emit_jmp_rel32(&t.as) : vexm_emit_jcc_rel32(&t.as, cond);
  if (t.fault_count == kMaxFaultSites) {
    t.as.failed = 1;
    return;
  }
  const X87Pending x87 = x87_pending(t);
  if (t.fault_count == 0 || t.faults[t.fault_count - 1].eip != t.eip)
    t.trampoline_bytes += kTrampolineBytes + (x87.any() ? kX87CommitBytes : 0);
  t.faults[t.fault_count++] = FaultSite{site, t.eip, x87};
}

void emit_divide_jump(Tx& t, int cond) {
  flags_save(t);
  simd_flush(t, false);
  const VexmEmitSite site = vexm_emit_jcc_rel32(&t.as, cond);
  if (t.divide_count == kMaxDivideSites) {
    t.as.failed = 1;
    return;
  }
  t.divides[t.divide_count++] = site;
}

void emit_tails(Tx& t) {
  if (t.fault_count) {
    // One trampoline per run of sites with equal EIP (inside an x87 run, TOP
    // and the tags written first); the last falls into the common exit.
    VexmEmitSite to_exit[kMaxFaultSites];
    unsigned jumps = 0;
    unsigned i = 0;
    while (i < t.fault_count) {
      const uint32_t eip = t.faults[i].eip;
      const X87Pending x87 = t.faults[i].x87;
      for (; i < t.fault_count && t.faults[i].eip == eip; ++i)
        vexm_emit_bind(&t.as, t.faults[i].site.pos, t.faults[i].site.end);
      x87_commit(t, x87);
      vexm_emit_mov_r32_imm32(&t.as, R10, eip);
      if (i < t.fault_count) to_exit[jumps++] = vexm_emit_jmp_rel32(&t.as);
    }
    for (unsigned k = 0; k < jumps; ++k) vexm_emit_bind(&t.as, to_exit[k].pos, to_exit[k].end);
    // The EIP first: the x87 spill routine may use r10.
    vexm_emit_store32(&t.as, RBX, eip_offset(), R10);
    x87_fault_spill(t);
    emit_leave(t, VEXM_EXIT_MEMORY_FAULT);
  }
  if (t.divide_count) {
    for (unsigned k = 0; k < t.divide_count; ++k) vexm_emit_bind(&t.as, t.divides[k].pos, t.divides[k].end);
    emit_exit_reg(t, R10, VEXM_EXIT_DIVIDE_ERROR);
  }
}

// Helper calls ------------------------------------------------------------------

namespace {

constexpr int kArgRegs[] = {RDI, RSI, RDX, RCX, R8, R9};

void emit_args(Tx& t, std::initializer_list<CallArg> args) {
  int n = 0;
  for (const CallArg& a : args) {
    const int reg = kArgRegs[n++];
    switch (a.kind) {
      case CallArg::cpu: vexm_emit_mov_r64_r64(&t.as, reg, RBX); break;
      case CallArg::field: vexm_emit_lea64(&t.as, reg, RBX, static_cast<int32_t>(a.value)); break;
      case CallArg::reg:
        if (static_cast<int>(a.value) != reg) vexm_emit_mov_r64_r64(&t.as, reg, static_cast<int>(a.value));
        break;
      case CallArg::imm:
        if (a.value > 0xFFFFFFFFu) vexm_emit_mov_r64_imm64(&t.as, reg, a.value);
        else vexm_emit_mov_r32_imm32(&t.as, reg, static_cast<uint32_t>(a.value));
        break;
    }
  }
}

// Calls fn_reg, or the routine at `fn` when fn_reg < 0 (through rax, once the arguments are placed).
void emit_call_through(Tx& t, int fn_reg, uint64_t fn, std::initializer_list<CallArg> args, CallFlags flags,
                       unsigned regs) {
  regs |= kCallClobberedHomes;
  // A routine that reads or writes ESP finds it in the record. (Those that do
  // not may sit on one path of an instruction: the delta must not change there.)
  if (regs & reg_bit(VEXM_ESP)) esp_materialize(t);
  simd_flush(t, true);  // a call clobbers every XMM register
  emit_homes_store(&t.as, regs);
  emit_args(t, args);
  if (fn_reg < 0) {
    vexm_emit_mov_r64_imm64(&t.as, RAX, fn);
    fn_reg = RAX;
  }
  vexm_emit_call_r64(&t.as, fn_reg);
  flags_after_call(t, flags == CallFlags::kept);
  emit_homes_load(&t.as, regs);
}

}  // namespace

void emit_call(Tx& t, const void* fn, std::initializer_list<CallArg> args, CallFlags flags, unsigned regs) {
  emit_call_through(t, -1, reinterpret_cast<uint64_t>(fn), args, flags, regs);
}

void emit_call_reg(Tx& t, int fn_reg, std::initializer_list<CallArg> args, CallFlags flags, unsigned regs) {
  emit_call_through(t, fn_reg, 0, args, flags, regs);
}

}  // namespace vexmill::jit
