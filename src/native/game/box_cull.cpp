// The scene graph's box visibility test, natively: the eight corners of a
// box carried through the clip matrix in extended precision with the
// guest's grouping, classified against the six clip planes, and a guard
// band for boxes that straddle them. The whole test, the corners and the
// classification are each an override and a JIT leaf.
//
// For the common f = 0, bounds on the exact plane values decide most boxes
// before any corner is made: a verdict that clears its bound is the one the
// rounded corners give. The corners themselves are made in four double
// lanes, one per clip coordinate, where each lies within a band of the
// extended value that rounds to one single; the extended path otherwise.
#include <immintrin.h>

#include <cstdio>
#include <cstring>

#include "exact_math_frame.hpp"
#include "tarn/log.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/leaves.h"
#include "tarn/native/overrides.h"

namespace tarn::native {
namespace {

using exact::Family;
using Wide = long double;

constexpr std::uint32_t kPreferredBase = 0x10000000;
constexpr std::uint32_t kExponent = 0x7F800000;

struct Counts {
  std::uint64_t corners, classify, driver, undecided;
};
Counts g_counts{};

std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
float single(std::uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
bool finite(float f) { return (bits(f) & kExponent) != kExponent; }
bool is_nan(float f) { return (bits(f) & 0x7FFFFFFF) > kExponent; }
bool any_nan(const float* v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    if (is_nan(v[i])) return true;
  }
  return false;
}

Wide rounded(Wide x) { return static_cast<float>(x); }

std::uint32_t base() { return exact::module_base(Family::box_cull, "box_cull", "box-test"); }
float module_single(std::uint32_t offset) { return single(guest_read32(base() + offset)); }
BoxCullGuardBand guard_band() { return {module_single(kGuardBandOffset), module_single(kGuardPartnerOffset)}; }

// A clip coordinate's value at the minimum corner and its x, y and z edge
// terms.
struct Terms {
  Wide base, a, b, d;
};

// Clip coordinate c's base and edge terms, rounded as the guest rounds
// them: x keeps everything extended, y rounds base, b and d, z and w all.
Terms terms(int c, const float* mn, const float* ext, const float* m) {
  Terms t;
  t.base = ((Wide(m[8 + c]) * mn[2] + Wide(m[c]) * mn[0]) + Wide(m[4 + c]) * mn[1]) + m[12 + c];
  t.d = Wide(m[8 + c]) * ext[2];
  t.b = Wide(m[4 + c]) * ext[1];
  t.a = Wide(m[c]) * ext[0];
  if (c >= 1) {
    t.base = rounded(t.base);
    t.b = rounded(t.b);
    t.d = rounded(t.d);
  }
  if (c >= 2) t.a = rounded(t.a);
  return t;
}

// Corner k of a coordinate, rounded once by the store.
float corner(int k, const Terms& t, Wide f) {
  switch (k) {
    case 0: return static_cast<float>(t.base);
    case 1: return static_cast<float>(((t.a + t.b) * f + t.base) + t.d);
    case 2: return static_cast<float>(((t.a + t.d) * f + t.base) + t.b);
    case 3: return static_cast<float>(((t.a * f + t.base) + t.d) + t.b);
    case 4: return static_cast<float>(((t.b + t.d) * f + t.base) + t.a);
    case 5: return static_cast<float>(((t.b * f + t.base) + t.d) + t.a);
    case 6: return static_cast<float>(((t.d * f + t.base) + t.b) + t.a);
    default: return static_cast<float>(((t.base + t.d) + t.b) + t.a);
  }
}

// f32(-w - v) and f32(v - w) as the guest's x87 code makes them: the same
// operations with the same operands, so that NaNs come out alike.
float below(float w, float v) {
  Wide r;
  asm("fchs\n\tfsubs %2" : "=t"(r) : "0"(static_cast<Wide>(w)), "m"(v));
  return static_cast<float>(r);
}
float above(float v, float w) {
  Wide r;
  asm("fsubs %2" : "=t"(r) : "0"(static_cast<Wide>(v)), "m"(w));
  return static_cast<float>(r);
}

// Finite singles as signed integers in their order, -0 below +0.
std::int32_t ordered(std::uint32_t b) { return static_cast<std::int32_t>(b ^ ((0u - (b >> 31)) & 0x7FFFFFFF)); }
__m128i ordered(__m128i v) { return _mm_xor_si128(v, _mm_and_si128(_mm_srai_epi32(v, 31), _mm_set1_epi32(0x7FFFFFFF))); }

// The lanes of corners 4h..4h+3: x, y, z and w across them.
struct Lanes {
  __m128i x, y, z, w;
};
Lanes transpose(const float* c) {
  __m128 r0 = _mm_loadu_ps(c), r1 = _mm_loadu_ps(c + 4), r2 = _mm_loadu_ps(c + 8), r3 = _mm_loadu_ps(c + 12);
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  return {_mm_castps_si128(r0), _mm_castps_si128(r1), _mm_castps_si128(r2), _mm_castps_si128(r3)};
}

bool all_finite(const float* v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    if (!finite(v[i])) return false;
  }
  return true;
}

// After the native answer is complete and before the registers are set: the
// guest body on a copy, its ESP, x87 state, EAX (but for corners) and
// output words against the native's.
void verify_or_abort(const VexmCpu* cpu, std::uint32_t va, std::uint32_t eax, std::uint16_t status,
                     std::uint32_t output, const float* values, unsigned count) {
  VexmCpu guest = exact::guest_copy(*cpu, Family::box_cull, va);
  unsigned differs = count;
  for (unsigned i = 0; i < count && differs == count; ++i) {
    if (guest_read32(output + 4 * i) != bits(values[i])) differs = i;
  }
  VexmX87 x87 = cpu->x87;
  x87.status = status;
  std::uint32_t esp = cpu->gpr[VEXM_ESP] + 4;
  bool eax_same = va == kBoxCornersVa || guest.gpr[VEXM_EAX] == eax;
  if (differs == count && eax_same && guest.gpr[VEXM_ESP] == esp && exact::same_x87(x87, guest.x87)) {
    Counts& n = g_counts;
    n.corners += va == kBoxCornersVa;
    n.classify += va == kBoxClassifyVa;
    n.driver += va == kBoxTestVa;
    std::uint64_t total = n.corners + n.classify + n.driver;
    if (exact::power_of_four(total)) {
      tarn_log_info("sg.box_cull_verify: %llu native answers match the guest body (corners %llu, classify %llu, "
                    "driver %llu; %llu calls undecided or recomposing, run as guest body)\n",
                    static_cast<unsigned long long>(total), static_cast<unsigned long long>(n.corners),
                    static_cast<unsigned long long>(n.classify), static_cast<unsigned long long>(n.driver),
                    static_cast<unsigned long long>(n.undecided));
    }
    return;
  }
  char pairs[256];
  std::snprintf(pairs, sizeof pairs, "eax %08x/%08x, esp %08x/%08x, x87 status %04x/%04x, top %u/%u, output word %u of %u",
                eax, guest.gpr[VEXM_EAX], esp, guest.gpr[VEXM_ESP], status, guest.x87.status, cpu->x87.top,
                guest.x87.top, differs, count);
  exact::disagree(Family::box_cull, va, pairs, "box_cull");
}

// A declined call, counted while verifying.
int undecided() {
  if (exact::verifying(Family::box_cull)) ++g_counts.undecided;
  return 0;
}

// The x87 preconditions of the corners' extended arithmetic; the verify
// switch is read first, so that on a host that cannot verify the first call
// stops the run.
bool exact_for(const VexmCpu* cpu, unsigned slots) {
  if (!exact::enabled(Family::box_cull)) return false;
  exact::verifying(Family::box_cull);
  return x87_exact_for_guest(&cpu->x87, slots) != 0;
}

void answer(VexmCpu* cpu, int verdict, std::uint16_t status) {
  cpu->gpr[VEXM_EAX] = static_cast<std::uint32_t>(verdict);
  cpu->x87.status = status;
  cpu->gpr[VEXM_ESP] += 4;
}

// With f = 0 and a nonzero base the f products add a zero that changes
// nothing: each corner is the base plus its edge terms. In double the
// products of two singles are exact, and each of at most six sums lies
// within 2^-53 of its magnitude, which the sum S of the seven terms' sizes
// bounds, of the value made in double, the extended one within 2^-64 of
// it: so both lie within S 2^-49 of each other.
[[gnu::target("avx2")]] bool corners_in_lanes(float out[32], const float* mn, const float* ext, const float* m) {
  using exact::magnitude;
  const __m256d r0 = _mm256_cvtps_pd(_mm_loadu_ps(m)), r1 = _mm256_cvtps_pd(_mm_loadu_ps(m + 4));
  const __m256d r2 = _mm256_cvtps_pd(_mm_loadu_ps(m + 8)), r3 = _mm256_cvtps_pd(_mm_loadu_ps(m + 12));
  const __m256d t0 = _mm256_mul_pd(r0, _mm256_set1_pd(mn[0])), t1 = _mm256_mul_pd(r1, _mm256_set1_pd(mn[1]));
  const __m256d t2 = _mm256_mul_pd(r2, _mm256_set1_pd(mn[2]));
  __m256d base = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(t2, t0), t1), r3);
  __m256d a = _mm256_mul_pd(r0, _mm256_set1_pd(ext[0])), b = _mm256_mul_pd(r1, _mm256_set1_pd(ext[1]));
  __m256d d = _mm256_mul_pd(r2, _mm256_set1_pd(ext[2]));
  __m256d size = _mm256_add_pd(_mm256_add_pd(magnitude(t0), magnitude(t1)), _mm256_add_pd(magnitude(t2), magnitude(r3)));
  size = _mm256_add_pd(size, _mm256_add_pd(_mm256_add_pd(magnitude(a), magnitude(b)), magnitude(d)));
  const __m256d band = _mm256_mul_pd(size, _mm256_set1_pd(0x1p-49));
  // Lane 0 (x) keeps everything extended; y rounds base, b and d to single,
  // z and w all four. The products round alike both ways, being exact.
  __m128i sure = _mm_set1_epi32(-1);
  __m256d base_single = _mm256_cvtps_pd(exact::single_within(base, band, sure));
  sure = _mm_or_si128(sure, _mm_setr_epi32(-1, 0, 0, 0));
  // The base must be nonzero: beyond its band in x, a nonzero single in y,
  // z and w.
  __m256d nonzero = _mm256_blend_pd(_mm256_cmp_pd(magnitude(base), band, _CMP_GT_OQ),
                                    _mm256_cmp_pd(base_single, _mm256_setzero_pd(), _CMP_NEQ_OQ), 0xE);
  if (_mm256_movemask_pd(nonzero) != 0xF) return false;
  base = _mm256_blend_pd(base, base_single, 0xE);
  a = _mm256_blend_pd(a, _mm256_cvtps_pd(_mm256_cvtpd_ps(a)), 0xC);
  b = _mm256_blend_pd(b, _mm256_cvtps_pd(_mm256_cvtpd_ps(b)), 0xE);
  d = _mm256_blend_pd(d, _mm256_cvtps_pd(_mm256_cvtpd_ps(d)), 0xE);
  const __m256d bd = _mm256_add_pd(base, d), bb = _mm256_add_pd(base, b), bdb = _mm256_add_pd(bd, b);
  const __m256d v[8] = {base, bd, bb, bdb, _mm256_add_pd(base, a), _mm256_add_pd(bd, a), _mm256_add_pd(bb, a),
                        _mm256_add_pd(bdb, a)};
  __m128 c[8];
  for (int k = 0; k < 8; ++k) {
    c[k] = exact::single_within(v[k], band, sure);
    exact::finite_lanes(c[k], sure);
  }
  if (!exact::all_sure(sure)) return false;
  for (int k = 0; k < 8; ++k) _mm_storeu_ps(out + 4 * k, c[k]);
  return true;
}

}  // namespace

