// 3DNow! operations on two 64-bit operands (this host has no 3DNow! unit,
// so the float lanes are computed with SSE after flushing subnormal inputs).
#include "simd/simd_internal.h"

using namespace vexmill::simd;

namespace {

struct Pair {
  uint32_t lo, hi;
};

// The low dword is lane 0, matching out[0] in the evaluator.
Pair split(uint64_t v) { return Pair{(uint32_t)v, (uint32_t)(v >> 32)}; }

float flushed(uint32_t bits) { return as_float(vexm_pf_daz(bits)); }

uint32_t mask(bool v) { return v ? 0xFFFFFFFFu : 0; }

// Truncation with the 3DNow! clamping: NaN 0, large values saturate.
int32_t truncate_clamped(uint32_t bits) {
  // The order matters: NaN fails both range tests, and casting it or an out-of-range value to int
  // is undefined. The bound is 2^31 because INT32_MAX has no exact float; the largest float below
  // it, 2147483520, still casts correctly.
  const float f = as_float(bits);
  if (f != f) return 0;
  if (f >= 2147483648.0f) return INT32_MAX;
  if (f <= -2147483648.0f) return INT32_MIN;
  return (int32_t)f;
}

// The result stays a sign-extended 32-bit value: 40000 gives 32767, and -40000 gives -32768,
// stored as 0xFFFF8000.
int32_t saturate_word(int32_t v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : v; }

}  // namespace

extern "C" {

// A zero exponent field means zero or subnormal, and both become a zero of the same sign:
// 0x807FFFFF turns into 0x80000000.
uint32_t vexm_pf_daz(uint32_t x) { return (x & 0x7F800000u) == 0 ? (x & 0x80000000u) : x; }

int vexm_3dnow_eval(int id, uint64_t a, uint64_t b, uint32_t out[2]) {
  // A rejected call returns 0 and leaves out untouched. The check also bounds what can reach the
  // default case.
  if (!out || id < 0 || id >= VEXM_3DNOW_IMPLEMENTED_END) return 0;
  const Pair p = split(a), q = split(b);
  const float alo = flushed(p.lo), ahi = flushed(p.hi), blo = flushed(q.lo), bhi = flushed(q.hi);
  uint32_t lo = 0, hi = 0;
  switch (id) {
    case VEXM_3DNOW_PFADD: lo = as_bits(alo + blo); hi = as_bits(ahi + bhi); break;
    case VEXM_3DNOW_PFSUB: lo = as_bits(alo - blo); hi = as_bits(ahi - bhi); break;
    case VEXM_3DNOW_PFSUBR: lo = as_bits(blo - alo); hi = as_bits(bhi - ahi); break;
    case VEXM_3DNOW_PFMUL: lo = as_bits(alo * blo); hi = as_bits(ahi * bhi); break;
    case VEXM_3DNOW_PFACC: lo = as_bits(alo + ahi); hi = as_bits(blo + bhi); break;
    case VEXM_3DNOW_PFNACC: lo = as_bits(alo - ahi); hi = as_bits(blo - bhi); break;
    case VEXM_3DNOW_PFPNACC: lo = as_bits(alo - ahi); hi = as_bits(blo + bhi); break;
    case VEXM_3DNOW_PFMAX:
      // A false comparison selects b, so b is returned for equal lanes, for zeros of either sign
      // and when either lane is NaN.
      lo = alo > blo ? as_bits(alo) : as_bits(blo);
      hi = ahi > bhi ? as_bits(ahi) : as_bits(bhi);
      break;
    case VEXM_3DNOW_PFMIN:
      lo = alo < blo ? as_bits(alo) : as_bits(blo);
      hi = ahi < bhi ? as_bits(ahi) : as_bits(bhi);
      break;
    case VEXM_3DNOW_PFCMPEQ: lo = mask(alo == blo); hi = mask(ahi == bhi); break;
    case VEXM_3DNOW_PFCMPGE: lo = mask(alo >= blo); hi = mask(ahi >= bhi); break;
    case VEXM_3DNOW_PFCMPGT: lo = mask(alo > blo); hi = mask(ahi > bhi); break;
    case VEXM_3DNOW_PI2FD:
      lo = as_bits((float)(int32_t)q.lo);
      hi = as_bits((float)(int32_t)q.hi);
      break;
    case VEXM_3DNOW_PI2FW:
      // Only the low 16 bits of each dword are converted; 0x0001FFFF gives -1.0.
      lo = as_bits((float)(int16_t)q.lo);
      hi = as_bits((float)(int16_t)q.hi);
      break;
    case VEXM_3DNOW_PF2ID:
      lo = (uint32_t)truncate_clamped(q.lo);
      hi = (uint32_t)truncate_clamped(q.hi);
      break;
    case VEXM_3DNOW_PF2IW:
      lo = (uint32_t)saturate_word(truncate_clamped(q.lo));
      hi = (uint32_t)saturate_word(truncate_clamped(q.hi));
      break;
    case VEXM_3DNOW_PSWAPD: lo = q.hi; hi = q.lo; break;
    case VEXM_3DNOW_PAVGUSB:
      for (int k = 0; k < 8; k++) {
        // The added 1 rounds halves up: 1 and 2 average to 2. The sum is at most 511, so no carry
        // is lost.
        uint32_t avg = (((a >> (8 * k)) & 0xFF) + ((b >> (8 * k)) & 0xFF) + 1) >> 1;
        (k < 4 ? lo : hi) |= avg << (8 * (k & 3));
      }
      break;
    default:  // PMULHRW
      for (int k = 0; k < 4; k++) {
        int32_t x = (int16_t)(a >> (16 * k)), y = (int16_t)(b >> (16 * k));
        // Adding 0x8000 rounds the high word to nearest: 3 * 16384 = 49152 gives 1, where plain
        // truncation gives 0. The largest product is 2^30, so the sum cannot overflow.
        uint32_t word = (uint32_t)((x * y + 0x8000) >> 16) & 0xFFFF;
        (k < 2 ? lo : hi) |= word << (16 * (k & 1));
      }
      break;
  }
  out[0] = lo;
  out[1] = hi;
  return 1;
}

}  // extern "C"
