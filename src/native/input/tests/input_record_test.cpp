// The input recording: lines only for changed states, the three writers'
// formats, the gamepad slots recorded, the end line, and starting that is
// refused with its reason (a path that cannot be opened, a directory too
// long to name a file in) rather than cut.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tarn/native/input_record.h"
#include "ziz_testing/log_capture.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarn::input;

// Newlines are dropped, and a file that cannot be opened gives an empty vector rather than an
// error.
std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(InputRecord, ChangedStatesOnlyInTheirFormatsAndTheEndLine) {
  const ziz::testing::TempDir dir;
  std::string path = (dir / "r.jsonl").string();
  ASSERT_EQ(input_record_start(path.c_str()), 1);
  // A second start while recording answers 1 but changes nothing: the path checked next is still
  // the first one.
  EXPECT_EQ(input_record_start("elsewhere"), 1) << "already recording";
  EXPECT_STREQ(input_record_path(), path.c_str());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a keystroke log is private";

  std::uint8_t kb[256] = {};
  kb[1] = 0x80;
  // A thousand identical states must leave one line. The 0x80 bit marks a key down, and the low
  // bit of the 0x81 stored next does not disturb it: key 0x1C is listed as 28.
  for (int i = 0; i < 1000; ++i) input_record_keyboard(kb, 256, 5, 1.25);
  kb[0x1C] = 0x81;
  input_record_keyboard(kb, 256, 6, 1.5);
  // A size of 0 and a null buffer are not states, so neither adds to the count of 6 checked below.
  input_record_keyboard(kb, 0, 6, 1.5);
  input_record_keyboard(nullptr, 256, 6, 1.5);

  std::uint8_t mouse[16] = {};
  // Three 32-bit values fill bytes 0 to 11 as dx, dy and wheel. Button bytes start at 12, so
  // setting bytes 12 and 14 gives buttons 0 and 2.
  std::int32_t xyz[3] = {-3, 4, 0};
  std::memcpy(mouse, xyz, sizeof xyz);
  mouse[12] = 0x80;
  mouse[14] = 0x80;
  input_record_mouse(mouse, 16, 7, 2);
  input_record_mouse(mouse, 6, 7, 2);  // shorter: a different state, dy unread

  std::uint8_t pad[176] = {};
  // Axis i is the 32-bit word at 4 * i, set through its low byte. The four words from 32 become
  // all ones, of which the line carries a single pov, 4294967295. Button bytes start at 48, so 48
  // + 9 is button 9.
  for (int i = 0; i < 8; ++i) pad[4 * i] = static_cast<std::uint8_t>(i);
  std::memset(pad + 32, 0xFF, 16);
  pad[48 + 9] = 0x80;
  input_record_gamepad(0, "usb-\"1\"\\\x01", pad, 176, 8, 3);
  input_record_gamepad(4, "x", pad, 176, 8, 3);
  // Twenty bytes cover axes 0 to 4; the other axes and the pov come out as 0, and a null id as an
  // empty string. Slot 4 above adds no line.
  input_record_gamepad(1, nullptr, pad, 20, 8, 3);
  EXPECT_EQ(input_record_event_count(), 6u);

  ziz::testing::CaptureLog log;
  input_record_report();
  // The first report ends the recording, so the second has nothing to say and the log holds one
  // line.
  input_record_report();
  EXPECT_EQ(log.text(), "[tarn]   input record: 6 changed state(s) in " + path + "\n");
  EXPECT_EQ(input_record_path(), nullptr);

  std::vector<std::string> lines = lines_of(path);
  // One session line, six states and the end line, which is why the wanted lines are compared from
  // index 1.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "{\"type\":\"session\",\"version\":1,\"pid\":" + std::to_string(getpid()) +
                          ",\"clock\":\"guest_seconds\",\"source\":\"DirectInput state returned to Brum2\"}");
  const char* want[] = {
      "{\"type\":\"keyboard\",\"frame\":5,\"guest_time_s\":1.250000,\"down_dik\":[1]}",
      "{\"type\":\"keyboard\",\"frame\":6,\"guest_time_s\":1.500000,\"down_dik\":[1,28]}",
      "{\"type\":\"mouse\",\"frame\":7,\"guest_time_s\":2.000000,\"dx\":-3,\"dy\":4,\"wheel\":0,\"buttons\":[0,2]}",
      "{\"type\":\"mouse\",\"frame\":7,\"guest_time_s\":2.000000,\"dx\":-3,\"dy\":0,\"wheel\":0,\"buttons\":[]}",
      "{\"type\":\"gamepad\",\"frame\":8,\"guest_time_s\":3.000000,\"device\":0,\"persistent_id\":"
      "\"usb-\\\"1\\\"\\\\\\u0001\",\"axes\":[0,1,2,3,4,5,6,7],\"pov\":4294967295,\"buttons\":[9]}",
      "{\"type\":\"gamepad\",\"frame\":8,\"guest_time_s\":3.000000,\"device\":1,\"persistent_id\":\"\",\"axes\":"
      "[0,1,2,3,4,0,0,0],\"pov\":0,\"buttons\":[]}",
  };
  for (int i = 0; i < 6; ++i) EXPECT_EQ(lines[static_cast<std::size_t>(i) + 1], want[i]) << i;
  EXPECT_EQ(lines[7], "{\"type\":\"end\",\"events\":6}");
}

