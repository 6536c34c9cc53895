// Benchmark (not a test): nanoseconds per call of the box test, attribute
// and vertex overrides on the scene stand-ins, against the stand-ins' own
// routines run by the engine entered past the interception. The box test
// (on a box inside, one culled and one in the guard band), the corners, the
// classification and addVertex through their JIT leaves (a call in
// translated code) and through dispatch (a push and jmp, which no leaf
// answers); a reset of an attribute state of 64 stacks and a swizzle of
// 1,024 colours through their overrides. Required: every leaf faster than
// the guest body.
#include <cstdio>
#include <functional>
#include <vector>

#include "exact_bench.hpp"
#include "scene_world.hpp"
#include "tarn/native/exact_math.h"
#include "tarn/native/guest_memory.h"

namespace {

using namespace ziz::host;
using namespace tarn::native;

constexpr std::uint32_t kCode = kScratch + 0x1000;
// The corners' output; the classification reads kCorners.
constexpr std::uint32_t kCornersOut = kCorners + 0x80;

// A routine's call: its arguments pushed, reached, its cdecl arguments
// popped.
struct Routine {
  const char* name;
  std::uint32_t entry;
  std::function<void()> world;
  std::function<void(Asm&)> before;
  std::uint8_t cdecl_bytes;
};

void emit(Asm& a, const Routine& r, Via via, std::uint32_t target) {
  r.before(a);
  reach(a, via, target);
  if (r.cdecl_bytes) a.bytes({0x83, 0xC4, r.cdecl_bytes});  // add esp, n
}

void box_driver(Asm& a) { a.push_imm(kBox).push_imm(kTester); }

}  // namespace

int main() {
  bring_up_scene();
  default_world();
  const float mn[3] = {-1, -0.1f, 4}, ext[3] = {13, 0.2f, 4};
  set_corner_inputs(mn, ext);
  // A straddling box's corners: the classification goes on to the band.
  float corners[32];
  box_cull_corners(corners, mn, ext, kPerspective.data(), 0);
  guest_write_bytes(kCorners, corners, sizeof corners);
  // addVertex onto one vertex's place: strides 0, room for every call.
  builder_world(0, 0, 0x7FFFFFFF, 1);
  for (std::uint32_t stride : {72u, 100u, 128u}) guest_write32(kBuilder + stride, 0);
  state_world(64, 0);
  swizzle_world(2, 0, 1024, 16, 12);

  const Routine leaves[] = {
      {"box test, inside", kBoxTestVa, [] { set_box({-0.1f, -0.1f, 2, 0.1f, 0.1f, 4}); }, box_driver, 8},
      {"box test, culled", kBoxTestVa, [] { set_box({16, -0.1f, 2, 32, 0.1f, 4}); }, box_driver, 8},
      {"box test, guard band", kBoxTestVa, [] { set_box({-1, -0.1f, 4, 12, 0.1f, 8}); }, box_driver, 8},
      {"corners", kBoxCornersVa, [] {},
       [](Asm& a) { a.push_imm(kMatrix).push_imm(kExt).push_imm(kMin).push_imm(kCornersOut); }, 16},
      {"classify", kBoxClassifyVa, [] {}, [](Asm& a) { a.push_imm(kCorners); }, 4},
      {"addVertex", kAddVertexVa, [] {},
       [](Asm& a) { a.mov_ecx(kBuilder).push_imm(0xFF804020u).push_imm(kSources + 12).push_imm(kSources); }, 0},
  };
  const Routine overrides[] = {
      {"reset of an attribute state of 64 stacks", kResetStateVa, [] {}, [](Asm& a) { a.mov_ecx(kState); }, 0},
      {"swizzle of 1,024 colours", kSwizzleVa, [] {},
       [](Asm& a) { a.mov_ecx(kArray).push_imm(0).push_imm(kDesc); }, 0},
  };
  auto mapped = [](std::uint32_t va) {
    return va == kAddVertexVa ? va : va == kSwizzleVa ? gfx_mapped(va) : scene_mapped(va);
  };
  constexpr std::uint32_t kCalls = 20000, kLongCalls = 200;
  constexpr int kRounds = 25;
  // Each leaf's loops (leaf, dispatch, body) and each override's (override,
  // body), each run in its own world.
  std::vector<Loop> loops;
  std::vector<std::function<void()>> worlds;
  std::uint32_t at = kCode;
  for (const Routine& r : leaves) {
    std::uint32_t entry = mapped(r.entry), body = jmp_target(entry);
    for (auto [via, target] : {std::pair{Via::call, entry}, std::pair{Via::jump, entry}, std::pair{Via::call, body}}) {
      loops.push_back(place_loop(at, kCalls, [&](Asm& a) { emit(a, r, via, target); }));
      worlds.push_back(r.world);
      at += 0x100;
    }
  }
  for (const Routine& r : overrides) {
    std::uint32_t entry = mapped(r.entry);
    for (std::uint32_t target : {entry, jmp_target(entry)}) {
      loops.push_back(place_loop(at, kLongCalls, [&](Asm& a) { emit(a, r, Via::call, target); }));
      worlds.push_back(r.world);
      at += 0x100;
    }
  }
  std::vector<double> ns = best_of(loops, kRounds, worlds);
  int failed = 0;
  const std::size_t n_leaves = sizeof leaves / sizeof leaves[0];
  for (std::size_t i = 0; i < n_leaves; ++i) failed |= report_leaf(leaves[i].name, &ns[3 * i]);
  for (std::size_t i = 0; i < 2; ++i) {
    double native = ns[3 * n_leaves + 2 * i], guest = ns[3 * n_leaves + 2 * i + 1];
    std::printf("%s: override %.0f ns, stand-in body under vexmill %.0f ns; guest/override %.2f\n", overrides[i].name,
                native, guest, guest / native);
  }
  return failed;
}
