// Whole runs of the scene installation: its Brum2.exe folds the answers of
// devAZEz.dll's box test and attribute-stack resets, libOZGfx.dll's colour
// swizzle and its own addVertex over seeded cases into one digest, which
// must equal the oracle's (the same cases and routines built with gcc -m32
// and run on this machine's FPU) whichever way the host answers; and
// stand-ins with one routine broken stop their verify mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "digest_runs.hpp"

namespace {

using ziz::host::count;
using ziz::host::HostRun;
using SceneProgram = ziz::host::DigestProgram;

const std::vector<std::string> kAllVerify = {"--set", "sg.box_cull_verify=1",     "--set", "sg.attr_stack_verify=1",
                                             "--set", "gfx.vtx_swizzle_verify=1", "--set", "gfx.vtx_builder_verify=1"};

TEST_F(SceneProgram, TheHostPrintsTheOraclesDigestHoweverItAnswers) {
  const std::string digest = ziz::host::oracle_digest_line(ZIZ_SCENE_ORACLE, "scene");
  ASSERT_FALSE(digest.empty());
  expect_digest_each_way("scene", digest,
                         {{"defaults", {}},
                          {"every verify switch", kAllVerify},
                          {"box test and attribute stacks off", {"--set", "sg.box_cull=0", "--set", "sg.attr_stack=0"}},
                          {"no leaves", {"--set", "jit.leaves=0"}}});
}

// 64 calls of each family are answerable; a leaf answering one under
// verify would keep the count below 64.
TEST_F(SceneProgram, VerifyCountsEveryAnswerAndLogsAtPowersOfFour) {
  HostRun r = run_with("scene", kAllVerify);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  expect_verify_powers(r.err,
                       {"sg.box_cull_verify", "sg.attr_stack_verify", "gfx.vtx_swizzle_verify", "gfx.vtx_builder_verify"});
  EXPECT_EQ(count(r.err, "sg.box_cull_verify: 64 native answers match the guest body (corners 16, classify 24, driver "
                         "24; 10 calls undecided or recomposing, run as guest body)\n"),
            1u)
      << r.err;
}

TEST_F(SceneProgram, AWrongRoutineStopsItsVerifyOnce) {
  expect_one_stop(
      {{"scene-wrong-corners", "sg.box_cull_verify: the native devAZEz.dll!0x10047570 disagrees with the guest body: ",
        " of 32. box_cull is wrong; not continuing.\n"},
       {"scene-wrong-swizzle",
        "gfx.vtx_swizzle_verify: native swap of libOZGfx.dll!0x10046ce0 disagrees with the guest body (self 0x",
        " byte(s)). The native swizzle is wrong; not continuing.\n"},
       {"scene-wrong-builder",
        "gfx.vtx_builder_verify: native addVertex (Brum2.exe!0x005840a0) disagrees with guest body (self 0x",
        "). Aborting.\n"}},
      kAllVerify, "scene");
}

}  // namespace
