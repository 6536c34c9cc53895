/*
 * Checks that override numbers and names map onto each other one to one, and that overrides can be
 * read, set and unset by number. A second group covers the guest calls, which work by name on the
 * host process's own environment. Both change real process state, so a test that sets a variable
 * removes it again before it ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "tarn/config.h"

namespace {

using namespace tarn::config;

TEST(ConfigOverride, NameTableKeepsItsRows) {
  struct Row {
    ConfigOverride which;
    const char* name;
  } rows[] = {{DISPLAY, "DISPLAY"},         {GAME_PC_DIR, "GAME_PC_DIR"},           {TARN_FILES, "TARN_FILES"},
              {TARN_QUANTUM, "TARN_QUANTUM"}, {VK_DRIVER_FILES, "VK_DRIVER_FILES"}, {VK_ICD_FILENAMES, "VK_ICD_FILENAMES"},
              {TARN_FAULT_SELFTEST, "TARN_FAULT_SELFTEST"}, {SDL_AUDIODRIVER, "SDL_AUDIODRIVER"},
              {TARN_LOG_DIR, "TARN_LOG_DIR"}};
  for (const Row& r : rows) EXPECT_STREQ(config_override_name(r.which), r.name);
  // These pin the numbering itself: inserting or removing an entry earlier in the list would shift
  // them.
  EXPECT_EQ(TARN_FILES, 10);
  EXPECT_EQ(TARN_LOG_DIR, 74);

  std::set<std::string> distinct;
  for (int i = 0; i < kConfigOverrideCount; ++i) {
    const char* name = config_override_name(static_cast<ConfigOverride>(i));
    ASSERT_NE(name, nullptr) << i;
    distinct.insert(name);
    ConfigOverride back;
    ASSERT_EQ(config_override_from_name(name, &back), 1) << name;
    EXPECT_EQ(back, i);
  }
  // Duplicate names would collapse in the set, so 75 distinct ones prove that numbers 0 to 74 each
  // have their own.
  EXPECT_EQ(distinct.size(), 75u);
}

TEST(ConfigOverride, OutOfRangeAndUnknownNames) {
  auto past = static_cast<ConfigOverride>(75);
  EXPECT_EQ(config_override_name(past), nullptr);
  EXPECT_EQ(config_override_get(past), nullptr);
  EXPECT_EQ(config_override_set(past, "1", 1), -1);
  EXPECT_EQ(config_override_set(TARN_SHOT, nullptr, 1), -1);
  EXPECT_EQ(config_override_unset(past), -1);

  // Preset so that the last check can show that failed lookups leave the output alone. The lookups
  // need the exact name: neither lower case nor an extra letter matches.
  ConfigOverride out = TARN_SHOT;
  EXPECT_EQ(config_override_from_name("display", &out), 0);
  EXPECT_EQ(config_override_from_name("TARN_SHOTX", &out), 0);
  EXPECT_EQ(config_override_from_name(nullptr, &out), 0);
  EXPECT_EQ(config_override_from_name("DISPLAY", nullptr), 0);
  EXPECT_EQ(out, TARN_SHOT);
}

TEST(ConfigOverride, SetHonoursOverwrite) {
  // A value inherited from the caller's environment would make the first call keep it instead of
  // storing "3".
  unsetenv("TARN_SHOT_KEEP");
  EXPECT_EQ(config_override_set(TARN_SHOT_KEEP, "3", 0), 0);
  // Keeping the existing value still counts as success, so the result alone does not tell whether
  // the value was stored.
  EXPECT_EQ(config_override_set(TARN_SHOT_KEEP, "4", 0), 0);
  EXPECT_STREQ(config_override_get(TARN_SHOT_KEEP), "3");
  EXPECT_EQ(config_override_set(TARN_SHOT_KEEP, "5", 1), 0);
  EXPECT_STREQ(config_override_get(TARN_SHOT_KEEP), "5");
  EXPECT_EQ(config_override_unset(TARN_SHOT_KEEP), 0);
  EXPECT_EQ(config_override_get(TARN_SHOT_KEEP), nullptr);
}

TEST(GuestEnvironment, GuestSeesAndChangesTheHostEnvironment) {
  EXPECT_EQ(guest_environment_set("TARN_TEST_GUEST_VAR", "from guest"), 0);
  EXPECT_STREQ(guest_environment_get("TARN_TEST_GUEST_VAR"), "from guest");
  EXPECT_STREQ(std::getenv("TARN_TEST_GUEST_VAR"), "from guest");

  struct Seen {
    bool found = false;
  } seen;
  guest_environment_visit(
      [](const char* entry, void* user) {
        if (std::strcmp(entry, "TARN_TEST_GUEST_VAR=from guest") == 0) static_cast<Seen*>(user)->found = true;
      },
      &seen);
  EXPECT_TRUE(seen.found);
  guest_environment_visit(nullptr, nullptr);

  // A null value removes the variable, while a null or empty name is an error.
  EXPECT_EQ(guest_environment_set("TARN_TEST_GUEST_VAR", nullptr), 0);
  EXPECT_EQ(guest_environment_get("TARN_TEST_GUEST_VAR"), nullptr);
  EXPECT_EQ(guest_environment_set("", "x"), -1);
  EXPECT_EQ(guest_environment_set(nullptr, "x"), -1);
  EXPECT_EQ(guest_environment_get(nullptr), nullptr);
}

}  // namespace
