// Control transfers; their exits come from emit_exit.cpp, CALL sites from
// emit_leaf.cpp and Jcc conditions from emit_cond.cpp.
#include "translate/translate_internal.h"
#include "vexmill/semantics.h"

namespace vexmill::jit {
namespace {

uint32_t relative_target(const Tx& t, const VexmOperand& op) { return t.next_eip + op.imm; }

// Leaves to `taken` when the host condition `cc` holds, else to the next instruction.
void emit_two_way_exit(Tx& t, int cc, uint32_t taken) {
  const VexmEmitSite site = vexm_emit_jcc_rel32(&t.as, cc);
  emit_direct_exit(t, t.next_eip);
  vexm_emit_bind(&t.as, site.pos, site.end);
  emit_direct_exit(t, taken);
}

bool leaves_block(uint8_t op) {
  return op == VEXM_OP_LOOP || op == VEXM_OP_LOOPE || op == VEXM_OP_LOOPNE || op == VEXM_OP_JMP ||
         op == VEXM_OP_CALL || op == VEXM_OP_RET;
}

int loop_condition(uint8_t op) { return op == VEXM_OP_LOOP ? 0 : op == VEXM_OP_LOOPE ? 1 : -1; }

}  // namespace

Emitted emit_flow(Tx& t, const VexmInsn& insn) {
  const VexmOperand& op0 = insn.operands[0];
  // Every transfer leaves the block: the flags go to the record first (the
  // Jcc's once it has read them).
  if (leaves_block(insn.op)) flags_save(t);
  switch (insn.op) {
    case VEXM_OP_JCC:
      emit_two_way_exit(t, emit_jcc_condition(t, insn.cond), relative_target(t, op0));
      return Emitted::transfer;
    case VEXM_OP_LOOP:
    case VEXM_OP_LOOPE:
    case VEXM_OP_LOOPNE:
      emit_call(t, reinterpret_cast<const void*>(&vexm_cpu_loop),
                {arg_cpu(), arg_imm(insn.address_width), arg_imm(static_cast<uint32_t>(loop_condition(insn.op)))},
                CallFlags::kept, reg_bit(VEXM_ECX));
      vexm_emit_test_r32_r32(&t.as, RAX, RAX);
      emit_two_way_exit(t, kCondNZ, relative_target(t, op0));
      return Emitted::transfer;
    case VEXM_OP_JMP:
      if (op0.kind == VEXM_OPERAND_IMM) {
        emit_direct_exit(t, relative_target(t, op0));
      } else {
        emit_operand_value(t, RDX, op0, 4);
        emit_indirect_exit(t, RDX);
      }
      return Emitted::transfer;
    case VEXM_OP_CALL:
      if (op0.kind == VEXM_OPERAND_IMM) {
        emit_call_direct(t, relative_target(t, op0));
      } else {
        emit_operand_value(t, RDX, op0, 4);  // the target, read before ESP moves
        emit_call_indirect(t);
      }
      return Emitted::transfer;
    case VEXM_OP_RET: {
      const uint32_t pop = 4 + (insn.operand_count ? op0.imm & 0xFFFF : 0);
      emit_stack_prepare(t, 0);
      vexm_emit_load32(&t.as, RDX, R11, 0);
      vexm_emit_lea32(&t.as, RAX, RAX, -1, 0, static_cast<int32_t>(pop));
      gpr_store(t, VEXM_ESP, RAX, 4);
      emit_indirect_exit(t, RDX);
      return Emitted::transfer;
    }
    default: return Emitted::missing;
  }
}

}  // namespace vexmill::jit
