// The SIMD executor: operand access through the CPU record and guest memory,
// and the moves, mask gathers and word inserts that are not lane arithmetic.
#include "simd/simd_internal.h"
#include "vexmill/x87_ops.h"

using namespace vexmill::simd;

namespace {

uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// One instruction's access to its operands; the first refusal sticks.
struct Operands {
  VexmCpu* cpu;
  const VexmMem* mem;
  // Once this is no longer OK, read and write do nothing, so callers can chain accesses and let
  // the final status tell the outcome.
  int status = VEXM_SIMD_OK;
  uint32_t fault = 0;

  // A register number outside 0 to 7 counts as zero, which is how an absent base or index drops
  // out of the sum. With 16-bit addressing the sum wraps before the segment base is added: base
  // 0xFFF0 plus displacement 0x20 gives offset 0x10.
  uint32_t address(const VexmOperand& op) const {
    auto reg = [&](int r) { return r >= 0 && r <= 7 ? cpu->gpr[r] : 0u; };
    uint32_t a;
    if (op.addr16)
      a = (reg(op.base) + reg(op.index) * op.scale + (uint32_t)op.disp) & 0xFFFF;
    else
      a = reg(op.base) + reg(op.index) * op.scale + (uint32_t)op.disp;
    // FS and GS have a base in the CPU record; other segments add nothing.
    if (op.segment == VEXM_SEG_FS) a += cpu->fs_base;
    if (op.segment == VEXM_SEG_GS) a += cpu->gs_base;
    return a;
  }

  // Returns false in every case, so a caller can record the refusal and leave in one statement.
  bool refuse(int s, uint32_t addr = 0) {
    if (status == VEXM_SIMD_OK) {
      status = s;
      fault = addr;
    }
    return false;
  }

  static bool register_kind(const VexmOperand& op) {
    return op.kind == VEXM_OPERAND_GPR || op.kind == VEXM_OPERAND_MMX ||
           op.kind == VEXM_OPERAND_XMM;
  }

  // Reads at most n bytes: a general register gives its width, MMX 8, XMM
  // 16, memory its decoded width, an immediate its 32-bit value; the rest of
  // the vector is zero and v->width is n.
  bool read(const VexmOperand& op, uint32_t n, VexmSimdVec* v) {
    // Cleared before the status check, so the vector holds defined zeros even if the read is
    // refused.
    memset(v, 0, sizeof *v);
    v->width = n;
    if (status != VEXM_SIMD_OK) return false;
    // Must come before the switch, because the register number indexes the register file there.
    // Memory and immediate operands do not use it.
    if (register_kind(op) && op.reg > 7) return refuse(VEXM_SIMD_NOT_IMPLEMENTED);
    switch (op.kind) {
      case VEXM_OPERAND_GPR: {
        if (op.width != 1 && op.width != 2 && op.width != 4) return refuse(VEXM_SIMD_NOT_IMPLEMENTED);
        uint32_t value = vexm_reg_read(cpu, op.reg, op.width);
        memcpy(v->bytes, &value, min_u32(n, 4));
        return true;
      }
      case VEXM_OPERAND_MMX: {
        uint64_t value = 0;
        vexm_x87_mmx_read(&cpu->x87, op.reg, &value);
        memcpy(v->bytes, &value, min_u32(n, 8));
        return true;
      }
      case VEXM_OPERAND_XMM:
        memcpy(v->bytes, cpu->xmm[op.reg], min_u32(n, 16));
        return true;
      case VEXM_OPERAND_MEM: {
        uint32_t addr = address(op);
        // The decoded width caps the access. A caller may ask for 16 bytes on a scalar operand of
        // 4, and just those 4 are touched, so no fault arises from bytes beyond the operand.
        if (!vexm_mem_read_bytes(mem, addr, v->bytes, min_u32(n, min_u32(op.width, 16))))
          return refuse(VEXM_SIMD_MEMORY_FAULT, addr);
        return true;
      }
      case VEXM_OPERAND_IMM:
        memcpy(v->bytes, &op.imm, min_u32(n, 4));
        return true;
      default:
        return refuse(VEXM_SIMD_NOT_IMPLEMENTED);
    }
  }

