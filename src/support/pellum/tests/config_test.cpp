/*
 * Checks how environment variables are read as text, flags and numbers, and when a value once read
 * is read again. The cache lives as long as the process, so the tests use variable names of their
 * own and one drops the cache with reset_cache(). The prefix test runs in a child process, because
 * the prefix and channel name it sets would otherwise carry over into later tests.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pellum/config.hpp"
#include "ziz_testing/child.hpp"

extern char** environ;

namespace cfg = pellum::config;

TEST(PellumConfig, SetButEmptyVariable) {
  setenv("ZT_CFG_EMPTY", "", 1);
  EXPECT_TRUE(cfg::present("ZT_CFG_EMPTY"));
  EXPECT_EQ(cfg::text("ZT_CFG_EMPTY"), "");
  // Being set is enough to turn a flag on: empty text gives true here, while an absent variable
  // gives false. As a number, empty text has no digits and yields the fallback.
  EXPECT_TRUE(cfg::flag("ZT_CFG_EMPTY"));
  EXPECT_EQ(cfg::number("ZT_CFG_EMPTY", 7), 7);
}

TEST(PellumConfig, AbsentVariable) {
  unsetenv("ZT_CFG_ABSENT");
  EXPECT_FALSE(cfg::present("ZT_CFG_ABSENT"));
  EXPECT_FALSE(cfg::flag("ZT_CFG_ABSENT"));
  EXPECT_EQ(cfg::number("ZT_CFG_ABSENT", -3), -3);
}

TEST(PellumConfig, FlagValues) {
  struct Case {
    const char* value;
    bool expected;
  } cases[] = {{"FALSE", false}, {"Off", false}, {"0", false}, {"no", false}, {"2", true},
               {"yes", true},    {" no", true},  {"off ", true}, {"true", true}};
  int i = 0;
  for (const Case& c : cases) {
    // A fresh name per case is needed, since reusing one would return the cached text of the first
    // case.
    std::string name = "ZT_CFG_FLAG_" + std::to_string(i++);
    setenv(name.c_str(), c.value, 1);
    EXPECT_EQ(cfg::flag(name), c.expected) << "value '" << c.value << "'";
  }
}

// Parsing follows strtol with automatic base: "010" is octal 8, "-0x10" is -16, and "42abc" stops
// at the letters. Only "abc", with no leading digits, gives the fallback 99.
TEST(PellumConfig, NumberValues) {
  struct Case {
    const char* value;
    long expected;
  } cases[] = {{" 42", 42}, {"42abc", 42}, {"-0x10", -16}, {"010", 8}, {"abc", 99}, {"+5", 5}};
  int i = 0;
  for (const Case& c : cases) {
    std::string name = "ZT_CFG_NUM_" + std::to_string(i++);
    setenv(name.c_str(), c.value, 1);
    EXPECT_EQ(cfg::number(name, 99), c.expected) << "value '" << c.value << "'";
  }
}

TEST(PellumConfig, ValueIsCachedUntilReset) {
  setenv("ZT_CFG_CACHE", "first", 1);
  EXPECT_EQ(cfg::text("ZT_CFG_CACHE"), "first");
  setenv("ZT_CFG_CACHE", "second", 1);
  EXPECT_EQ(cfg::text("ZT_CFG_CACHE"), "first");
  unsetenv("ZT_CFG_CACHE");
  // The cached entry also answers present(), so removing the variable goes unnoticed until the
  // reset below.
  EXPECT_TRUE(cfg::present("ZT_CFG_CACHE"));
  setenv("ZT_CFG_CACHE", "second", 1);
  cfg::reset_cache();
  EXPECT_EQ(cfg::text("ZT_CFG_CACHE"), "second");
}

TEST(PellumConfig, ActiveListsWholeEnvironmentSorted) {
  std::vector<std::string> expected;
  for (char** e = environ; *e; ++e) expected.emplace_back(*e);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(cfg::active(), expected);
}

TEST(PellumConfig, PrefixAppliesToNamesAndLoggingVariables) {
  auto r = ziz::testing::run_child(
      [] {
        cfg::set_prefix("ZT_");
        bool ok = cfg::text("VALUE") == "prefixed" && cfg::channel_env() == "ZT_PELLUM_DEBUG" &&
                  cfg::log_file_env() == "ZT_PELLUM_LOG_FILE";
        std::vector<std::string> act = cfg::active();
        ok = ok && std::find(act.begin(), act.end(), "ZT_VALUE=prefixed") != act.end() &&
             std::all_of(act.begin(), act.end(), [](const std::string& e) { return e.rfind("ZT_", 0) == 0; });
        // A name given this way is used whole, without the ZT_ prefix.
        cfg::set_channel_env("OTHER_DEBUG");
        ok = ok && cfg::channel_env() == "OTHER_DEBUG";
        return ok ? 0 : 1;
      },
      {"ZT_VALUE=prefixed", "VALUE=plain"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}
