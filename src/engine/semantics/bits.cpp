// Bit tests and double-precision shifts.
#include "core/internal.h"
#include "vexmill/semantics.h"

using vexmill::top_bit;

namespace {

// The double shift before masking, kept wide so a shift by the full width is defined.
uint64_t double_shift_raw(bool left, uint32_t dst, uint32_t src, uint32_t c, uint32_t bits) {
  // Bits leaving dst are replaced from the opposite end of src. With 16 bits, dst 0x1234, src
  // 0xABCD and c = 4, the left form gives 0x12340 | 0xA = 0x1234A, which the caller masks to
  // 0x234A.
  if (left) return ((uint64_t)dst << c) | ((uint64_t)src >> (bits - c));
  return ((uint64_t)dst >> c) | ((uint64_t)src << (bits - c));
}

}  // namespace

extern "C" {

uint32_t vexm_bit_apply(unsigned op, uint32_t value, uint32_t bit, uint32_t* eflags) {
  if (op >= VEXM_BIT_OP_COUNT)
    vexm_diagnostic_fatalf("alu", "vexm_bit_apply: operation %u is not one of the %u this build knows",
                           op, (unsigned)VEXM_BIT_OP_COUNT);
  // The index wraps at 32, so bit 35 selects bit 3.
  const uint32_t mask = 1u << (bit & 31);
  // CF takes the selected bit of the old value, and the other flags stay as they were.
  if (eflags) *eflags = (*eflags & ~(uint32_t)VEXM_EFLAGS_CF) | ((value & mask) ? 1u : 0u);
  switch (op) {
    case VEXM_BIT_BTS: return value | mask;
    case VEXM_BIT_BTR: return value & ~mask;
    case VEXM_BIT_BTC: return value ^ mask;
    default: return value;
  }
}

int vexm_double_shift(int left, uint32_t dst, uint32_t src, uint32_t count, int width,
                      uint32_t* out, uint32_t* eflags, int* defined) {
  vexmill::require_width("alu", "vexm_double_shift", width);
  if (!out || !eflags)
    vexm_diagnostic_fatalf("alu", "vexm_double_shift: out and eflags are both required outputs");
  const uint32_t m = vexm_width_mask(width);
  const uint32_t bits = (uint32_t)width * 8;
  const uint32_t c = count & 31;
  dst &= m;
  src &= m;
  if (defined) *defined = c <= bits;
  // Neither output is written here. Past the width can only happen below 32 bits, for example
  // counts 17 to 31 at width 2.
  if (c == 0 || c > bits) return 0;
  const uint64_t r = double_shift_raw(left != 0, dst, src, c, bits);
  // One step less shows the top bit just before the last shift. The early return guarantees c - 1
  // does not wrap.
  const uint64_t before = double_shift_raw(left != 0, dst, src, c - 1, bits);
  const uint32_t result = (uint32_t)r & m;
  // CF is the last bit shifted out: for 16 bits and c = 4, bit 12 going left and bit 3 going
  // right.
  const uint32_t cf = left ? (dst >> (bits - c)) & 1 : (dst >> (c - 1)) & 1;
  const uint32_t of = top_bit((uint32_t)r, width) != top_bit((uint32_t)before, width);
  uint32_t word = *eflags & ~(uint32_t)VEXM_EFLAGS_ARITH;
  word |= cf | VEXM_EFLAGS_AF;
  if (result == 0) word |= VEXM_EFLAGS_ZF;
  if (top_bit(result, width)) word |= VEXM_EFLAGS_SF;
  if (vexmill::even_parity(result)) word |= VEXM_EFLAGS_PF;
  if (of) word |= VEXM_EFLAGS_OF;
  *out = result;
  *eflags = word;
  return 1;
}

}  // extern "C"