  // Writes n bytes: fewer than a register's width change only its low bytes,
  // except that MMX registers are written whole (zero-extended).
  bool write(const VexmOperand& op, const uint8_t* data, uint32_t n) {
    if (status != VEXM_SIMD_OK) return false;
    if (register_kind(op) && op.reg > 7) return refuse(VEXM_SIMD_NOT_IMPLEMENTED);
    switch (op.kind) {
      case VEXM_OPERAND_GPR: {
        if (op.width != 1 && op.width != 2 && op.width != 4) return refuse(VEXM_SIMD_NOT_IMPLEMENTED);
        // Data shorter than 4 bytes is zero-extended, and op.width then decides how much of the
        // register changes.
        uint32_t value = 0;
        memcpy(&value, data, min_u32(n, 4));
        vexm_reg_write(cpu, op.reg, op.width, value);
        return true;
      }
      case VEXM_OPERAND_MMX: {
        uint64_t value = 0;
        memcpy(&value, data, min_u32(n, 8));
        vexm_x87_mmx_write(&cpu->x87, op.reg, value);
        return true;
      }
      case VEXM_OPERAND_XMM:
        memcpy(cpu->xmm[op.reg], data, min_u32(n, 16));
        return true;
      case VEXM_OPERAND_MEM: {
        uint32_t addr = address(op);
        // Unlike a read, a write is not capped by the decoded width, so n must be the exact store
        // size.
        if (!vexm_mem_write_bytes(mem, addr, data, n)) return refuse(VEXM_SIMD_MEMORY_FAULT, addr);
        return true;
      }
      default:
        return refuse(VEXM_SIMD_NOT_IMPLEMENTED);
    }
  }
};

// The width of a register destination, or of the data for memory.
uint32_t natural_width(const VexmOperand& op, uint32_t memory_width) {
  switch (op.kind) {
    case VEXM_OPERAND_XMM: return 16;
    case VEXM_OPERAND_MMX: return 8;
    case VEXM_OPERAND_GPR: return 4;
    default: return memory_width;
  }
}

bool is_xmm(const VexmOperand& op) { return op.kind == VEXM_OPERAND_XMM; }

// MOVLPS/MOVHPS: 8 bytes between memory and one half of an XMM register.
void move_half(Operands& io, const VexmOperand& d, const VexmOperand& s, uint32_t half) {
  VexmSimdVec src, dst;
  // A register source is read whole so that the chosen half can be picked from it; a memory source
  // is just the 8 bytes.
  if (!io.read(s, is_xmm(s) ? 16 : 8, &src)) return;
  const uint8_t* bytes = src.bytes + (is_xmm(s) ? half : 0);
  if (!is_xmm(d)) {
    io.write(d, bytes, 8);
    return;
  }
  // The destination is read first so that its other half survives the full 16-byte write. With
  // half 8, bytes 8 to 15 are replaced and 0 to 7 kept.
  if (!io.read(d, 16, &dst)) return;
  memcpy(dst.bytes + half, bytes, 8);
  io.write(d, dst.bytes, 16);
}

// MOVHLPS (from_half 8, to_half 0) and MOVLHPS (0, 8): registers only.
void move_between_halves(Operands& io, const VexmOperand& d, const VexmOperand& s,
                         uint32_t from_half, uint32_t to_half) {
  if (!is_xmm(d) || !is_xmm(s)) {
    io.refuse(VEXM_SIMD_NOT_IMPLEMENTED);
    return;
  }
  VexmSimdVec src, dst;
  // The results of both reads can be ignored, since a refusal sticks and turns the write below
  // into a no-op. Both registers are copied out before the write, so d and s may be the same one.
  io.read(s, 16, &src);
  io.read(d, 16, &dst);
  memcpy(dst.bytes + to_half, src.bytes + from_half, 8);
  io.write(d, dst.bytes, 16);
}

// The read zeroes everything past 4 bytes, which is what clears lanes 1 to 3 when a load writes
// all 16. A store to memory writes 4 bytes.
void movss(Operands& io, const VexmOperand& d, const VexmOperand& s) {
  VexmSimdVec v;
  if (!io.read(s, 4, &v)) return;
  // From memory lanes 1-3 become zero; between registers only lane 0 moves.
  io.write(d, v.bytes, s.kind == VEXM_OPERAND_MEM ? 16 : 4);
}

// MOVMSKPS and PMOVMSKB: the top bit of each lane of `lane_bytes`.
void gather_signs(Operands& io, const VexmOperand& d, const VexmOperand& s, uint32_t width,
                  uint32_t lane_bytes) {
  VexmSimdVec v;
  if (!io.read(s, width, &v)) return;
  // Bit i comes from the last, most significant byte of lane i. Four floats with signs -, +, -, +
  // give mask 5.
  uint32_t mask = 0;
  for (uint32_t i = 0; i < width / lane_bytes; i++)
    mask |= (uint32_t)(v.bytes[i * lane_bytes + lane_bytes - 1] >> 7) << i;
  io.write(d, reinterpret_cast<const uint8_t*>(&mask), 4);
}

void pextrw(Operands& io, const VexmOperand& d, const VexmOperand& s, uint32_t width,
            uint8_t imm8) {
  VexmSimdVec v;
  if (!io.read(s, width, &v)) return;
  // The index wraps at the number of words, 8 for XMM and 4 for MMX, so index 5 on an MMX register
  // picks word 1. The word is zero-extended to 32 bits.
  uint32_t word = lane<uint16_t>(&v, imm8 % (width / 2));
  io.write(d, reinterpret_cast<const uint8_t*>(&word), 4);
}

void pinsrw(Operands& io, const VexmOperand& d, const VexmOperand& s, uint32_t width,
            uint8_t imm8) {
  VexmSimdVec dst, src;
  // Just two bytes of the source are needed, so a memory source is read as a single word. The old
  // destination supplies the other words.
  if (!io.read(d, width, &dst) || !io.read(s, 2, &src)) return;
  set_lane<uint16_t>(&dst, imm8 % (width / 2), lane<uint16_t>(&src, 0));
  io.write(d, dst.bytes, width);
}

// Splits the remaining operations by id: those below VEXM_SIMD_ADDPS go to the integer evaluator
// and the rest to the float one, so the numbering must keep the two groups apart.
void lane_operation(Operands& io, const VexmInsn* insn, uint32_t width, uint8_t imm8) {
  const VexmOperand& d = insn->operands[0];
  const VexmOperand& s = insn->operands[1];
  const int id = insn->simd_op;
  VexmSimdVec a, b, out;
  if (id < VEXM_SIMD_ADDPS) {
    if (!io.read(d, width, &a) || !io.read(s, width, &b)) return;
    vexm_simd_int(id, &a, &b, imm8, &out);
    io.write(d, out.bytes, width);
    return;
  }
  // Always asks for 16 source bytes and relies on read to cut that down for scalar memory operands
  // and MMX registers.
  if (!io.read(d, natural_width(d, 16), &a) || !io.read(s, 16, &b)) return;
  if (!vexm_simd_float(id, &a, &b, imm8, &out, &io.cpu->flags)) {
    io.refuse(VEXM_SIMD_NOT_IMPLEMENTED);
    return;
  }
  // These two compare and set flags, so the destination register must stay as it was.
  if (id == VEXM_SIMD_COMISS || id == VEXM_SIMD_UCOMISS) return;
  // The evaluator sets the width: 16 for float results, 8 or 4 for conversions to integers.
  io.write(d, out.bytes, out.width);
}

void three_dnow(Operands& io, const VexmInsn* insn) {
  uint32_t result[2];
  VexmSimdVec a, b;
  // Checked before any operand is read, so an unimplemented operation cannot report a memory
  // fault.
  if (!vexm_3dnow_implemented(insn->three_dnow_op)) {
    io.refuse(VEXM_SIMD_NOT_IMPLEMENTED);
    return;
  }
  if (!io.read(insn->operands[0], 8, &a) || !io.read(insn->operands[1], 8, &b)) return;
  vexm_3dnow_eval(insn->three_dnow_op, lane<uint64_t>(&a, 0), lane<uint64_t>(&b, 0), result);
  io.write(insn->operands[0], reinterpret_cast<const uint8_t*>(result), 8);
}

}  // namespace

