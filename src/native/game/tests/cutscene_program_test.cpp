// The stand-in cutscene game under the whole host: it plays its cutscene,
// raises the game's skip action at frame 30 and checks that the cutscene
// ran to its release in that frame, then drives its script layer once and
// updates its conversation; its exit code names the first check that
// failed. With TARN_SCRIPTS the script layer speaks as it runs.
#include <gtest/gtest.h>

#include "host_program.hpp"

namespace {

using CutsceneProgram = ziz::host::HostProgram;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(CutsceneProgram, TheSkipActionAtFrameThirtyEndsTheCutsceneInThatFrame) {
  ziz::host::HostRun r = run({"--run", "--no-window", installation("cutscene")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.err, "[guest] cutscene skipped in frame 30")) << r.err;
  EXPECT_TRUE(has(r.err, "[tarn]         update: 1 call(s) -- 0 with the subsystem disabled, 0 not visible")) << r.err;
}

TEST_F(CutsceneProgram, TheScriptLayerSpeaksLiveOnlyWhenTarnScriptsAsks) {
  struct Case {
    const char* setting;
    bool live;
  } cases[] = {{"TARN_SCRIPTS=1", true}, {"TARN_SCRIPTS=0", false}};
  for (const Case& c : cases) {
    ziz::host::HostRun r = run({"--run", "--no-window", installation("cutscene")}, {c.setting});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const char* live : {"[tarn:error] SCRIPT: launch \"intro\" at frame ",
                             "(NO CHANGE: the command ran and the conversation did not start)",
                             "[tarn:error]         seen bitmap 00000000 00000000 00000000 00000000 00000000 -> 00000002 "
                             "00000000 00000000 00000000 00000000"}) {
      EXPECT_EQ(has(r.err, live), c.live) << c.setting << ": " << live << "\n" << r.err;
    }
    EXPECT_TRUE(has(r.err, "[tarn]   scripts: 3 launch(es) over 2 distinct name(s), 1 of which failed to launch; last "
                           "was \"!missing\" from 0x"))
        << c.setting << "\n" << r.err;
    EXPECT_EQ(has(r.err, "[tarn]            set TARN_SCRIPTS=1 to see each launch as it happens"), !c.live) << c.setting;
    EXPECT_TRUE(has(r.err, "[tarn] spawn: Plotwyn spawn #1, entity 0x")) << c.setting;
    EXPECT_TRUE(has(r.err, " handle 257\n")) << c.setting;
  }
}

}  // namespace
