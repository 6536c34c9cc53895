// The Continue stand-in game under the whole host: its main menu shows the
// Continue row while the save folder holds a save, and Continue loads the
// newest one through the game's own manager and loader, which open it
// themselves; an empty folder keeps the shipped rows.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host_program.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ziz::testing::read_file;

class ContinueProgram : public ziz::host::HostProgram {
 protected:
  fs::path folder() const { return home_ / "Mardellion" / "Brum Saga 2" / "Save"; }
  void save(const std::string& leaf, const std::string& name, const char* when) {
    fs::create_directories(folder());
    // The file is 128 zero-filled bytes with the name at the front, then the bytes 04 00 00 00 and
    // the four bytes of data. The explicit length 4 keeps the zeros, which would otherwise end the
    // string.
    std::string bytes(128, '\0');
    bytes.replace(0, name.size(), name);
    bytes += std::string("\x04\0\0\0", 4) + "data";
    ziz::testing::write_file(folder() / leaf,
                             {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
    // Both files are written moments apart, so the modification time is set by hand to make one
    // clearly the newest.
    ziz::testing::ChildResult t = ziz::testing::run_program({"touch", "-d", when, (folder() / leaf).string()});
    // A failed assertion here leaves this helper, not the test that called it.
    ASSERT_EQ(t.exit_code, 0) << t.err;
  }
  ziz::host::HostRun play() { return run({"--run", "--no-window", installation("continue")}); }
};

TEST_F(ContinueProgram, ContinueLoadsTheNewestSave) {
  save("saveslot3.save", "Manual three", "2020-01-01 10:00");
  save("autosave2.save", "Auto two", "2020-01-02 10:00");
  // Both files are read before the run, so the comparison at the end shows that loading changed
  // neither of them.
  const std::string manual = read_file(folder() / "saveslot3.save"), autosave = read_file(folder() / "autosave2.save");
  ziz::host::HostRun r = play();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[guest] rows: Continue|new game|load game|trial vault|review|options\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[guest] loaded autosave2.save\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[guest] header Auto two\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("the game's own Continue handler ran"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(folder() / "saveslot3.save"), manual);
  EXPECT_EQ(read_file(folder() / "autosave2.save"), autosave);
  EXPECT_EQ(ziz::testing::listing(folder()), "autosave2.save saveslot3.save");
}

TEST_F(ContinueProgram, AnEmptyFolderKeepsTheShippedRows) {
  fs::create_directories(folder());
  ziz::host::HostRun r = play();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[guest] rows: new game|load game|trial vault|review|options|Play Online\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[guest] command startnewgame\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("[guest] loaded"), std::string::npos) << r.err;
}

}  // namespace
