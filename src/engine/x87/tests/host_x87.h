// The host x87 unit as the oracle: operands of every class, and the host's
// own instructions run under a chosen control word.
#pragma once

#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "vexmill/x87.h"
#include "vexmill/x87_ops.h"

namespace x87test {

// A unit under the given control word with the values pushed in order.
inline VexmX87 unit_with(uint16_t control, std::initializer_list<long double> values) {
  VexmX87 x87;
  vexm_x87_reset(&x87);
  x87.control = control;
  for (long double v : values) vexm_x87_push(&x87, v);
  return x87;
}

inline long double make(uint64_t significand, uint16_t sign_exp) {
  uint8_t bytes[16] = {};
  memcpy(bytes, &significand, 8);
  memcpy(bytes + 8, &sign_exp, 2);
  long double v;
  memcpy(&v, bytes, sizeof v);
  return v;
}

// The 10 significant bytes, for exact comparisons (NaN payloads included).
inline std::string bits(long double v) {
  uint8_t b[10];
  memcpy(b, &v, 10);
  char text[32];
  uint64_t sig;
  uint16_t se;
  memcpy(&sig, b, 8);
  memcpy(&se, b + 8, 2);
  snprintf(text, sizeof text, "%04X:%016llX", se, (unsigned long long)sig);
  return text;
}

// The eleven precision/rounding combinations that matter: PC 24, 53, 64
// under the four rounding controls.
inline std::vector<uint16_t> control_words() {
  std::vector<uint16_t> out;
  for (uint16_t pc : {0, 2, 3})
    for (uint16_t rc = 0; rc < 4; rc++) out.push_back((uint16_t)(0x007F | pc << 8 | rc << 10));
  return out;
}

struct Lcg {
  uint64_t s;
  uint64_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return s ^ (s >> 29);
  }
};

// Zeros, denormals, normals with all 64 significand bits in use, values
// close to integers and to rounding boundaries, infinities and NaNs.
inline std::vector<long double> operand_classes() {
  std::vector<long double> v = {
      0.0L, -0.0L, 1.0L, -1.0L, 0.5L, -0.5L, 2.5L, -2.5L, 3.5L, 0.75L, -0.25L, 1e10L, -7.0L,
      make(0x0000000000000001ull, 0x0000),            // smallest denormal
      make(0x7FFFFFFFFFFFFFFFull, 0x8000),            // largest negative denormal
      make(0x8000000000000000ull, 0x0001),            // smallest normal
      make(0xFFFFFFFFFFFFFFFFull, 0x7FFE),            // largest finite
      make(0xAAAAAAAAAAAAAAABull, 0x3FFD),            // ~1/3, rounds differently by PC
      make(0x8000000000000001ull, 0x3FFF),            // 1 + ulp
      make(0xFFFFFFFFFFFFFFFFull, 0x3FFE),            // 1 - ulp/2
      make(0x8000008000000000ull, 0x3FFF),            // exactly half a float ulp above 1
      make(0x8000000000000400ull, 0x3FFF),            // exactly half a double ulp above 1
      make(0x8000000000000000ull, 0x7FFF),            // +inf
      make(0x8000000000000000ull, 0xFFFF),            // -inf
      make(0xC000000000000000ull, 0xFFFF),            // default NaN
      make(0xC000000000001234ull, 0x7FFF),            // quiet NaN with payload
      make(0x8000000000005678ull, 0x7FFF),            // signalling NaN
      2147483647.5L, 2147483648.0L, -2147483648.0L, -2147483648.5L, 32767.5L, -32768.5L,
      9223372036854775807.0L, -9223372036854775808.0L, 4503599627370496.5L,
  };
  Lcg g{0x5EED};
  for (int k = 0; k < 24; k++) {
    uint64_t sig = g.next() | 0x8000000000000000ull;
    uint16_t exp = (uint16_t)(0x3FFF - 40 + (int)(g.next() % 80));
    if (k % 3 == 0) exp = (uint16_t)(0x3FFF + (g.next() % 8));
    v.push_back(make(sig, (uint16_t)(exp | ((k & 1) ? 0x8000 : 0))));
  }
  return v;
}

inline uint16_t host_cw() {
  uint16_t cw;
  asm volatile("fnstcw %0" : "=m"(cw));
  return cw;
}

// Runs `body` (which computes through volatile variables) with the host
// unit under `cw`, restoring the old word afterwards.
template <class Body>
inline void with_cw(uint16_t cw, Body&& body) {
  uint16_t old = host_cw();
  asm volatile("fnclex\n\tfldcw %0" : : "m"(cw) : "memory");
  body();
  asm volatile("fldcw %0" : : "m"(old) : "memory");
}

// The compiler's own x87 code for a op b under cw.
inline long double host_arith(uint16_t cw, unsigned op, long double a, long double b) {
  volatile long double va = a, vb = b, vr = 0;
  with_cw(cw, [&] {
    switch (op) {
      case 0: vr = va + vb; break;
      case 1: vr = va - vb; break;
      case 2: vr = va * vb; break;
      default: vr = va / vb; break;
    }
  });
  return vr;
}

inline uint32_t host_to_f32(uint16_t cw, long double a) {
  volatile long double va = a;
  volatile float vf = 0;
  with_cw(cw, [&] { vf = (float)va; });
  float f = vf;
  uint32_t out;
  memcpy(&out, &f, 4);
  return out;
}

inline uint64_t host_to_f64(uint16_t cw, long double a) {
  volatile long double va = a;
  volatile double vd = 0;
  with_cw(cw, [&] { vd = (double)va; });
  double d = vd;
  uint64_t out;
  memcpy(&out, &d, 8);
  return out;
}

// FIST to `size` bytes; *ie receives the host's invalid-operation flag.
inline uint64_t host_fist(uint16_t cw, int size, long double a, bool* ie) {
  int16_t i16 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint16_t sw = 0;
  with_cw(cw, [&] {
    if (size == 2)
      asm volatile("fists %0\n\tfnstsw %1" : "=m"(i16), "=m"(sw) : "t"(a));
    else if (size == 4)
      asm volatile("fistl %0\n\tfnstsw %1" : "=m"(i32), "=m"(sw) : "t"(a));
    else
      asm volatile("fld %%st(0)\n\tfistpll %0\n\tfnstsw %1" : "=m"(i64), "=m"(sw) : "t"(a));
  });
  *ie = sw & 1;
  if (size == 2) return (uint16_t)i16;
  if (size == 4) return (uint32_t)i32;
  return (uint64_t)i64;
}

}  // namespace x87test
