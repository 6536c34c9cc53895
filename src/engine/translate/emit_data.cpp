// Data moves: MOV, MOVZX/MOVSX, XCHG, LEA, PUSH, POP, LEAVE, the flag-word
// moves, CDQ, direction flag and the CPU-record routines.
#include "translate/translate_internal.h"
#include "vexmill/semantics.h"

namespace vexmill::jit {
namespace {

// Emits host code for instructions that copy values between guest registers, guest memory and the
// stack, or that hand the work to a CPU-record routine. emit_data_move picks the emitter by
// operation and relies on can_emit having settled operand kinds and widths. Guest registers live
// in host home registers, with eax and edx as scratch; edx carries whatever is pushed or popped.
// Stack accesses pair stack_slot with adjust_esp, and the access comes first.
bool high_byte(const VexmOperand& op, int width) { return op.kind == VEXM_OPERAND_GPR && width == 1 && op.reg >= 4; }

// Between homes and memory directly; AH..BH go through a scratch register.
void emit_mov(Tx& t, const VexmOperand& dst, const VexmOperand& src) {
  const int w = dst.width;
  if (dst.kind == VEXM_OPERAND_MEM) {
    int value = -1;
    // A high byte is copied to edx before the destination address is formed; other registers are
    // stored straight from their home. A value still at -1 means the source is an immediate.
    if (src.kind == VEXM_OPERAND_GPR) value = high_byte(src, w) ? (gpr_load(t, RDX, src.reg, w), RDX) : home(src.reg);
    const VexmEmitRm m = guest_memory(t, dst, w);
    if (value < 0) vexm_emit_mov_rm_imm(&t.as, w, m, src.imm);
    else vexm_emit_mov_rm(&t.as, w, m, value);
    return;
  }
  if (src.kind == VEXM_OPERAND_IMM) {
    gpr_store_imm(t, dst.reg, src.imm, w);
    return;
  }
  // For MOV AH, BL the byte goes through eax, and gpr_store then places it in bits 8-15 of the
  // guest's EAX.
  if (high_byte(dst, w) || high_byte(src, w)) {
    emit_operand_value(t, RAX, src, w);
    gpr_store(t, dst.reg, RAX, w);
    return;
  }
  if (src.kind == VEXM_OPERAND_MEM) vexm_emit_mov_reg_rm(&t.as, w, home(dst.reg), guest_memory(t, src, w));
  else vexm_emit_mov_w(&t.as, w, home(dst.reg), home(src.reg));
}

void emit_extend(Tx& t, const VexmInsn& insn) {
  const VexmOperand& dst = insn.operands[0];
  const VexmOperand& src = insn.operands[1];
  // A 32-bit result replaces the whole home, so the host can extend straight into it. A 16-bit
  // result must keep the upper half, so it takes the scratch path below.
  if (dst.width == 4 && !high_byte(src, src.width)) {
    const VexmEmitRm s = src.kind == VEXM_OPERAND_MEM ? guest_memory(t, src, src.width) : vexm_rm_reg(home(src.reg));
    if (insn.op == VEXM_OP_MOVSX) vexm_emit_movsx_rm(&t.as, src.width, home(dst.reg), s);
    else vexm_emit_movzx_rm(&t.as, src.width, home(dst.reg), s);
    return;
  }
  emit_operand_value(t, RAX, src, src.width);
  // MOVSX AX, BL with BL = 0x80 loads 0x80, extends it so that the low 16 bits are 0xFF80, and
  // stores those. MOVZX has no step here and depends on the load having cleared the upper bits.
  if (insn.op == VEXM_OP_MOVSX) vexm_emit_movsx_w(&t.as, src.width, RAX, RAX);
  gpr_store(t, dst.reg, RAX, dst.width);
}

// At any width; byte values pass through legacy registers so that AH..BH can
// be stored.
void emit_xchg(Tx& t, const VexmOperand& a, const VexmOperand& b) {
  const int w = a.width;
  if (a.kind == VEXM_OPERAND_GPR && b.kind == VEXM_OPERAND_GPR) {
    // Both values are read before either is written, which also covers two halves of one register:
    // with AL = 1 and AH = 2, AL becomes 2 and then AH becomes 1.
    gpr_load(t, RAX, a.reg, w);
    gpr_load(t, RDX, b.reg, w);
    gpr_store(t, a.reg, RDX, w);
    gpr_store(t, b.reg, RAX, w);
    return;
  }
  const VexmOperand& mem = a.kind == VEXM_OPERAND_MEM ? a : b;
  const VexmOperand& reg = a.kind == VEXM_OPERAND_MEM ? b : a;
  // The address is prepared while the register still holds its old value, so XCHG [EAX], EAX
  // addresses memory through the old EAX. The register is written last.
  emit_mem_prepare_w(t, mem, w);
  emit_load_w(t, RDX, w);
  gpr_load(t, RAX, reg.reg, w);
  emit_store_w(t, RAX, w);
  gpr_store(t, reg.reg, RDX, w);
}

// [ESP - 4] = edx, then ESP - 4.
void emit_push_edx(Tx& t) {
  // The slot is relative to the ESP before the push: from 0x1000 the value goes to 0xFFC and ESP
  // becomes 0xFFC. Adjusting first would make the same offset name 0xFF8.
  vexm_emit_mov_rm(&t.as, 4, stack_slot(t, -4), RDX);
  adjust_esp(t, -4);
}

// edx = [ESP], then ESP + 4.
void emit_pop_edx(Tx& t) {
  vexm_emit_mov_reg_rm(&t.as, 4, RDX, stack_slot(t, 0));
  adjust_esp(t, 4);
}

// The register mask names guest registers the routine reads as well as those it writes: SAHF reads
// AH and LAHF writes it, and both pass EAX.
void emit_cpu_routine(Tx& t, const void* fn, CallFlags flags, unsigned regs) {
  emit_call(t, fn, {arg_cpu()}, flags, regs);
}

constexpr unsigned kEaxEdx = reg_bit(VEXM_EAX) | reg_bit(VEXM_EDX);

}  // namespace

void emit_push_value(Tx& t, uint32_t value) {
  // Same order as emit_push_edx, but a constant needs no register to carry it.
  vexm_emit_mov_rm_imm(&t.as, 4, stack_slot(t, -4), value);
  adjust_esp(t, -4);
}

Emitted emit_data_move(Tx& t, const VexmInsn& insn) {
  const VexmOperand& op0 = insn.operands[0];
  const VexmOperand& op1 = insn.operands[1];
  switch (insn.op) {
    case VEXM_OP_MOV: emit_mov(t, op0, op1); return Emitted::next;
    case VEXM_OP_MOVZX:
    case VEXM_OP_MOVSX: emit_extend(t, insn); return Emitted::next;
    case VEXM_OP_XCHG: emit_xchg(t, op0, op1); return Emitted::next;
    // Only the address is computed; guest memory is not accessed.
    case VEXM_OP_LEA: lea_into(t, home(op0.reg), op1); return Emitted::next;
    case VEXM_OP_PUSH:
      // The operand is read before ESP moves, so PUSH ESP stores the old ESP.
      emit_operand_value(t, RDX, op0, 4);
      emit_push_edx(t);
      return Emitted::next;
    case VEXM_OP_POP:
      // ESP is raised before the destination is written. POP ESP thus ends with the loaded value,
      // and a memory destination based on ESP uses the raised one.
      emit_pop_edx(t);
      if (op0.kind == VEXM_OPERAND_GPR) {
        gpr_store(t, op0.reg, RDX, 4);
      } else {
        esp_materialize(t);  // a fault storing it leaves ESP raised
        emit_mem_prepare_w(t, op0, 4);
        vexm_emit_store32(&t.as, R11, 0, RDX);
      }
      return Emitted::next;
    case VEXM_OP_LEAVE:
      // With EBP = 0x2000, ESP becomes 0x2000, the pop reads there and raises ESP to 0x2004, and
      // only then does EBP take the loaded value.
      gpr_load(t, RAX, VEXM_EBP, 4);
      gpr_store(t, VEXM_ESP, RAX, 4);
      emit_pop_edx(t);
      gpr_store(t, VEXM_EBP, RDX, 4);
      return Emitted::next;
    case VEXM_OP_PUSHFD:
      emit_cpu_routine(t, reinterpret_cast<const void*>(&vexm_cpu_eflags), CallFlags::kept, 0);
      // The routine answers in eax, while the push takes its value from edx.
      vexm_emit_mov_r32_r32(&t.as, RDX, RAX);
      emit_push_edx(t);
      return Emitted::next;
    case VEXM_OP_POPFD:
      emit_pop_edx(t);
      // The popped word replaces the flags in the record, so the call is marked as writing them.
      emit_call(t, reinterpret_cast<const void*>(&vexm_cpu_set_eflags), {arg_cpu(), arg_reg(RDX)}, CallFlags::written, 0);
      return Emitted::next;
    case VEXM_OP_CDQ:
      // The host's CDQ spreads the sign of eax through edx: 0x80000000 gives 0xFFFFFFFF. Only EDX
      // changes, so eax is not stored back.
      gpr_load(t, RAX, VEXM_EAX, 4);
      vexm_emit_cdq(&t.as);
      gpr_store(t, VEXM_EDX, RDX, 4);
      return Emitted::next;
    case VEXM_OP_CLD:
    case VEXM_OP_STD:
      // The direction flag has a field of its own in the CPU record, so the arithmetic flags need
      // no settling here.
      vexm_emit_store8_imm(&t.as, RBX, df_offset(), insn.op == VEXM_OP_STD ? 1 : 0);
      return Emitted::next;
    case VEXM_OP_SAHF: emit_cpu_routine(t, reinterpret_cast<const void*>(&vexm_cpu_sahf), CallFlags::written, reg_bit(VEXM_EAX)); return Emitted::next;
    case VEXM_OP_LAHF: emit_cpu_routine(t, reinterpret_cast<const void*>(&vexm_cpu_lahf), CallFlags::kept, reg_bit(VEXM_EAX)); return Emitted::next;
    case VEXM_OP_CPUID: emit_cpu_routine(t, reinterpret_cast<const void*>(&vexm_cpu_cpuid), CallFlags::kept, kEaxEdx | reg_bit(VEXM_ECX) | reg_bit(VEXM_EBX)); return Emitted::next;
    case VEXM_OP_RDTSC: emit_cpu_routine(t, reinterpret_cast<const void*>(&vexm_cpu_rdtsc), CallFlags::kept, kEaxEdx); return Emitted::next;
    case VEXM_OP_NOP: return Emitted::next;
    default: return Emitted::missing;
  }
}

}  // namespace vexmill::jit
