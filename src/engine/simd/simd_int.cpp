// MMX and SSE2 integer operations on 8- or 16-byte vectors.
#include <limits>
#include <type_traits>

#include "simd/simd_internal.h"

using namespace vexmill::simd;

namespace {

// Bounds are compared as int64_t, so T must have a range that int64_t can hold; the 8- and 16-bit
// types used here do. saturate<uint8_t>(300) gives 255, and saturate<uint8_t>(-5) gives 0.
template <class T>
T saturate(int64_t v) {
  if (v < (int64_t)std::numeric_limits<T>::min()) return std::numeric_limits<T>::min();
  if (v > (int64_t)std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
  return (T)v;
}

// out[i] = f(a[i], b[i]) over the lanes of T.
template <class T, class F>
void map2(const VexmSimdVec* a, const VexmSimdVec* b, VexmSimdVec* out, F f) {
  // Both inputs of lane i are read before lane i of out is written, so out may be the same vector
  // as a. vexm_simd_int depends on this, because its x points at r. The lane count comes from a,
  // and b's width is not consulted.
  for (int i = 0; i < lanes<T>(a); i++) set_lane<T>(out, i, (T)f(lane<T>(a, i), lane<T>(b, i)));
}

template <class T>
void add_wrap(const VexmSimdVec* a, const VexmSimdVec* b, VexmSimdVec* out, bool subtract) {
  // The 8- and 16-bit lanes are promoted to int, and the cast back to T drops the carry: 0xFF + 1
  // is 0x100, stored as 0. The 32- and 64-bit lanes wrap by unsigned arithmetic, which is why the
  // callers pass unsigned types.
  map2<T>(a, b, out, [&](T x, T y) { return (T)(subtract ? x - y : x + y); });
}

template <class T>
void add_saturate(const VexmSimdVec* a, const VexmSimdVec* b, VexmSimdVec* out, bool subtract) {
  map2<T>(a, b, out, [&](T x, T y) {
    // Widening first keeps the exact sum until the clamp. For int16_t, 0x7FFF + 1 is 32768 and
    // becomes 32767; for uint8_t, 3 - 5 is -2 and becomes 0.
    return saturate<T>(subtract ? (int64_t)x - (int64_t)y : (int64_t)x + (int64_t)y);
  });
}

template <class T>
void compare(const VexmSimdVec* a, const VexmSimdVec* b, VexmSimdVec* out, bool greater) {
  // A true lane becomes all ones and a false one zero, giving a mask usable with the bitwise
  // operations. The signedness of T decides the greater-than case: as int8_t, 0x80 is -128 and so
  // not above 1.
  map2<T>(a, b, out, [&](T x, T y) { return (greater ? x > y : x == y) ? (T)~(T)0 : (T)0; });
}

// Interleaves the low (or high) halves: a0 b0 a1 b1 ...
template <class T>
void unpack(const VexmSimdVec* a, const VexmSimdVec* b, VexmSimdVec* out, bool high) {
  const int n = lanes<T>(a), base = high ? n / 2 : 0;
  // The result is built in a copy because out may be a. Writing b0 into lane 1 directly would
  // destroy a1 before the next round reads it.
  VexmSimdVec r = *a;
  for (int i = 0; i < n / 2; i++) {
    set_lane<T>(&r, 2 * i, lane<T>(a, base + i));
    set_lane<T>(&r, 2 * i + 1, lane<T>(b, base + i));
  }
  *out = r;
}

// Narrows the lanes of a, then those of b, with saturation to To.
template <class From, class To>
void pack(const VexmSimdVec* a, const VexmSimdVec* b, VexmSimdVec* out) {
  const int n = lanes<From>(a);
  VexmSimdVec r = *a;
  for (int i = 0; i < n; i++) {
    // To is half as wide as From, so 2n narrowed lanes fill the same width. With 8 bytes of
    // int16_t, n is 4: a lands in bytes 0-3 and b in bytes 4-7. The scratch copy matters here too,
    // since byte 4 belongs to a's lane 2, which is still unread in the first round.
    set_lane<To>(&r, i, saturate<To>(lane<From>(a, i)));
    set_lane<To>(&r, n + i, saturate<To>(lane<From>(b, i)));
  }
  *out = r;
}

enum ShiftKind { kLeft, kLogicalRight, kArithmeticRight };

// T is unsigned, so plain >> is the logical shift, and the arithmetic one goes through the signed
// type S. The count is compared at its full 64 bits before use, because a C++ shift by the
// operand's width or more is undefined. Oversized logical counts give 0, while arithmetic ones are
// capped at bits - 1 and leave copies of the sign: 0x8001 by 40 shifts by 15 and gives 0xFFFF.
template <class T>
void shift(const VexmSimdVec* a, uint64_t count, VexmSimdVec* out, ShiftKind kind) {
  using S = std::make_signed_t<T>;
  const unsigned bits = sizeof(T) * 8;
  for (int i = 0; i < lanes<T>(a); i++) {
    T x = lane<T>(a, i), r;
    if (kind == kArithmeticRight)
      r = (T)((S)x >> (count >= bits ? bits - 1 : count));
    else if (count >= bits)
      r = 0;
    else
      r = kind == kLeft ? (T)(x << count) : (T)(x >> count);
    set_lane<T>(out, i, r);
  }
}

// Two bits of imm8 pick the source lane for each of the first four result lanes. 0x1B is 00 01 10
// 11, so lanes 0 to 3 take 3, 2, 1, 0 and the order is reversed. Sources are read from b, not from
// r, so lanes already replaced are not picked up again.
void shuffle_lanes(const VexmSimdVec* b, VexmSimdVec* out, uint8_t imm8, int lane_bytes) {
  VexmSimdVec r = *b;
  const int n = (int)b->width / lane_bytes;
  for (int i = 0; i < n && i < 4; i++) {
    // The modulo has an effect when there are fewer than four lanes: with 4-byte lanes in 8 bytes,
    // n is 2 and selector 3 picks lane 1.
    int from = ((imm8 >> (2 * i)) & 3) % n;
    memcpy(r.bytes + i * lane_bytes, b->bytes + from * lane_bytes, lane_bytes);
  }
  *out = r;
}

}  // namespace

// Returns 1 with the result in out, or 0 with out untouched when a pointer is null or the id has
// no case here. The work happens in r and is copied out last, so out may also be the same object
// as a or b.
extern "C" int vexm_simd_int(int id, const VexmSimdVec* a, const VexmSimdVec* b, uint8_t imm8,
                             VexmSimdVec* out) {
  if (!a || !b || !out) return 0;
  // A width other than 16 is treated as 8. b must hold as many valid bytes as this width, because
  // the helpers size their loops by the first operand.
  const uint32_t width = a->width == 16 ? 16 : 8;
  VexmSimdVec r = *a;
  r.width = width;
  const VexmSimdVec* x = &r;
  // Shifts take one count for all lanes, the low 64 bits of b. The other operations ignore it.
  const uint64_t count = lane<uint64_t>(b, 0);
  switch (id) {
    case VEXM_SIMD_PAND: map2<uint64_t>(x, b, &r, [](uint64_t p, uint64_t q) { return p & q; }); break;
    // The complement applies to the first operand, not the second, so swapping x and b changes the
    // result.
    case VEXM_SIMD_PANDN: map2<uint64_t>(x, b, &r, [](uint64_t p, uint64_t q) { return ~p & q; }); break;
    case VEXM_SIMD_POR: map2<uint64_t>(x, b, &r, [](uint64_t p, uint64_t q) { return p | q; }); break;
    case VEXM_SIMD_PXOR: map2<uint64_t>(x, b, &r, [](uint64_t p, uint64_t q) { return p ^ q; }); break;
    case VEXM_SIMD_PADDB: add_wrap<uint8_t>(x, b, &r, false); break;
    case VEXM_SIMD_PADDW: add_wrap<uint16_t>(x, b, &r, false); break;
    case VEXM_SIMD_PADDD: add_wrap<uint32_t>(x, b, &r, false); break;
    case VEXM_SIMD_PADDQ: add_wrap<uint64_t>(x, b, &r, false); break;
    case VEXM_SIMD_PADDSB: add_saturate<int8_t>(x, b, &r, false); break;
    case VEXM_SIMD_PADDSW: add_saturate<int16_t>(x, b, &r, false); break;
    case VEXM_SIMD_PADDUSB: add_saturate<uint8_t>(x, b, &r, false); break;
    case VEXM_SIMD_PADDUSW: add_saturate<uint16_t>(x, b, &r, false); break;
    case VEXM_SIMD_PSUBB: add_wrap<uint8_t>(x, b, &r, true); break;
    case VEXM_SIMD_PSUBW: add_wrap<uint16_t>(x, b, &r, true); break;
    case VEXM_SIMD_PSUBD: add_wrap<uint32_t>(x, b, &r, true); break;
    case VEXM_SIMD_PSUBQ: add_wrap<uint64_t>(x, b, &r, true); break;
    case VEXM_SIMD_PSUBSB: add_saturate<int8_t>(x, b, &r, true); break;
    case VEXM_SIMD_PSUBSW: add_saturate<int16_t>(x, b, &r, true); break;
    case VEXM_SIMD_PSUBUSB: add_saturate<uint8_t>(x, b, &r, true); break;
    case VEXM_SIMD_PSUBUSW: add_saturate<uint16_t>(x, b, &r, true); break;
    case VEXM_SIMD_PCMPEQB: compare<int8_t>(x, b, &r, false); break;
    case VEXM_SIMD_PCMPEQW: compare<int16_t>(x, b, &r, false); break;
    case VEXM_SIMD_PCMPEQD: compare<int32_t>(x, b, &r, false); break;
    case VEXM_SIMD_PCMPGTB: compare<int8_t>(x, b, &r, true); break;
    case VEXM_SIMD_PCMPGTW: compare<int16_t>(x, b, &r, true); break;
    case VEXM_SIMD_PCMPGTD: compare<int32_t>(x, b, &r, true); break;
    case VEXM_SIMD_PUNPCKLBW: unpack<uint8_t>(x, b, &r, false); break;
    case VEXM_SIMD_PUNPCKLWD: unpack<uint16_t>(x, b, &r, false); break;
    case VEXM_SIMD_PUNPCKLDQ: unpack<uint32_t>(x, b, &r, false); break;
    case VEXM_SIMD_PUNPCKHBW: unpack<uint8_t>(x, b, &r, true); break;
    case VEXM_SIMD_PUNPCKHWD: unpack<uint16_t>(x, b, &r, true); break;
    case VEXM_SIMD_PUNPCKHDQ: unpack<uint32_t>(x, b, &r, true); break;
    // The sources are signed words although the result is unsigned: 0xFFFF is -1 and packs to 0,
    // and 0x0100 is 256 and packs to 255.
    case VEXM_SIMD_PACKUSWB: pack<int16_t, uint8_t>(x, b, &r); break;
    case VEXM_SIMD_PACKSSWB: pack<int16_t, int8_t>(x, b, &r); break;
    case VEXM_SIMD_PACKSSDW: pack<int32_t, int16_t>(x, b, &r); break;
    case VEXM_SIMD_PSLLW: shift<uint16_t>(x, count, &r, kLeft); break;
    case VEXM_SIMD_PSLLD: shift<uint32_t>(x, count, &r, kLeft); break;
    case VEXM_SIMD_PSLLQ: shift<uint64_t>(x, count, &r, kLeft); break;
    case VEXM_SIMD_PSRLW: shift<uint16_t>(x, count, &r, kLogicalRight); break;
    case VEXM_SIMD_PSRLD: shift<uint32_t>(x, count, &r, kLogicalRight); break;
    case VEXM_SIMD_PSRLQ: shift<uint64_t>(x, count, &r, kLogicalRight); break;
    case VEXM_SIMD_PSRAW: shift<uint16_t>(x, count, &r, kArithmeticRight); break;
    case VEXM_SIMD_PSRAD: shift<uint32_t>(x, count, &r, kArithmeticRight); break;
    case VEXM_SIMD_PMULLW:
      map2<int16_t>(x, b, &r, [](int16_t p, int16_t q) { return (int16_t)(p * q); });
      break;
    case VEXM_SIMD_PMULHW:
      map2<int16_t>(x, b, &r, [](int16_t p, int16_t q) { return (int16_t)((p * q) >> 16); });
      break;
    case VEXM_SIMD_PMULHUW:
      // The cast to uint32_t is needed because uint16_t promotes to int, and 0xFFFF * 0xFFFF would
      // overflow it.
      map2<uint16_t>(x, b, &r,
                     [](uint16_t p, uint16_t q) { return (uint16_t)(((uint32_t)p * q) >> 16); });
      break;
    case VEXM_SIMD_PMADDWD:
      for (int i = 0; i < lanes<uint32_t>(x); i++) {
        // With all four words at -32768 the sum is 2^31, one more than int32_t can hold. The
        // 64-bit sum keeps it exact and the cast stores 0x80000000. Updating r in place works
        // because lane i covers just the words 2i and 2i + 1, already read.
        int64_t sum = (int64_t)lane<int16_t>(x, 2 * i) * lane<int16_t>(b, 2 * i) +
                      (int64_t)lane<int16_t>(x, 2 * i + 1) * lane<int16_t>(b, 2 * i + 1);
        set_lane<uint32_t>(&r, i, (uint32_t)sum);
      }
      break;
    case VEXM_SIMD_PAVGB:
      // The added 1 rounds halves up, so 1 and 2 average to 2. The sum is computed in int, so 255
      // + 255 + 1 does not wrap.
      map2<uint8_t>(x, b, &r, [](uint8_t p, uint8_t q) { return (uint8_t)((p + q + 1) >> 1); });
      break;
    case VEXM_SIMD_PAVGW:
      map2<uint16_t>(x, b, &r,
                     [](uint16_t p, uint16_t q) { return (uint16_t)((p + q + 1u) >> 1); });
      break;
    case VEXM_SIMD_PMINUB: map2<uint8_t>(x, b, &r, [](uint8_t p, uint8_t q) { return p < q ? p : q; }); break;
    case VEXM_SIMD_PMAXUB: map2<uint8_t>(x, b, &r, [](uint8_t p, uint8_t q) { return p > q ? p : q; }); break;
    case VEXM_SIMD_PMINSW: map2<int16_t>(x, b, &r, [](int16_t p, int16_t q) { return p < q ? p : q; }); break;
    case VEXM_SIMD_PMAXSW: map2<int16_t>(x, b, &r, [](int16_t p, int16_t q) { return p > q ? p : q; }); break;
    case VEXM_SIMD_PSADBW:
      for (int g = 0; g < lanes<uint64_t>(x); g++) {
        uint64_t sum = 0;
        for (int k = 0; k < 8; k++) {
          int d = (int)x->bytes[8 * g + k] - (int)b->bytes[8 * g + k];
          sum += (uint64_t)(d < 0 ? -d : d);
        }
        // The sum is at most 8 * 255 = 2040, so the upper bytes of the 64-bit lane become zero. It
        // is stored after the group's eight bytes have been read through x, which aliases r.
        set_lane<uint64_t>(&r, g, sum);
      }
      break;
    case VEXM_SIMD_PSHUFW: shuffle_lanes(b, &r, imm8, 2); break;
    case VEXM_SIMD_PSHUFD: shuffle_lanes(b, &r, imm8, 4); break;
    default: return 0;
  }
  // shuffle_lanes replaces r with a copy of b, width included, so the width taken from a is put
  // back here.
  r.width = width;
  *out = r;
  return 1;
}
