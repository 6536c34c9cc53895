// Conversions between the 80-bit register format and floats, doubles, the
// 10-byte memory form and 16-, 32- and 64-bit integers.
#include "x87_internal.h"

using namespace vexmill::x87;

namespace {

// Converts between the 80-bit register format and floats, doubles, the 10-byte memory form and
// integers. Float and double conversions use host x87 loads and stores, with the narrowing ones
// run under the unit's control word. Conversions to integers are done in integer arithmetic on the
// significand and exponent, and meet in vexm_ext80_to_int. That routine only reports failure; the
// wrapper above it turns a failure into the invalid flag and the indefinite value.
constexpr uint64_t kTopBit = 0x8000000000000000ull;

// The host's FLD m32 / FLD m64: exact widening (a signalling NaN comes out
// quieted, as the guest's load would give it).
long double widen_f32(uint32_t bits) {
  long double r;
  asm volatile("flds %1" : "=t"(r) : "m"(bits));
  return r;
}

long double widen_f64(uint64_t bits) {
  long double r;
  asm volatile("fldl %1" : "=t"(r) : "m"(bits));
  return r;
}

uint32_t narrow_f32(uint16_t control, long double v) {
  // The store does the rounding, so it has to execute while the guest's control word is loaded. It
  // does not pop, which leaves the compiler's view of the x87 stack intact.
  return under_control(control, [&] {
    uint32_t bits;
    asm volatile("fsts %0" : "=m"(bits) : "t"(v));
    return bits;
  });
}

uint64_t narrow_f64(uint16_t control, long double v) {
  return under_control(control, [&] {
    uint64_t bits;
    asm volatile("fstl %0" : "=m"(bits) : "t"(v));
    return bits;
  });
}

long double integer_value(uint64_t bits, int size) {
  // The signed cast comes first so that the upper bits are ignored and the sign is kept: 0xFFFF
  // with size 2 gives -1.
  if (size == 2) return (long double)(int16_t)bits;
  if (size == 4) return (long double)(int32_t)bits;
  return (long double)(int64_t)bits;
}

// Rounding of a magnitude below 1 (nonzero) by rounding control rc.
uint64_t round_fraction_only(bool negative, bool above_half, unsigned rc) {
  switch (rc) {
    // An exact half gives 0, the even neighbour, so only more than half counts.
    case 0: return above_half ? 1 : 0;
    case 1: return negative ? 1 : 0;
    case 2: return negative ? 0 : 1;
    default: return 0;
  }
}

bool rounds_up(bool negative, bool odd, uint64_t frac, uint64_t half, unsigned rc) {
  switch (rc) {
    case 0: return frac > half || (frac == half && odd);
    case 1: return negative && frac;
    case 2: return !negative && frac;
    default: return false;
  }
}

// The most negative integer of the size, which the x87 stores when a value does not fit.
uint64_t indefinite(int size) {
  if (size == 2) return 0x8000;
  if (size == 4) return 0x80000000u;
  return kTopBit;
}

uint64_t size_mask(int size) {
  if (size == 2) return 0xFFFF;
  if (size == 4) return 0xFFFFFFFFu;
  return ~0ull;
}

}  // namespace

