// The selector probe's engine half on stand-in engine DLLs: small guest
// functions at the five addresses, called from guest code, with the
// probe's overrides around them. This proves the rings, the chain and the
// leaf's bypass, not the game's own functions.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "d3d8_selector_probe_internal.hpp"
#include "d3d8_selector_stand_ins.hpp"
#include "d3d8_world.hpp"
#include "guest_world.hpp"
#include "tarn/d3d8/d3d8_selector_probe.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/engine.h"
#include "tarn/native/overrides.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/leaves.h"
#include "tarn/native/modules.h"

namespace {

using namespace ziz::host;
using tarn::d3d8::D3D8SelectorWorldEvidence;

constexpr std::uint32_t kPreferred = 0x10000000;
constexpr std::uint32_t kModuleSize = 0x40000;
constexpr std::uint32_t kCode = ziz::d3d8::kData + 0x10000;
constexpr std::uint32_t kMatrices = ziz::d3d8::kData + 0x12000;
constexpr std::uint32_t kCounters = ziz::d3d8::kData + 0x14000;

constexpr const char* kModules[4] = {"libOZAttrs.dll", "dorUZOduv.dll", "devAZEz.dll", "libOZGfx.dll"};
constexpr std::uint32_t base_of(int module) { return 0x25000000u + 0x100000u * static_cast<std::uint32_t>(module); }

struct StandIn {
  int module;
  std::uint32_t va;
  std::uint16_t pops;  // the stack bytes its ret pops after the return address
};
// Attribute set-matrix (this, 1 argument), multiply (this, 2), copy (cdecl,
// 2), node set-matrix (this, 1), graphics set-matrix (stdcall, 2).
constexpr StandIn kStandIns[] = {
    {0, 0x10003DD0, 4}, {1, 0x10019520, 8}, {1, 0x10019B90, 0}, {2, 0x10003F20, 4}, {3, 0x1003E9E0, 8},
};
enum { kAttrSet, kMultiply, kCopy, kNodeSet, kGfxSet };

std::uint32_t at(int which) { return base_of(kStandIns[which].module) + kStandIns[which].va - kPreferred; }
std::uint32_t counter(int which) { return kCounters + 4u * static_cast<std::uint32_t>(which); }
std::uint32_t matrix(int k) { return kMatrices + 64u * static_cast<std::uint32_t>(k); }

int g_leaf_calls = 0;

// Completes a multiply in place: pops the return address and both
// arguments, as the stand-in's ret 8 does.
int multiply_leaf(VexmCpu* cpu) {
  ++g_leaf_calls;
  cpu->gpr[VEXM_ESP] += 12;
  return 1;
}

[[maybe_unused]] const int g_leaf = x86_register_override_leaf("dorUZOduv.dll", 0x10019520, multiply_leaf);

// The dialog-selection transform's hooks around its guest body, as the
// overlay's override will call them.
constexpr std::uint32_t kTitleBuilderVa = 0x005707D0;

void title_builder(VexmCpu* cpu) {
  tarn::d3d8::d3d8_selector_probe_title_builder_enter(cpu);
  x86_guest_body(cpu, "Brum2.exe", kTitleBuilderVa);
  tarn::d3d8::d3d8_selector_probe_title_builder_leave();
}

[[maybe_unused]] const int g_title = x86_register_override("Brum2.exe", kTitleBuilderVa, title_builder);

X86Module g_modules[4];
std::uint32_t g_bases[4];

}  // namespace

namespace ziz::d3d8 {

// The four modules mapped and registered before the overrides resolve,
// each stand-in counting its calls and returning.
void bring_up_stand_ins(std::initializer_list<const char*> sets) {
  using namespace ziz::host;
  static bool done = false;
  if (done) return;
  done = true;
  bring_up_memory(sets);
  for (int i = 0; i < 4; ++i) {
    g_bases[i] = base_of(i);
    if (guest_memory_map_fixed(g_bases[i], kModuleSize, PROT_READ | PROT_WRITE) != 0) std::abort();
    g_modules[i] = {kModules[i], &g_bases[i], kPreferred, kModuleSize, nullptr};
    x86_module_register(&g_modules[i]);
  }
  if (guest_memory_map_fixed(kTitleBuilderVa & ~0xFFFu, 0x1000, PROT_READ | PROT_WRITE) != 0) std::abort();
  for (int w = 0; w < 5; ++w) Asm(at(w)).inc_mem(counter(w)).ret_n(kStandIns[w].pops).place();
  // The title builder (this, translation, rotation, scale x, y, z) sets
  // node matrix 12 from matrix 13 on its way.
  Asm(kTitleBuilderVa).mov_ecx(matrix(12) - 32).push_imm(matrix(13)).call(at(kNodeSet)).ret_n(20).place();
  ziz::d3d8::bring_up();
  for (int k = 0; k < 16; ++k) {
    float m[16] = {};
    m[0] = static_cast<float>(k);
    guest_write_bytes(matrix(k), m, sizeof m);
  }
  guest_fill_bytes(kCounters, 0, 32);
}

}  // namespace ziz::d3d8

