// The CPU vertex-shader executor: a decoded vs.1.1 program run in IEEE
// single precision over batches of 64 vertices, registers stored
// component-major so each operation is a loop over contiguous lanes.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pellum/log.hpp"
#include "tarn/d3d8/d3d8_device.h"
#include "tarn/d3d8/d3d8_vs.h"
#include "tarn/log.h"

namespace tarn::d3d8 {

namespace {

// Runs a decoded program over a draw's vertices in batches and writes a position, a colour and one
// texture coordinate for each. d3d8_vs_execute checks the handle, the source range and the input
// layout first, so run_batch reads vertices without further tests. A batch clears registers and
// fetches inputs, then for each instruction gathers the sources, computes into out and stores the
// masked components. All of this happens in the single g_batch, so two executions must not
// overlap.
constexpr int kLanes = 64;

using Lanes = float[kLanes];
using Vec = Lanes[4];

// One batch: the register file, the gathered sources and the result.
struct Batch {
  Vec reg[kVsRegisters];
  Vec src[3];
  Vec out;
  // Integer form of a0.x, computed at the first relative read and reused while a0_current holds.
  int a0[kLanes];
  bool a0_current;
};
Batch g_batch;

std::atomic<std::uint64_t> g_runs{0}, g_invocations{0};

void fetch(const D3D8VSInput& in, const unsigned char* vertex, Vec& r, int lane) {
  const unsigned char* p = vertex + in.offset;
  // Components the data type does not supply keep these values, so a three-float position gets w =
  // 1.
  float v[4] = {0, 0, 0, 1};
  switch (in.type) {
    case 0:
    case 1:
    case 2:
    case 3: std::memcpy(v, p, 4u * (in.type + 1u)); break;
    case 4:
      // The colour's bytes lie in memory as blue, green, red, alpha: 00 80 FF FF becomes about (1,
      // 0.502, 0, 1).
      v[0] = p[2] / 255.0f;
      v[1] = p[1] / 255.0f;
      v[2] = p[0] / 255.0f;
      v[3] = p[3] / 255.0f;
      break;
    case 5:
      // Not scaled: a byte of 255 stays 255.0.
      for (int c = 0; c < 4; ++c) v[c] = p[c];
      break;
    case 6:
    case 7: {
      std::int16_t s[4] = {0, 0, 0, 1};
      std::memcpy(s, p, in.type == 6 ? 4 : 8);
      v[0] = s[0];
      v[1] = s[1];
      v[2] = in.type == 6 ? 0.0f : s[2];
      v[3] = in.type == 6 ? 1.0f : s[3];
      break;
    }
    default: break;
  }
  for (int c = 0; c < 4; ++c) r[c][lane] = v[c];
}

// Rounds to nearest with halves going up: 2.5 gives 3 and -2.5 gives -2. Large values and NaN skip
// the integer conversion, which would be undefined, and return a number so far out that gather's
// range check rejects it.
int a0_of(float x) {
  float a = x + 0.5f;
  if (std::fabs(a) < 65536.0f) return static_cast<int>(std::floor(a));
  return a <= -65536.0f ? -1048576 : 1048576;
}

// Gathers source s for all lanes (a relative one for lanes 0..n-1, the
// rest zero); false after the out-of-file line. Operations run over every
// lane so their loops have a fixed count the compiler vectorises; lanes
// past n hold values nobody reads.
bool gather(const D3D8VSSource& s, const float (*constants)[4], Vec& dst, int n) {
  Batch& b = g_batch;
  if (s.relative) {
    if (!b.a0_current) {
      for (int l = 0; l < n; ++l) b.a0[l] = a0_of(b.reg[kVsRegA0][0][l]);
      b.a0_current = true;
    }
    for (int l = n; l < kLanes; ++l) {
      for (int c = 0; c < 4; ++c) dst[c][l] = 0;
    }
    for (int l = 0; l < n; ++l) {
      // For c[a0.x + 4] with a0.x = 10.2, a0 becomes 10 and the index 14. One vertex outside
      // 0..255 fails the whole draw.
      long index = static_cast<long>(s.reg) + b.a0[l];
      if (index < 0 || index > 255) {
        char text[128];
        std::snprintf(text, sizeof text, "VS 1.1 indexed constant c[%ld] is outside the %d-register file; draw refused",
                      index, 256);
        pellum::log(pellum::Level::warn, "d3d8", text);
        return false;
      }
      for (int c = 0; c < 4; ++c) dst[c][l] = constants[index][s.swizzle[c]];
    }
  } else if (s.reg >= kVsRegC0) {
    // A direct constant is the same for all vertices, so each swizzled component is spread over
    // the lanes.
    const float* k = constants[s.reg - kVsRegC0];
    for (int c = 0; c < 4; ++c) {
      float v = k[s.swizzle[c]];
      for (int l = 0; l < kLanes; ++l) dst[c][l] = v;
    }
  } else {
    // Copying, rather than pointing at the register, lets an instruction read and write the same
    // register, as in mov r0, r0.yxzw.
    for (int c = 0; c < 4; ++c) std::memcpy(dst[c], b.reg[s.reg][s.swizzle[c]], sizeof dst[c]);
  }
  if (s.negate) {
    for (int c = 0; c < 4; ++c) {
      for (int l = 0; l < kLanes; ++l) dst[c][l] = -dst[c][l];
    }
  }
  return true;
}

// Works on b.src and writes only b.out, separate arrays, which is what makes the __restrict
// promises below hold. Components outside the mask keep old values in out, so the caller must
// apply the same mask when storing.
void compute(std::uint8_t op, std::uint8_t mask) {
  Batch& b = g_batch;
  Vec &s0 = b.src[0], &s1 = b.src[1], &s2 = b.src[2], &out = b.out;
  for (int c = 0; c < 4; ++c) {
    if (!(mask & (1u << c))) continue;
    float* __restrict o = out[c];
    const float* __restrict x0 = s0[c];
    const float* __restrict x1 = s1[c];
    const float* __restrict x2 = s2[c];
    switch (op) {
      case 1: for (int l = 0; l < kLanes; ++l) o[l] = x0[l]; break;
      case 2: for (int l = 0; l < kLanes; ++l) o[l] = x0[l] + x1[l]; break;
      case 3: for (int l = 0; l < kLanes; ++l) o[l] = x0[l] - x1[l]; break;
      case 4:
        for (int l = 0; l < kLanes; ++l) {
          float product = x0[l] * x1[l];
          o[l] = product + x2[l];
        }
        break;
      case 5: for (int l = 0; l < kLanes; ++l) o[l] = x0[l] * x1[l]; break;
      // Reciprocal and reciprocal root read the fourth swizzled component and repeat the result in
      // each masked one. Zero yields infinity under IEEE rules.
      case 6: for (int l = 0; l < kLanes; ++l) o[l] = 1.0f / s0[3][l]; break;
      case 7:
        for (int l = 0; l < kLanes; ++l) o[l] = s0[3][l] == 1.0f ? 1.0f : 1.0f / std::sqrt(std::fabs(s0[3][l]));
        break;
      case 8:
      case 9:
        for (int l = 0; l < kLanes; ++l) {
          float sum = s0[0][l] * s1[0][l];
          sum = sum + s0[1][l] * s1[1][l];
          sum = sum + s0[2][l] * s1[2][l];
          if (op == 9) sum = sum + s0[3][l] * s1[3][l];
          o[l] = sum;
        }
        break;
      // A comparison with NaN is false, so here and in the maximum below the second operand is the
      // result.
      case 10: for (int l = 0; l < kLanes; ++l) o[l] = x0[l] < x1[l] ? x0[l] : x1[l]; break;
      case 11: for (int l = 0; l < kLanes; ++l) o[l] = x0[l] >= x1[l] ? x0[l] : x1[l]; break;
      case 17:
        // The distance vector: 1, the product of both y, z of the first source, w of the second.
        for (int l = 0; l < kLanes; ++l) {
          o[l] = c == 0 ? 1.0f : c == 1 ? s0[1][l] * s1[1][l] : c == 2 ? s0[2][l] : s1[3][l];
        }
        break;
      default: break;
    }
  }
}

bool run_batch(const D3D8VSProgram& p, const float (*constants)[4], const unsigned char* data, std::uint32_t stride,
               std::uint64_t first, int n, D3D8VSOutput* outputs) {
  Batch& b = g_batch;
  for (std::uint32_t r = 0; r < kVsRegisters; ++r) {
    if (p.clear_mask & (1ull << r)) std::memset(b.reg[r], 0, sizeof b.reg[r]);
  }
  for (int c = 0; c < 4; ++c) {
    // A program that never writes oD0 thus outputs opaque white.
    for (int l = 0; l < n; ++l) b.reg[kVsRegOD0][c][l] = 1.0f;
  }
  for (std::uint32_t i = 0; i < kVsInputs; ++i) {
    if (!p.inputs[i].declared) continue;
    for (int l = 0; l < n; ++l) fetch(p.inputs[i], data + stride * (first + static_cast<std::uint64_t>(l)), b.reg[kVsRegV0 + i], l);
  }
  // The previous batch's a0 belongs to other vertices.
  b.a0_current = false;
  for (std::uint32_t i = 0; i < p.count; ++i) {
    const D3D8VSInstruction& in = p.code[i];
    for (int s = 0; s < d3d8_vs_source_count(in.opcode); ++s) {
      if (!gather(in.src[s], constants, b.src[s], n)) return false;
    }
    compute(in.opcode, in.mask);
    // Stored only after the whole instruction is computed; unmasked components keep their earlier
    // values.
    for (int c = 0; c < 4; ++c) {
      if (in.mask & (1u << c)) std::memcpy(b.reg[in.dest][c], b.out[c], sizeof b.out[c]);
    }
    if (in.dest == kVsRegA0) b.a0_current = false;
  }
  // Other output registers, such as oD1 or oT1, are computed but not passed on.
  for (int l = 0; l < n; ++l) {
    D3D8VSOutput& o = outputs[l];
    for (int c = 0; c < 4; ++c) {
      o.position[c] = b.reg[kVsRegOPos][c][l];
      o.diffuse[c] = b.reg[kVsRegOD0][c][l];
    }
    o.texcoord[0] = b.reg[kVsRegOT0][0][l];
    o.texcoord[1] = b.reg[kVsRegOT0][1][l];
  }
  return true;
}

}  // namespace

int d3d8_vs_execute(std::uint32_t handle, const float (*constants)[4], const void* data, std::uint32_t data_bytes,
                    std::uint32_t stride, std::uint32_t first, std::uint32_t count, D3D8VSOutput* outputs) {
  const D3D8VertexShader* shader = d3d8_vs_get(handle, "draw");
  if (!outputs || !data || !shader || !stride || !constants) return 0;
  const D3D8VSProgram* p = d3d8_vs_program(shader);
  if (!p) return 0;
  // Formed in 64 bits: stride x (first + count) wraps in 32.
  std::uint64_t end = std::uint64_t{first} + count;
  // The range covers vertices from 0 to end, so first 10 and count 90 at stride 32 need 3200
  // bytes. Limiting end to 32 bits keeps the product within 64.
  if (end > 0xFFFFFFFFu || std::uint64_t{data_bytes} < std::uint64_t{stride} * end) {
    tarn_log_error("d3d8: vertex shader draw asks for vertices %u..%lu at stride %u from a %u-byte source.\n", first,
                   static_cast<unsigned long>(end), stride, data_bytes);
    return 0;
  }
  // An empty draw succeeds and counts as a run with no invocations.
  if (count == 0) {
    g_runs.fetch_add(1, std::memory_order_relaxed);
    return 1;
  }
  // Together with the range check this keeps fetch inside the source: no input reaches past its
  // own vertex.
  for (std::uint32_t i = 0; i < kVsInputs; ++i) {
    if (p->inputs[i].declared && p->inputs[i].end > stride) {
      tarn_log_error("d3d8: declaration input v%u ends at byte %u, past stride %u.\n", i, p->inputs[i].end, stride);
      return 0;
    }
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  // 150 vertices run as batches of 64, 64 and 22.
  for (std::uint32_t done = 0; done < count; done += kLanes) {
    int n = static_cast<int>(count - done < kLanes ? count - done : kLanes);
    // On failure, results of earlier batches remain in outputs and neither counter moves.
    if (!run_batch(*p, constants, bytes, stride, std::uint64_t{first} + done, n, outputs + done)) return 0;
  }
  g_runs.fetch_add(1, std::memory_order_relaxed);
  g_invocations.fetch_add(count, std::memory_order_relaxed);
  return 1;
}

// Each value is loaded on its own, so a draw finishing in between may show in one and not the
// other.
void d3d8_vs_execution_counts(std::uint64_t* draws, std::uint64_t* invocations) {
  *draws = g_runs.load(std::memory_order_relaxed);
  *invocations = g_invocations.load(std::memory_order_relaxed);
}

}  // namespace tarn::d3d8