extern "C" {

VexmX87Reg vexm_x87_reg_from_f32_bits(uint32_t bits) { return widen_f32(bits); }
VexmX87Reg vexm_x87_reg_from_f64_bits(uint64_t bits) { return widen_f64(bits); }
long double vexm_x87_from_f32(uint32_t bits) { return widen_f32(bits); }
long double vexm_x87_from_f64(uint64_t bits) { return widen_f64(bits); }

uint32_t vexm_x87_reg_to_f32_bits(const VexmX87* x87, VexmX87Reg value) {
  return narrow_f32(control_of(x87), value);
}
uint64_t vexm_x87_reg_to_f64_bits(const VexmX87* x87, VexmX87Reg value) {
  return narrow_f64(control_of(x87), value);
}
uint32_t vexm_x87_to_f32(const VexmX87* x87, long double value) {
  return narrow_f32(control_of(x87), value);
}
uint64_t vexm_x87_to_f64(const VexmX87* x87, long double value) {
  return narrow_f64(control_of(x87), value);
}

// A null pointer gives zero.
VexmX87Reg vexm_x87_reg_from_f80(const void* bytes10) {
  long double v = 0;
  if (bytes10) memcpy(&v, bytes10, 10);  // exactly 10 bytes of the caller's
  return v;
}
void vexm_x87_reg_to_f80(void* bytes10, VexmX87Reg value) {
  // A long double takes more than 10 bytes in memory, so copying its full size would overrun the
  // caller's buffer.
  if (bytes10) memcpy(bytes10, &value, 10);
}
long double vexm_x87_from_f80(const void* bytes10) { return vexm_x87_reg_from_f80(bytes10); }
void vexm_x87_to_f80(void* bytes10, long double value) { vexm_x87_reg_to_f80(bytes10, value); }

VexmX87Reg vexm_x87_reg_from_long_double(long double v) { return v; }
long double vexm_x87_reg_to_long_double(VexmX87Reg v) { return v; }

VexmX87Reg vexm_x87_reg_from_integer_bits(uint64_t bits, int size) {
  return integer_value(bits, size);
}
long double vexm_x87_integer_value(uint64_t bits, int size) { return integer_value(bits, size); }

VexmExt80 vexm_ext80_from_int(int64_t v) {
  if (v == 0) return VexmExt80{0, 0};
  // Handled apart because negating INT64_MIN overflows. 0xC03E is the sign bit with the exponent
  // of 2^63.
  if (v == INT64_MIN) return VexmExt80{kTopBit, 0xC03E};
  uint64_t magnitude = v < 0 ? (uint64_t)-v : (uint64_t)v;
  // Zero has returned above, as the count of leading zeros is undefined for it. For v = 5 the
  // shift is 61, giving significand 0xA000000000000000 and exponent 0x4001, that is 1.25 * 2^2.
  int shift = __builtin_clzll(magnitude);
  uint16_t sign = v < 0 ? 0x8000 : 0;
  return VexmExt80{magnitude << shift, (uint16_t)(sign | (0x403E - shift))};
}

// Returns 1 with the result in out, or 0 with out untouched when the size is unsupported, the
// encoding is not a valid finite number, or the rounded value is out of range.
int vexm_ext80_to_int(uint16_t control, uint64_t significand, uint16_t sign_exp, int size,
                      uint64_t* out) {
  if (size != 2 && size != 4 && size != 8) return 0;
  const unsigned biased = sign_exp & 0x7FFF;
  const bool negative = sign_exp & 0x8000;
  const unsigned rc = (control >> 10) & 3;
  if (biased == 0x7FFF) return 0;                        // infinity, NaN
  if (biased != 0 && !(significand & kTopBit)) return 0;  // unnormal
  uint64_t magnitude = 0;
  // A zero of either sign skips the rounding and comes out as 0.
  if (significand != 0) {
    // Denormals have a stored exponent of 0 but the scale of the smallest normal.
    const int e = biased == 0 ? -16382 : (int)biased - 16383;
    if (e < 0) {
      // Only e == -1 covers magnitudes from one half up to 1, and there the bare top bit is
      // exactly one half.
      magnitude = round_fraction_only(negative, e == -1 && significand > kTopBit, rc);
    } else if (e <= 62) {
      // For 2.5, e is 1 and frac_bits 62: ipart is 2 and frac equals half, so round-to-nearest
      // keeps the even 2. With e at most 62 there is at least one fraction bit, which keeps the
      // shift for half valid.
      const int frac_bits = 63 - e;
      const uint64_t ipart = significand >> frac_bits;
      const uint64_t frac = significand & ((1ull << frac_bits) - 1);
      const uint64_t half = 1ull << (frac_bits - 1);
      magnitude = ipart + (rounds_up(negative, ipart & 1, frac, half, rc) ? 1 : 0);
    } else {
      // From 2^63 up, only -2^63 itself fits, and only in 64 bits.
      if (size == 8 && negative && e == 63 && significand == kTopBit) {
        *out = kTopBit;
        return 1;
      }
      return 0;
    }
  }
  // Checked after rounding, since rounding can leave the range. For size 2 the limit is 32768:
  // -32768 passes, while 32767.5 rounded to nearest becomes 32768 and fails.
  const uint64_t limit = 1ull << (8 * size - 1);
  if (negative ? magnitude > limit : magnitude > limit - 1) return 0;
  *out = negative ? 0 - magnitude : magnitude;
  return 1;
}

int vexm_x87_reg_to_int(uint16_t control, int size, uint64_t* out, VexmX87Reg value) {
  if (!out) return 0;
  VexmExt80 e = encoding(value);
  return vexm_ext80_to_int(control, e.significand, e.sign_exp, size, out);
}

int vexm_x87_to_int(const VexmX87* x87, int size, uint64_t* out, long double value) {
  return vexm_x87_reg_to_int(control_of(x87), size, out, value);
}

uint64_t vexm_x87_reg_to_integer_bits(VexmX87* x87, int size, VexmX87Reg value) {
  uint64_t v;
  // A negative result is sign-extended to 64 bits, so it is cut to the operand size: -1 with size
  // 2 returns 0xFFFF.
  if (vexm_x87_reg_to_int(control_of(x87), size, &v, value)) return v & size_mask(size);
  if (x87) x87->status |= VEXM_X87_SW_IE;
  return indefinite(size);
}

int16_t vexm_x87_to_i16(VexmX87* x87, long double value) {
  return (int16_t)vexm_x87_reg_to_integer_bits(x87, 2, value);
}
int32_t vexm_x87_to_i32(VexmX87* x87, long double value) {
  return (int32_t)vexm_x87_reg_to_integer_bits(x87, 4, value);
}
int64_t vexm_x87_to_i64(VexmX87* x87, long double value) {
  return (int64_t)vexm_x87_reg_to_integer_bits(x87, 8, value);
}

}  // extern "C"