namespace {

using ziz::d3d8::bring_up_stand_ins;

// Guest code: an attribute set of matrix 0, a copy into matrix 15, nine
// multiplies (output k = matrix 15 x output k + 1, built from the far end)
// and the world set-matrix of matrix 0; then the title builder and a
// multiply fed by its node. Return addresses are the callers.
void run_scene(bool node_set_after = true) {
  guest_fill_bytes(kCounters, 0, 32);
  Asm a(kCode);
  a.mov_ecx(matrix(0) - 12).push_imm(0x5EED).call(at(kAttrSet));
  a.push_imm(matrix(14)).push_imm(matrix(15)).call(at(kCopy)).bytes({0x83, 0xC4, 0x08});  // add esp, 8
  a.mov_ecx(matrix(15) - 32).push_imm(matrix(13)).call(at(kNodeSet));
  for (int k = 8; k >= 0; --k) {
    a.mov_ecx(matrix(k)).push_imm(matrix(k + 1)).push_imm(matrix(15)).call(at(kMultiply));
  }
  a.push_imm(matrix(0)).push_imm(1).call(at(kGfxSet));
  // A title-built node feeds a second world matrix (20 = 12 x 21).
  a.push_imm(0x40800000).push_imm(0x40400000).push_imm(0x40000000).push_imm(0x2222).push_imm(0x1111)
      .mov_ecx(0xC0FFEE).call(kTitleBuilderVa);
  if (node_set_after) a.mov_ecx(matrix(12) - 32).push_imm(matrix(13)).call(at(kNodeSet));
  a.mov_ecx(matrix(10)).push_imm(matrix(11)).push_imm(matrix(12)).call(at(kMultiply)).ret().place();
  VexmCpu cpu = fresh_cpu();
  push(cpu, kScratch);
  tarn::native::engine_call(kCode, &cpu);
  EXPECT_EQ(guest_read32(counter(kGfxSet)), 1u) << "every stand-in's own body ran";
  EXPECT_EQ(guest_read32(counter(kAttrSet)), 1u);
  EXPECT_EQ(guest_read32(counter(kCopy)), 1u);
  EXPECT_EQ(guest_read32(counter(kNodeSet)), node_set_after ? 3u : 2u);
}

TEST(D3D8SelectorEngine, WithLeavesOffEveryMultiplyIsInTheChain) {
  bring_up_stand_ins({"jit.leaves=0"});
  run_scene();
  EXPECT_EQ(guest_read32(counter(kMultiply)), 10u);
  EXPECT_EQ(g_leaf_calls, 0);
  const D3D8SelectorWorldEvidence* w = tarn::d3d8::d3d8_selector_world_evidence();
  EXPECT_EQ(w->matrix, matrix(0));
  EXPECT_EQ(w->set_found, 1u);
  EXPECT_EQ(w->set_source, 0x5EEDu);
  EXPECT_EQ(w->multiply_found, 1u);
  EXPECT_EQ(w->multiply_left, matrix(15));
  EXPECT_EQ(w->inputs_readable, 1u);
  EXPECT_FLOAT_EQ(w->right_value[0], 1.0f);
  EXPECT_EQ(w->links, 8u);
  EXPECT_EQ(w->truncated, 1u);
  EXPECT_EQ(w->chain[7].output, matrix(7));
  EXPECT_EQ(w->chain[0].left_copy_found, 1u);
  EXPECT_EQ(w->chain[0].left_copy_source, matrix(14));
  EXPECT_FLOAT_EQ(w->chain[0].left_copy_source_value[0], 14.0f);
  EXPECT_EQ(w->chain[0].left_transform_set_found, 1u);
  EXPECT_EQ(w->chain[0].left_transform_set_source, matrix(13));
  EXPECT_EQ(w->chain[0].title_builder_found, 0u);
  // Each caller is the return address inside the scene's code.
  EXPECT_GT(w->source, kCode);
  EXPECT_LT(w->source, kCode + 0x200);
}

// The node set inside the title builder carries its snapshot; the same node
// set again after it has left carries none, and the newest one counts.
TEST(D3D8SelectorEngine, OnlyANodeSetInsideTheTitleBuilderCarriesItsSnapshot) {
  bring_up_stand_ins({"jit.leaves=0"});
  run_scene();
  EXPECT_EQ(tarn::d3d8::d3d8_selector_title_builder()->active, 0u);
  tarn::d3d8::detail::selector_note_world(0x401000, matrix(10));
  const D3D8SelectorWorldEvidence* w = tarn::d3d8::d3d8_selector_world_evidence();
  ASSERT_EQ(w->links, 1u);
  EXPECT_EQ(w->chain[0].left_transform_set_found, 1u);
  EXPECT_EQ(w->chain[0].title_builder_found, 0u) << "the newest set of matrix 12 came after the builder";
  // The builder's own set, one entry older, carried the snapshot.
  tarn::d3d8::detail::selector_rings_reset();
  run_scene(false);
  tarn::d3d8::detail::selector_note_world(0x401000, matrix(10));
  ASSERT_EQ(w->links, 1u);
  EXPECT_EQ(w->chain[0].title_builder_found, 1u);
  EXPECT_EQ(w->chain[0].title_builder.self, 0xC0FFEEu);
  EXPECT_EQ(w->chain[0].title_builder.translation, 0x1111u);
  EXPECT_EQ(w->chain[0].title_builder.rotation, 0x2222u);
  EXPECT_FLOAT_EQ(w->chain[0].title_builder.scale[0], 2.0f);
  EXPECT_FLOAT_EQ(w->chain[0].title_builder.scale[2], 4.0f);
}

TEST(D3D8SelectorEngine, ALeafTakesTheMultipliesPastTheRing) {
  bring_up_stand_ins({});
  run_scene();
  EXPECT_EQ(g_leaf_calls, 10);
  EXPECT_EQ(guest_read32(counter(kMultiply)), 0u);
  const D3D8SelectorWorldEvidence* w = tarn::d3d8::d3d8_selector_world_evidence();
  EXPECT_EQ(w->set_found, 1u);
  EXPECT_EQ(w->multiply_found, 0u);
  EXPECT_EQ(w->links, 0u);
  EXPECT_EQ(w->truncated, 0u);
}

}  // namespace
