// The frame the exact-math override families share: their switches, read
// once on first use; the guest-body run and the comparisons of the verify
// modes with their shared messages; module bases looked up once; and stores
// into guest memory that pass the write watch word by word.
//
// A new family adds its row to TARN_EXACT_FAMILIES and, in its own source
// file, answers with enabled()/verifying(), runs guest_copy() to verify,
// counts agreements with verified_line() (or power_of_four for its own
// breakdown), ends a disagreement with disagree() and finds its module with
// module_base().
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "tarn/native/exact_math.h"
#include "tarn/native/guest_memory.h"
#include "vexmill/cpu.h"

// family, module, switch (null: the override has none), verify switch,
// verify switch read through x87_verify_requested.
#define TARN_EXACT_FAMILIES(X)                                                              \
  X(matrix, tarn::native::kMathModule, "math.matrix", "math.matrix_verify", true)             \
  X(invert, tarn::native::kMathModule, "math.invert", "math.invert_verify", true)             \
  X(skin, tarn::native::kMathModule, "math.skin", "math.skin_verify", false)                  \
  X(box_cull, tarn::native::kSceneModule, "sg.box_cull", "sg.box_cull_verify", true)          \
  X(attr_stack, tarn::native::kSceneModule, "sg.attr_stack", "sg.attr_stack_verify", false)   \
  X(vtx_swizzle, tarn::native::kVertexGfxModule, nullptr, "gfx.vtx_swizzle_verify", false)    \
  X(vtx_builder, tarn::native::kVertexExeModule, nullptr, "gfx.vtx_builder_verify", false)

namespace tarn::native::exact {

enum class Family : int {
#define TARN_EXACT_FAMILY_ID(family, module, enable, verify, x87) family,
  TARN_EXACT_FAMILIES(TARN_EXACT_FAMILY_ID)
#undef TARN_EXACT_FAMILY_ID
};

struct Switches {
  const char* module;
  const char* enable;
  const char* verify;
  bool x87;
  int enabled;    // -1 until read, then 0 or 1
  int verifying;  // the same
};
extern Switches g_switches[];

void read_enabled(Switches& s);
void read_verifying(Switches& s);

inline Switches& switches(Family f) { return g_switches[static_cast<int>(f)]; }
inline bool enabled(Family f) {
  Switches& s = switches(f);
  if (s.enabled < 0) read_enabled(s);
  return s.enabled != 0;
}
inline bool verifying(Family f) {
  Switches& s = switches(f);
  if (s.verifying < 0) read_verifying(s);
  return s.verifying != 0;
}

// The host's SSE unit rounds to nearest with denormals kept: its double and
// single arithmetic is IEEE's, as the x87 unit's is at 0x037F.
inline bool sse_rounds_to_nearest() { return (_mm_getcsr() & 0xFFC0) == 0x1F80; }

// Extended arithmetic done in double, four AVX2 lanes at a time. A value
// computed in double lies within a known band of the one the x87 unit
// computes; when every value in the band rounds to one single, that single
// is the guest's. Otherwise, and on hosts without AVX2, the routine is done
// in extended precision instead.
bool lanes_available();

#define TARN_LANES [[gnu::target("avx2"), gnu::always_inline]] inline

TARN_LANES __m256d magnitude(__m256d x) {
  return _mm256_and_pd(x, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF)));
}
// The singles x rounds to; a lane of `sure` is cleared where the band of
// half width `band` around x does not round to one single (bit for bit: -0
// and +0 differ). The band is taken about |x|, rounding being symmetric, so
// that a zero with no band keeps its sign; one that straddles zero shows as
// ends of two signs.
TARN_LANES __m128 single_within(__m256d x, __m256d band, __m128i& sure) {
  __m256d size = magnitude(x);
  __m128 lo = _mm256_cvtpd_ps(_mm256_sub_pd(size, band)), hi = _mm256_cvtpd_ps(_mm256_add_pd(size, band));
  sure = _mm_and_si128(sure, _mm_cmpeq_epi32(_mm_castps_si128(lo), _mm_castps_si128(hi)));
  return _mm256_cvtpd_ps(x);
}

// Clears the lanes of `sure` whose single is an infinity or a NaN.
TARN_LANES void finite_lanes(__m128 x, __m128i& sure) {
  const __m128i exponent = _mm_set1_epi32(0x7F800000);
  sure = _mm_andnot_si128(_mm_cmpeq_epi32(_mm_and_si128(_mm_castps_si128(x), exponent), exponent), sure);
}
TARN_LANES bool all_sure(__m128i sure) { return _mm_movemask_epi8(sure) == 0xFFFF; }

// The x87 routines each way: in lanes (false, or 0, where the lanes cannot
// vouch for every bit) and in extended precision.
bool multiply_in_lanes(float* out, const float* a, const float* b);
void multiply_extended(float* out, const float* a, const float* b);
int invert_in_lanes(float* out, const float* m, std::uint16_t* cc);
int invert_extended(float* out, const float* m, std::uint16_t* cc);

// The byte ranges [a, a + n) and [b, b + m) of guest memory meet (32-bit
// addresses, which wrap; n and m from 1, n + m - 1 below 2^32): a - b lies
// in (-n, m), one unsigned compare once shifted by n - 1.
inline bool ranges_meet(std::uint32_t a, std::uint32_t n, std::uint32_t b, std::uint32_t m) {
  return a - b + (n - 1) < m + (n - 1);
}

// Argument i (from 0) of the call being answered.
inline std::uint32_t arg(const VexmCpu* cpu, int i) { return guest_read32(cpu->gpr[VEXM_ESP] + 4 + 4 * i); }

// The guest's own body of the family's function at va, run on a copy of
// the CPU record as it was at entry; the copy afterwards.
VexmCpu guest_copy(const VexmCpu& entry, Family f, std::uint32_t va);
// TOP, tags, control and status words equal.
bool same_x87(const VexmX87& a, const VexmX87& b);

inline bool power_of_four(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0 && (n & 0x5555555555555555ull); }
// Logs "<verify switch>: N native answers match the guest body" when N is a
// power of four.
void verified_line(Family f, std::uint64_t count);
// Logs "<verify switch>: the native <module>!<va> disagrees with the guest
// body: <pairs>. <unit> is wrong; not continuing." and aborts.
[[noreturn]] void disagree(Family f, std::uint32_t va, const char* pairs, const char* unit);

// The family's module base, looked up on first use; an unmapped module at
// that point stops the run: "<unit>: <module> is not mapped, yet its <what>
// override ran; not continuing."
std::uint32_t module_base(Family f, const char* unit, const char* what);

// `count` 32-bit words to guest memory; a store onto the armed write watch
// is reported for its own word.
inline void store_words(std::uint32_t addr, const void* words, std::uint32_t count) {
  if (tarn_write_watch_addr == 0 || tarn_write_watch_addr - addr >= 4 * count) {
    __builtin_memcpy(guest_host_ptr(addr), words, 4 * count);
    return;
  }
  const auto* w = static_cast<const std::uint32_t*>(words);
  for (std::uint32_t i = 0; i < count; ++i) guest_write32(addr + 4 * i, w[i]);
}

}  // namespace tarn::native::exact
