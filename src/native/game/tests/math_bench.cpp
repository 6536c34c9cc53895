// Benchmark (not a test): nanoseconds per call of the exact-math overrides
// on the stand-in dorUZOduv.dll, against the stand-in's own routines run by
// the engine entered past the interception. Multiply and invert through
// their JIT leaves (a call in translated code) and through dispatch (a push
// and jmp, which no leaf answers); blended (4 bones) and rigid skinning of
// 1,024 vertices. Required: both leaves faster than the guest bodies.
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

#include "exact_bench.hpp"
#include "guest_world.hpp"
#include "math_world.hpp"
#include "tarn/native/engine.h"
#include "tarn/native/exact_math.h"
#include "tarn/native/guest_memory.h"

namespace {

using namespace ziz::host;
using namespace tarn::native;

constexpr std::uint32_t kCode = kScratch + 0x1000;
// The data areas touch without gaps: 1,024 vertices of four floats take 0x4000 bytes, the indices
// 0x1000, and 64 bones of 64 bytes 0x1000. Raising kVertices or kBones makes an area run into the
// next unless these offsets move too.
constexpr std::uint32_t kPositions = kScratch + 0x10000;
constexpr std::uint32_t kWeights = kScratch + 0x14000;
constexpr std::uint32_t kIndices = kScratch + 0x18000;
constexpr std::uint32_t kPalette = kScratch + 0x19000;
constexpr std::uint32_t kOutputs = kScratch + 0x1A000;
constexpr std::uint32_t kMatrices = kScratch + 0x1E000;
constexpr std::uint32_t kResultWord = kScratch + 0x1F000;
constexpr std::uint32_t kVertices = 1024, kBones = 64;

// 16 floats make 64 bytes. Matrices 0 and 1 are inputs and 2 takes the output.
std::uint32_t matrix(int k) { return kMatrices + 64u * static_cast<std::uint32_t>(k); }

// The output goes in ECX and the arguments are pushed last first, so `first` ends on top of the
// stack.
void matrix_call(Asm& a, Via via, std::uint32_t target, std::uint32_t out, std::uint32_t first,
                 std::uint32_t second) {
  a.mov_ecx(out).push_imm(second).push_imm(first);
  reach(a, via, target);
}

// Eight arguments are pushed from the last to the first, leaving kPositions on top. The caller
// drops them afterwards: 8 * 4 = 32 bytes.
void skin_call(Asm& a, std::uint32_t target, std::uint32_t per_vertex, std::uint32_t stride) {
  for (std::uint32_t arg : {stride, kOutputs, kPalette, per_vertex, kIndices, kWeights, kVertices, kPositions}) {
    a.push_imm(arg);
  }
  a.call(target).bytes({0x83, 0xC4, 0x20});  // add esp, 32
}

void fill_floats(std::uint32_t at, std::uint32_t n, std::mt19937& rng, float lo, float hi) {
  std::uniform_real_distribution<float> value(lo, hi);
  for (std::uint32_t i = 0; i < n; ++i) {
    float f = value(rng);
    guest_write_bytes(at + 4 * i, &f, 4);
  }
}

}  // namespace

int main() {
  bring_up_math();
  std::mt19937 rng(23);
  // 32 floats fill matrices 0 and 1 in one go.
  fill_floats(matrix(0), 32, rng, -4.0f, 4.0f);
  fill_floats(kPositions, 4 * kVertices, rng, -4.0f, 4.0f);
  fill_floats(kWeights, 4 * kVertices, rng, 0.0f, 1.0f);
  fill_floats(kPalette, 16 * kBones, rng, -2.0f, 2.0f);
  for (std::uint32_t i = 0; i < 4 * kVertices; ++i) {
    // The remainder keeps every index inside the 64-bone palette.
    auto bone = static_cast<std::uint8_t>(rng() % kBones);
    guest_write_bytes(kIndices + i, &bone, 1);
  }
  constexpr std::uint32_t kCalls = 20000;
  constexpr int kRounds = 25;
  struct Routine {
    const char* name;
    std::uint32_t va, first, second;
  } routines[] = {
      {"multiply", kMultiplyVa, matrix(0), matrix(1)},
      {"invert", kInvertVa, kResultWord, matrix(0)},
  };
  std::vector<Loop> loops;
  std::uint32_t at = kCode;
  for (const Routine& r : routines) {
    std::uint32_t entry = math_mapped(r.va), body = math_body(r.va);
    // report_leaf below is handed these three timings as a block, so their order matters: the call
    // to the entry, the jump to it, then the guest body.
    for (auto [via, target] : {std::pair{Via::call, entry}, std::pair{Via::jump, entry}, std::pair{Via::call, body}}) {
      loops.push_back(place_loop(at, kCalls, [&](Asm& a) { matrix_call(a, via, target, matrix(2), r.first, r.second); }));
      // A loop's code must fit in 0x100 bytes, or the next one overwrites its end.
      at += 0x100;
    }
  }
  struct Skin {
    const char* name;
    std::uint32_t va, per_vertex, stride;
  } skins[] = {
      {"blend, 1,024 vertices of 4 bones", kSkinBlendVa, 4, 12},
      {"rigid, 1,024 vertices", kSkinRigidVa, 4, 16},
  };
  for (const Skin& k : skins) {
    // The override comes before the guest body. After the six matrix loops, blend therefore lands
    // at ns[6] and ns[7], rigid at ns[8] and ns[9].
    for (std::uint32_t target : {math_mapped(k.va), math_body(k.va)}) {
      // 50 calls are enough here, as one call already works through 1,024 vertices.
      loops.push_back(place_loop(at, 50, [&](Asm& a) { skin_call(a, target, k.per_vertex, k.stride); }));
      at += 0x100;
    }
  }
  std::vector<double> ns = best_of(loops, kRounds);
  int failed = 0;
  // Both reports print even if the first fails. The exit code comes from these alone; the skinning
  // figures do not affect it.
  for (std::size_t i = 0; i < 2; ++i) failed |= report_leaf(routines[i].name, &ns[3 * i]);
  for (std::size_t i = 0; i < 2; ++i) {
    double native = ns[6 + 2 * i], guest = ns[7 + 2 * i];
    std::printf("skin %s: override %.0f ns per call (%.2f ns a vertex), guest loop under vexmill %.0f ns; "
                "guest/override %.2f\n",
                skins[i].name, native, native / kVertices, guest, guest / native);
  }
  return failed;
}