// Derives the vector width and immediate from the operands, dispatches on the operation, and
// returns the first refusal recorded by the operand helper. Operations without a case of their own
// fall through to lane_operation.
extern "C" int vexm_simd_execute(VexmCpu* cpu, const VexmMem* mem, const VexmInsn* insn,
                                 uint32_t* fault_addr) {
  if (!cpu || !insn) return VEXM_SIMD_MEMORY_FAULT;
  const int id = insn->simd_op;
  if (id >= VEXM_SIMD_IMPLEMENTED_END) return VEXM_SIMD_NOT_IMPLEMENTED;
  const VexmOperand& d = insn->operands[0];
  const VexmOperand& s = insn->operands[1];
  bool any_xmm = false;
  for (const VexmOperand& op : insn->operands) any_xmm |= is_xmm(op);
  // One XMM operand on either side makes it a 16-byte operation, so a store from XMM to memory is
  // 16 bytes wide while the MMX form is 8.
  const uint32_t width = any_xmm ? 16 : 8;
  const uint8_t imm8 =
      insn->operands[2].kind == VEXM_OPERAND_IMM ? (uint8_t)insn->operands[2].imm : 0;

  Operands io{cpu, mem};
  VexmSimdVec v;
  switch (id) {
    case VEXM_SIMD_MOVQ:
      // An XMM destination is written whole, and the read left the upper 8 bytes zero, so the
      // upper half is cleared.
      if (io.read(s, 8, &v)) io.write(d, v.bytes, natural_width(d, 8) == 16 ? 16 : 8);
      break;
    case VEXM_SIMD_MOVD:
      // The 4 bytes are zero-extended to the full MMX or XMM register; general registers and
      // memory get just the 4.
      if (io.read(s, 4, &v)) io.write(d, v.bytes, natural_width(d, 4));
      break;
    case VEXM_SIMD_MOV_FULL:
      if (io.read(s, width, &v)) io.write(d, v.bytes, width);
      break;
    case VEXM_SIMD_MOVSS: movss(io, d, s); break;
    case VEXM_SIMD_MOVLPS: move_half(io, d, s, 0); break;
    case VEXM_SIMD_MOVHPS: move_half(io, d, s, 8); break;
    case VEXM_SIMD_MOVHLPS: move_between_halves(io, d, s, 8, 0); break;
    case VEXM_SIMD_MOVLHPS: move_between_halves(io, d, s, 0, 8); break;
    case VEXM_SIMD_MOVMSKPS: gather_signs(io, d, s, 16, 4); break;
    case VEXM_SIMD_PMOVMSKB: gather_signs(io, d, s, width, 1); break;
    case VEXM_SIMD_PEXTRW: pextrw(io, d, s, width, imm8); break;
    case VEXM_SIMD_PINSRW: pinsrw(io, d, s, width, imm8); break;
    case VEXM_SIMD_3DNOW: three_dnow(io, insn); break;
    case VEXM_SIMD_EMMS: vexm_x87_emms(&cpu->x87); break;
    case VEXM_SIMD_LDMXCSR:
      // The first operand is the source here, and the control register keeps its value if the read
      // fails.
      if (io.read(d, 4, &v)) cpu->mxcsr = lane<uint32_t>(&v, 0);
      break;
    case VEXM_SIMD_STMXCSR:
      io.write(d, reinterpret_cast<const uint8_t*>(&cpu->mxcsr), 4);
      break;
    // Nothing in the guest state changes, and the prefetch operand is not even read, so a bad
    // address cannot fault.
    case VEXM_SIMD_FENCE:
    case VEXM_SIMD_PREFETCH:
      break;
    default:
      lane_operation(io, insn, width, imm8);
      break;
  }
  // The caller's variable is written for memory faults alone and otherwise keeps its old value.
  if (io.status == VEXM_SIMD_MEMORY_FAULT && fault_addr) *fault_addr = io.fault;
  return io.status;
}
