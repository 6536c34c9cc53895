// The self-test battery's rules, on fake tests.
#include <gtest/gtest.h>

#include <vector>

#include "gpu_selftest.hpp"
#include "test_support.hpp"

namespace {

// Every table entry needs a plain function pointer, which cannot carry state, so the exit code is
// a template argument. The battery reads 77 as skipped, 0 as passed and anything else used here as
// a failure.
template <int Code>
int answer() {
  return Code;
}

TEST(GpuBattery, TheFirstFailureDecidesAndOnlyAPassWithoutFailuresPasses) {
  struct Case {
    const char* name;
    std::vector<GpuSelftest> tests;
    int result;
  } cases[] = {
      {"every test skipped", {{"a", answer<77>}, {"b", answer<77>}}, 77},
      {"a pass among skips", {{"a", answer<77>}, {"b", answer<0>}}, 0},
      {"the first failure's code wins", {{"a", answer<0>}, {"b", answer<3>}, {"c", answer<77>}, {"d", answer<5>}}, 3},
      {"a failure beats a pass", {{"a", answer<0>}, {"b", answer<1>}}, 1},
      {"nothing to run", {}, 77},
  };
  // Skips never change the outcome: 0, 3, 77, 5 gives 3 because the later 5 cannot replace the
  // first failure, and an empty list answers 77 like one where everything was skipped.
  for (const Case& c : cases) EXPECT_EQ(gpu_selftest_run_battery(c.tests), c.result) << c.name;
}

TEST(GpuBattery, NamesEveryVerdictAndCountsThem) {
  tarn::testing::CaptureLog log;
  GpuSelftest tests[] = {{"one", answer<0>}, {"two", answer<77>}, {"three", answer<9>}};
  EXPECT_EQ(gpu_selftest_run_battery(tests), 9);
  std::string all = log.all();
  EXPECT_NE(all.find("gpu selftests: two could not run on this build."), std::string::npos) << all;
  EXPECT_NE(all.find("gpu selftests: three FAILED (9)."), std::string::npos) << all;
  EXPECT_NE(all.find("gpu selftests: 1 of 3 passed, 1 skipped, 1 failed."), std::string::npos) << all;

  GpuSelftest skipped[] = {{"one", answer<77>}};
  // The log still holds the first battery's lines, but that one had a pass, so only this run can
  // produce the sentence.
  gpu_selftest_run_battery(skipped);
  EXPECT_NE(log.all().find("none of the 1 checks could run, so this build's renderer is unproven rather than "
                           "working."),
            std::string::npos);
}

TEST(GpuBattery, RunsItsTestsInOrder) {
  std::vector<std::string> names;
  for (const GpuSelftest& t : gpu_selftest_battery()) names.emplace_back(t.name);
  // The comparison is exact and ordered, so adding, renaming or moving a battery test means
  // changing this list too.
  EXPECT_EQ(names, (std::vector<std::string>{"present", "device", "upload reuse", "upload order", "index upload order",
                                             "frame init", "mid-frame clear", "cube texgen", "texture factor",
                                             "BC1 texture", "multistage", "shadow", "prompt glyphs", "draw", "lit/MVP draw",
                                             "frame draw"}));
}

}  // namespace
