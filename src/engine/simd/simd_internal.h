// Lane access shared by the SIMD routines.
#pragma once

#include <stdint.h>
#include <string.h>

#include "vexmill/simd.h"

namespace vexmill::simd {

template <class T>
inline T lane(const VexmSimdVec* v, int i) {
  T x;
  memcpy(&x, v->bytes + i * sizeof(T), sizeof x);
  return x;
}

template <class T>
inline void set_lane(VexmSimdVec* v, int i, T x) {
  memcpy(v->bytes + i * sizeof(T), &x, sizeof x);
}

template <class T>
inline int lanes(const VexmSimdVec* v) {
  return (int)(v->width / sizeof(T));
}

inline float as_float(uint32_t bits) {
  float f;
  memcpy(&f, &bits, 4);
  return f;
}

inline uint32_t as_bits(float f) {
  uint32_t bits;
  memcpy(&bits, &f, 4);
  return bits;
}

inline bool is_nan_bits(uint32_t bits) { return (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu); }

constexpr uint32_t kDefaultNaN = 0xFFC00000u;
constexpr uint32_t kQuietBit = 0x00400000u;
constexpr uint32_t kIntegerIndefinite = 0x80000000u;

// a op b for op 0 add, 1 sub, 2 mul, 3 div on the host SSE unit, without
// the NaN rule.
inline uint32_t host_float_op(unsigned op, uint32_t a, uint32_t b) {
  float x = as_float(a), y = as_float(b);
  switch (op) {
    case 0: return as_bits(x + y);
    case 1: return as_bits(x - y);
    case 2: return as_bits(x * y);
    default: return as_bits(x / y);
  }
}

}  // namespace vexmill::simd
