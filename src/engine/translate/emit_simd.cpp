// SSE in translated code: the moves, packed single-precision arithmetic and
// logic and SHUFPS, run with host SSE on the VexmCpu's XMM registers under
// the host's MXCSR; EMMS and FEMMS empty the x87 tags. Memory operands are
// bounds-checked for their width and never for alignment.
#include <cstddef>
#include <cstring>

#include "translate/fp_internal.h"
#include "vexmill/simd.h"
#include "vexmill/x87_ops.h"

namespace vexmill::jit {
namespace {

// VexmInsn::simd_op ids of the accepted operations.
enum : uint8_t {
  kMove128 = VEXM_SIMD_MOV_FULL, kMoveSs = VEXM_SIMD_MOVSS, kMoveLow = VEXM_SIMD_MOVLPS, kMoveHigh = VEXM_SIMD_MOVHPS,
  kMoveHl = VEXM_SIMD_MOVHLPS, kMoveLh = VEXM_SIMD_MOVLHPS,
  kAddPs = VEXM_SIMD_ADDPS, kSubPs = VEXM_SIMD_SUBPS, kMulPs = VEXM_SIMD_MULPS, kDivPs = VEXM_SIMD_DIVPS,
  kAndPs = VEXM_SIMD_ANDPS, kAndnPs = VEXM_SIMD_ANDNPS, kOrPs = VEXM_SIMD_ORPS, kXorPs = VEXM_SIMD_XORPS,
  kShufPs = VEXM_SIMD_SHUFPS, kEmms = VEXM_SIMD_EMMS,
};
constexpr uint8_t kMovapsOpcode = 0x28;

struct PackedOp {
  uint8_t id, opcode;
};
constexpr PackedOp kPacked[] = {
    {kAddPs, 0x58}, {kSubPs, 0x5C}, {kMulPs, 0x59}, {kDivPs, 0x5E},
    {kAndPs, 0x54}, {kAndnPs, 0x55}, {kOrPs, 0x56}, {kXorPs, 0x57},
};

int packed_opcode(uint8_t id) {
  for (const PackedOp& p : kPacked)
    if (p.id == id) return p.opcode;
  return -1;
}

bool is_xmm(const VexmOperand& o) { return o.kind == VEXM_OPERAND_XMM && o.reg < 8; }
bool is_mem_w(const VexmOperand& o, int w) { return o.kind == VEXM_OPERAND_MEM && o.width == w; }

int32_t xmm_off(int reg, int byte = 0) {
  return static_cast<int32_t>(offsetof(VexmCpu, xmm) + 16 * static_cast<size_t>(reg) + static_cast<size_t>(byte));
}

// Destination XMM from XMM or memory of width w, or memory of width w from XMM.
bool move_form(const VexmInsn& i, int w, bool reg_source) {
  if (i.operand_count != 2) return false;
  const VexmOperand &d = i.operands[0], &s = i.operands[1];
  if (is_xmm(d)) return is_mem_w(s, w) || (reg_source && is_xmm(s));
  return is_mem_w(d, w) && is_xmm(s);
}

// The host register caching guest XMM `x`, loaded unless the instruction
// writes all of it; `write` marks it dirty.
int cached(Tx& t, int x, bool write, bool whole = false) {
  const auto bit = static_cast<uint8_t>(1u << x);
  if (!(t.simd.loaded & bit) && !whole) vexm_emit_movups_load(&t.as, kSimdHome + x, RBX, xmm_off(x));
  t.simd.loaded |= bit;
  if (write) t.simd.dirty |= bit;
  return kSimdHome + x;
}

// Copies `n` bytes (a multiple of 4) in 4-byte pieces.
void copy4(Tx& t, int dst_base, int32_t dst, int src_base, int32_t src, int n) {
  for (int k = 0; k < n; k += 4) {
    vexm_emit_load32(&t.as, RAX, src_base, src + k);
    vexm_emit_store32(&t.as, dst_base, dst + k, RAX);
  }
}

void emit_moves(Tx& t, const VexmInsn& insn) {
  const VexmOperand &d = insn.operands[0], &s = insn.operands[1];
  if (insn.simd_op != kMove128) simd_flush(t, true);  // the partial moves work on the record
  const bool load = is_xmm(d);
  const int x = load ? d.reg : s.reg;
  const VexmOperand& mem = load ? s : d;
  switch (insn.simd_op) {
    case kMove128:
      if (is_xmm(s) && load) {
        const int from = cached(t, s.reg, false);
        vexm_emit_packed_ps(&t.as, kMovapsOpcode, cached(t, x, true, true), from);
      } else if (load) {
        emit_mem_prepare_w(t, mem, 16);
        vexm_emit_movups_load(&t.as, cached(t, x, true, true), R11, 0);
      } else {
        emit_mem_prepare_w(t, mem, 16);
        vexm_emit_movups_store(&t.as, R11, 0, cached(t, x, false));
      }
      return;
    case kMoveSs:
      if (load && is_xmm(s)) {
        copy4(t, RBX, xmm_off(x), RBX, xmm_off(s.reg), 4);  // lane 0 only
        return;
      }
      emit_mem_prepare_w(t, mem, 4);
      if (load) {
        copy4(t, RBX, xmm_off(x), R11, 0, 4);
        for (int k = 4; k < 16; k += 4) vexm_emit_store32_imm(&t.as, RBX, xmm_off(x, k), 0);
      } else {
        copy4(t, R11, 0, RBX, xmm_off(x), 4);
      }
      return;
    default: {  // MOVLPS/MOVLPD, MOVHPS/MOVHPD
      const int half = insn.simd_op == kMoveHigh ? 8 : 0;
      emit_mem_prepare_w(t, mem, 8);
      if (load) copy4(t, RBX, xmm_off(x, half), R11, 0, 8);
      else copy4(t, R11, 0, RBX, xmm_off(x, half), 8);
      return;
    }
  }
}

// Register forms on the cached registers; a memory source through XMM0
// (loaded unaligned: the engine never checks alignment).
void emit_packed(Tx& t, const VexmInsn& insn) {
  const VexmOperand &d = insn.operands[0], &s = insn.operands[1];
  if (insn.simd_op == kMoveHl || insn.simd_op == kMoveLh) {
    simd_flush(t, true);  // on the record's halves
    const bool hl = insn.simd_op == kMoveHl;
    copy4(t, RBX, xmm_off(d.reg, hl ? 0 : 8), RBX, xmm_off(s.reg, hl ? 8 : 0), 8);
    return;
  }
  int src = 0;
  if (is_xmm(s)) {
    src = cached(t, s.reg, false);
  } else {
    emit_mem_prepare_w(t, s, 16);
    vexm_emit_movups_load(&t.as, 0, R11, 0);
  }
  const int dst = cached(t, d.reg, true);
  if (insn.simd_op == kShufPs) vexm_emit_shufps(&t.as, dst, src, static_cast<uint8_t>(insn.operands[2].imm));
  else vexm_emit_packed_ps(&t.as, static_cast<uint8_t>(packed_opcode(insn.simd_op)), dst, src);
}

}  // namespace

void simd_flush(Tx& t, bool forget) {
  for (int x = 0; x < 8; ++x)
    if (t.simd.dirty >> x & 1) vexm_emit_movups_store(&t.as, RBX, xmm_off(x), kSimdHome + x);
  t.simd.dirty = 0;
  if (forget) t.simd.loaded = 0;
}

namespace {

}  // namespace

bool simd_can_emit(const VexmInsn& i) {
  const VexmOperand &a = i.operands[0], &b = i.operands[1];
  switch (i.simd_op) {
    case kMove128: return move_form(i, 16, true);
    case kMoveSs: return move_form(i, 4, true);
    case kMoveLow:
    case kMoveHigh: return move_form(i, 8, false);
    case kMoveHl:
    case kMoveLh: return i.operand_count == 2 && is_xmm(a) && is_xmm(b);
    case kShufPs:
      return i.operand_count == 3 && is_xmm(a) && (is_xmm(b) || is_mem_w(b, 16)) &&
             i.operands[2].kind == VEXM_OPERAND_IMM;
    case kEmms: return i.operand_count == 0;
    default:
      return packed_opcode(i.simd_op) >= 0 && i.operand_count == 2 && is_xmm(a) && (is_xmm(b) || is_mem_w(b, 16));
  }
}

Emitted emit_simd(Tx& t, const VexmInsn& insn) {
  if (insn.op != VEXM_OP_SIMD) return Emitted::missing;
  switch (insn.simd_op) {
    case kMove128:
    case kMoveSs:
    case kMoveLow:
    case kMoveHigh: emit_moves(t, insn); break;
    case kEmms:
      // Every tag empty; x87 code after it reads TOP and the tags afresh.
      emit_call(t, reinterpret_cast<const void*>(&vexm_x87_emms),
                {arg_field(static_cast<int32_t>(offsetof(VexmCpu, x87)))}, CallFlags::kept, 0);
      break;
    default: emit_packed(t, insn); break;
  }
  return Emitted::next;
}

}  // namespace vexmill::jit
