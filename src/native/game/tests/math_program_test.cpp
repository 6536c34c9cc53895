// Whole runs of the math installation: its Brum2.exe folds the answers of
// dorUZOduv.dll's multiply, invert and skinning over seeded cases into one
// digest, which must equal the oracle's (the same cases and routines built
// with gcc -m32 and run on this machine's FPU) whichever way the host
// answers; and stand-ins with one routine broken stop their verify mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "digest_runs.hpp"

namespace {

using ziz::host::count;
using ziz::host::HostRun;
using MathProgram = ziz::host::DigestProgram;

const std::vector<std::string> kAllVerify = {"--set", "math.matrix_verify=1", "--set", "math.invert_verify=1",
                                             "--set", "math.skin_verify=1"};

TEST_F(MathProgram, TheHostPrintsTheOraclesDigestHoweverItAnswers) {
  const std::string digest = ziz::host::oracle_digest_line(ZIZ_MATH_ORACLE, "math");
  ASSERT_FALSE(digest.empty());
  expect_digest_each_way("math", digest,
                         {{"defaults", {}},
                          {"every verify switch", kAllVerify},
                          {"every family off", {"--set", "math.matrix=0", "--set", "math.invert=0", "--set", "math.skin=0"}},
                          {"no leaves", {"--set", "jit.leaves=0"}}});
}

// 64 calls of each family are answerable; a leaf answering one under
// verify would keep the count below 64.
TEST_F(MathProgram, VerifyCountsEveryAnswerAndLogsAtPowersOfFour) {
  HostRun r = run_with("math", kAllVerify);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  expect_verify_powers(r.err, {"math.matrix_verify", "math.invert_verify", "math.skin_verify"});
  EXPECT_EQ(count(r.err, "math.skin_verify: 64 native answers match the guest body (blend 32, rigid 32)\n"), 1u)
      << r.err;
}

TEST_F(MathProgram, AWrongRoutineStopsItsVerifyOnce) {
  expect_one_stop(
      {{"math-wrong-multiply", "math.matrix_verify: the native dorUZOduv.dll!0x10019520 disagrees with the guest body: ",
        ", output differs. oz_matrix is wrong; not continuing.\n"},
       {"math-wrong-invert", "math.invert_verify: the native dorUZOduv.dll!0x1001b540 disagrees with the guest body: ",
        ", matrix same. oz_matrix_invert is wrong; not continuing.\n"},
       {"math-wrong-blend", "math.skin_verify: the native dorUZOduv.dll!0x10022df0 disagrees with the guest body: ",
        ". skin is wrong; not continuing.\n"}},
      kAllVerify, "math");
}

}  // namespace
