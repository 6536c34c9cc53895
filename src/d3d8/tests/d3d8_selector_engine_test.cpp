// The selector probe's engine half on stand-in engine DLLs: small guest
// functions at the five addresses, called from guest code, with the
// probe's overrides around them. This proves the rings, the chain and the
// leaf's bypass, not the game's own functions.
#include <gtest/gtest.h>

#include <cstring>

#include "d3d8_selector_probe_internal.hpp"
#include "d3d8_selector_stand_ins.hpp"
#include "guest_world.hpp"
#include "tarn/d3d8/d3d8_selector_probe.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/engine.h"
#include "tarn/native/exact_math.h"
#include "tarn/native/overrides.h"

namespace {

using namespace ziz::host;
using tarn::d3d8::D3D8SelectorWorldEvidence;

constexpr std::uint32_t kCode = ziz::d3d8::kData + 0x10000;

using namespace ziz::d3d8::stand_in;
using ziz::d3d8::bring_up_stand_ins;

float first_float(std::uint32_t at) {
  float f;
  std::memcpy(&f, guest_host_ptr(at), 4);
  return f;
}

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
  EXPECT_FLOAT_EQ(first_float(matrix(8)), 8.0f) << "the stand-in's own body ran, no native product";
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

// The enabled probe's override holds the multiply whichever initialiser ran
// first; the native one only keeps its leaf.
TEST(D3D8SelectorEngine, TheProbeHoldsTheMultiplyOverride) {
  bring_up_stand_ins({"jit.leaves=0"});
  EXPECT_EQ(x86_override_is_bound("dorUZOduv.dll", 0x10019520, tarn::native::tarn_override_10019520), 0);
}

TEST(D3D8SelectorEngine, ALeafTakesTheMultipliesPastTheRing) {
  bring_up_stand_ins({});
  run_scene();
  EXPECT_FLOAT_EQ(first_float(matrix(8)), 135.0f) << "the native leaf multiplied 15 x 9";
  EXPECT_EQ(guest_read32(counter(kMultiply)), 0u);
  const D3D8SelectorWorldEvidence* w = tarn::d3d8::d3d8_selector_world_evidence();
  EXPECT_EQ(w->set_found, 1u);
  EXPECT_EQ(w->multiply_found, 0u);
  EXPECT_EQ(w->links, 0u);
  EXPECT_EQ(w->truncated, 0u);
}

}  // namespace
