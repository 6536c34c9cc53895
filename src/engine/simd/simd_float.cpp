// Single-precision SSE operations, computed on the host SSE unit with the
// NaN rule applied per lane.
#include <immintrin.h>

#include "simd/simd_internal.h"
#include "x87/x87_internal.h"

using namespace vexmill::simd;

namespace {

// The operation numbers are 0 add, 1 subtract, 2 multiply and 3 divide, as used by the packed
// helpers below.
uint32_t arith_lane(unsigned op, uint32_t a, uint32_t b) {
  return vexm_sse_nan_result(a, b, host_float_op(op, a, b));
}

// The single operand is passed as both inputs of the NaN rule: a NaN comes back quieted, while the
// root of -1 yields the default NaN.
uint32_t sqrt_lane(uint32_t b) {
  uint32_t r = as_bits(_mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(as_float(b)))));
  return vexm_sse_nan_result(b, b, r);
}

// The first operand only when strictly less (greater); otherwise the second.
uint32_t min_lane(uint32_t a, uint32_t b) { return as_float(a) < as_float(b) ? a : b; }
// A comparison with NaN is false, so a NaN on either side selects b unchanged, and so do equal
// values such as +0 and -0. The general NaN rule is deliberately not applied to these two.
uint32_t max_lane(uint32_t a, uint32_t b) { return as_float(a) > as_float(b) ? a : b; }

uint32_t compare_lane(uint8_t imm8, uint32_t a, uint32_t b) {
  const float x = as_float(a), y = as_float(b);
  // NaN is the one value that differs from itself.
  const bool unordered = x != x || y != y;
  bool r;
  switch (imm8 & 7) {
    case 0: r = x == y; break;
    case 1: r = x < y; break;
    case 2: r = x <= y; break;
    case 3: r = unordered; break;
    // The negated forms must stay negations: with a NaN operand !(x < y) is true, whereas x >= y
    // would be false.
    case 4: r = !(x == y); break;
    case 5: r = !(x < y); break;
    case 6: r = !(x <= y); break;
    default: r = !unordered; break;
  }
  return r ? 0xFFFFFFFFu : 0;
}

// Rounds to nearest-even without consulting any rounding mode.
double nearest_even(double d) {
  double t = __builtin_trunc(d);
  double frac = __builtin_fabs(d - t);
  // Ties go to the even neighbour: 2.5 truncates to 2 and stays, 3.5 truncates to 3 and moves to
  // 4, and -3.5 moves to -4 through the copied sign.
  if (frac > 0.5 || (frac == 0.5 && __builtin_fmod(t, 2.0) != 0))
    t += __builtin_copysign(1.0, d);
  return t;
}

uint32_t to_int32(uint32_t bits, bool truncate) {
  const float f = as_float(bits);
  // Has to come before the range test, because a NaN fails both comparisons there and would reach
  // the integer cast.
  if ((bits & 0x7F800000u) == 0x7F800000u) return kIntegerIndefinite;  // NaN, infinity
  const double r = truncate ? __builtin_trunc((double)f) : nearest_even((double)f);
  // Both limits are exact in double and the test follows rounding, so -2147483648 converts while
  // 2147483648 gives the indefinite value. It also keeps the cast below within its defined range.
  if (r < -2147483648.0 || r > 2147483647.0) return kIntegerIndefinite;
  return (uint32_t)(int32_t)r;
}

// Integers needing more than 24 significant bits are rounded: 16777217 becomes 16777216 under
// round to nearest.
uint32_t from_int32(uint32_t v) { return as_bits((float)(int32_t)v); }

// Applies f to every lane (all four for packed forms, lane 0 for scalar
// ones, the rest kept from a).
template <class F>
void lanes_of(const VexmSimdVec* a, const VexmSimdVec* b, VexmSimdVec* r, int count, F f) {
  // Lanes from count upwards are not touched, so r must already hold what they should keep.
  for (int i = 0; i < count; i++) set_lane<uint32_t>(r, i, f(lane<uint32_t>(a, i), lane<uint32_t>(b, i)));
}

}  // namespace