void box_cull_extent(float ext[3], const float box[6]) {
  for (int i = 0; i < 3; ++i) ext[i] = box[3 + i] - box[i];
}

void box_cull_corners(float out[32], const float min[3], const float ext[3], const float m[16], float f) {
  if (f == 0 && exact::lanes_available() && all_finite(min, 3) && all_finite(ext, 3) && all_finite(m, 16) &&
      corners_in_lanes(out, min, ext, m)) {
    return;
  }
  const Wide factor = f;
  for (int c = 0; c < 4; ++c) {
    Terms t = terms(c, min, ext, m);
    for (int k = 0; k < 8; ++k) out[4 * k + c] = corner(k, t, factor);
  }
}

void box_cull_corners_guest_order(float out[32], const float min[3], const float ext[3], const float m[16],
                                  float f) {
  const Wide factor = f;
  Terms t[4];
  for (int c = 0; c < 4; ++c) t[c] = terms(c, min, ext, m);
  for (int k = 0; k < 8; ++k) {
    for (int c = 0; c < 4; ++c) out[4 * k + c] = corner(k, t[c], factor);
  }
}

unsigned box_cull_corner_code(const float corner[4]) {
  std::uint32_t w = bits(corner[3]);
  std::int32_t up = ordered(w), down = ordered(w ^ 0x80000000u);
  unsigned code = 0;
  for (int j = 0; j < 3; ++j) {
    std::int32_t v = ordered(bits(corner[j]));
    code |= (down < v ? 1u : 0u) << (2 * j) | (v < up ? 1u : 0u) << (2 * j + 1);
  }
  return code;
}

