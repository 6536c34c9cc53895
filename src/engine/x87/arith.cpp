// x87 constants, the four arithmetic operations, the compare and the
// portable rounding path.
#include "x87_internal.h"

#include "vexmill/decode.h"

using namespace vexmill::x87;

namespace {

// Loads constants, runs the four arithmetic operations and the compare on a VexmX87 register
// stack, and rounds results in software. The first path reads ST(i), computes under the guest's
// control word and writes ST(i) back. An empty register ends an operation early with the fault
// recorded in the status word and 0 returned. The portable path computes under the reset control
// word, then hands the result to the software rounding, which works on the raw significand and
// exponent.
struct Constant {
  unsigned op;
  uint64_t significand;
  uint16_t sign_exp;
};

// The processor's round-to-nearest values.
constexpr Constant kConstants[] = {
    {VEXM_X87_FLDZ, 0, 0},
    {VEXM_X87_FLD1, 0x8000000000000000ull, 0x3FFF},
    {VEXM_X87_FLDPI, 0xC90FDAA22168C235ull, 0x4000},
    {VEXM_X87_FLDL2E, 0xB8AA3B295C17F0BCull, 0x3FFF},
    {VEXM_X87_FLDL2T, 0xD49A784BCD1B8AFEull, 0x4000},
    {VEXM_X87_FLDLN2, 0xB17217F7D1CF79ACull, 0x3FFE},
    {VEXM_X87_FLDLG2, 0x9A209A84FBCFF799ull, 0x3FFD},
};

int arith(VexmX87* x87, unsigned op, int i, int reversed, long double value) {
  if (!x87 || op > 3) return 0;
  if (!present(x87, i)) {
    x87->status |= VEXM_X87_SW_IE | VEXM_X87_SW_SF;
    return 0;
  }
  if (x87->census) vexm_x87_census_note_reg(x87, op);
  long double dst = st(x87, i);
  // Reversal swaps only the operands, the result still goes to ST(i): with ST(i) = 2 and value =
  // 8, a reversed divide takes 8 / 2.
  long double a = reversed ? value : dst;
  long double b = reversed ? dst : value;
  if (op == VEXM_X87_DIV && b == 0 && a != 0 && !is_nan(a)) x87->status |= VEXM_X87_SW_ZE;
  long double r = under_control(x87->control, [&] { return host_arith(op, a, b); });
  put_st(x87, i, r);
  return 1;
}

// Rounds a finite nonzero encoding's significand to `bits` bits under the
// rounding control rc; the exponent range stays the 80-bit one.
long double round_to_bits(VexmExt80 e, int bits, unsigned rc) {
  // bits must be below 64, or the shift for half would be negative. For 24 bits drop is 40 and
  // half is bit 39; for 53 bits drop is 11.
  const int drop = 64 - bits;
  const uint64_t mask = (1ull << drop) - 1;
  const uint64_t half = 1ull << (drop - 1);
  const bool negative = e.sign_exp & 0x8000;
  uint64_t kept = e.significand & ~mask;
  uint64_t rest = e.significand & mask;
  bool up = false;
  switch (rc) {
    // A tie goes to the even neighbour: it rounds up only when the lowest kept bit is set.
    case 0: up = rest > half || (rest == half && (kept >> drop) & 1); break;
    case 1: up = negative && rest; break;
    case 2: up = !negative && rest; break;
    default: break;
  }
  uint16_t sign_exp = e.sign_exp;
  if (up) {
    // The sum wraps only when every kept bit was set. The value is then the next power of two, so
    // the significand restarts at its top bit and the exponent grows by one.
    uint64_t sum = kept + (1ull << drop);
    if (sum < kept) {  // carried out of bit 63
      sum = 0x8000000000000000ull;
      sign_exp = (uint16_t)(sign_exp + 1);
    } else if ((sign_exp & 0x7FFF) == 0 && (sum >> 63)) {
      sign_exp = (uint16_t)(sign_exp + 1);  // a denormal rounded up to the smallest normal
    }
    kept = sum;
  }
  return from_encoding(kept, sign_exp);
}

}  // namespace

extern "C" {

int vexm_x87_push_constant(VexmX87* x87, unsigned op) {
  // An op not in the table pushes nothing and returns 0.
  for (const Constant& c : kConstants)
    if (c.op == op) return vexm_x87_push(x87, from_encoding(c.significand, c.sign_exp));
  return 0;
}

int vexm_x87_arith(VexmX87* x87, unsigned op, int i, int reversed, long double value) {
  return arith(x87, op, i, reversed, value);
}

int vexm_x87_arith_raw(VexmX87* x87, unsigned op, int i, int reversed, VexmX87Reg value) {
  return arith(x87, op, i, reversed, value);
}

int vexm_x87_compare(VexmX87* x87, long double value) {
  if (!x87) return 0;
  if (!present(x87, 0)) {
    x87->status |= VEXM_X87_SW_IE | VEXM_X87_SW_SF;
    return 0;
  }
  long double a = st(x87, 0);
  // Indexed by the result of ordering: ST(0) greater, less, equal, unordered. Only the unordered
  // case also raises invalid operation.
  static constexpr uint16_t kBits[4] = {
      0, VEXM_X87_SW_C0, VEXM_X87_SW_C3,
      VEXM_X87_SW_C3 | VEXM_X87_SW_C2 | VEXM_X87_SW_C0 | VEXM_X87_SW_IE};
  x87->status = (uint16_t)((x87->status & ~kConditionBits) | kBits[ordering(a, value)]);
  return 1;
}

VexmX87Reg vexm_x87_round(const VexmX87* x87, VexmX87Reg value) {
  uint16_t control = control_of(x87);
  unsigned pc = (control >> 8) & 3;
  // Precision control 3 is the full 64-bit significand and 1 is reserved, so neither narrows.
  if (pc == 1 || pc == 3) return value;
  VexmExt80 e = encoding(value);
  unsigned exponent = e.sign_exp & 0x7FFF;
  bool integer_bit = e.significand >> 63;
  if (e.significand == 0 || exponent == 0x7FFF) return value;  // zeros, infinities, NaNs
  if (exponent != 0 && !integer_bit) return value;              // unnormal
  if (exponent == 0 && integer_bit) return value;               // pseudo-denormal
  return round_to_bits(e, pc == 0 ? 24 : 53, (control >> 10) & 3);
}

VexmX87Reg vexm_x87_arith_portable(uint16_t control, unsigned op, VexmX87Reg a, VexmX87Reg b) {
  if (op > 3) return 0;
  long double r = under_control(VEXM_X87_CONTROL_RESET, [&] { return host_arith(op, a, b); });
  // This temporary unit only carries the control word into the rounding.
  VexmX87 unit = {};
  unit.control = control;
  return vexm_x87_round(&unit, r);
}

}  // extern "C"
