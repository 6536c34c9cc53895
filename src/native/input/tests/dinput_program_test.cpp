// DirectInput guests under the whole host: a scripted Return reaches a
// version 8 keyboard read and the recording holds what the game saw; a
// recording that cannot be opened refuses the run; version 7 serves the
// keyboard and mouse through its import.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host_program.hpp"

namespace {

namespace fs = std::filesystem;
using ziz::host::HostProgram;
using ziz::host::HostRun;
using DinputProgram = HostProgram;

// Splits a recording into lines without their newlines. A file that cannot be opened gives an
// empty list, so the callers assert the size before they take the front, the back or an index.
std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The script presses Return at 0.5, and that one key is followed through the log and the
// recording. It is DIK 0x1c in the log and 28, the same number in decimal, in the JSON.
TEST_F(DinputProgram, AScriptedReturnIsSeenDownThenUpAndRecorded) {
  fs::path record = home_ / "r.jsonl";
  HostRun r = run({"--run", "--no-window", "--record-input=" + record.string(), installation("dinput-keys")},
                  {"TARN_INPUT_SCRIPT=0.5:Return"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("DINPUT8: a native keyboard device at 0x"), std::string::npos);
  EXPECT_NE(r.err.find(" (SDL-backed)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("DINPUT8: INJECTING \"Return\" (DIK 0x1c) at t=0.5"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("DINPUT8: released \"Return\""), std::string::npos);
  EXPECT_NE(r.err.find("input record: 3 changed state(s) in " + record.string()), std::string::npos) << r.err;
  std::vector<std::string> lines = lines_of(record);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front().rfind("{\"type\":\"session\",", 0), 0u);
  int returns = 0;
  // Each comparison adds 0 or 1. The bracket right after 28 limits the match to states in which
  // Return is the only key down, and just one of the 3 recorded states may be such.
  for (const std::string& l : lines) returns += l.find("\"down_dik\":[28]") != std::string::npos;
  EXPECT_EQ(returns, 1);
  // The end line repeats the total that the log gave, so a recording that was cut short would not
  // pass.
  EXPECT_EQ(lines.back(), "{\"type\":\"end\",\"events\":3}");
}

TEST_F(DinputProgram, ARecordingThatCannotBeOpenedRefusesTheRun) {
  // Nothing here creates no/dir, so the open fails for want of a directory.
  std::string record = (home_ / "no/dir/x.jsonl").string();
  HostRun r = run({"--run", "--no-window", "--record-input=" + record, installation("dinput-keys")});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_NE(r.err.find("input record: cannot open " + record + ": No such file or directory."), std::string::npos)
      << r.err;
  // The entry line must be absent: the refusal comes before the guest program is entered, not
  // after part of it ran unrecorded.
  EXPECT_EQ(r.err.find("run: Brum2.exe entry"), std::string::npos);
}

// A run with no mode option records by default: under scratch/ of the
// working directory, or in the configuration directory when packaged (given
// an installation, or the setup screen would ask for one).
TEST_F(DinputProgram, ARunWithoutAModeOptionIsRecordedWhereItsKindKeepsRecordings) {
  struct Case {
    const char* name;
    std::vector<std::string> args, env;
    // The unpackaged run is given no installation and ends with 77, yet its recording must be as
    // complete as that of the run that ends with 0.
    int code;
    // dir is where the test looks, logged is how the log spells it. They differ in the unpackaged
    // row, where the log gives a path relative to the working directory.
    fs::path dir;
    std::string logged;  // the directory as the log names it
  } cases[] = {
      {"unpackaged", {}, {}, 77, home_ / "scratch/recordings", "scratch/recordings"},
      {"packaged", {"--appimage"}, {"GAME_PC_DIR=" + installation("setup-game")}, 0, home_ / "brum2/recordings",
       (home_ / "brum2/recordings").string()},
  };
  for (const Case& c : cases) {
    HostRun r = run(c.args, c.env);
    EXPECT_EQ(r.exit_code, c.code) << c.name << "\n" << r.err;
    std::vector<fs::path> files;
    // The iterator throws when the directory does not exist, which fails the test as well.
    for (const auto& e : fs::directory_iterator(c.dir)) files.push_back(e.path());
    // Exactly one file, because the checks below take files[0] and must be looking at this run's
    // recording.
    ASSERT_EQ(files.size(), 1u) << c.name;
    EXPECT_EQ(files[0].filename().string().rfind("input-", 0), 0u) << files[0];
    EXPECT_NE(r.err.find("input record: exact game-facing input is being written to " + c.logged + "/" +
                         files[0].filename().string()),
              std::string::npos)
        << c.name << "\n" << r.err;
    std::vector<std::string> lines = lines_of(files[0]);
    // With no input the recording is just its opening line and an end line that counts 0 events.
    ASSERT_EQ(lines.size(), 2u) << c.name;
    EXPECT_EQ(lines[1], "{\"type\":\"end\",\"events\":0}");
    // The mask keeps the nine permission bits, and equality then demands 0600: read and write for
    // the owner, nothing for group and others.
    EXPECT_EQ((fs::status(files[0]).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(DinputProgram, DirectInput7ServesTheKeyboardAndMouseThroughItsImport) {
  HostRun r = run({"--run", "--no-window", installation("dinput7")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const char* kind : {"keyboard", "mouse"}) {
    EXPECT_NE(r.err.find(std::string("DINPUT: CreateDevice handed the engine the system ") + kind + " at 0x"),
              std::string::npos)
        << kind << "\n" << r.err;
  }
  EXPECT_NE(r.err.find("DINPUT: DirectInputCreateEx(version=0x700) -> a native IDirectInput7 at 0x"),
            std::string::npos);
  // DIMOUSESTATE2 has 20 bytes and DIMOUSESTATE 16. The mismatch is logged, and the run still ends
  // with 0.
  EXPECT_NE(r.err.find("DINPUT8: GetDeviceState on the mouse asked for 20 bytes but its data format declared 16."),
            std::string::npos);
  // The state has one byte for each of 256 key codes. The 5 depends on how often the guest program
  // reads, so a change to that program changes this line.
  EXPECT_NE(r.err.find("        keyboard  256 byte state, acquired, 5 state read(s)"), std::string::npos) << r.err;
}

// The virtual pad under the whole host: offered once per GAMECTRL walk,
// formatted as DIJOYSTATE2, idle, with its capabilities and 17 objects.
TEST_F(DinputProgram, TheVirtualPadIsTheOneControllerTheGuestFinds) {
  HostRun r = run({"--run", "--no-window", installation("dinput-pad")}, {"TARN_VIRTUAL_PAD=1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The lines are looked for one by one, in no particular order. Two of them stop at 0x, which
  // leaves the address that follows unchecked.
  for (const char* line :
       {"DINPUT-PAD: pad 0 connected -- \"TARN Virtual Pad\" (vendor 0x045e product 0x028e)",
        "DINPUT-PAD: TARN_VIRTUAL_PAD -- a SYNTHETIC gamepad is attached.",
        "DINPUT8: EnumDevices(class=4 GAMECTRL, flags=0x1) offered 1 device(s) to the callback at 0x",
        "DINPUT8: a native gamepad device at 0x", "  gamepads: 1 connected (1 connect(s), 0 disconnect(s) this run)",
        "[quillon.input] shared ozControllerManager adapter: 1 observation(s), A/B enabled, 1 comparison(s), 1 match, "
        "0 mismatch, 1 connect transition(s), 0 disconnect transition(s)"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
}

TEST_F(DinputProgram, WithoutTheVirtualPadTheGuestFindsNoControllerAndIsToldOnce) {
  HostRun r = run({"--run", "--no-window", installation("dinput-no-pad")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string none = "DINPUT8: EnumDevices(class=4 GAMECTRL, flags=0x1) found NO device to offer.";
  EXPECT_NE(r.err.find(none), std::string::npos) << r.err;
  // Equal first and last positions mean a single report. The presence check has to come first, as
  // both would be npos if the line were absent.
  EXPECT_EQ(r.err.find(none), r.err.rfind(none));
  EXPECT_EQ(r.err.find("SYNTHETIC"), std::string::npos);
  EXPECT_NE(r.err.find("  gamepads: NONE connected and none ever was"), std::string::npos) << r.err;
}

// The game's own enumeration admits the virtual pad, and the host
// publishes it as player 0's, whom the settings give it.
TEST_F(DinputProgram, AdmissionAndOwnershipReachTheGamesTables) {
  // The stream is a temporary that closes at the end of this statement, so the settings are
  // written out before the host starts. The id equals TARN_VIRTUAL_PAD_ID below, which ties the
  // saved player 0 to this pad.
  std::ofstream(home_ / "zizivorazu.conf") << "input.controller0.id=test-pad\ninput.controller0.player=0\n";
  HostRun r = run({"--run", "--no-window", installation("players")},
                  {"TARN_VIRTUAL_PAD=1", "TARN_VIRTUAL_PAD_ID=test-pad"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // In both lists the first entry is player 0 with pad 0, and -1 marks the three players without a
  // pad.
  for (const char* line :
       {"PLAYER-INPUT: published resolved ownership for four players (host pads 0,-1,-1,-1; guest slots 0,-1,-1,-1); "
        "each physical pad is claimed by at most one player.\n",
        "DINPUT8: the game's controller table names NO live pad while 1 pad(s) are connected",
        "DINPUT8: HOTSWAP -- controller inventory generation 1 now has 1 connected pad(s)."}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
}

}  // namespace