TEST(InputRecord, AutomaticNamesGoInTheDirectory) {
  const ziz::testing::TempDir dir;
  // Neither directory exists yet, so starting has to create both. The empty and null calls that
  // follow must leave this setting alone.
  input_record_set_directory((dir / "a/b").c_str());
  input_record_set_directory("");
  input_record_set_directory(nullptr);
  ASSERT_EQ(input_record_start(""), 1);
  // Copied now, because input_record_path() answers null once the report has run.
  std::string path = input_record_path();
  EXPECT_EQ(path.rfind((dir / "a/b/input-").string(), 0), 0u) << path;
  EXPECT_NE(path.find("-" + std::to_string(getpid()) + ".jsonl"), std::string::npos) << path;
  // The date and time vary, so only the length is compared; the literal supplies the width of 8
  // and 6 digits with their separators.
  EXPECT_EQ(path.size(), (dir / "a/b").string().size() + std::strlen("/input-20261219-123456-") +
                             std::to_string(getpid()).size() + std::strlen(".jsonl"));
  input_record_report();
  EXPECT_EQ(lines_of(path).back(), "{\"type\":\"end\",\"events\":0}");
}

TEST(InputRecord, StartingThatCannotBeDoneIsRefusedWithItsReason) {
  const ziz::testing::TempDir dir;
  // Each name is below the usual limit of 255 bytes for one component, so it is the total that is
  // too long: 200 + 1 + 200 = 401 here and 522 for the path below, before the temporary directory
  // is added.
  std::string long_dir = (dir / std::string(200, 'd') / std::string(200, 'e')).string();
  std::string long_path = (dir / std::string(200, 'p') / std::string(200, 'q') / std::string(120, 'r')).string();
  std::string blocked = (dir / "file").string();
  std::ofstream(blocked) << "x";
  struct Case {
    const char* name;
    std::string dir, path, says;
  } cases[] = {
      {"a directory that does not exist", "", "/nonexistent/dir/x.jsonl",
       "input record: cannot open /nonexistent/dir/x.jsonl: No such file or directory. REFUSING to call this run "
       "recorded."},
      {"a path of 512 or more is not cut", "", long_path, "input record: cannot open " + long_path +
                                                               ": File name too long."},
      {"a directory of 400 or more is not cut", long_dir, "", "input record: cannot create " + long_dir +
                                                                  ": File name too long."},
      {"a directory below a file", blocked + "/sub", "", "input record: cannot create " + blocked + "/sub: "},
  };
  for (const Case& c : cases) {
    ziz::testing::CaptureLog log;
    if (!c.dir.empty()) input_record_set_directory(c.dir.c_str());
    EXPECT_EQ(input_record_start(c.path.c_str()), 0) << c.name;
    EXPECT_EQ(input_record_path(), nullptr) << c.name;
    EXPECT_NE(log.all().find(c.says), std::string::npos) << c.name << "\n" << log.all();
  }
  EXPECT_EQ(input_record_start(nullptr), 0);
}

// A state whose line would not fit the line buffer is not written cut.
TEST(InputRecord, ALineTooLongToComposeIsCountedNotCut) {
  const ziz::testing::TempDir dir;
  std::string path = (dir / "r.jsonl").string();
  ASSERT_EQ(input_record_start(path.c_str()), 1);
  // Bytes 12 to 3999 all have 0x80 set. As 3,988 held buttons, their numbers and commas would take
  // about 18,800 characters.
  std::vector<std::uint8_t> mouse(4000, 0x80);
  input_record_mouse(mouse.data(), static_cast<std::uint32_t>(mouse.size()), 1, 0);
  std::uint8_t small[16] = {};
  input_record_mouse(small, 16, 2, 0);
  ziz::testing::CaptureLog log;
  input_record_report();
  EXPECT_EQ(log.text(), "[tarn]   input record: 1 changed state(s) in " + path + " -- 1 line(s) could NOT be written\n");
  std::vector<std::string> lines = lines_of(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "{\"type\":\"mouse\",\"frame\":2,\"guest_time_s\":0.000000,\"dx\":0,\"dy\":0,\"wheel\":0,\"buttons\":[]}");
}

// A write that fails is counted and said instead of claimed.
TEST(InputRecord, LinesThatCouldNotBeWrittenAreCountedNotClaimed) {
  // Opening /dev/full succeeds and writing to it fails for lack of space, so the failure comes at
  // the writes and not at the start.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ASSERT_EQ(input_record_start("/dev/full"), 1);
  std::uint8_t kb[256] = {};
  input_record_keyboard(kb, 256, 1, 0);
  kb[2] = 0x80;
  input_record_keyboard(kb, 256, 2, 0);
  EXPECT_EQ(input_record_event_count(), 0u);
  ziz::testing::CaptureLog log;
  input_record_report();
  // The four are the session line, two keyboard states and the end line. The first state has no
  // key down and still counts as a change, since none came before it.
  EXPECT_EQ(log.text(), "[tarn]   input record: 0 changed state(s) in /dev/full -- 4 line(s) could NOT be written\n");
}

}  // namespace