unsigned box_cull_corner_code_extended(const float corner[4]) {
  unsigned code = 0;
  for (int j = 0; j < 3; ++j) {
    code |= (bits(below(corner[3], corner[j])) >> 31) << (2 * j);
    code |= (bits(above(corner[j], corner[3])) >> 31) << (2 * j + 1);
  }
  return code;
}

int box_cull_classify(const float corners[32]) {
  std::uint32_t w_signs = ~0u;
  for (int k = 0; k < 8; ++k) w_signs &= bits(corners[4 * k + 3]);
  if (w_signs >> 31) return kBoxCulled;
  unsigned any = 0, all = 63;
  if (all_finite(corners, 32)) {
    // Eight corners in two groups of four lanes: each plane's inside mask.
    Lanes lo = transpose(corners), hi = transpose(corners + 16);
    const __m128i sign = _mm_set1_epi32(static_cast<int>(0x80000000u));
    __m128i inside[6][2];
    const Lanes* groups[2] = {&lo, &hi};
    for (int h = 0; h < 2; ++h) {
      const Lanes& g = *groups[h];
      __m128i up = ordered(g.w), down = ordered(_mm_xor_si128(g.w, sign));
      const __m128i axes[3] = {ordered(g.x), ordered(g.y), ordered(g.z)};
      for (int j = 0; j < 3; ++j) {
        inside[2 * j][h] = _mm_cmpgt_epi32(axes[j], down);
        inside[2 * j + 1][h] = _mm_cmpgt_epi32(up, axes[j]);
      }
    }
    any = 0;
    all = 0;
    for (int p = 0; p < 6; ++p) {
      any |= (_mm_movemask_epi8(_mm_or_si128(inside[p][0], inside[p][1])) != 0 ? 1u : 0u) << p;
      all |= (_mm_movemask_epi8(_mm_and_si128(inside[p][0], inside[p][1])) == 0xFFFF ? 1u : 0u) << p;
    }
  } else {
    for (int k = 0; k < 8; ++k) {
      const float* c = corners + 4 * k;
      unsigned code = all_finite(c, 4) ? box_cull_corner_code(c) : box_cull_corner_code_extended(c);
      any |= code;
      all &= code;
    }
  }
  if (any != 63) return kBoxCulled;
  return all == 63 ? kBoxInside : kBoxStraddling;
}

