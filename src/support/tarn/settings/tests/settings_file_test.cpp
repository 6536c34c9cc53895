// Loading zizivorazu.conf: every accepted and refused kind of file as one
// table. A refused file must leave the caller's record exactly as it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "settings_fixture.hpp"
#include "tarn/config/input_assign.h"

namespace {

using namespace tarn::config;
using settings_test::defaults;
using settings_test::describe;

// One file, the result of loading it and the message it gives. Whether expect is set decides if
// the load must succeed.
struct FileCase {
  const char* name;
  // A std::string, because one case holds a NUL byte and gives its length, 18, by hand. Where a
  // hex escape is followed by a letter that is also a hex digit, the literal is split in two, or
  // "\x7f" would swallow the "ad" behind it.
  std::string text;
  // Null for a refused file; else what the defaults turn into.
  std::function<void(Settings&)> expect;
  // The message, with "@" standing for the file's path.
  std::string message;
};

// Two characters of prefix and 509 of filler make 511, one above the limit; it is refused even
// though it is only a comment.
const std::string kLine511 = "# " + std::string(509, 'x');
// The longest line allowed: 2 + 508 = 510 characters, not counting the newline.
const std::string kLine510 = "# " + std::string(508, 'x');
const std::string kId63(63, 'p');
// One character too long for a controller id; kId63 just fits.
const std::string kId64(64, 'p');

// Two kinds of refusal appear. A bad line is reported with its number, counting comments, so
// height 479 after "# c" gives "@:2". Rules between lines, such as player 0 lacking a device, can
// be judged only on the complete record and carry no number. A repeated key takes its last value:
// width 800, then 1024, leaves 1024. Text scale accepts 0 as well as 0.5 to 4, while 0.49 is
// refused. Numbers too large to hold must fail instead of wrapping, as with 18446744073709551617.
const FileCase kCases[] = {
    {"empty file", "", [](Settings&) {}, "settings loaded"},
    {"every key",
     "# tarnnative settings -- edited by the in-game RmlUi menu\n"
     "video.width=1920\nvideo.height=1080\nvideo.mode=borderless\nvideo.dynamic_shadows=0\n"
     "video.shadow_resolution=4096\nui.text_scale=1.5\nui.hud.layout=mobile\nui.hud.vitals_scale_percent=50\n"
     "ui.hud.potions_scale_percent=150\nui.hud.portraits_scale_percent=120\nui.hud.safe_inset_percent=10\n"
     "boot.mode=continue\ngameplay.extraction_revive=paid\ninput.touch_controls=2\ninput.assignment_version=2\n"
     "input.keyboard0.player=unassigned\ninput.keyboard1.player=1\ninput.keyboard2.player=unassigned\n"
     "input.keyboard3.player=unassigned\ninput.controller0.id=pad-0\ninput.controller0.player=0\n"
     "input.controller1.id=spare\ninput.controller1.player=unassigned\ninput.controller2.id=\n"
     "input.controller2.player=unassigned\ninput.controller3.id=pad=3\ninput.controller3.player=2\n"
     "input.profile0.row0=30\ninput.profile3.row41=65535\ninput.profile1.row7=0\n",
     [](Settings& s) {
       // Only differences from the defaults are written here; lines that repeat a default, such as
       // keyboard 2 being unassigned, need no entry.
       s.width = 1920;
       s.height = 1080;
       s.window_mode = WindowMode::borderless;
       s.dynamic_shadows = 0;
       s.shadow_resolution = 4096;
       s.text_scale = 1.5f;
       // In field order: layout, then the vitals, potions and portraits scales, then the safe
       // inset.
       s.hud = {TARN_HUD_LAYOUT_MOBILE, 50, 150, 120, 10};
       s.boot_mode = BootMode::continue_save;
       s.extraction_revive = ExtractionRevive::paid;
       s.touch_controls = 2;
       // Player 0 may give up its keyboard in this file because slot 0 hands it the controller
       // pad-0.
       s.keyboard_owner[0] = -1;
       s.keyboard_owner[1] = 1;
       std::strcpy(s.controllers[0].id, "pad-0");
       s.controllers[0].player = 0;
       // The slot keeps its id with no owner, which is a valid state; the reverse, an owner
       // without an id, is refused further down.
       std::strcpy(s.controllers[1].id, "spare");
       // The line is split at its first '=', so the second one stays part of the id.
       std::strcpy(s.controllers[3].id, "pad=3");
       s.controllers[3].player = 2;
       s.keyboard_profiles[0].binding[0] = 30;
       s.keyboard_profiles[0].customised[0] = 1;
       // The largest value a binding can hold, in the last row; 65536 and row 42 are refused
       // below.
       s.keyboard_profiles[3].binding[41] = 65535;
       s.keyboard_profiles[3].customised[41] = 1;
       // The file says 0 for this row, so the binding stays 0 but the row still counts as
       // customised. That flag is what tells a key cleared on purpose from a row left at its
       // default.
       s.keyboard_profiles[1].customised[7] = 1;
     },
     "settings loaded"},
    {"blanks, comments and a repeated key",
     "\n   # comment\n\t video.width \t=  800  \r\n\nvideo.width=1024\nui.text_scale=0\n" + kLine510 + "\n",
     [](Settings& s) { s.width = 1024; }, "settings loaded"},
    {"last line without newline", "video.height=4320", [](Settings& s) { s.height = 4320; }, "settings loaded"},
    {"text scale bounds", "ui.text_scale=0.5\nui.text_scale=4\n", [](Settings& s) { s.text_scale = 4.0f; },
     "settings loaded"},
    {"longest controller id", "input.controller2.id=" + kId63 + "\n",
     [](Settings& s) { std::strcpy(s.controllers[2].id, kId63.c_str()); }, "settings loaded"},
    {"controller id before a CRLF", "input.controller1.id=pad 1\r\n",
     [](Settings& s) { std::strcpy(s.controllers[1].id, "pad 1"); }, "settings loaded"},

    {"width below minimum", "video.width=639\n", nullptr, "@:1 has an unknown key or invalid value"},
    {"width above maximum", "video.width=7681\n", nullptr, "@:1 has an unknown key or invalid value"},
    {"height below minimum", "# c\nvideo.height=479\n", nullptr, "@:2 has an unknown key or invalid value"},
    {"width overflowing", "video.width=18446744073709551617\n", nullptr, "@:1 has an unknown key or invalid value"},
    {"width with a sign", "video.width=+800\n", nullptr, "@:1 has an unknown key or invalid value"},
    {"width wrapping negative", "video.width=-18446744073709550000\n", nullptr,
     "@:1 has an unknown key or invalid value"},
    {"width not a number", "video.width=1280px\n", nullptr, "@:1 has an unknown key or invalid value"},
    {"shadow resolution off the list", "video.shadow_resolution=3072\n", nullptr,
     "@:1 has an unknown key or invalid value"},
    {"dynamic shadows 2", "video.dynamic_shadows=2\n", nullptr, "@:1 has an unknown key or invalid value"},
    {"window mode in capitals", "video.mode=Fullscreen\n", nullptr, "@:1 has an unknown key or invalid value"},
    {"text scale too small", "ui.text_scale=0.49\n", nullptr, "@:1 has an unknown key or invalid value"},
    {"text scale too large", "ui.text_scale=4.01\n", nullptr, "@:1 has an unknown key or invalid value"},
    {"text scale not a number", "ui.text_scale=nan\n", nullptr, "@:1 has an unknown key or invalid value"},
    {"boot mode in capitals", "boot.mode=Menu\n", nullptr, "@:1 has an unknown key or invalid value"},
    {"revive unknown", "gameplay.extraction_revive=cheap\n", nullptr, "@:1 has an unknown key or invalid value"},
    {"touch controls 3", "input.touch_controls=3\n", nullptr, "@:1 has an unknown key or invalid value"},
    {"assignment version 3", "input.assignment_version=3\n", nullptr, "@:1 has an unknown key or invalid value"},
    {"keyboard owner 4", "input.keyboard0.player=4\n", nullptr, "@:1 has an unknown key or invalid value"},
    {"keyboard 4", "input.keyboard4.player=1\n", nullptr, "@:1 has an unknown key or invalid value"},
    {"controller id too long", "input.controller0.id=" + kId64 + "\n", nullptr,
     "@:1 has an unknown key or invalid value"},
    // A control byte inside a value would load but could never be saved.
    {"bare CR inside a controller id", "video.width=800\ninput.controller3.id=p\rad=3\n", nullptr,
     "@:2 has an unknown key or invalid value"},
    {"tab inside a controller id", "input.controller0.id=p\tad\n", nullptr, "@:1 has an unknown key or invalid value"},
    {"DEL inside a controller id", "input.controller0.id=p\x7f" "ad\n", nullptr,
     "@:1 has an unknown key or invalid value"},
    {"hud inset 11", "ui.hud.safe_inset_percent=11\n", nullptr, "@:1 has an unknown key or invalid value"},
    {"hud key unknown", "ui.hud.opacity=5\n", nullptr, "@:1 has an unknown key or invalid value"},
    {"profile row 42", "input.profile0.row42=1\n", nullptr, "@:1 has an unknown key or invalid value"},
    {"profile row with trailing text", "input.profile0.row4x=1\n", nullptr,
     "@:1 has an unknown key or invalid value"},
    {"profile row with leading zero", "input.profile0.row04=1\n", nullptr,
     "@:1 has an unknown key or invalid value"},
    {"profile 4", "input.profile4.row0=1\n", nullptr, "@:1 has an unknown key or invalid value"},
    {"binding 65536", "input.profile0.row0=65536\n", nullptr, "@:1 has an unknown key or invalid value"},
    {"unknown key", "video.width=800\nvideo.fps=60\n", nullptr, "@:2 has an unknown key or invalid value"},
    {"key in capitals", "Video.width=800\n", nullptr, "@:1 has an unknown key or invalid value"},
    {"line without '='", "video.width\n", nullptr, "@:1 has an unknown key or invalid value"},
    {"empty key", "=800\n", nullptr, "@:1 has an unknown key or invalid value"},
    {"NUL byte inside a line", std::string("video.width=800\0x\n", 18), nullptr,
     "@:1 has an unknown key or invalid value"},
    {"line of 511 characters", "video.width=800\n" + kLine511 + "\n", nullptr, "@:2 is longer than 510 bytes"},
    {"last line of 511 characters", kLine511, nullptr, "@:1 is longer than 510 bytes"},
    {"player 0 without a device", "input.keyboard0.player=unassigned\n", nullptr,
     "@ has invalid settings or conflicting device assignments"},
    {"two keyboards for one player", "input.keyboard1.player=0\n", nullptr,
     "@ has invalid settings or conflicting device assignments"},
    {"one id in two slots", "input.controller0.id=a\ninput.controller1.id=a\n", nullptr,
     "@ has invalid settings or conflicting device assignments"},
    {"assigned slot without id", "input.controller0.player=1\n", nullptr,
     "@ has invalid settings or conflicting device assignments"},
    {"player 1 with both kinds", "input.keyboard1.player=1\ninput.controller0.id=a\ninput.controller0.player=1\n",
     nullptr, "@ has invalid settings or conflicting device assignments"},

    // The older layout: one device and one profile per player.
    {"older layout, two players sharing profile 0",
     "input.profile0.row3=44\ninput.player0.device=keyboard\ninput.player0.profile=0\n"
     "input.player1.device=keyboard\ninput.player1.profile=0\n",
     [](Settings& s) {
       // Both players name profile 0, but a keyboard has one owner. Player 0 keeps keyboard 0 and
       // player 1 moves to keyboard 1.
       s.keyboard_owner[1] = 1;
       // Player 1 must not lose its bindings by moving, so row 3 with its value 44 appears in
       // profile 1 as well as in profile 0.
       for (int p : {0, 1}) {
         s.keyboard_profiles[p].binding[3] = 44;
         s.keyboard_profiles[p].customised[3] = 1;
       }
     },
     "settings loaded"},
    {"older layout, three players sharing a profile",
     "input.player1.device=auto\ninput.player1.profile=0\ninput.player2.device=keyboard\n"
     "input.player2.profile=0\ninput.player3.device=keyboard\ninput.player3.profile=1\n",
     [](Settings& s) {
       // Player 3 asks for profile 1, which nobody else wants, and gets keyboard 1. Profile 0 is
       // already player 0's, so players 1 and 2 take the keyboards left over, 2 and 3, in player
       // order. Player 1's "auto" counts as a keyboard here.
       s.keyboard_owner[1] = 3;
       s.keyboard_owner[2] = 1;
       s.keyboard_owner[3] = 2;
     },
     "settings loaded"},
    {"older layout, a gamepad",
     "input.player1.device=gamepad:usb-045e-028e\n",
     [](Settings& s) {
       // The text after "gamepad:" becomes the id, stored in the first slot with the player as its
       // owner.
       std::strcpy(s.controllers[0].id, "usb-045e-028e");
       // Older device lines take effect only in a file without newer assignment lines. Beside an
       // assignment version or a controller line, as in the next two cases, they are accepted but
       // change no owner, so even "none" for player 0 does no harm there.
       s.controllers[0].player = 1;
     },
     "settings loaded"},
    {"older layout beside an assignment version",
     "input.player0.device=none\ninput.player1.device=keyboard\ninput.assignment_version=2\n",
     [](Settings&) {}, "settings loaded"},
    {"older layout beside a controller line", "input.controller0.id=x\ninput.player1.device=keyboard\n",
     [](Settings& s) { std::strcpy(s.controllers[0].id, "x"); }, "settings loaded"},
    {"older layout leaving player 0 without a device", "input.player0.device=none\ninput.player1.device=keyboard\n",
     nullptr, "@ has invalid settings or conflicting device assignments"},
    {"older layout, gamepad without id", "input.player1.device=gamepad:\n", nullptr,
     "@:1 has an unknown key or invalid value"},
    {"older layout, gamepad id with a leading blank", "input.player1.device=gamepad: pad\n", nullptr,
     "@:1 has an unknown key or invalid value"},
    {"older layout, escape inside a gamepad id", "input.player1.device=gamepad:a\x1b" "b\n", nullptr,
     "@:1 has an unknown key or invalid value"},
    {"older layout, unknown device", "input.player1.device=joystick\n", nullptr,
     "@:1 has an unknown key or invalid value"},
    {"older layout, profile 4", "input.player1.profile=4\n", nullptr, "@:1 has an unknown key or invalid value"},
};

// Puts the real path into an expected message; the temporary directory differs from run to run, so
// the table cannot hold it.
std::string expand(std::string message, const std::string& path) {
  std::size_t at = message.find('@');
  // Messages such as "settings loaded" have no '@', and replace would throw on npos.
  if (at != std::string::npos) message.replace(at, 1, path);
  return message;
}

// Each case loads into a record that differs from the defaults. A refused file must leave that
// record alone, and an accepted one must replace it completely, so values left over from before
// the load fail the test in either direction.
TEST(SettingsFile, LoadsAllOrNothing) {
  settings_test::TempDir dir;
  for (const FileCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // The same path serves every case, each writing its own text over the last one.
    std::string path = settings_test::file_in(dir.string(), "zizivorazu.conf");
    settings_test::write_file(path, c.text);
    // Width 1111, for instance, must survive a refusal and must be gone after a successful load,
    // even of an empty file.
    Settings out = settings_test::sentinel();
    std::string before = describe(out);
    // Starts empty, so a load that writes no message fails the comparison instead of reading stray
    // bytes. The size leaves room for a long path in the message.
    char message[1400] = "";
    int result = settings_load(&out, path.c_str(), message, sizeof message);
    EXPECT_EQ(message, expand(c.message, path));
    // A std::function made from nullptr tests false, which marks the file as refused.
    if (c.expect) {
      EXPECT_EQ(result, 1);
      // Built from the defaults and not from the sentinel, since loading starts afresh and does
      // not merge into the caller's record.
      Settings want = defaults();
      c.expect(want);
      // Compared as text, so a failure names the differing field and padding plays no part.
      EXPECT_EQ(describe(out), describe(want));
      EXPECT_TRUE(input_assignments_valid(&out));
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(describe(out), before);
    }
    // This holds for the older layout too: it is converted in memory only, and the file keeps its
    // old lines.
    EXPECT_EQ(settings_test::read_file(path), c.text) << "loading must not touch the file";
  }
}

// A missing file is a success that gives the defaults, while one that exists but cannot be read is
// a failure that leaves the record alone.
TEST(SettingsFile, MissingAndUnreadableFiles) {
  settings_test::TempDir dir;
  Settings out = settings_test::sentinel();
  char message[256];
  // The directory "none" does not exist either, so a missing parent has to count as a missing
  // file.
  std::string missing = settings_test::file_in(dir.string(), "none/zizivorazu.conf");
  EXPECT_EQ(settings_load(&out, missing.c_str(), message, sizeof message), 1);
  EXPECT_STREQ(message, "settings file does not exist; defaults loaded");
  // The sentinel's values are gone, so the defaults were really written and the record was not
  // just left as it was.
  EXPECT_EQ(describe(out), describe(defaults()));

  // A directory opens but cannot be read.
  out = settings_test::sentinel();
  std::string folder = dir.string();
  // Opening succeeds here, so the error comes only from the read; a loader that took it for an
  // empty file would wrongly return the defaults with 1.
  EXPECT_EQ(settings_load(&out, folder.c_str(), message, sizeof message), 0);
  // The last part is the system's own text for the error, so this check depends on its wording.
  EXPECT_EQ(std::string(message), "cannot read " + folder + ": Is a directory");
  EXPECT_EQ(describe(out), describe(settings_test::sentinel()));

  // No message buffer is fine too.
  EXPECT_EQ(settings_load(&out, missing.c_str(), nullptr, 0), 1);
}

}  // namespace
