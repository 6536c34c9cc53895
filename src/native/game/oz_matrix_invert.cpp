// The engine's 4x4 matrix inverse, natively: the guest's eighteen 2x2
// minors rounded to single, sixteen cofactors in extended precision, the
// determinant from the unrounded cofactors, and the adjugate scaled by its
// reciprocal; its result codes come from two pointers in dorUZOduv.dll.
// Also a JIT leaf.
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

exact::ModuleBase g_math;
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

}  // namespace

int all_finite(const float* m) {
  for (int i = 0; i < 16; ++i) {
    if (!finite(m[i])) return 0;
  }
  return 1;
}

int oz_matrix44_invert(float* out, const float* m, std::uint16_t* cc) {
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

int invert_native(VexmCpu* cpu) {
  if (!exact::enabled(Family::invert) || !x87_exact_for_guest(&cpu->x87, 8)) return 0;
  std::uint32_t out = cpu->gpr[VEXM_ECX], result_at = exact::arg(cpu, 0);
  float m[16], inverse[16];
  std::memcpy(m, guest_host_ptr(exact::arg(cpu, 1)), 64);
  std::uint16_t cc = 0;
  int how = oz_matrix44_invert(inverse, m, &cc);
  if (how == 0) return 0;
  std::uint32_t base = exact::module_base(g_math, Family::invert, "oz_matrix_invert", "invert");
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
  if (exact::verifying(Family::invert)) verify(*cpu, a, how == 2 ? inverse : nullptr);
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