int box_cull_guard_band(const float corners[32], BoxCullGuardBand band) {
  if (!finite(band.g) || !all_finite(corners, 32)) return 0;
  float zg[8];
  for (int k = 0; k < 8; ++k) {
    zg[k] = corners[4 * k + 2] * band.g;
    if (!finite(zg[k])) return 0;
  }
  if (band.g == band.h) return kBoxPastBand;
  // x g and y g are exact in double.
  const double g = band.g;
  for (int k = 0; k < 8; ++k) {
    const float* c = corners + 4 * k;
    double x = c[0] * g, y = c[1] * g, w = c[3];
    if (!(-w < x && x < w && -w < y && y < w && -c[3] < zg[k] && zg[k] < c[3])) return kBoxPastBand;
  }
  return kBoxInBand;
}

std::uint16_t box_cull_guard_band_status(std::uint16_t status, BoxCullGuardBand band) {
  std::uint16_t cc = band.g < band.h ? 0x0100 : band.g == band.h ? 0x4000 : 0;
  return static_cast<std::uint16_t>((status & ~0x4700) | cc);
}

int box_cull_bounded_verdict(const float min[3], const float ext[3], const float m[16], float f,
                             BoxCullVerdict* verdict) {
  if (f != 0) return 0;
  // Per clip coordinate: the value at the minimum corner, the edge terms and
  // the bound on the rounded corners' distance from the exact ones.
  double base[4], edge[4][3], e[4];
  for (int c = 0; c < 4; ++c) {
    double t0 = static_cast<double>(m[c]) * min[0], t1 = static_cast<double>(m[4 + c]) * min[1];
    double t2 = static_cast<double>(m[8 + c]) * min[2], t3 = m[12 + c];
    edge[c][0] = static_cast<double>(m[c]) * ext[0];
    edge[c][1] = static_cast<double>(m[4 + c]) * ext[1];
    edge[c][2] = static_cast<double>(m[8 + c]) * ext[2];
    base[c] = ((t0 + t1) + t2) + t3;
    double size = __builtin_fabs(t0) + __builtin_fabs(t1) + __builtin_fabs(t2) + __builtin_fabs(t3) +
                  __builtin_fabs(edge[c][0]) + __builtin_fabs(edge[c][1]) + __builtin_fabs(edge[c][2]);
    if (!(size <= 0x1p100)) return 0;  // NaN too
    e[c] = size * 0x1p-20 + 0x1p-140;
  }
  // Planes 0 to 5: w + s v for v = x, y, z and s = +1, -1 (inside where
  // positive); plane 6: w alone. Each linear over the corners: its value at
  // the minimum corner plus the edge terms each corner adds.
  double most[7], least[7], bound[7];
  for (int p = 0; p < 7; ++p) {
    int j = p < 6 ? p / 2 : 0;
    double s = p == 6 ? 0.0 : p % 2 ? -1.0 : 1.0;
    most[p] = least[p] = base[3] + s * base[j];
    for (int i = 0; i < 3; ++i) {
      double t = edge[3][i] + s * edge[j][i];
      (t > 0 ? most[p] : least[p]) += t;
    }
    bound[p] = p == 6 ? e[3] : e[j] + e[3];
  }
  bool culled = most[6] < -bound[6], decided = most[6] > bound[6], inside = true, straddled = false;
  for (int p = 0; p < 6; ++p) {
    culled = culled || most[p] < -bound[p];
    decided = decided && most[p] > bound[p];
    inside = inside && least[p] > bound[p];
    straddled = straddled || least[p] < -bound[p];
  }
  if (culled) {
    *verdict = kBoxCulled;
    return 1;
  }
  if (!decided || !(inside || straddled)) return 0;
  *verdict = inside ? kBoxInside : kBoxStraddling;
  return 1;
}

