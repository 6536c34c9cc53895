// The executor's battery sub-test: a relative-addressed program on one
// vertex and across batches, an index past the constant file, the
// zero-started registers, and an opcode the decoder does not know.
#include <cstring>
#include <vector>

#include "d3d8_internal.hpp"
#include "d3d8_vs_tokens.hpp"
#include "tarn/d3d8/d3d8_device.h"
#include "tarn/d3d8/d3d8_vs.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_heap.h"

namespace tarn::d3d8 {

namespace {

using namespace vs_tokens;

// Builds three small vs.1.1 programs through the shader store, runs them on the CPU executor and
// compares the outputs with values worked out by hand. The checks share one constant file, one
// vertex array and one output array, each refilled or patched by the step that needs it, so their
// order matters. A failed check logs its own line and adds to the count without ending the run,
// which lets the shaders be deleted at the end in every case.
constexpr std::uint32_t kStride = 36;

using detail::selftest_shader;

struct Vertex {
  float v0[4];
  float v1;
  float v2[4];
};
// The vertices go to the executor as raw bytes at this stride, so padding would shift v1 or v2
// away from the declared offsets.
static_assert(sizeof(Vertex) == kStride);

unsigned fail(const char* line) {
  tarn_log_info("%s", line);
  return 1;
}

}  // namespace

// Copies both token lists into guest memory, because d3d8_vs_create takes guest addresses, and
// frees the copies once the handle exists. Returns 0 when either allocation fails.
std::uint32_t detail::selftest_shader(const std::vector<std::uint32_t>& decl, const std::vector<std::uint32_t>& func) {
  auto bytes = [](const std::vector<std::uint32_t>& t) { return 4u * static_cast<std::uint32_t>(t.size()); };
  std::uint32_t d = tarn::native::guest_malloc(bytes(decl)), f = tarn::native::guest_malloc(bytes(func));
  std::uint32_t handle = 0;
  if (d && f) {
    guest_write_bytes(d, decl.data(), bytes(decl));
    guest_write_bytes(f, func.data(), bytes(func));
    handle = d3d8_vs_create(d, f, 0);
  }
  if (d) tarn::native::guest_free(d);
  if (f) tarn::native::guest_free(f);
  return handle;
}

unsigned d3d8_vs_selftest() {
  // Matches Vertex: four floats at byte 0, one at 16 and four at 20, which makes 36 bytes.
  const std::vector<std::uint32_t> decl = {stream(0), reg(0, 3), reg(1, 0), reg(2, 3), kEnd};
  auto rel = [](std::uint32_t n) { return src(kConst, n, kIdentity, false, true); };
  // Moves v1.x into a0.x, then writes each position component as the dot product of v0 with c[a0.x
  // + 1] to c[a0.x + 4], and copies v2 to the diffuse output.
  std::uint32_t relative = selftest_shader(
      decl, function({{1, dst(kAddr, 0, 1), src(kInput, 1, replicate(0))},
                      {9, dst(kRastOut, 0, 1), rel(1), src(kInput, 0)},
                      {9, dst(kRastOut, 0, 2), rel(2), src(kInput, 0)},
                      {9, dst(kRastOut, 0, 4), rel(3), src(kInput, 0)},
                      {9, dst(kRastOut, 0, 8), rel(4), src(kInput, 0)},
                      {1, dst(kAttrOut, 0), src(kInput, 2)}}));
  // Adds r0 to v0 before anything has written r0, then fills r0, so a value left over from an
  // earlier batch would show up in a later vertex's position.
  std::uint32_t zero_start =
      selftest_shader(
      decl, function({{2, dst(kRastOut, 0), src(kTemp, 0), src(kInput, 0)}, {1, dst(kTemp, 0), src(kInput, 0)}}));
  std::uint32_t unknown = selftest_shader(
      decl, function({{0x1234, dst(kTemp, 0), src(kInput, 0)}}));
  static float constants[256][4];
  unsigned failures = 0;
  std::vector<Vertex> v(70);
  std::vector<D3D8VSOutput> out(70);
  const Vertex one = {{1, 2, 3, 1}, 1, {0.25f, 0.5f, 0.75f, 1}};

  std::memset(constants, 0, sizeof constants);
  // With v1 = 1 the four products read c2 to c5. Each holds one non-zero component, so v0 = (1, 2,
  // 3, 1) gives 2*1, 3*2, 4*3 and 5*1.
  constants[2][0] = 2;
  constants[3][1] = 3;
  constants[4][2] = 4;
  constants[5][3] = 5;
  const float want[4] = {2, 6, 12, 5};
  bool ok = relative && d3d8_vs_execute(relative, constants, &one, kStride, kStride, 0, 1, out.data());
  for (int c = 0; c < 4 && ok; ++c) ok = out[0].position[c] - want[c] < 1e-4f && want[c] - out[0].position[c] < 1e-4f;
  if (!ok || std::memcmp(out[0].diffuse, one.v2, sizeof one.v2) != 0) {
    const float* p = out[0].position;
    tarn_log_info("d3d8 VS selftest: FAILED -- relative DP4 output was [%g %g %g %g], expected [2 6 12 5].\n", p[0], p[1],
                  p[2], p[3]);
    ++failures;
  }

  std::memset(constants, 0, sizeof constants);
  for (int k = 1; k <= 11; ++k) {
    // Register k dotted with (i, 1, 0, 0) is k*i + 2k = k*(i + 2). Vertex 5 has a0.x = 1 and so
    // expects 2*7, 3*7, 4*7 and 5*7. These are small whole numbers, so the comparison below can be
    // exact.
    for (int c = 0; c < 4; ++c) constants[k][c] = static_cast<float>(k * (c + 1));
  }
  for (std::uint32_t i = 0; i < 70; ++i) v[i] = {{static_cast<float>(i), 1, 0, 0}, static_cast<float>(i % 4), {0.25f, 0.5f, 0.75f, 1}};
  if (!d3d8_vs_execute(relative, constants, v.data(), 70 * kStride, kStride, 0, 70, out.data())) {
    tarn_log_info("d3d8 VS selftest: FAILED -- a %u-vertex draw was refused.\n", 70u);
    ++failures;
  } else {
    for (std::uint32_t i = 0; i < 70; ++i) {
      float l = static_cast<float>(i % 4), s = static_cast<float>(i + 2);
      const float* p = out[i].position;
      if (p[0] != (l + 1) * s || p[1] != (l + 2) * s || p[2] != (l + 3) * s || p[3] != (l + 4) * s) {
        tarn_log_info("d3d8 VS selftest: FAILED -- vertex %u of a batched draw has [%g %g %g %g].\n", i, p[0], p[1], p[2],
                      p[3]);
        ++failures;
        break;
      }
    }
  }
  // Puts the last vertex at c[257], past the final register c255. The other 69 stay valid, yet the
  // whole draw must be refused.
  v[69].v1 = 256;
  if (d3d8_vs_execute(relative, constants, v.data(), 70 * kStride, kStride, 0, 70, out.data())) {
    tarn_log_info("d3d8 VS selftest: FAILED -- a relative index past the constant file in lane %u was not refused.\n", 69u);
    ++failures;
  }

  const D3D8VSProgram* p = zero_start ? d3d8_vs_program(d3d8_vs_get(zero_start, "selftest")) : nullptr;
  // Bits 0, 30 and 35 are set; the comparison is exact, so clearing an extra register fails as
  // well as missing one.
  const std::uint64_t want_mask = 0x840000001ull;
  if (!p || p->clear_mask != want_mask) {
    tarn_log_info("d3d8 VS selftest: FAILED -- the zero-start program zeroes register set 0x%llx, expected 0x%llx.\n",
                  p ? static_cast<unsigned long long>(p->clear_mask) : 0ull, static_cast<unsigned long long>(want_mask));
    ++failures;
  }
  // No position component is zero: adding +0 leaves these values bit for bit alike, as memcmp
  // demands, whereas -0 would turn into +0.
  for (std::uint32_t i = 0; i < 70; ++i) v[i] = {{static_cast<float>(i) + 0.5f, -static_cast<float>(i + 1), 3, 7}, 0, {}};
  if (!zero_start || !d3d8_vs_execute(zero_start, constants, v.data(), 70 * kStride, kStride, 0, 70, out.data())) {
    failures += fail("d3d8 VS selftest: FAILED -- the zero-start draw was refused.\n");
  } else {
    for (std::uint32_t i = 0; i < 70; ++i) {
      const D3D8VSOutput& o = out[i];
      if (std::memcmp(o.position, v[i].v0, sizeof v[i].v0) != 0 || o.texcoord[0] != 0 || o.texcoord[1] != 0) {
        tarn_log_info("d3d8 VS selftest: FAILED -- vertex %u read a register it never wrote as [%g %g %g %g], texcoord "
                      "[%g %g].\n",
                      i, o.position[0], o.position[1], o.position[2], o.position[3], o.texcoord[0], o.texcoord[1]);
        ++failures;
        break;
      }
    }
  }
  // Creation has to succeed, so that the refusal being tested comes from the executor and not from
  // the store.
  if (!unknown || d3d8_vs_execute(unknown, constants, &one, kStride, kStride, 0, 1, out.data())) {
    failures += fail("d3d8 VS selftest: FAILED -- unsupported opcode 0x1234 was not refused by the shipping executor.\n");
  }
  for (std::uint32_t h : {relative, zero_start, unknown}) {
    if (h) d3d8_vs_delete(h);
  }
  tarn_log_info("d3d8 VS selftest: %s -- relative-addressed program on one vertex and across batches, zero-started "
                "registers, an out-of-file lane, and an unsupported opcode all exercised\n",
                failures ? "FAILED" : "PASSED");
  return failures;
}

}  // namespace tarn::d3d8
