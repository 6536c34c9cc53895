// The dialog self-test as a mode of the whole host.
#include <gtest/gtest.h>

#include <string>

#include "ziz_testing/host_run.hpp"

namespace {

TEST(FailureReportProgram, TheDialogSelftestPassesWithNoScreen) {
  // The exit code and the PASSED line would still hold if the message text got lost, so the test
  // also looks for the report's SELFTEST text in the captured log.
  ziz::testing::HostRun r = ziz::testing::run_host(ZIZ_PROGRAM, ZIZ_INSTALLATIONS, nullptr, {"--dialog-selftest"});
  EXPECT_EQ(r.exit_code, 0) << r.log;
  EXPECT_NE(r.log.find("zizivorazu --dialog-selftest: PASSED (0 failure(s)). The message text is on stderr above"),
            std::string::npos)
      << r.log;
  EXPECT_NE(r.log.find("SELFTEST: a report the engine would have shown"), std::string::npos) << r.log;
}

}  // namespace