int classify_corners(const float corners[32], std::uint16_t* status) {
  if (int verdict = box_cull_classify(corners)) return verdict;
  BoxCullGuardBand band = guard_band();
  int verdict = box_cull_guard_band(corners, band);
  if (verdict) *status = box_cull_guard_band_status(*status, band);
  return verdict;
}

std::uint32_t attribute_matrix(std::uint32_t state, std::uint32_t meta_global) {
  std::uint32_t meta = guest_read32(meta_global - kPreferredBase + base());
  std::uint32_t index = guest_read32(state + 68 + 4 * guest_read32(meta + 8));
  std::uint32_t stack = guest_read32(guest_read32(guest_read32(state + 16) + 16) + 4 * index);
  std::uint32_t current = guest_read32(stack + 24), count = guest_read32(stack + 8);
  std::uint32_t element = static_cast<std::int32_t>(current) >= 0 ? guest_read32(guest_read32(stack + 16) + 4 * current)
                          : count != 0 ? guest_read32(guest_read32(stack + 16) + 4 * (count - 1))
                                       : guest_read32(stack + 20);
  return element + 12;
}

int driver_native(VexmCpu* cpu) {
  if (!exact_for(cpu, 6)) return 0;
  std::uint32_t tester = exact::arg(cpu, 0), box = exact::arg(cpu, 1), state = tester + kBoxTestState;
  // Matrices changed since the clip matrix was made: the guest body makes
  // it again.
  if (guest_read32(tester + kBoxTestCachedFirst) != attribute_matrix(state, kClipMetaFirst) ||
      guest_read32(tester + kBoxTestCachedSecond) != attribute_matrix(state, kClipMetaSecond)) {
    return undecided();
  }
  float b[6], m[16], f = module_single(kCornerFactorOffset);
  std::memcpy(b, guest_host_ptr(box + kBoxSingles), sizeof b);
  std::memcpy(m, guest_host_ptr(tester + kBoxTestClip), sizeof m);
  // With one NaN source the x87 unit's choice between two NaNs never
  // arises; with more it would.
  if (any_nan(b, 6) || any_nan(m, 16) || is_nan(f)) return undecided();
  float ext[3], corners[32];
  box_cull_extent(ext, b);
  BoxCullVerdict bounded;
  std::uint16_t status = cpu->x87.status;
  int verdict;
  if (box_cull_bounded_verdict(b, ext, m, f, &bounded) && bounded != kBoxStraddling) {
    verdict = bounded;
  } else {
    box_cull_corners(corners, b, ext, m, f);
    verdict = classify_corners(corners, &status);
    if (!verdict) return undecided();
  }
  if (exact::verifying(Family::box_cull)) verify_or_abort(cpu, kBoxTestVa, verdict, status, 0, nullptr, 0);
  answer(cpu, verdict, status);
  return 1;
}

