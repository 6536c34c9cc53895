// The display-mode seed under the whole host: a stand-in game whose
// display-settings load reads "Resolution" through the host's ADVAPI32.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "ziz_testing/host_run.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ziz::testing::HostRun;
using ziz::testing::run_host;

// Each test gets its own save directory, which outlives the single run. Two runs inside one test
// therefore share a registry, while separate tests do not.
class DisplayProgram : public ::testing::Test {
 protected:
  HostRun run(const char* installation) {
    return run_host(ZIZ_PROGRAM, ZIZ_INSTALLATIONS, installation, {}, {"TARN_SAVE_DIR=" + saves_.string()});
  }
  // Reads the registry as the host left it on disk, so call it after a run has finished.
  std::string registry() const { return ziz::testing::read_file(saves_ / "registry.txt"); }

  ziz::testing::TempDir saves_;
};

// One registry line: key, value name, a type number and the data as hex of its characters. 31 32
// 38 30 78 37 32 30 spells the mode, with no terminating zero stored.
constexpr char kSeeded[] =
    "HKEY_CURRENT_USER\\Software\\Mardellion\\Brum Saga 2\\Settings\\Display|Resolution|1|"
    "3132383078373230\n";  // "1280x720"

// The first run starts without a registry, so the seed is written and the game resolves it. The
// second run finds the text already there and must report that no change is needed.
TEST_F(DisplayProgram, TheGameReadsTheModeTheHostSeeded) {
  HostRun first = run("display");
  EXPECT_EQ(first.exit_code, 0) << first.log;
  EXPECT_NE(first.log.find("[tarn:error] DISPLAY SEED: published video 1280x720 against retail Display\\Resolution; "
                           "the runtime settings-load bridge will verify the parsed value.\n"),
            std::string::npos)
      << first.log;
  EXPECT_NE(first.log.find("[tarn:error] DISPLAY RUNTIME: retail settings resolved configured mode 1280x720 after "
                           "first-run/default initialization.\n"),
            std::string::npos)
      << first.log;
  EXPECT_NE(registry().find(kSeeded), std::string::npos) << registry();

  HostRun second = run("display");
  EXPECT_EQ(second.exit_code, 0) << second.log;
  EXPECT_NE(second.log.find("DISPLAY SEED: no change needed for video 1280x720"), std::string::npos) << second.log;
}

TEST_F(DisplayProgram, AGameThatReadsAnotherModeStopsTheRun) {
  HostRun r = run("display-other");
  EXPECT_EQ(r.signal, SIGABRT) << r.log;
  EXPECT_NE(r.log.find("[tarn:error] DISPLAY RUNTIME: REFUSED: retail Resolution reader did not produce the configured "
                       "mode; expected '1280x720', got '800x600'.\n"),
            std::string::npos)
      << r.log;
  // The success line must be missing, or the abort would have come after the mode had been
  // accepted.
  EXPECT_EQ(r.log.find("DISPLAY RUNTIME: retail settings resolved"), std::string::npos);
}

}  // namespace
