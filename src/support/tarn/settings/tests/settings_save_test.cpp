// Saving: the round trip through the file, refusals that name the field and
// never touch the disk, and the temporary-file publication.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>

#include "settings_fixture.hpp"
#include "tarn/config/input_assign.h"

namespace {

using namespace tarn::config;
using settings_test::defaults;
using settings_test::describe;

// Starts from the fixture's defaults and changes a good number of fields, while every value stays
// inside what saving accepts, since RoundTrip asserts that the save succeeds. The assignment
// checks use EXPECT because ASSERT returns from the function without a value, which does not
// compile in one that returns Settings.
Settings customised() {
  Settings s = defaults();
  s.width = 2560;
  s.height = 1440;
  s.window_mode = WindowMode::fullscreen;
  s.dynamic_shadows = 0;
  s.shadow_resolution = 512;
  s.text_scale = 1.25f;
  s.boot_mode = BootMode::menu;
  s.touch_controls = 0;
  s.extraction_revive = ExtractionRevive::off;
  s.hud = {TARN_HUD_LAYOUT_RETAIL, 60, 70, 80, 0};
  // Blanks inside an id are legal and must survive the file. Only blanks at either end are
  // refused, as the rows of kRefusals show.
  EXPECT_EQ(settings_assign_controller(&s, "pad with blanks inside", 0), 1);
  EXPECT_EQ(settings_assign_keyboard(&s, 2, 1), 1);
  // The '=' inside the id makes the saved line "input.controller1.id=second=pad", so the round
  // trip holds only if the loader ends the key at the first '=' and keeps the rest as the value.
  EXPECT_EQ(settings_assign_controller(&s, "second=pad", 3), 1);
  // A binding counts only together with its customised flag. Setting one without the other would
  // lose the value on saving, so each pair is set together here.
  s.keyboard_profiles[0].binding[0] = 17;
  s.keyboard_profiles[0].customised[0] = 1;
  // 65535 is the largest value that fits in 16 bits; it has to come back whole and unsigned.
  s.keyboard_profiles[2].binding[41] = 65535;
  s.keyboard_profiles[2].customised[41] = 1;
  s.keyboard_profiles[1].customised[5] = 1;  // customised to "no key"
  return s;
}

// Saves and loads both settings in turn over the same path, so the second save also replaces an
// existing file. The customised settings must come last, because the text checks after the loop
// read the file that the final save left behind.
TEST(SettingsSave, RoundTrip) {
  settings_test::TempDir dir;
  std::string path = settings_test::file_in(dir.string(), "zizivorazu.conf");
  for (const Settings& original : {defaults(), customised()}) {
    char message[256];
    ASSERT_EQ(settings_save(&original, path.c_str(), message, sizeof message), 1) << message;
    EXPECT_STREQ(message, "settings saved");
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
    // A fresh target for each round, so nothing loaded in the previous round can make this
    // comparison pass.
    Settings back = settings_test::sentinel();
    ASSERT_EQ(settings_load(&back, path.c_str(), message, sizeof message), 1) << message;
    EXPECT_STREQ(message, "settings loaded");
    EXPECT_EQ(describe(back), describe(original));
  }
  std::string text = settings_test::read_file(path);
  // Searching backwards from position 0 can match only at the very start, so this pins the header
  // comment and the first key rather than finding them somewhere in the file.
  EXPECT_EQ(text.rfind("# tarnnative settings -- edited by the in-game RmlUi menu\nvideo.width=2560\n", 0), 0u);
  EXPECT_NE(text.find("ui.text_scale=1.25\nui.hud.layout=retail\n"), std::string::npos);
  EXPECT_NE(text.find("ui.hud.safe_inset_percent=0\nboot.mode=menu\n"), std::string::npos);
  // Keyboard 1 has no owner and is still written, as "unassigned". In memory that state is an
  // owner of -1.
  EXPECT_NE(text.find("input.assignment_version=2\ninput.keyboard0.player=0\ninput.keyboard1.player=unassigned\n"
                      "input.keyboard2.player=1\n"),
            std::string::npos);
  // The third controller was never assigned, yet its lines are present with an empty id, so an
  // empty id must be readable again.
  EXPECT_NE(text.find("input.controller0.id=pad with blanks inside\ninput.controller0.player=0\n"
                      "input.controller1.id=second=pad\ninput.controller1.player=3\ninput.controller2.id=\n"
                      "input.controller2.player=unassigned\n"),
            std::string::npos);
  // The three lines follow each other directly, which shows that rows without the customised flag
  // are left out. Row 5 of profile 1 is written as 0 because it was customised to no key, and that
  // differs from not being customised at all.
  EXPECT_NE(text.find("input.profile0.row0=17\ninput.profile1.row5=0\ninput.profile2.row41=65535\n"),
            std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

// Two kinds of value change on the way through the file without an error: a scale with more digits
// than are written, and a binding that is not marked as customised.
TEST(SettingsSave, LossyFieldsComeBackAsTheFileHoldsThem) {
  settings_test::TempDir dir;
  std::string path = settings_test::file_in(dir.string(), "zizivorazu.conf");
  Settings s = defaults();
  s.text_scale = 1.23456789f;
  s.keyboard_profiles[1].binding[9] = 99;  // not customised: the game's own binding
  char message[256];
  ASSERT_EQ(settings_save(&s, path.c_str(), message, sizeof message), 1) << message;
  Settings back;
  ASSERT_EQ(settings_load(&back, path.c_str(), message, sizeof message), 1) << message;
  // The file keeps six significant digits, so 1.23456789 is written as 1.23457 and that is what
  // loads.
  EXPECT_FLOAT_EQ(back.text_scale, 1.23457f);
  // The 99 was never written, since its flag was clear, and the loader leaves 0 for a row that the
  // file does not mention.
  EXPECT_EQ(back.keyboard_profiles[1].binding[9], 0);
}

// One way to spoil valid settings, with the exact message that saving must then give. Each change
// breaks a single rule, so the message can be traced to it.
struct Refusal {
  const char* name;
  std::function<void(Settings&)> change;
  const char* message;
};

// Two families of message appear. Values that the text format or its per-key check would reject
// name the key, such as video.width for 639. Broken list, range or ownership rules, such as two
// keyboards owned by player 0, share one general message.
const Refusal kRefusals[] = {
    {"width below minimum", [](Settings& s) { s.width = 639; },
     "cannot save settings: video.width holds a value that loading would refuse"},
    {"width above maximum", [](Settings& s) { s.width = 7681; },
     "cannot save settings: video.width holds a value that loading would refuse"},
    {"height below minimum", [](Settings& s) { s.height = 479; },
     "cannot save settings: video.height holds a value that loading would refuse"},
    {"unknown window mode", [](Settings& s) { s.window_mode = static_cast<WindowMode>(3); },
     "cannot save settings: video.mode holds a value that loading would refuse"},
    {"text scale too small", [](Settings& s) { s.text_scale = 0.25f; },
     "cannot save settings: ui.text_scale holds a value that loading would refuse"},
    {"text scale too large", [](Settings& s) { s.text_scale = 4.5f; },
     "cannot save settings: ui.text_scale holds a value that loading would refuse"},
    {"text scale not a number", [](Settings& s) { s.text_scale = std::nanf(""); },
     "cannot save settings: ui.text_scale holds a value that loading would refuse"},
    {"controller id with a leading blank", [](Settings& s) { std::strcpy(s.controllers[1].id, " pad"); },
     "cannot save settings: input.controller1.id holds a value that loading would refuse"},
    {"controller id with a trailing blank", [](Settings& s) { std::strcpy(s.controllers[1].id, "pad\t"); },
     "cannot save settings: input.controller1.id holds a value that loading would refuse"},
    {"controller id with a line break", [](Settings& s) { std::strcpy(s.controllers[2].id, "pa\nd"); },
     "cannot save settings: input.controller2.id holds a value that loading would refuse"},
    {"controller id without terminator", [](Settings& s) { std::memset(s.controllers[3].id, 'x', 64); },
     "cannot save settings: input.controller3.id holds a value that loading would refuse"},
    {"hud scale out of range", [](Settings& s) { s.hud.portraits_scale_percent = 49; },
     "settings contain invalid values or conflicting device assignments"},
    {"shadow resolution off the list", [](Settings& s) { s.shadow_resolution = 3072; },
     "settings contain invalid values or conflicting device assignments"},
    {"boot mode out of range", [](Settings& s) { s.boot_mode = static_cast<BootMode>(3); },
     "settings contain invalid values or conflicting device assignments"},
    {"revive out of range", [](Settings& s) { s.extraction_revive = static_cast<ExtractionRevive>(3); },
     "settings contain invalid values or conflicting device assignments"},
    {"player 0 without a device", [](Settings& s) { s.keyboard_owner[0] = -1; },
     "settings contain invalid values or conflicting device assignments"},
    {"two keyboards for one player", [](Settings& s) { s.keyboard_owner[2] = 0; },
     "settings contain invalid values or conflicting device assignments"},
    {"keyboard owner 4", [](Settings& s) { s.keyboard_owner[1] = 4; },
     "settings contain invalid values or conflicting device assignments"},
};

TEST(SettingsSave, RefusesWhatLoadingWouldRefuse) {
  settings_test::TempDir dir;
  std::string path = settings_test::file_in(dir.string(), "zizivorazu.conf");
  Settings good = defaults();
  char message[256];
  ASSERT_EQ(settings_save(&good, path.c_str(), message, sizeof message), 1);
  // The bytes of a valid save serve as the reference. A refused save that truncated or rewrote the
  // file would differ from them.
  std::string on_disk = settings_test::read_file(path);
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.name);
    // Starts from defaults in each round, so the fault of one row cannot carry over and trigger
    // the message of the next.
    Settings s = defaults();
    r.change(s);
    EXPECT_EQ(settings_save(&s, path.c_str(), message, sizeof message), 0);
    EXPECT_STREQ(message, r.message);
    EXPECT_EQ(settings_test::read_file(path), on_disk);
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
  }
  // Null settings are refused with the general message instead of being read.
  EXPECT_EQ(settings_save(nullptr, path.c_str(), message, sizeof message), 0);
  EXPECT_STREQ(message, "settings contain invalid values or conflicting device assignments");
}

TEST(SettingsSave, PublicationFailures) {
  settings_test::TempDir dir;
  Settings s = defaults();
  char message[1400];

  // The directory, one separator and the filler make 1194 + 1 = 1195 characters, whatever the
  // length of the temporary directory. Adding 5 for ".new" and the terminator gives 1200, which is
  // already refused.
  std::string long_path = settings_test::file_in(dir.string(), std::string(1194 - dir.string().size(), 'l'));
  ASSERT_EQ(long_path.size() + 5, 1200u);
  EXPECT_EQ(settings_save(&s, long_path.c_str(), message, sizeof message), 0);
  EXPECT_STREQ(message, "settings path is too long");

  // Saving does not create parent directories. The message names the ".new" file because that is
  // the one opened first.
  std::string no_dir = settings_test::file_in(dir.string(), "missing/zizivorazu.conf");
  EXPECT_EQ(settings_save(&s, no_dir.c_str(), message, sizeof message), 0);
  EXPECT_EQ(std::string(message), "cannot write " + no_dir + ".new: No such file or directory");

  // A directory in the way of the rename: the old entry survives and the
  // temporary file goes.
  std::string blocked = settings_test::file_in(dir.string(), "blocked");
  // The temporary file "blocked.new" can be written beside the directory, so the failure comes
  // only at the rename, which cannot put a regular file in place of a directory.
  std::filesystem::create_directory(blocked);
  EXPECT_EQ(settings_save(&s, blocked.c_str(), message, sizeof message), 0);
  EXPECT_EQ(std::string(message), "cannot publish " + blocked + ": Is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(blocked));
  EXPECT_FALSE(std::filesystem::exists(blocked + ".new"));
}

}  // namespace
