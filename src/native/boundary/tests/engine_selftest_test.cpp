// The engine self-test of start-up.
#include <gtest/gtest.h>

#include <string>

#include "guest_world.hpp"
#include "native_internal.hpp"
#include "tarn/native/engine.h"
#include "tarn/native/guest_memory.h"
#include "ziz_testing/child.hpp"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::host;
using tarn::native::kEngineScratchPage;
using tarn::native::engine_call;
using tarn::native::engine_resume;

// The counts are part of the match, so a self-test that gains or loses a check or an instruction
// needs this text changed with it.
constexpr char kPassed[] =
    "[ENGINE] selftest passed: a 6-instruction call and a resumed 3-instruction body executed through vexmill, 12 "
    "checks, and the call-out predicate answered both ways.";

TEST(EngineSelftest, PassesAndLeavesItsPageFree) {
  bring_up();  // runs it once already
  // Capture starts after bring_up, so the passing line has to come from the second run below and
  // not from the one at start-up.
  ziz::testing::CaptureLog log;
  EXPECT_EQ(tarn::native::engine_selftest(), 1);
  EXPECT_NE(log.all().find(kPassed), std::string::npos) << log.all();
  EXPECT_EQ(guest_memory_is_readable(kEngineScratchPage, 1), 0);
}

// A resume whose stop rule misses the return address: it runs on into the
// trap the self-test placed there.
int resume_past_the_return(std::uint32_t addr, VexmCpu* cpu, std::uint32_t esp) {
  // The shifted stop value is what the first case below reports: ESP ends at 0x00070800, 4 above
  // the expected 0x000707fc, and ECX holds the trap's 0x00000bad.
  return engine_resume(addr, cpu, esp + 4);
}

// Answers 0 and leaves the CPU untouched, which is how a resume says that it did not run the code.
int decline(std::uint32_t, VexmCpu*, std::uint32_t) { return 0; }

TEST(EngineSelftest, EachMismatchIsOneLine) {
  bring_up();
  struct Case {
    const char* name;
    tarn::native::detail::EngineSelftestRuns runs;
    std::vector<const char*> says;
  } cases[] = {
      {"a run into the trap",
       {engine_call, resume_past_the_return},
       {"[ENGINE] selftest: resume ecx is 0x00000bad, expected 0xdeadbeef",
        "[ENGINE] selftest: resume esp is 0x00070800, expected 0x000707fc",
        "[ENGINE] selftest FAILED with 2 mismatch(es). The engine is not safe to dispatch to."}},
      {"a declined resume",
       {engine_call, decline},
       {"[ENGINE] selftest: engine_resume declined its own program while an engine is selected.",
        "[ENGINE] selftest FAILED with 1 mismatch(es)."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture per case keeps the lines of one case from satisfying the next.
    ziz::testing::CaptureLog log;
    EXPECT_EQ(tarn::native::detail::engine_selftest_with(c.runs), 0);
    for (const char* line : c.says) EXPECT_NE(log.all().find(line), std::string::npos) << line << "\n" << log.all();
    EXPECT_EQ(log.all().find("selftest passed"), std::string::npos);
    // The scratch page must be given back after a failed run too, not just after a pass.
    EXPECT_EQ(guest_memory_is_readable(kEngineScratchPage, 1), 0);
  }
}

TEST(EngineSelftest, WithoutAResolvedOverrideItsPositiveAnswerIsUncheckedAndItFails) {
  ziz::testing::ChildResult r = ziz::testing::run_child([] {
    bring_up_memory();
    char err[256];
    if (!tarn::native::engine_init(err, sizeof err)) return 2;
    // The self-test's answer becomes the exit code, so the 0 expected below means that it failed.
    // An engine that does not start exits with 2 and cannot be mistaken for that.
    return tarn::native::engine_selftest();
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[ENGINE] selftest: no resolved override to ask x86_native_body_at about, so its POSITIVE "
                       "answer is unchecked this run."),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[ENGINE] selftest FAILED with 1 mismatch(es)."), std::string::npos) << r.err;
}

TEST(EngineSelftest, WithoutAnEngineThereIsNothingToCheck) {
  // The answer is turned round here: a self-test that returns 1 without an engine exits with 0.
  ziz::testing::ChildResult r = ziz::testing::run_child([] { return tarn::native::engine_selftest() == 1 ? 0 : 1; });
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
