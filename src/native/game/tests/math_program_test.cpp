// Whole runs of the math installation: its Brum2.exe folds the answers of
// dorUZOduv.dll's multiply, invert and skinning over seeded cases into one
// digest, which must equal the oracle's (the same cases and routines built
// with gcc -m32 and run on this machine's FPU) whichever way the host
// answers; and stand-ins with one routine broken stop their verify mode.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "host_program.hpp"
#include "ziz_testing/child.hpp"

namespace {

using ziz::host::HostProgram;
using ziz::host::HostRun;
using MathProgram = HostProgram;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

constexpr const char* kAllVerify[] = {"--set", "math.matrix_verify=1", "--set", "math.invert_verify=1", "--set",
                                      "math.skin_verify=1"};

TEST_F(MathProgram, TheHostPrintsTheOraclesDigestHoweverItAnswers) {
  ziz::testing::ChildResult oracle = ziz::testing::run_program({ZIZ_MATH_ORACLE});
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(oracle.out, m, std::regex("^math digest [0-9a-f]{8} over [0-9]+ calls\n")))
      << oracle.out;
  const std::string digest = "[guest] " + m.str().substr(0, m.str().size() - 1);
  struct Case {
    const char* name;
    std::vector<std::string> sets;
  } cases[] = {
      {"defaults", {}},
      {"every verify switch", {std::begin(kAllVerify), std::end(kAllVerify)}},
      {"every family off", {"--set", "math.matrix=0", "--set", "math.invert=0", "--set", "math.skin=0"}},
      {"no leaves", {"--set", "jit.leaves=0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--run", "--no-window"};
    args.insert(args.end(), c.sets.begin(), c.sets.end());
    args.push_back(installation("math"));
    HostRun r = run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(count(r.err, digest), 1u) << digest << "\n" << r.err;
  }
}

// 64 calls of each family are answerable; a leaf answering one under
// verify would keep the count below 64.
TEST_F(MathProgram, VerifyCountsEveryAnswerAndLogsAtPowersOfFour) {
  std::vector<std::string> args = {"--run", "--no-window"};
  args.insert(args.end(), std::begin(kAllVerify), std::end(kAllVerify));
  args.push_back(installation("math"));
  HostRun r = run(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* family : {"math.matrix_verify", "math.invert_verify", "math.skin_verify"}) {
    SCOPED_TRACE(family);
    for (int n : {1, 4, 16, 64}) {
      EXPECT_EQ(count(r.err, std::string(family) + ": " + std::to_string(n) + " native answers match the guest body"),
                1u)
          << n << "\n" << r.err;
    }
    for (int n : {2, 5, 65}) EXPECT_EQ(count(r.err, std::string(family) + ": " + std::to_string(n) + " native"), 0u);
  }
  EXPECT_EQ(count(r.err, "math.skin_verify: 64 native answers match the guest body (blend 32, rigid 32)\n"), 1u)
      << r.err;
}

TEST_F(MathProgram, AWrongRoutineStopsItsVerifyOnce) {
  struct Case {
    const char* installation;
    const char* opening;
    const char* ending;
  } cases[] = {
      {"math-wrong-multiply", "math.matrix_verify: the native dorUZOduv.dll!0x10019520 disagrees with the guest body: ",
       ", output differs. oz_matrix is wrong; not continuing.\n"},
      {"math-wrong-invert", "math.invert_verify: the native dorUZOduv.dll!0x1001b540 disagrees with the guest body: ",
       ", matrix same. oz_matrix_invert is wrong; not continuing.\n"},
      {"math-wrong-blend", "math.skin_verify: the native dorUZOduv.dll!0x10022df0 disagrees with the guest body: ",
       ". skin is wrong; not continuing.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installation);
    std::vector<std::string> args = {"--run", "--no-window"};
    args.insert(args.end(), std::begin(kAllVerify), std::end(kAllVerify));
    args.push_back(installation(c.installation));
    HostRun r = run(args);
    EXPECT_NE(r.exit_code, 0) << r.err;
    EXPECT_EQ(count(r.err, c.opening), 1u) << r.err;
    EXPECT_EQ(count(r.err, c.ending), 1u) << r.err;
    EXPECT_EQ(count(r.err, "math digest"), 0u) << "the run stops at the first difference";
  }
}

}  // namespace
