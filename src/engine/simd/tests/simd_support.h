// Instruction records, vectors with special floats and MXCSR control for the
// SIMD tests.
#pragma once

#include <stdint.h>
#include <string.h>
#include <xmmintrin.h>

#include <array>
#include <initializer_list>

#include "vexmill/simd.h"

namespace simdtest {

// Base and index are set to -1 because the zero left by the initializer is itself a valid register
// number.
inline VexmOperand reg_operand(uint8_t kind, uint8_t width, int reg) {
  VexmOperand o = {};
  o.kind = kind;
  o.width = width;
  o.reg = (uint8_t)reg;
  o.base = -1;
  o.index = -1;
  o.scale = 1;
  o.segment = VEXM_SEG_DS;
  return o;
}
inline VexmOperand xmm(int r) { return reg_operand(VEXM_OPERAND_XMM, 16, r); }
inline VexmOperand mmx(int r) { return reg_operand(VEXM_OPERAND_MMX, 8, r); }
inline VexmOperand gpr(int r, int width = 4) { return reg_operand(VEXM_OPERAND_GPR, (uint8_t)width, r); }
// v is stored whole although the operand is recorded as one byte wide.
inline VexmOperand imm(uint32_t v) {
  VexmOperand o = reg_operand(VEXM_OPERAND_IMM, 1, VEXM_REG_NONE);
  o.imm = v;
  return o;
}
// The index stays -1 and the scale 1, so the address is just base plus disp within the segment.
inline VexmOperand memop(int base, int32_t disp, int width, uint8_t segment = VEXM_SEG_DS) {
  VexmOperand o = reg_operand(VEXM_OPERAND_MEM, (uint8_t)width, VEXM_REG_NONE);
  o.base = (int8_t)base;
  o.disp = disp;
  o.segment = segment;
  return o;
}

// Operands keep the order of the list, and operand_count is taken from its length. The caller must
// pass no more operands than the array holds.
inline VexmInsn insn(int id, std::initializer_list<VexmOperand> ops) {
  VexmInsn in = {};
  in.op = VEXM_OP_SIMD;
  in.simd_op = (uint8_t)id;
  in.mnemonic = "TEST";
  int k = 0;
  for (const VexmOperand& o : ops) in.operands[k++] = o;
  in.operand_count = (uint32_t)k;
  return in;
}

inline VexmInsn insn_3dnow(int op, VexmOperand d, VexmOperand s) {
  VexmInsn in = insn(VEXM_SIMD_3DNOW, {d, s});
  in.three_dnow_op = (uint8_t)op;
  return in;
}

// Equal seeds give equal sequences. The low bits of the bare state repeat after short periods, so
// the output folds high bits into them; the callers below test bit 0 or bits 0 and 1.
struct Lcg {
  uint64_t s;
  uint64_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return s ^ (s >> 31);
  }
};

// A float lane: random bits half of the time, else a special value.
inline uint32_t float_lane(Lcg& g) {
  static const uint32_t special[] = {
      0x00000000, 0x80000000, 0x00000001, 0x807FFFFF, 0x00800000, 0x3F800000, 0xBF800000,
      0x7F7FFFFF, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000, 0x7F800001, 0xFFA5A5A5,
      0x7FC12345, 0x4F000000, 0xCF000000, 0x40200000, 0x3F000000, 0x4EFFFFFF, 0xC0200000,
  };
  uint64_t r = g.next();
  // Bit 0 makes the choice, and the index comes from bit 8 upwards, so the two do not overlap.
  if (r & 1) return special[(r >> 8) % (sizeof special / sizeof special[0])];
  return (uint32_t)(r >> 16);
}

inline std::array<uint8_t, 16> float_vector(Lcg& g) {
  std::array<uint8_t, 16> v;
  for (int i = 0; i < 4; i++) {
    uint32_t x = float_lane(g);
    memcpy(v.data() + 4 * i, &x, 4);
  }
  return v;
}

// Random bytes with a bias towards the saturation edges.
inline std::array<uint8_t, 16> int_vector(Lcg& g) {
  std::array<uint8_t, 16> v;
  for (int i = 0; i < 16; i++) {
    uint64_t r = g.next();
    static const uint8_t edge[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0xFE, 0x81};
    // One byte in four on average comes from the edge table; the others are bits 24 to 31 of the
    // draw.
    v[i] = (r & 3) == 0 ? edge[(r >> 8) % sizeof edge] : (uint8_t)(r >> 24);
  }
  return v;
}

// Holds MXCSR at the given word for one scope.
class Mxcsr {
 public:
  // The old word is read before the new one is set. The destructor writes it back whole, so
  // exception flags raised inside the scope are dropped too.
  explicit Mxcsr(unsigned word) : old_(_mm_getcsr()) { _mm_setcsr(word); }
  ~Mxcsr() { _mm_setcsr(old_); }

 private:
  unsigned old_;
};

}  // namespace simdtest