extern "C" {

// An input NaN wins over the computed result, with a before b, and is returned with its payload
// kept and the quiet bit set. A NaN that the operation itself produced, such as 0 divided by 0,
// becomes the default one.
uint32_t vexm_sse_nan_result(uint32_t a, uint32_t b, uint32_t result) {
  if (is_nan_bits(a)) return a | kQuietBit;
  if (is_nan_bits(b)) return b | kQuietBit;
  if (is_nan_bits(result)) return kDefaultNaN;
  return result;
}

// Works in place: a is both the first operand and the result, as in the three functions that
// follow.
void vexm_simd_addps(uint32_t a[4], const uint32_t b[4]) {
  for (int i = 0; i < 4; i++) a[i] = arith_lane(0, a[i], b[i]);
}
void vexm_simd_subps(uint32_t a[4], const uint32_t b[4]) {
  for (int i = 0; i < 4; i++) a[i] = arith_lane(1, a[i], b[i]);
}
void vexm_simd_mulps(uint32_t a[4], const uint32_t b[4]) {
  for (int i = 0; i < 4; i++) a[i] = arith_lane(2, a[i], b[i]);
}
void vexm_simd_divps(uint32_t a[4], const uint32_t b[4]) {
  for (int i = 0; i < 4; i++) a[i] = arith_lane(3, a[i], b[i]);
}

int vexm_simd_float(int id, const VexmSimdVec* a, const VexmSimdVec* b, uint8_t imm8,
                    VexmSimdVec* out, VexmFlags* flags) {
  if (!a || !b || !out) return 0;
  // Starting from a keeps the upper lanes for scalar forms. The result is built in this local copy
  // and stored last, so out may be the same vector as a or b.
  VexmSimdVec r = *a;
  r.width = 16;
  switch (id) {
    case VEXM_SIMD_ADDPS: case VEXM_SIMD_SUBPS: case VEXM_SIMD_MULPS: case VEXM_SIMD_DIVPS:
    case VEXM_SIMD_ADDSS: case VEXM_SIMD_SUBSS: case VEXM_SIMD_MULSS: case VEXM_SIMD_DIVSS: {
      const bool scalar = id >= VEXM_SIMD_ADDSS;
      // The offset within each group of four is the operation number, so both groups must stay in
      // add, subtract, multiply, divide order, with the packed ids below the scalar ones.
      const unsigned op = (unsigned)(id - (scalar ? VEXM_SIMD_ADDSS : VEXM_SIMD_ADDPS));
      lanes_of(a, b, &r, scalar ? 1 : 4, [&](uint32_t x, uint32_t y) { return arith_lane(op, x, y); });
      break;
    }
    case VEXM_SIMD_MINPS: lanes_of(a, b, &r, 4, min_lane); break;
    case VEXM_SIMD_MINSS: lanes_of(a, b, &r, 1, min_lane); break;
    case VEXM_SIMD_MAXPS: lanes_of(a, b, &r, 4, max_lane); break;
    case VEXM_SIMD_MAXSS: lanes_of(a, b, &r, 1, max_lane); break;
    case VEXM_SIMD_SQRTPS: lanes_of(a, b, &r, 4, [](uint32_t, uint32_t y) { return sqrt_lane(y); }); break;
    case VEXM_SIMD_SQRTSS: lanes_of(a, b, &r, 1, [](uint32_t, uint32_t y) { return sqrt_lane(y); }); break;
    case VEXM_SIMD_ANDPS: lanes_of(a, b, &r, 4, [](uint32_t x, uint32_t y) { return x & y; }); break;
    case VEXM_SIMD_ANDNPS: lanes_of(a, b, &r, 4, [](uint32_t x, uint32_t y) { return ~x & y; }); break;
    case VEXM_SIMD_ORPS: lanes_of(a, b, &r, 4, [](uint32_t x, uint32_t y) { return x | y; }); break;
    case VEXM_SIMD_XORPS: lanes_of(a, b, &r, 4, [](uint32_t x, uint32_t y) { return x ^ y; }); break;
    case VEXM_SIMD_CMPPS: case VEXM_SIMD_CMPSS:
      lanes_of(a, b, &r, id == VEXM_SIMD_CMPPS ? 4 : 1,
               [&](uint32_t x, uint32_t y) { return compare_lane(imm8, x, y); });
      break;
    case VEXM_SIMD_COMISS: case VEXM_SIMD_UCOMISS: {
      float x = as_float(lane<uint32_t>(a, 0)), y = as_float(lane<uint32_t>(b, 0));
      // The comparison outcome indexes a table of ready flag values. The result stays a copy of a.
      vexm_flags_set_explicit(flags, vexmill::x87::kOrderingEflags[vexmill::x87::ordering(x, y)]);
      break;
    }
    case VEXM_SIMD_SHUFPS:
      // Each two-bit field of imm8 picks a lane, the lower two results from a and the upper two
      // from b. An imm8 of 0x1B gives a3, a2, b1, b0.
      set_lane<uint32_t>(&r, 0, lane<uint32_t>(a, imm8 & 3));
      set_lane<uint32_t>(&r, 1, lane<uint32_t>(a, (imm8 >> 2) & 3));
      set_lane<uint32_t>(&r, 2, lane<uint32_t>(b, (imm8 >> 4) & 3));
      set_lane<uint32_t>(&r, 3, lane<uint32_t>(b, (imm8 >> 6) & 3));
      break;
    case VEXM_SIMD_UNPCKLPS: case VEXM_SIMD_UNPCKHPS: {
      // The high form starts at lane 2 and yields a2, b2, a3, b3.
      const int base = id == VEXM_SIMD_UNPCKLPS ? 0 : 2;
      for (int i = 0; i < 2; i++) {
        set_lane<uint32_t>(&r, 2 * i, lane<uint32_t>(a, base + i));
        set_lane<uint32_t>(&r, 2 * i + 1, lane<uint32_t>(b, base + i));
      }
      break;
    }
    case VEXM_SIMD_CVTSI2SS: set_lane<uint32_t>(&r, 0, from_int32(lane<uint32_t>(b, 0))); break;
    case VEXM_SIMD_CVTPI2PS:
      for (int i = 0; i < 2; i++) set_lane<uint32_t>(&r, i, from_int32(lane<uint32_t>(b, i)));
      break;
    case VEXM_SIMD_CVTSS2SI: case VEXM_SIMD_CVTTSS2SI: case VEXM_SIMD_CVTPS2PI:
    case VEXM_SIMD_CVTTPS2PI: {
      const bool truncate = id == VEXM_SIMD_CVTTSS2SI || id == VEXM_SIMD_CVTTPS2PI;
      const bool pair = id == VEXM_SIMD_CVTPS2PI || id == VEXM_SIMD_CVTTPS2PI;
      // Drops the copy of a, since none of the destination's old lanes belong in an integer
      // result.
      memset(r.bytes, 0, sizeof r.bytes);
      for (int i = 0; i < (pair ? 2 : 1); i++)
        set_lane<uint32_t>(&r, i, to_int32(lane<uint32_t>(b, i), truncate));
      r.width = pair ? 8 : 4;
      break;
    }
    // An unknown id returns before out is written.
    default: return 0;
  }
  *out = r;
  return 1;
}

}  // extern "C"
