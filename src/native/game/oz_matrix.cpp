// The engine's 4x4 matrix product, natively: each element four exact
// products of singles summed in extended precision in the guest's order for
// its row, rounded once to single. Also a JIT leaf.
//
// The sums are first made in double lanes, a row at a time: products of
// singles are exact there too, and each double partial sum is within 2^-53
// of itself of the exact one (the extended within 2^-64), so an element's
// band is 2^-50 of its partial sums' magnitudes, twice the bound and more.
// A product with an element the lanes cannot vouch for, or not finite, is
// made again in extended precision.
#include <cstdio>
#include <cstring>

#include "exact_math_frame.hpp"
#include "tarn/native/dispatch.h"
#include "tarn/native/leaves.h"
#include "tarn/native/overrides.h"

namespace tarn::native {
namespace {

using exact::Family;

// The order of k in each row's sum: a different order gives other bits.
constexpr int kOrder[4][4] = {{3, 2, 0, 1}, {3, 1, 2, 0}, {2, 0, 1, 3}, {3, 1, 2, 0}};

std::uint64_t g_verified = 0;

std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Within 64 bytes, as 32-bit differences either way.
bool near(std::uint32_t a, std::uint32_t b) { return a - b < 64 || b - a < 64; }

// The native answer leaves ECX and the x87 state as they were and ESP past
// the return address and both arguments.
void verify(const VexmCpu& entry, std::uint32_t eax, std::uint32_t edx, const float* result) {
  VexmCpu guest = exact::guest_copy(entry, Family::matrix, kMultiplyVa);
  bool output_same = std::memcmp(guest_host_ptr(entry.gpr[VEXM_ECX]), result, 64) == 0;
  std::uint32_t ecx = entry.gpr[VEXM_ECX], esp = entry.gpr[VEXM_ESP] + 12;
  const std::uint32_t* g = guest.gpr;
  if (output_same && eax == g[VEXM_EAX] && ecx == g[VEXM_ECX] && edx == g[VEXM_EDX] && esp == g[VEXM_ESP] &&
      exact::same_x87(entry.x87, guest.x87)) {
    exact::verified_line(Family::matrix, ++g_verified);
    return;
  }
  char pairs[256];
  std::snprintf(pairs, sizeof pairs, "eax %08x/%08x, ecx %08x/%08x, edx %08x/%08x, esp %08x/%08x, output %s", eax,
                g[VEXM_EAX], ecx, g[VEXM_ECX], edx, g[VEXM_EDX], esp, g[VEXM_ESP], output_same ? "same" : "differs");
  exact::disagree(Family::matrix, kMultiplyVa, pairs, "oz_matrix");
}

// Lane k of x in every lane.
template <int k>
TARN_LANES __m256d broadcast(__m256d x) {
  return _mm256_permute4x64_pd(x, k * 0x55);
}

// Row i of the product, with each element's three partial sums.
template <int i>
TARN_LANES __m128 product_row(const float* a, const __m256d (&b)[4], __m128i& sure) {
  using exact::magnitude;
  constexpr int k0 = kOrder[i][0], k1 = kOrder[i][1], k2 = kOrder[i][2], k3 = kOrder[i][3];
  __m256d r = _mm256_cvtps_pd(_mm_loadu_ps(a + 4 * i));
  __m256d s1 = _mm256_add_pd(_mm256_mul_pd(broadcast<k0>(r), b[k0]), _mm256_mul_pd(broadcast<k1>(r), b[k1]));
  __m256d s2 = _mm256_add_pd(s1, _mm256_mul_pd(broadcast<k2>(r), b[k2]));
  __m256d s3 = _mm256_add_pd(s2, _mm256_mul_pd(broadcast<k3>(r), b[k3]));
  __m256d size = _mm256_add_pd(_mm256_add_pd(magnitude(s1), magnitude(s2)), magnitude(s3));
  __m128 out = exact::single_within(s3, _mm256_mul_pd(size, _mm256_set1_pd(0x1p-50)), sure);
  exact::finite_lanes(out, sure);
  return out;
}

}  // namespace

namespace exact {

[[gnu::target("avx2")]] bool multiply_in_lanes(float* out, const float* a, const float* b) {
  const __m256d rows[4] = {_mm256_cvtps_pd(_mm_loadu_ps(b)), _mm256_cvtps_pd(_mm_loadu_ps(b + 4)),
                           _mm256_cvtps_pd(_mm_loadu_ps(b + 8)), _mm256_cvtps_pd(_mm_loadu_ps(b + 12))};
  __m128i sure = _mm_set1_epi32(-1);
  __m128 r0 = product_row<0>(a, rows, sure), r1 = product_row<1>(a, rows, sure);
  __m128 r2 = product_row<2>(a, rows, sure), r3 = product_row<3>(a, rows, sure);
  if (!all_sure(sure)) return false;
  _mm_storeu_ps(out, r0);
  _mm_storeu_ps(out + 4, r1);
  _mm_storeu_ps(out + 8, r2);
  _mm_storeu_ps(out + 12, r3);
  return true;
}

void multiply_extended(float* out, const float* a, const float* b) {
  for (int i = 0; i < 4; ++i) {
    const int* k = kOrder[i];
    const float* row = a + 4 * i;
    for (int j = 0; j < 4; ++j) {
      long double s = static_cast<long double>(row[k[0]]) * b[4 * k[0] + j];
      s += static_cast<long double>(row[k[1]]) * b[4 * k[1] + j];
      s += static_cast<long double>(row[k[2]]) * b[4 * k[2] + j];
      s += static_cast<long double>(row[k[3]]) * b[4 * k[3] + j];
      out[4 * i + j] = static_cast<float>(s);
    }
  }
}

}  // namespace exact

void oz_matrix44_multiply(float* out, const float* a, const float* b) {
  if (exact::lanes_available() && exact::multiply_in_lanes(out, a, b)) return;
  exact::multiply_extended(out, a, b);
}

int multiply_native(VexmCpu* cpu) {
  if (!exact::enabled(Family::matrix)) return 0;
  // Read first, so that a verify switch on a host that cannot verify stops
  // the run on the first call.
  bool verifying = exact::verifying(Family::matrix);
  if (!x87_exact_for_guest(&cpu->x87, 2)) return 0;
  std::uint32_t out = cpu->gpr[VEXM_ECX], left = exact::arg(cpu, 0), right = exact::arg(cpu, 1);
  bool in_place = out == left || out == right;
  // An output identical to an input is accepted even where it overlaps the
  // other one: the guest body multiplies into a temporary then.
  if (!in_place && (near(out, left) || near(out, right))) return 0;
  // Every input is read before the result reaches guest memory.
  float result[16];
  oz_matrix44_multiply(result, static_cast<const float*>(guest_host_ptr(left)),
                       static_cast<const float*>(guest_host_ptr(right)));
  std::uint32_t eax = in_place ? bits(result[15]) : left;
  std::uint32_t edx = in_place ? bits(result[14]) : right + 48;
  if (verifying) verify(*cpu, eax, edx, result);
  cpu->gpr[VEXM_EAX] = eax;
  cpu->gpr[VEXM_EDX] = edx;
  cpu->gpr[VEXM_ESP] += 12;
  exact::store_words(out, result, 16);
  return 1;
}

int multiply_leaf(VexmCpu* cpu) { return exact::verifying(Family::matrix) ? 0 : multiply_native(cpu); }

void tarn_override_10019520(VexmCpu* cpu) {
  if (!multiply_native(cpu)) x86_guest_body(cpu, kMathModule, kMultiplyVa);
}

int oz_matrix_register_overrides() {
  return x86_register_override_yielding(kMathModule, kMultiplyVa, tarn_override_10019520) +
         x86_register_override_leaf(kMathModule, kMultiplyVa, multiply_leaf);
}

namespace {
[[maybe_unused]] const int g_registered = oz_matrix_register_overrides();
}

}  // namespace tarn::native
