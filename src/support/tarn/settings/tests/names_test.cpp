// The enumerations' words, the HUD record's flat interface, keyboard profile
// restoring and directory creation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "settings_fixture.hpp"

namespace {

using namespace tarn::config;

TEST(SettingsNames, TablesAndFallbacks) {
  // Rows 0 to 2 are the real values; 7 stands for any value out of range. There the names differ
  // in kind: window, boot and HUD words become "invalid", while revive falls back to "off" and
  // touch controls to "Automatic", so these two never show an error word.
  struct Row {
    unsigned value;
    const char *window, *revive, *revive_label, *touch, *boot, *boot_label, *hud, *hud_label;
  } rows[] = {
      {0, "windowed", "off", "Off", "Off", "normal", "Boot normally", "auto", "Automatic"},
      {1, "borderless", "free", "Free full restore", "Automatic", "menu", "Boot to menu", "retail", "Original"},
      {2, "fullscreen", "paid", "Paid revive", "Always", "continue", "Boot to continue", "mobile", "Mobile"},
      {7, "invalid", "off", "Off", "Automatic", "invalid", "Invalid boot mode", "invalid", "Invalid"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    // The cast lets 7 reach the lookup although no enumerator has that value.
    EXPECT_STREQ(window_mode_name(static_cast<WindowMode>(r.value)), r.window);
    EXPECT_STREQ(extraction_revive_name(static_cast<ExtractionRevive>(r.value)), r.revive);
    EXPECT_STREQ(extraction_revive_label(static_cast<ExtractionRevive>(r.value)), r.revive_label);
    EXPECT_STREQ(touch_controls_label(r.value), r.touch);
    EXPECT_STREQ(boot_mode_name(static_cast<BootMode>(r.value)), r.boot);
    EXPECT_STREQ(boot_mode_label(static_cast<BootMode>(r.value)), r.boot_label);
    EXPECT_STREQ(tarn_hud_layout_name(static_cast<TarnHudLayout>(r.value)), r.hud);
    EXPECT_STREQ(tarn_hud_layout_label(static_cast<TarnHudLayout>(r.value)), r.hud_label);
  }
}

TEST(SettingsNames, ParsersTakeExactNamesOnly) {
  WindowMode mode = WindowMode::windowed;
  EXPECT_EQ(window_mode_parse("fullscreen", &mode), 1);
  EXPECT_EQ(mode, WindowMode::fullscreen);
  EXPECT_EQ(window_mode_parse("Borderless", &mode), 0);
  // The word printed for an out-of-range value is not a name, so it cannot be read back in.
  EXPECT_EQ(window_mode_parse("invalid", &mode), 0);
  EXPECT_EQ(window_mode_parse(nullptr, &mode), 0);
  // Still the value from the first call: the three refusals in between left it alone.
  EXPECT_EQ(mode, WindowMode::fullscreen);
  // A null output turns the parser into a plain test of the name.
  EXPECT_EQ(window_mode_parse("borderless", nullptr), 1);

  ExtractionRevive revive = ExtractionRevive::free;
  EXPECT_EQ(extraction_revive_parse("paid", &revive), 1);
  EXPECT_EQ(revive, ExtractionRevive::paid);
  EXPECT_EQ(extraction_revive_parse("Off", &revive), 0);
  EXPECT_EQ(revive, ExtractionRevive::paid);

  BootMode boot = BootMode::normal;
  EXPECT_EQ(boot_mode_parse("continue", &boot), 1);
  EXPECT_EQ(boot, BootMode::continue_save);
  // The number matters as well as the name, because the name tables are indexed by value.
  EXPECT_EQ(static_cast<unsigned>(boot), 2u);
  EXPECT_EQ(boot_mode_parse("Menu", &boot), 0);
  // Blanks are not trimmed here; a caller with raw text has to strip it first.
  EXPECT_EQ(boot_mode_parse("menu ", &boot), 0);
  EXPECT_EQ(boot, BootMode::continue_save);
}

// One record runs through all the cases, so accepted values pile up and the checks after the loop
// see their sum: retail, 50, 150 and 0, with the portraits scale still at its default of 100.
TEST(HudSettings, ParseValidateWrite) {
  TarnHudSettings hud;
  tarn_hud_settings_defaults(&hud);
  EXPECT_EQ(hud.layout, TARN_HUD_LAYOUT_AUTO);
  EXPECT_EQ(hud.vitals_scale_percent, 100u);
  EXPECT_EQ(hud.safe_inset_percent, 2u);
  EXPECT_EQ(tarn_hud_settings_valid(&hud), 1);
  EXPECT_EQ(tarn_hud_settings_valid(nullptr), 0);

  // Keys come without the "ui.hud." prefix, so "ui.hud.layout" is refused, although the writer
  // below puts the prefix on each line. Scales run from 50 to 150 and the inset from 0 to 10, with
  // the values just outside refused.
  struct Case {
    const char* key;
    const char* value;
    int ok;
  } cases[] = {
      {"layout", "retail", 1},
      {"layout", "Retail", 0},
      {"vitals_scale_percent", "50", 1},
      {"potions_scale_percent", "150", 1},
      {"portraits_scale_percent", "151", 0},
      {"portraits_scale_percent", "49", 0},
      {"safe_inset_percent", "0", 1},
      {"safe_inset_percent", "11", 0},
      {"safe_inset_percent", "-0", 0},
      {"safe_inset_percent", "5 ", 0},
      {"safe_inset_percent", "", 0},
      {"ui.hud.layout", "auto", 0},
      {"scale", "100", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    TarnHudSettings before = hud;
    EXPECT_EQ(tarn_hud_settings_parse(&hud, c.key, c.value), c.ok);
    if (!c.ok) {
      // A bytewise comparison, so a change to any field by a refused call would show.
      EXPECT_EQ(std::memcmp(&before, &hud, sizeof hud), 0);
    }
  }
  EXPECT_EQ(hud.layout, TARN_HUD_LAYOUT_RETAIL);
  EXPECT_EQ(hud.vitals_scale_percent, 50u);
  EXPECT_EQ(hud.potions_scale_percent, 150u);
  EXPECT_EQ(hud.safe_inset_percent, 0u);
  EXPECT_EQ(tarn_hud_settings_parse(nullptr, "layout", "auto"), 0);

  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* mem = open_memstream(&text, &size);
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(tarn_hud_settings_write(&hud, mem), 1);
  // Each bad record starts from the good one and breaks a single field, so the refusal can only
  // come from that field.
  TarnHudSettings bad = hud;
  bad.portraits_scale_percent = 49;
  EXPECT_EQ(tarn_hud_settings_write(&bad, mem), 0);
  bad = hud;
  bad.layout = static_cast<TarnHudLayout>(3);
  EXPECT_EQ(tarn_hud_settings_write(&bad, mem), 0);
  EXPECT_EQ(tarn_hud_settings_write(nullptr, mem), 0);
  // The stream must be closed before text is read, since open_memstream settles the pointer and
  // size only on a flush or close. The refused writes above must have added nothing to it.
  std::fclose(mem);
  EXPECT_STREQ(text,
               "ui.hud.layout=retail\nui.hud.vitals_scale_percent=50\nui.hud.potions_scale_percent=150\n"
               "ui.hud.portraits_scale_percent=100\nui.hud.safe_inset_percent=0\n");
  // The buffer of open_memstream belongs to the caller and outlives the stream.
  std::free(text);
}

TEST(KeyboardProfile, Restore) {
  KeyboardProfile p{};
  for (unsigned r = 0; r < kKeyboardBindingRows; ++r) {
    // Each row gets its own nonzero value, row 41 for instance 42, so a reset of the wrong row is
    // noticed.
    p.binding[r] = static_cast<std::uint16_t>(r + 1);
    p.customised[r] = 1;
  }
  // Row 42 is one past the last row and must be ignored, as must a null profile; the next check
  // finds row 41 still at 42.
  keyboard_profile_restore_row(&p, 42);
  keyboard_profile_restore_row(nullptr, 0);
  EXPECT_EQ(p.binding[41], 42);
  keyboard_profile_restore_row(&p, 41);
  EXPECT_EQ(p.binding[41], 0);
  EXPECT_EQ(p.customised[41], 0);
  // The neighbouring row keeps its flag, so only the named row was reset.
  EXPECT_EQ(p.customised[40], 1);
  keyboard_profile_restore_all(&p);
  for (unsigned r = 0; r < kKeyboardBindingRows; ++r) {
    EXPECT_EQ(p.binding[r], 0) << r;
    EXPECT_EQ(p.customised[r], 0) << r;
  }
}

TEST(DirectoryCreate, MakesParentsAndRefusesWhatIsNotADirectory) {
  settings_test::TempDir dir;
  std::string deep = settings_test::file_in(dir.string(), "a/b/c");
  EXPECT_EQ(directory_create(deep.c_str()), 1);
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  // A trailing slash and an existing directory both count as success.
  EXPECT_EQ(directory_create((deep + "/").c_str()), 1);  // exists already
  EXPECT_EQ(directory_create(deep.c_str()), 1);

  std::string file = settings_test::file_in(dir.string(), "plain");
  settings_test::write_file(file, "x");
  EXPECT_EQ(directory_create(file.c_str()), 0);
  // A plain file in the middle of the path makes every directory below it impossible.
  EXPECT_EQ(directory_create((file + "/below").c_str()), 0);

  EXPECT_EQ(directory_create(nullptr), 0);
  EXPECT_EQ(directory_create(""), 0);
  // Grows the path to exactly 512 characters in parts of at most 100, short enough for a file
  // name, so that only the total length can be at fault. From a 20-character directory it goes
  // 121, 222, 323, 424, and then a slash and 87 letters make 512.
  std::string too_long = dir.string();
  while (too_long.size() < 512) too_long += "/" + std::string(std::min<std::size_t>(100, 511 - too_long.size()), 'd');
  // Stops the test if the temporary directory was itself too long for the loop to end on 512.
  ASSERT_EQ(too_long.size(), 512u);
  EXPECT_EQ(directory_create(too_long.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(too_long));
}

}  // namespace
