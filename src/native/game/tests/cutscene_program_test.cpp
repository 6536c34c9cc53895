// The stand-in cutscene game under the whole host: it plays its cutscene,
// raises the game's skip action at frame 30 and checks that the cutscene
// ran to its release in that frame; its exit code names the first check
// that failed.
#include <gtest/gtest.h>

#include "host_program.hpp"

namespace {

using CutsceneProgram = ziz::host::HostProgram;

TEST_F(CutsceneProgram, TheSkipActionAtFrameThirtyEndsTheCutsceneInThatFrame) {
  ziz::host::HostRun r = run({"--run", "--no-window", installation("cutscene")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[guest] cutscene skipped in frame 30"), std::string::npos) << r.err;
}

}  // namespace