int corners_native(VexmCpu* cpu) {
  if (!exact_for(cpu, 6)) return 0;
  std::uint32_t out = exact::arg(cpu, 0), at_min = exact::arg(cpu, 1), at_ext = exact::arg(cpu, 2);
  std::uint32_t at_m = exact::arg(cpu, 3);
  // The guest body reads its inputs while it writes the corners.
  if (exact::ranges_meet(out, 128, at_min, 12) || exact::ranges_meet(out, 128, at_ext, 12) ||
      exact::ranges_meet(out, 128, at_m, 64)) {
    return undecided();
  }
  float mn[3], ext[3], m[16], f = module_single(kCornerFactorOffset), corners[32];
  std::memcpy(mn, guest_host_ptr(at_min), sizeof mn);
  std::memcpy(ext, guest_host_ptr(at_ext), sizeof ext);
  std::memcpy(m, guest_host_ptr(at_m), sizeof m);
  if (any_nan(mn, 3) || any_nan(ext, 3) || any_nan(m, 16) || is_nan(f)) return undecided();
  box_cull_corners(corners, mn, ext, m, f);
  if (exact::verifying(Family::box_cull)) {
    verify_or_abort(cpu, kBoxCornersVa, cpu->gpr[VEXM_EAX], cpu->x87.status, out, corners, 32);
  }
  cpu->gpr[VEXM_ESP] += 4;
  exact::store_words(out, corners, 32);
  return 1;
}

int classify_native(VexmCpu* cpu) {
  if (!exact::enabled(Family::box_cull)) return 0;
  exact::verifying(Family::box_cull);
  if (!x87_guest_order_applies(&cpu->x87, 3)) return 0;
  float corners[32];
  std::memcpy(corners, guest_host_ptr(exact::arg(cpu, 0)), sizeof corners);
  std::uint16_t status = cpu->x87.status;
  int verdict = classify_corners(corners, &status);
  if (!verdict) return undecided();
  if (exact::verifying(Family::box_cull)) verify_or_abort(cpu, kBoxClassifyVa, verdict, status, 0, nullptr, 0);
  answer(cpu, verdict, status);
  return 1;
}

int driver_leaf(VexmCpu* cpu) { return exact::verifying(Family::box_cull) ? 0 : driver_native(cpu); }
int corners_leaf(VexmCpu* cpu) { return exact::verifying(Family::box_cull) ? 0 : corners_native(cpu); }
int classify_leaf(VexmCpu* cpu) { return exact::verifying(Family::box_cull) ? 0 : classify_native(cpu); }

void tarn_override_10047470(VexmCpu* cpu) {
  if (!driver_native(cpu)) x86_guest_body(cpu, kSceneModule, kBoxTestVa);
}
void tarn_override_10047570(VexmCpu* cpu) {
  if (!corners_native(cpu)) x86_guest_body(cpu, kSceneModule, kBoxCornersVa);
}
void tarn_override_100478e0(VexmCpu* cpu) {
  if (!classify_native(cpu)) x86_guest_body(cpu, kSceneModule, kBoxClassifyVa);
}

int box_cull_register_overrides() {
  return x86_register_override(kSceneModule, kBoxTestVa, tarn_override_10047470) +
         x86_register_override(kSceneModule, kBoxCornersVa, tarn_override_10047570) +
         x86_register_override(kSceneModule, kBoxClassifyVa, tarn_override_100478e0) +
         x86_register_override_leaf(kSceneModule, kBoxTestVa, driver_leaf) +
         x86_register_override_leaf(kSceneModule, kBoxCornersVa, corners_leaf) +
         x86_register_override_leaf(kSceneModule, kBoxClassifyVa, classify_leaf);
}

namespace {
[[maybe_unused]] const int g_registered = box_cull_register_overrides();
}

}  // namespace tarn::native
