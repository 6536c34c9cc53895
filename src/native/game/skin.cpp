// The engine's blended and rigid skinning loops, natively: single-precision
// SSE with the guest's order of operations and of operands, vertex by
// vertex in the guest loop's order (outputs may overwrite later inputs),
// leaving the argument slots and registers as the guest loop does.
#include <xmmintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exact_math_frame.hpp"
#include "tarn/log.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/overrides.h"

namespace tarn::native {
namespace {

using exact::Family;

// The eight arguments; for rigid skinning the fifth is the index stride.
struct SkinCall {
  std::uint32_t positions, count, weights, indices, per_vertex, palette, output, stride;
};
// What the loop leaves in EAX and ECX.
struct SkinResult {
  std::uint32_t eax, ecx;
};

std::uint64_t g_blend_verified = 0, g_rigid_verified = 0;

// One guest MULPS or ADDPS. With two NaN operands the first one's payload
// survives, so the operands keep the guest's order, which the compiler may
// swap in a commutative intrinsic.
inline __m128 mulps(__m128 a, __m128 b) {
  asm("mulps %1, %0" : "+x"(a) : "x"(b));
  return a;
}
inline __m128 addps(__m128 a, __m128 b) {
  asm("addps %1, %0" : "+x"(a) : "x"(b));
  return a;
}

// Lane c: ((M[c] x + M[4+c] y) + M[8+c] z) + M[12+c].
inline __m128 transform(__m128 p, const float* bone) {
  __m128 t = mulps(_mm_loadu_ps(bone), _mm_shuffle_ps(p, p, 0x00));
  t = addps(t, mulps(_mm_loadu_ps(bone + 4), _mm_shuffle_ps(p, p, 0x55)));
  t = addps(t, mulps(_mm_loadu_ps(bone + 8), _mm_shuffle_ps(p, p, 0xAA)));
  return addps(t, _mm_loadu_ps(bone + 12));
}

// From 0: out = out + w t, bone by bone.
inline __m128 blend(__m128 p, const std::uint8_t* bones, const float* weights, unsigned n, const float* palette) {
  __m128 out = _mm_setzero_ps();
  for (unsigned i = 0; i < n; ++i) out = addps(out, mulps(_mm_set1_ps(weights[i]), transform(p, palette + 16 * bones[i])));
  return out;
}

const void* host(std::uint32_t addr) { return guest_host_ptr(addr); }
const float* floats(std::uint32_t addr) { return static_cast<const float*>(guest_host_ptr(addr)); }
const std::uint8_t* bytes(std::uint32_t addr) { return static_cast<const std::uint8_t*>(guest_host_ptr(addr)); }

// What verify keeps: each vertex's 12 output bytes before the native wrote
// them, and after.
struct Kept {
  std::uint8_t* before;
  std::uint8_t* native;
};

Kept keep(std::uint32_t count) {
  std::uint64_t size = static_cast<std::uint64_t>(count) * 12;
  auto* block = static_cast<std::uint8_t*>(std::malloc(2 * size));
  if (!block) {
    tarn_log_error("math.skin_verify: no memory for %u vertices; not continuing.\n", count);
    std::abort();
  }
  return {block, block + size};
}

std::uint32_t output_of(const SkinCall& c, std::uint32_t v) { return c.output + v * c.stride; }

// One vertex's output, its earlier bytes kept when verifying.
inline void put(std::uint32_t at, __m128 value, std::uint8_t* before) {
  float out[4];
  _mm_storeu_ps(out, value);
  if (before) std::memcpy(before, host(at), 12);
  exact::store_words(at, out, 3);
}

// The guest body runs on the state before the native's: the two argument
// slots and then the outputs put back, the latter in reverse vertex order so
// that a vertex written twice ends as it began.
void verify(const VexmCpu& entry, std::uint32_t va, const SkinCall& c, SkinResult r, std::uint32_t edx,
            const Kept& kept) {
  std::uint32_t esp = entry.gpr[VEXM_ESP];
  for (std::uint32_t v = 0; v < c.count; ++v) std::memcpy(kept.native + 12 * v, host(output_of(c, v)), 12);
  std::uint32_t count_slot = guest_read32(esp + 8), output_slot = guest_read32(esp + 28);
  guest_write32(esp + 8, c.count);
  guest_write32(esp + 28, c.output);
  for (std::uint32_t v = c.count; v-- > 0;) exact::store_words(output_of(c, v), kept.before + 12 * v, 3);
  VexmCpu guest = exact::guest_copy(entry, Family::skin, va);
  std::uint32_t differs = c.count;
  for (std::uint32_t v = 0; v < c.count && differs == c.count; ++v) {
    if (std::memcmp(kept.native + 12 * v, host(output_of(c, v)), 12) != 0) differs = v;
  }
  std::uint32_t guest_count = guest_read32(esp + 8);
  const std::uint32_t* g = guest.gpr;
  std::free(kept.before);
  if (differs == c.count && r.eax == g[VEXM_EAX] && r.ecx == g[VEXM_ECX] && edx == g[VEXM_EDX] &&
      esp + 4 == g[VEXM_ESP] && count_slot == guest_count && output_slot == guest_read32(esp + 28)) {
    std::uint64_t blends = g_blend_verified += va == kSkinBlendVa;
    std::uint64_t rigids = g_rigid_verified += va == kSkinRigidVa;
    if (exact::power_of_four(blends + rigids)) {
      tarn_log_info("math.skin_verify: %llu native answers match the guest body (blend %llu, rigid %llu)\n",
                    static_cast<unsigned long long>(blends + rigids), static_cast<unsigned long long>(blends),
                    static_cast<unsigned long long>(rigids));
    }
    return;
  }
  char pairs[256];
  std::snprintf(pairs, sizeof pairs, "eax %08x/%08x, ecx %08x/%08x, edx %08x/%08x, count slot %u/%u, vertex %u of %u",
                r.eax, g[VEXM_EAX], r.ecx, g[VEXM_ECX], edx, g[VEXM_EDX], count_slot, guest_count,
                differs == c.count ? 0 : differs, c.count);
  exact::disagree(Family::skin, va, pairs, "skin");
}

// The epilogue both loops share: the count slot run down to 0, for blending
// the output slot past the last vertex, the registers, and verify.
void finish(VexmCpu* cpu, std::uint32_t va, const SkinCall* c, SkinResult r, std::uint32_t edx,
            bool write_output_slot, const Kept* kept) {
  std::uint32_t esp = cpu->gpr[VEXM_ESP];
  guest_write32(esp + 8, 0);
  if (write_output_slot) guest_write32(esp + 28, output_of(*c, c->count));
  if (kept) verify(*cpu, va, *c, r, edx, *kept);
  cpu->gpr[VEXM_EAX] = r.eax;
  cpu->gpr[VEXM_ECX] = r.ecx;
  cpu->gpr[VEXM_EDX] = edx;
  cpu->gpr[VEXM_ESP] = esp + 4;
}

SkinCall read_call(const VexmCpu* cpu) {
  return {exact::arg(cpu, 0), exact::arg(cpu, 1), exact::arg(cpu, 2), exact::arg(cpu, 3),
          exact::arg(cpu, 4), exact::arg(cpu, 5), exact::arg(cpu, 6), exact::arg(cpu, 7)};
}

bool answerable(const SkinCall& c) {
  return exact::enabled(Family::skin) && c.count != 0 && c.positions % 16 == 0 && c.palette % 16 == 0;
}

}  // namespace

int skin_blend_native(VexmCpu* cpu) {
  SkinCall c = read_call(cpu);
  if (!answerable(c) || c.per_vertex == 0) return 0;
  Kept kept{};
  bool verifying = exact::verifying(Family::skin);
  if (verifying) kept = keep(c.count);
  const float* palette = floats(c.palette);
  std::uint32_t weights = c.weights, indices = c.indices;
  for (std::uint32_t v = 0; v < c.count; ++v) {
    __m128 p = _mm_load_ps(floats(c.positions + 16 * v));
    put(output_of(c, v), blend(p, bytes(indices), floats(weights), c.per_vertex, palette),
        verifying ? kept.before + 12 * v : nullptr);
    weights += 4 * c.per_vertex;
    indices += c.per_vertex;
  }
  finish(cpu, kSkinBlendVa, &c, {indices, 0}, output_of(c, c.count), true, verifying ? &kept : nullptr);
  return 1;
}

int skin_rigid_native(VexmCpu* cpu) {
  SkinCall c = read_call(cpu);
  if (!answerable(c)) return 0;
  Kept kept{};
  bool verifying = exact::verifying(Family::skin);
  if (verifying) kept = keep(c.count);
  const float* palette = floats(c.palette);
  std::uint32_t indices = c.indices, bone = 0;
  for (std::uint32_t v = 0; v < c.count; ++v) {
    bone = *bytes(indices);
    __m128 p = _mm_load_ps(floats(c.positions + 16 * v));
    put(output_of(c, v), transform(p, palette + 16 * bone), verifying ? kept.before + 12 * v : nullptr);
    indices += c.per_vertex;
  }
  finish(cpu, kSkinRigidVa, &c, {indices, c.per_vertex}, 64 * bone, false, verifying ? &kept : nullptr);
  return 1;
}

namespace {

__m128 position(const float p[3]) { return _mm_set_ps(0.0f, p[2], p[1], p[0]); }

void store3(float out[3], __m128 v) {
  float lanes[4];
  _mm_storeu_ps(lanes, v);
  std::memcpy(out, lanes, 12);
}

}  // namespace

void skin_rigid_vertex(float out[3], const float p[3], std::uint8_t bone, const float* palette) {
  store3(out, transform(position(p), palette + 16 * bone));
}

void skin_blend_vertex(float out[3], const float p[3], const std::uint8_t* bones, const float* weights, unsigned n,
                       const float* palette) {
  store3(out, blend(position(p), bones, weights, n, palette));
}

void tarn_override_10022df0(VexmCpu* cpu) {
  if (!skin_blend_native(cpu)) x86_guest_body(cpu, kMathModule, kSkinBlendVa);
}

void tarn_override_10022e80(VexmCpu* cpu) {
  if (!skin_rigid_native(cpu)) x86_guest_body(cpu, kMathModule, kSkinRigidVa);
}

int skin_register_overrides() {
  return x86_register_override(kMathModule, kSkinBlendVa, tarn_override_10022df0) +
         x86_register_override(kMathModule, kSkinRigidVa, tarn_override_10022e80);
}

namespace {
[[maybe_unused]] const int g_registered = skin_register_overrides();
}

}  // namespace tarn::native
