/*
 * Follows a log line from the entry points to its output. They add a time stamp, the channel and a
 * level suffix, drop debug lines of channels that are off, and pass the result to the installed
 * sink, or without one to the log file or standard error. The fixture installs a sink and compares
 * lines with the stamp cut off. Tests that depend on environment variables run in a child process,
 * because the logger keeps what it first read and the parent may already have read it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "log_internal.hpp"
#include "pellum/config.hpp"
#include "pellum/log.h"
#include "pellum/log.hpp"
#include "tarn/log.h"
#include "ziz_testing/child.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace {

struct Captured {
  pellum::Level level;
  std::string line;
};

// Installs a sink for the test and hands back what reached it.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    pellum::set_sink([this](pellum::Level level, std::string_view line) {
      // The view does not own its characters, so the line is copied to outlive the call.
      lines_.push_back({level, std::string(line)});
    });
  }
  // An empty sink restores the normal output. The installed lambda holds a pointer to this fixture
  // and would dangle after the test.
  void TearDown() override { pellum::set_sink({}); }

  // The line with its 27-byte stamp removed (leading line feeds kept).
  std::string unstamped(std::size_t i) const {
    const std::string& l = lines_.at(i).line;
    // Line feeds at the start of a message are written ahead of the stamp. For "\n\n", stamp,
    // "[gpu:warn] warned", feeds is 2, so characters 2 to 28 are cut out and the two feeds stay.
    std::size_t feeds = l.find_first_not_of('\n');
    return l.substr(0, feeds) + l.substr(feeds + 27);
  }

  std::vector<Captured> lines_;
};

std::string stamp(std::int64_t sec, long nsec) {
  std::string s;
  pellum::detail::append_stamp(s, sec, nsec);
  return s;
}

using ziz::testing::read_file;

}  // namespace

TEST(PellumStamp, FormatAndMilliseconds) {
  // 2026-12-17T10:21:41 UTC
  EXPECT_EQ(stamp(1797502901, 123456789), "[2026-12-17T10:21:41.123Z] ");
  // Never rounds up into the next second.
  EXPECT_EQ(stamp(1797508800, 999999999), "[2026-12-17T12:00:00.999Z] ");
  EXPECT_EQ(stamp(0, 0), "[1970-01-01T00:00:00.000Z] ");
  // The 27 that unstamped() cuts away rests on this length.
  EXPECT_EQ(stamp(0, 0).size(), 27u);
}

TEST_F(LogCapture, LineShapeAndLevelSuffixes) {
  pellum::log(pellum::Level::info, "tarn", "hello");
  pellum::log(pellum::Level::error, "tarn", "bad");
  pellum::log(pellum::Level::warn, "gpu", "\n\nwarned");
  pellum::log(pellum::Level::debug, "x", "dbg");
  // A level outside the enum is still written, without a suffix, just like info and debug.
  pellum::log(static_cast<pellum::Level>(9), "x", "odd");
  pellum::log(pellum::Level::info, "", "");
  // With nothing but line feeds, all three move to the front and the message after the channel is
  // empty.
  pellum::log(pellum::Level::info, "c", "\n\n\n");
  // Only leading feeds are moved; line breaks and blanks further on reach the sink unchanged.
  pellum::log(pellum::Level::info, "c", "in\r\nner  ");
  ASSERT_EQ(lines_.size(), 8u);
  std::regex shape(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] \[tarn\] hello$)");
  EXPECT_TRUE(std::regex_match(lines_[0].line, shape)) << lines_[0].line;
  EXPECT_EQ(unstamped(1), "[tarn:error] bad");
  EXPECT_EQ(unstamped(2), "\n\n[gpu:warn] warned");
  EXPECT_EQ(unstamped(3), "[x] dbg");
  EXPECT_EQ(unstamped(4), "[x] odd");
  EXPECT_EQ(unstamped(5), "[] ");
  EXPECT_EQ(unstamped(6), "\n\n\n[c] ");
  EXPECT_EQ(unstamped(7), "[c] in\r\nner  ");
}

TEST_F(LogCapture, FlatEntryPoints) {
  // Turns all debug channels off, so that the disabled lines below do not depend on the
  // environment of the test run.
  pellum::enable_channels("");
  // Values 7 and -1 lie outside the enum and are treated as info: no suffix, and no debug filter
  // although no channel is on.
  pellum_log(static_cast<PellumLogLevel>(7), "a", "seven %d", 7);
  pellum_log(static_cast<PellumLogLevel>(-1), "a", "negative");
  pellum_log(PELLUM_LOG_WARN, "a", "w");
  pellum_log(PELLUM_LOG_ERROR, "a", "e");
  // A disabled debug line is not even formatted: this argument would crash.
  pellum_log(PELLUM_LOG_DEBUG, "off", "%s", reinterpret_cast<const char*>(8));
  pellum_log_debug("off", "%s", reinterpret_cast<const char*>(8));
  pellum_log_info(nullptr, "null channel");
  // With the "!" the message is 601 characters long and must arrive uncut.
  std::string long_text(600, 'q');
  pellum_log_info("a", "%s!", long_text.c_str());
  ASSERT_EQ(lines_.size(), 6u);
  EXPECT_EQ(unstamped(0), "[a] seven 7");
  EXPECT_EQ(unstamped(1), "[a] negative");
  EXPECT_EQ(unstamped(2), "[a:warn] w");
  EXPECT_EQ(unstamped(3), "[a:error] e");
  EXPECT_EQ(unstamped(4), "[] null channel");
  EXPECT_EQ(unstamped(5), "[a] " + long_text + "!");
}

TEST_F(LogCapture, HostFrontEndFlattensLines) {
  // The host front end keeps a message on one line. CR and LF inside it become a space each,
  // giving two between the words, and the blanks and line feed at the end are dropped.
  tarn_log_error("first\r\nsecond  \n");
  // A leading feed also turns into a space here, where pellum::log would move it ahead of the
  // stamp. Together with the separator that makes two spaces after the channel.
  tarn_log_info("\nleading");
  tarn_log_info("%s", "");
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(unstamped(0), "[tarn:error] first  second");
  EXPECT_EQ(unstamped(1), "[tarn]  leading");
  EXPECT_EQ(unstamped(2), "[tarn] ");
  EXPECT_EQ(lines_[0].level, pellum::Level::error);
}

TEST_F(LogCapture, DebugLinesFollowTheChannelSet) {
  pellum::enable_channels("gpu");
  pellum_log_debug("gpu", "on");
  pellum_log_debug("d3d8", "off");
  pellum::enable_channel("d3d8", true);
  pellum_log(PELLUM_LOG_DEBUG, "d3d8", "now on");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(unstamped(0), "[gpu] on");
  EXPECT_EQ(unstamped(1), "[d3d8] now on");
}

TEST(PellumChannels, ProgrammaticSetSurvivesRearm) {
  pellum::enable_channels("");
  pellum::enable_channel("kept", true);
  // A channel set made by the program takes precedence, so reading the environment again must not
  // replace it.
  pellum::detail::rearm_channels_from_env();
  EXPECT_TRUE(pellum::channel_on("kept"));
  // "all" is a wildcard only in a list, as given to enable_channels() or PELLUM_DEBUG. Enabled
  // singly it matches just a channel of that name.
  pellum::enable_channel("all", true);  // an ordinary name here
  EXPECT_FALSE(pellum::channel_on("other"));
}

TEST(PellumChannels, CachedChannelSeesEveryChange) {
  // One object is queried throughout, because it remembers its answer and has to notice a change
  // made through either function.
  pellum::Channel ch{"cached"};
  pellum::enable_channels("");
  EXPECT_FALSE(ch.on());
  pellum::enable_channel("cached", true);
  EXPECT_TRUE(ch.on());
  pellum::enable_channels("else");
  EXPECT_FALSE(ch.on());
  pellum::enable_channels("all");
  EXPECT_TRUE(ch.on());
}

// Items are split at commas, spaces around them are dropped and empty items skipped, but a tab
// stays part of the name, so "\tgpu" does not enable gpu. Names are case-sensitive.
TEST(PellumChannels, EnvironmentList) {
  struct Case {
    const char* list;
    const char* probe;
    bool expected;
  } cases[] = {
      {" gpu , all,", "anything", true}, {"GPU", "gpu", false}, {"gpu,,d3d8", "d3d8", true},
      {"gpu,,d3d8", "gpu", true},        {"\tgpu", "gpu", false}, {"", "gpu", false},
      {"Allx", "gpu", false},            {"sdl", "sdl", true},
  };
  for (const Case& c : cases) {
    // The child reports through its exit code: 1 if the channel is on, 0 if it is off.
    auto r = ziz::testing::run_child([&] { return pellum::channel_on(c.probe) ? 1 : 0; },
                                     {std::string("PELLUM_DEBUG=") + c.list});
    EXPECT_EQ(r.exit_code, c.expected ? 1 : 0) << "list '" << c.list << "' probe " << c.probe;
  }
}

TEST(PellumChannels, RearmReadsTheEnvironmentAgain) {
  auto r = ziz::testing::run_child(
      [] {
        // This first query makes the child read "early", so that the later change can only be seen
        // through the re-arm.
        bool before = pellum::channel_on("late");
        setenv("PELLUM_DEBUG", "late", 1);
        pellum::config::reset_cache();  // clears the cache and re-arms
        return !before && pellum::channel_on("late") ? 0 : 1;
      },
      {"PELLUM_DEBUG=early"});
  EXPECT_EQ(r.exit_code, 0);
}

TEST(PellumLine, CapAndFlush) {
  pellum::Line line;
  // The text is cut at 4096 characters and "..." is added, which makes 4099. Once cut, the line
  // ignores further appends.
  line.append(std::string(5000, 'x'));
  EXPECT_EQ(line.text(), std::string(4096, 'x') + "...");
  EXPECT_TRUE(line.truncated());
  line.append("more");
  EXPECT_EQ(line.text().size(), 4099u);
  pellum::set_sink([](pellum::Level, std::string_view) {});
  line.flush(pellum::Level::info, "c");
  pellum::set_sink({});
  EXPECT_FALSE(line.truncated());
  line.append("again");
  EXPECT_EQ(line.text(), "again");
  // "again" has 5 characters and 5 + 4091 = 4096, so the line is exactly full and does not count
  // as cut.
  line.append(std::string(4091, 'y'));
  EXPECT_EQ(line.text().size(), 4096u);
  EXPECT_FALSE(line.truncated());
  pellum::enable_channels("");
  // The channel is off, so nothing is written, but the text must be cleared all the same or it
  // would run into the next line.
  line.flush_debug("quiet");
  EXPECT_EQ(line.text(), "");
}

TEST(PellumOutput, LogFileIsChosenOnceAndKept) {
  std::string path = ::testing::TempDir() + "pellum_log_file_" + std::to_string(getpid()) + ".log";
  // A file left by an earlier process with the same id could otherwise satisfy the searches below.
  unlink(path.c_str());
  auto r = ziz::testing::run_child(
      [] {
        pellum_log_info("a", "to file");
        pellum::set_sink([](pellum::Level, std::string_view) {});
        pellum_log_info("a", "to sink");
        // Removing the sink must bring back the log file opened for the first line, not standard
        // error.
        pellum::set_sink({});
        pellum_log_error("a", "file again");
        return 0;
      },
      {"PELLUM_LOG_FILE=" + path});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  std::string text = read_file(path);
  EXPECT_NE(text.find("[a] to file\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[a:error] file again\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("to sink"), std::string::npos);
  unlink(path.c_str());
}

TEST(PellumOutput, UnopenableLogFileFallsBackToStandardError) {
  auto r = ziz::testing::run_child(
      [] {
        // The directory does not exist, so the file cannot be opened and the warning must still
        // come out somewhere.
        pellum_log_warn("a", "fallback");
        return 0;
      },
      {"PELLUM_LOG_FILE=/nonexistent-dir/x/log.txt"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("[a:warn] fallback\n"), std::string::npos) << r.err;
}

TEST(PellumOutput, NoLogFileMeansStandardError) {
  // A list entry without '=' stands for a variable that the child must not have, whatever the
  // parent's environment holds.
  auto r = ziz::testing::run_child(
      [] {
        pellum_log_info("a", "plain");
        return 0;
      },
      {"PELLUM_LOG_FILE"});
  std::regex shape(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] \[a\] plain\n$)");
  EXPECT_TRUE(std::regex_match(r.err, shape)) << r.err;
}

TEST(PellumTryLog, WritesWhenFreeAndGivesUpWhileTheLoggerIsHeld) {
  std::vector<std::string> lines;
  std::vector<bool> inner;
  pellum::set_sink([&](pellum::Level, std::string_view line) {
    lines.emplace_back(line);
    // The sink runs under the logger mutex: a nested try must not wait.
    if (inner.empty()) inner.push_back(pellum::try_log(pellum::Level::error, "t", "nested"));
  });
  EXPECT_TRUE(pellum::try_log(pellum::Level::warn, "t", "free"));
  // The sink refers to local variables of this test, so it has to go before they do.
  pellum::set_sink({});
  // One line means that the nested attempt wrote nothing; it returned false instead of blocking on
  // a mutex its own thread holds.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(27), "[t:warn] free");
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_FALSE(inner[0]);
}
