// The engine's 4x4 matrix inverse, natively: the guest's eighteen 2x2
// minors rounded to single, sixteen cofactors in extended precision, the
// determinant from the unrounded cofactors, and the adjugate scaled by its
// reciprocal; its result codes come from two pointers in dorUZOduv.dll.
// Also a JIT leaf.
//
// The arithmetic is first done in double, four lanes at a time, with a
// bound on each value's distance from the extended one; an inverse it
// cannot vouch for is computed again in extended precision.
#include <cstdio>
#include <cstring>

#include "exact_math_frame.hpp"
#include "tarn/native/dispatch.h"
#include "tarn/native/leaves.h"
#include "tarn/native/overrides.h"

namespace tarn::native {
namespace {

using exact::Family;
using Wide = long double;

constexpr std::uint32_t kSmallestNormal = 0x00800000;
// C0 and C3 of the x87 status word, and what the guest's compare clears.
constexpr std::uint16_t kBelow = 0x0100, kEqual = 0x4000, kKeptStatus = 0xB8FF;
// The sign of each cofactor in the adjugate.
constexpr bool kNegated[16] = {false, true, false, true, true, false, true, false,
                               false, true, false, true, true, false, true, false};

std::uint64_t g_verified = 0;

std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

bool finite(float f) { return (bits(f) & 0x7F800000u) != 0x7F800000u; }

Wide product(float a, float b) { return static_cast<Wide>(a) * b; }

float minor(float a, float b, float c, float d) { return static_cast<float>(product(a, b) - product(c, d)); }

// What the answer leaves besides the matrix.
struct Answer {
  std::uint32_t result, eax, ecx, edx;
  std::uint16_t status;
};

void verify(const VexmCpu& entry, const Answer& a, const float* inverse) {
  std::uint32_t out = entry.gpr[VEXM_ECX], result_at = exact::arg(&entry, 0);
  std::uint8_t expected[64];
  // A singular answer leaves the output as it was.
  std::memcpy(expected, inverse ? static_cast<const void*>(inverse) : guest_host_ptr(out), 64);
  VexmCpu guest = exact::guest_copy(entry, Family::invert, kInvertVa);
  std::uint32_t guest_result = guest_read32(result_at), esp = entry.gpr[VEXM_ESP] + 12;
  bool matrix_same = std::memcmp(guest_host_ptr(out), expected, 64) == 0;
  VexmX87 x87 = entry.x87;
  x87.status = a.status;
  const std::uint32_t* g = guest.gpr;
  if (matrix_same && guest_result == a.result && a.eax == g[VEXM_EAX] && a.ecx == g[VEXM_ECX] &&
      a.edx == g[VEXM_EDX] && esp == g[VEXM_ESP] && exact::same_x87(x87, guest.x87)) {
    exact::verified_line(Family::invert, ++g_verified);
    return;
  }
  char pairs[320];
  std::snprintf(pairs, sizeof pairs,
                "eax %08x/%08x, ecx %08x/%08x, edx %08x/%08x, esp %08x/%08x, status %04x/%04x, result %08x/%08x, "
                "matrix %s",
                a.eax, g[VEXM_EAX], a.ecx, g[VEXM_ECX], a.edx, g[VEXM_EDX], esp, g[VEXM_ESP], a.status,
                guest.x87.status, a.result, guest_result, matrix_same ? "same" : "differs");
  exact::disagree(Family::invert, kInvertVa, pairs, "oz_matrix_invert");
}

// The lanes hold, for a column pair, the minors of rows (2, 3), (2, 3),
// (1, 3) and (1, 2): lane 1 repeats lane 0 so that the cofactors come out
// four to a group without shuffles. Each minor is one rounding, so its band
// is 2^-51 of itself; a cofactor (p - q) + r two, 2^-50 of |p - q| + |it|;
// the determinant adds the cofactors' own distances; an output is one
// rounding of the reciprocal's product, within its spread of the guest's.

// Minors of columns i, j: p_i q_j - p_j q_i per lane, as singles.
TARN_LANES __m256d minors(__m256d pi, __m256d qj, __m256d pj, __m256d qi, __m128i& sure) {
  __m256d d = _mm256_sub_pd(_mm256_mul_pd(pi, qj), _mm256_mul_pd(pj, qi));
  __m256d band = _mm256_mul_pd(exact::magnitude(d), _mm256_set1_pd(0x1p-51));
  return _mm256_cvtps_pd(exact::single_within(d, band, sure));
}

// A group's cofactors (e1 m1 - e2 m2) + e3 m3: rounded, unrounded, and the
// size their distance from the extended ones is measured against.
struct Cofactors {
  __m128 rounded;
  __m256d wide, size;
};
TARN_LANES Cofactors cofactors(__m256d e1, __m256d m1, __m256d e2, __m256d m2, __m256d e3, __m256d m3,
                               __m128i& sure) {
  __m256d t = _mm256_sub_pd(_mm256_mul_pd(e1, m1), _mm256_mul_pd(e2, m2));
  __m256d c = _mm256_add_pd(t, _mm256_mul_pd(e3, m3));
  __m256d size = _mm256_add_pd(exact::magnitude(t), exact::magnitude(c));
  __m128 rounded = exact::single_within(c, _mm256_mul_pd(size, _mm256_set1_pd(0x1p-50)), sure);
  exact::finite_lanes(rounded, sure);
  return {rounded, c, size};
}

// A group's four outputs: the signed cofactors times the reciprocal.
TARN_LANES __m128 adjugate(__m128 c, __m128 signs, __m256d inverse, __m256d relative, __m128i& sure) {
  __m256d o = _mm256_mul_pd(_mm256_cvtps_pd(_mm_xor_ps(c, signs)), inverse);
  __m128 out = exact::single_within(o, _mm256_mul_pd(exact::magnitude(o), relative), sure);
  exact::finite_lanes(out, sure);
  return out;
}

// Lane 0 of each of four vectors.
TARN_LANES __m256d first_lanes(__m256d a, __m256d b, __m256d c, __m256d d) {
  return _mm256_permute2f128_pd(_mm256_unpacklo_pd(a, b), _mm256_unpacklo_pd(c, d), 0x20);
}

TARN_LANES double sum(__m256d x) {
  __m128d lo = _mm256_castpd256_pd128(x), hi = _mm256_extractf128_pd(x, 1);
  __m128d pair = _mm_add_pd(lo, hi);
  return _mm_cvtsd_f64(_mm_add_sd(pair, _mm_unpackhi_pd(pair, pair)));
}

}  // namespace

namespace exact {

[[gnu::target("avx2")]] int invert_in_lanes(float* out, const float* m, std::uint16_t* cc) {
  const __m256d r0 = _mm256_cvtps_pd(_mm_loadu_ps(m)), r1 = _mm256_cvtps_pd(_mm_loadu_ps(m + 4));
  const __m256d r2 = _mm256_cvtps_pd(_mm_loadu_ps(m + 8)), r3 = _mm256_cvtps_pd(_mm_loadu_ps(m + 12));
  // Column x: p = (m[2][x], m[2][x], m[1][x], m[1][x]), q = (m[3][x], m[3][x],
  // m[3][x], m[2][x]), e = (m[1][x], m[0][x], m[0][x], m[0][x]).
  const __m256d p01 = _mm256_permute2f128_pd(r2, r1, 0x20), p23 = _mm256_permute2f128_pd(r2, r1, 0x31);
  const __m256d q01 = _mm256_permute2f128_pd(r3, r2, 0x20), q23 = _mm256_permute2f128_pd(r3, r2, 0x31);
  const __m256d e01 = _mm256_permute2f128_pd(r1, r0, 0x20), e23 = _mm256_permute2f128_pd(r1, r0, 0x31);
  const __m256d p0 = _mm256_permute_pd(p01, 0x0), p1 = _mm256_permute_pd(p01, 0xF);
  const __m256d p2 = _mm256_permute_pd(p23, 0x0), p3 = _mm256_permute_pd(p23, 0xF);
  const __m256d q0 = _mm256_permute4x64_pd(q01, 0x80), q1 = _mm256_permute4x64_pd(q01, 0xD5);
  const __m256d q2 = _mm256_permute4x64_pd(q23, 0x80), q3 = _mm256_permute4x64_pd(q23, 0xD5);
  const __m256d e0 = _mm256_permute4x64_pd(e01, 0xA8), e1 = _mm256_permute4x64_pd(e01, 0xFD);
  const __m256d e2 = _mm256_permute4x64_pd(e23, 0xA8), e3 = _mm256_permute4x64_pd(e23, 0xFD);
  __m128i sure = _mm_set1_epi32(-1);
  const __m256d w23 = minors(p2, q3, p3, q2, sure), w13 = minors(p1, q3, p3, q1, sure);
  const __m256d w12 = minors(p1, q2, p2, q1, sure), w03 = minors(p0, q3, p3, q0, sure);
  const __m256d w02 = minors(p0, q2, p2, q0, sure), w01 = minors(p0, q1, p1, q0, sure);
  // Cofactors 0-3, 4-7, 8-11 and 12-15.
  const Cofactors g0 = cofactors(e1, w23, e2, w13, e3, w12, sure), g1 = cofactors(e0, w23, e2, w03, e3, w02, sure);
  const Cofactors g2 = cofactors(e0, w13, e1, w03, e3, w01, sure), g3 = cofactors(e0, w12, e1, w02, e2, w01, sure);
  if (!all_sure(sure)) return 0;
  // det = (m2 cof8 + (m0 cof0 + (-m1) cof4)) - cof12 m3 from the unrounded
  // cofactors, added in any order: the band counts this order's roundings
  // (2^-53 of each partial result, twice over), the guest's are far
  // smaller, and the cofactors' own distances come on top.
  const __m256d row = _mm256_mul_pd(r0, _mm256_setr_pd(1, -1, 1, 1));
  const __m256d u = _mm256_mul_pd(row, first_lanes(g0.wide, g1.wide, g2.wide, g3.wide));
  const __m128d ul = _mm256_castpd256_pd128(u), uh = _mm256_extractf128_pd(u, 1);
  const double s1 = _mm_cvtsd_f64(_mm_add_sd(ul, _mm_unpackhi_pd(ul, ul)));
  const double s2 = _mm_cvtsd_f64(_mm_sub_sd(uh, _mm_unpackhi_pd(uh, uh)));
  const double det = s1 + s2;
  const double inherited = sum(_mm256_mul_pd(magnitude(row), first_lanes(g0.size, g1.size, g2.size, g3.size)));
  const double rounding = sum(magnitude(u)) + __builtin_fabs(s1) + __builtin_fabs(s2) + __builtin_fabs(det);
  const double band = inherited * 0x1p-52 + rounding * 0x1p-51;
  const std::uint32_t lo = bits(static_cast<float>(det - band)), d = lo & 0x7FFFFFFFu;
  if (lo != bits(static_cast<float>(det + band)) || d >= 0x7F800000u) return 0;
  if (d < kSmallestNormal) {
    *cc = kBelow;
    return 1;
  }
  const double inverse = 1.0 / det, spread = band * __builtin_fabs(inverse);
  if (!(spread <= 0x1p-20)) return 0;
  const __m256d lanes = _mm256_set1_pd(inverse), relative = _mm256_set1_pd(2 * spread + 0x1p-50);
  // The adjugate's signs, on the singles (the guest negates with FCHS).
  const __m128 odd = _mm_castsi128_ps(_mm_setr_epi32(0, INT32_MIN, 0, INT32_MIN));
  const __m128 even = _mm_castsi128_ps(_mm_setr_epi32(INT32_MIN, 0, INT32_MIN, 0));
  const __m128 o0 = adjugate(g0.rounded, odd, lanes, relative, sure), o1 = adjugate(g1.rounded, even, lanes, relative, sure);
  const __m128 o2 = adjugate(g2.rounded, odd, lanes, relative, sure), o3 = adjugate(g3.rounded, even, lanes, relative, sure);
  if (!all_sure(sure)) return 0;
  _mm_storeu_ps(out, o0);
  _mm_storeu_ps(out + 4, o1);
  _mm_storeu_ps(out + 8, o2);
  _mm_storeu_ps(out + 12, o3);
  *cc = d == kSmallestNormal ? kEqual : 0;
  return 2;
}

}  // namespace exact

int all_finite(const float* m) {
  for (int i = 0; i < 16; ++i) {
    if (!finite(m[i])) return 0;
  }
  return 1;
}

namespace exact {

int invert_extended(float* out, const float* m, std::uint16_t* cc) {
  if (!all_finite(m)) return 0;
  const float A = minor(m[15], m[10], m[14], m[11]), B = minor(m[9], m[15], m[11], m[13]),
              C = minor(m[9], m[14], m[10], m[13]), D = minor(m[15], m[8], m[11], m[12]),
              E = minor(m[8], m[14], m[12], m[10]), F = minor(m[13], m[8], m[9], m[12]),
              G = minor(m[15], m[6], m[14], m[7]), H = minor(m[15], m[5], m[7], m[13]),
              I = minor(m[5], m[14], m[13], m[6]), J = minor(m[15], m[4], m[7], m[12]),
              K = minor(m[4], m[14], m[6], m[12]), L = minor(m[4], m[13], m[12], m[5]),
              M = minor(m[11], m[6], m[10], m[7]), N = minor(m[11], m[5], m[7], m[9]),
              O = minor(m[5], m[10], m[6], m[9]), P = minor(m[11], m[4], m[7], m[8]),
              Q = minor(m[10], m[4], m[8], m[6]), R = minor(m[4], m[9], m[5], m[8]);
  // (p - q) + r, each product of a minor and an element exact.
  const Wide cof[16] = {
      (product(m[5], A) - product(B, m[6])) + product(C, m[7]),
      (product(m[1], A) - product(B, m[2])) + product(C, m[3]),
      (product(m[1], G) - product(H, m[2])) + product(I, m[3]),
      (product(m[1], M) - product(m[2], N)) + product(O, m[3]),
      (product(m[4], A) - product(m[6], D)) + product(E, m[7]),
      (product(A, m[0]) - product(D, m[2])) + product(E, m[3]),
      (product(G, m[0]) - product(m[2], J)) + product(K, m[3]),
      (product(M, m[0]) - product(m[2], P)) + product(m[3], Q),
      (product(B, m[4]) - product(D, m[5])) + product(m[7], F),
      (product(B, m[0]) - product(D, m[1])) + product(m[3], F),
      (product(H, m[0]) - product(J, m[1])) + product(m[3], L),
      (product(N, m[0]) - product(P, m[1])) + product(m[3], R),
      (product(m[4], C) - product(m[5], E)) + product(F, m[6]),
      (product(m[0], C) - product(m[1], E)) + product(F, m[2]),
      (product(m[0], I) - product(m[1], K)) + product(L, m[2]),
      (product(O, m[0]) - product(Q, m[1])) + product(R, m[2]),
  };
  float c[16];
  for (int k = 0; k < 16; ++k) {
    c[k] = static_cast<float>(cof[k]);
    if (!finite(c[k])) return 0;
  }
  const Wide det = (m[2] * cof[8] + (m[0] * cof[0] + -m[1] * cof[4])) - cof[12] * m[3];
  std::uint32_t d = bits(static_cast<float>(det)) & 0x7FFFFFFFu;
  if (d < kSmallestNormal) {
    *cc = kBelow;
    return 1;
  }
  *cc = d == kSmallestNormal ? kEqual : 0;
  const Wide inverse = 1.0L / det;
  for (int k = 0; k < 16; ++k) {
    out[k] = static_cast<float>(inverse * (kNegated[k] ? -c[k] : c[k]));
    if (!finite(out[k])) return 0;
  }
  return 2;
}

}  // namespace exact

int oz_matrix44_invert(float* out, const float* m, std::uint16_t* cc) {
  if (exact::lanes_available()) {
    if (int how = exact::invert_in_lanes(out, m, cc)) return how;
  }
  return exact::invert_extended(out, m, cc);
}

int invert_native(VexmCpu* cpu) {
  if (!exact::enabled(Family::invert)) return 0;
  // Read first, so that a verify switch on a host that cannot verify stops
  // the run on the first call.
  bool verifying = exact::verifying(Family::invert);
  if (!x87_exact_for_guest(&cpu->x87, 8)) return 0;
  std::uint32_t out = cpu->gpr[VEXM_ECX], result_at = exact::arg(cpu, 0);
  // The source is read whole before anything reaches guest memory.
  float inverse[16];
  std::uint16_t cc = 0;
  int how = oz_matrix44_invert(inverse, static_cast<const float*>(guest_host_ptr(exact::arg(cpu, 1))), &cc);
  if (how == 0) return 0;
  std::uint32_t base = exact::module_base(Family::invert, "oz_matrix_invert", "invert");
  Answer a{};
  a.eax = result_at;
  a.status = static_cast<std::uint16_t>((cpu->x87.status & kKeptStatus) | cc);
  if (how == 2) {
    a.result = a.ecx = guest_read32(guest_read32(base + kInvertSuccessSlot));
    a.edx = cpu->gpr[VEXM_ESP] - 64 - out;
  } else {
    a.ecx = guest_read32(base + kInvertFailureSlot);
    a.result = a.edx = guest_read32(a.ecx);
  }
  if (verifying) verify(*cpu, a, how == 2 ? inverse : nullptr);
  if (how == 2) exact::store_words(out, inverse, 16);
  guest_write32(result_at, a.result);
  cpu->gpr[VEXM_EAX] = a.eax;
  cpu->gpr[VEXM_ECX] = a.ecx;
  cpu->gpr[VEXM_EDX] = a.edx;
  cpu->x87.status = a.status;
  cpu->gpr[VEXM_ESP] += 12;
  return 1;
}

int invert_leaf(VexmCpu* cpu) { return exact::verifying(Family::invert) ? 0 : invert_native(cpu); }

void tarn_override_1001b540(VexmCpu* cpu) {
  if (!invert_native(cpu)) x86_guest_body(cpu, kMathModule, kInvertVa);
}

int oz_matrix_invert_register() {
  return x86_register_override(kMathModule, kInvertVa, tarn_override_1001b540) +
         x86_register_override_leaf(kMathModule, kInvertVa, invert_leaf);
}

namespace {
[[maybe_unused]] const int g_registered = oz_matrix_invert_register();
}

}  // namespace tarn::native
