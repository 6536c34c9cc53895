// Dead flag writes: a flag record that an instruction further on in the same
// block overwrites before anything reads it need not be stored. The look
// ahead stops wherever the block might end, so a write is only dropped when
// its overwriter is certain to be translated into this block and to run.
#include "translate/translate_internal.h"
#include "vexmill/semantics.h"

namespace vexmill::jit {
namespace {

constexpr unsigned kLookAhead = 8;

enum class Verdict { dead, live, look_further };

// A memory operand reads the flags where its bounds check may branch to a
// fault exit, which saves them. Over the identity-mapped view there is no
// check (a stray access faults in the host, which finds the flags in the
// host's), so there only an FS or GS operand, which adds its base with an
// ADD, counts.
struct Operands {
  bool unchecked;  // the view's accesses carry no check
  bool plain(const VexmOperand& op) const {
    if (op.kind != VEXM_OPERAND_MEM) return true;
    return unchecked && op.segment != VEXM_SEG_FS && op.segment != VEXM_SEG_GS;
  }
  bool plain(const VexmInsn& insn) const {
    for (uint32_t k = 0; k < insn.operand_count && k < 3; ++k)
      if (!plain(insn.operands[k])) return false;
    return true;
  }
};

bool unchecked_view(const VexmMem* mem) {
  return mem->host_base == nullptr && mem->guest_base == 0 && mem->size == 0xFFFFFFFFu && mem->guard_bytes >= 4;
}

Verdict classify(const VexmInsn& insn, Operands ops) {
  const VexmOperand &a = insn.operands[0], &b = insn.operands[1];
  switch (insn.op) {
    case VEXM_OP_ALU:
      switch (insn.alu_op) {
        case VEXM_ALU_ADD: case VEXM_ALU_OR: case VEXM_ALU_AND: case VEXM_ALU_SUB: case VEXM_ALU_XOR:
        case VEXM_ALU_CMP: case VEXM_ALU_TEST:
          return ops.plain(insn) ? Verdict::dead : Verdict::live;
        case VEXM_ALU_SHL: case VEXM_ALU_SHR: case VEXM_ALU_SAR:
          // A count of 0 (or CL, which may be 0) writes nothing.
          return ops.plain(a) && b.kind == VEXM_OPERAND_IMM && (b.imm & 31) != 0 ? Verdict::dead : Verdict::live;
        default: return Verdict::live;
      }
    case VEXM_OP_ALU_UNARY:
      if (!ops.plain(a)) return Verdict::live;
      if (insn.alu_op == VEXM_UNARY_NEG) return Verdict::dead;
      return insn.alu_op == VEXM_UNARY_NOT ? Verdict::look_further : Verdict::live;
    case VEXM_OP_MOV:
    case VEXM_OP_MOVZX:
    case VEXM_OP_MOVSX:
      return ops.plain(insn) ? Verdict::look_further : Verdict::live;
    case VEXM_OP_LEA:
    case VEXM_OP_NOP: return Verdict::look_further;
    default: return Verdict::live;
  }
}

}  // namespace

namespace {

// Walks at most `most` instructions from pc while `take(pc, k, insn)`
// accepts the k-th: whether one overwrites the flags before anything reads them.
template <typename Take>
bool dead_from(const VexmMem* mem, DecodedInsns* decoded, uint32_t pc, unsigned most, Take take) {
  const Operands ops{unchecked_view(mem)};
  for (unsigned k = 1; k <= most; ++k) {
    VexmInsn insn;
    if (!decode_insn_at(mem, pc, &insn, decoded) || !take(pc, k, insn)) return false;
    switch (classify(insn, ops)) {
      case Verdict::dead: return true;
      case Verdict::live: return false;
      case Verdict::look_further: break;
    }
    pc += insn.length;
  }
  return false;
}

}  // namespace

bool vexm_jit_flag_write_is_dead(const FlagAnalysis& a, uint32_t next_eip) {
  return dead_from(a.mem, a.decoded, next_eip, kLookAhead, [&](uint32_t pc, unsigned k, const VexmInsn& insn) {
    // The translator itself must still take the k-th instruction after this one.
    return a.index + k < a.limit && a.capacity >= a.emitted + kTailReserve + kInsnWorstCase * k &&
           !(pc != a.block_eip && a.boundary && a.boundary(pc, a.boundary_user)) && a.can_emit(insn);
  });
}

bool flag_write_is_dead(const Tx& t) {
  const FlagAnalysis a{t.mem,
                       t.block_eip,
                       t.ctx ? t.ctx->boundary : nullptr,
                       t.ctx ? t.ctx->boundary_user : nullptr,
                       t.index,
                       VEXM_JIT_BLOCK_LIMIT,
                       t.emitted_before,
                       t.capacity,
                       can_emit,
                       t.decoded};
  return vexm_jit_flag_write_is_dead(a, t.next_eip);
}

}  // namespace vexmill::jit
