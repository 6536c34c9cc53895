/*
 * Checks the log files of a run: their names, the pruning of old ones, the copying of log lines
 * into them, and how start-up picks their directory. RunLog holds process-wide state, so a start
 * replaces the log before it and the fixtures stop it after each test. Most tests start it with
 * fixed options in a temporary directory and then inspect the files; the StartupTest cases go
 * through Startup::begin, which chooses the directory from TARN_LOG_DIR or the configuration path.
 * The last test looks up which image holds a code address.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tarn/diagnostics.h"
#include "tarn/log.h"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using tarn::diagnostics::RunLog;
using tarn::diagnostics::Startup;
using tarn::testing::CaptureLog;
using tarn::testing::read_file;
using tarn::testing::TempDir;
using tarn::testing::write_file;

// Builds the instant from calendar parts in UTC, as system_clock counts, so the expected file
// names do not depend on the machine's time zone.
std::chrono::system_clock::time_point at(int year, unsigned month, unsigned day, int h, int m, int s) {
  using namespace std::chrono;
  return sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}} + hours{h} +
         minutes{m} + seconds{s};
}

// The fixed start time makes names predictable: 10:21:41 on 17 December 2026 becomes
// 20261217T102141Z. Two starts with the same directory and pid would therefore share one path.
RunLog::Options options(const fs::path& dir, int pid = 4242) {
  RunLog::Options o;
  o.directory = dir;
  o.started = at(2026, 12, 17, 10, 21, 41);
  o.pid = pid;
  return o;
}

class RunLogTest : public ::testing::Test {
 protected:
  // Closes the log before the fixture's members, among them the directory holding it, are
  // destroyed.
  void TearDown() override { RunLog::stop(); }
  TempDir dir;
  std::string error;
};

TEST_F(RunLogTest, NamesLogAndCrashFileByUtcStartAndPid) {
  ASSERT_TRUE(RunLog::start(options(dir.path()), error)) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(RunLog::log_path(), (dir.path() / "zizivorazu-20261217T102141Z-4242.log").string());
  EXPECT_EQ(RunLog::crash_path(), (dir.path() / "crash-20261217T102141Z-4242.txt").string());

  // A negative pid is printed as it is, which gives the double dash in Z--5. Zero stands for the
  // pid of the running process.
  ASSERT_TRUE(RunLog::start(options(dir.path(), -5), error));
  EXPECT_EQ(fs::path(RunLog::log_path()).filename(), "zizivorazu-20261217T102141Z--5.log");
  ASSERT_TRUE(RunLog::start(options(dir.path(), 0), error));
  EXPECT_EQ(fs::path(RunLog::log_path()).filename(),
            "zizivorazu-20261217T102141Z-" + std::to_string(getpid()) + ".log");
}

TEST_F(RunLogTest, KeepsTheTenNewestLogsAndDropsCrashFilesWithTheirLogs) {
  // The stems run from 20200100T000010Z-1 to 20200101T000021Z-1. Day 00 is no real date, but the
  // text still sorts in the order the files are written, so the lowest i is the oldest by name and
  // by age.
  for (int i = 0; i < 12; ++i) {
    std::string stem = "2020010" + std::to_string(i / 10) + "T0000" + std::to_string(10 + i) + "Z-1";
    write_file(dir.path() / ("zizivorazu-" + stem + ".log"), "old\n");
    write_file(dir.path() / ("crash-" + stem + ".txt"), "crash\n");
  }
  // These three must survive: a log name with nothing between prefix and suffix, an unrelated
  // file, and a crash file that has no log of its own.
  write_file(dir.path() / "zizivorazu-.log", "not a run log\n");
  write_file(dir.path() / "notes.txt", "mine\n");
  write_file(dir.path() / "crash-orphan.txt", "no log\n");
  ASSERT_TRUE(RunLog::start(options(dir.path()), error));

  int logs = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    std::string n = e.path().filename().string();
    if (n.starts_with("zizivorazu-") && n.ends_with(".log") && n != "zizivorazu-.log") ++logs;
  }
  // The new log counts toward the ten: twelve old ones plus it make 13, so i = 0, 1 and 2 go, each
  // with its crash file, and i = 3 is the oldest kept.
  EXPECT_EQ(logs, 10);
  for (int i = 0; i < 3; ++i) {
    std::string stem = "20200100T0000" + std::to_string(10 + i) + "Z-1";
    EXPECT_FALSE(fs::exists(dir.path() / ("zizivorazu-" + stem + ".log"))) << stem;
    EXPECT_FALSE(fs::exists(dir.path() / ("crash-" + stem + ".txt"))) << stem;
  }
  EXPECT_TRUE(fs::exists(dir.path() / "zizivorazu-20200100T000013Z-1.log"));
  EXPECT_TRUE(fs::exists(dir.path() / "crash-20200100T000013Z-1.txt"));
  EXPECT_TRUE(fs::exists(dir.path() / "zizivorazu-.log"));
  EXPECT_TRUE(fs::exists(dir.path() / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir.path() / "crash-orphan.txt"));
}

TEST_F(RunLogTest, FewLogsLoseNothing) {
  for (int i = 0; i < 5; ++i) write_file(dir.path() / ("zizivorazu-2020010" + std::to_string(i) + "T000000Z-1.log"), "");
  ASSERT_TRUE(RunLog::start(options(dir.path()), error));
  // Five old logs and the new one make 6 entries, which also shows that starting creates no crash
  // file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 6);
}

// The crash file appears with mark_fatal and receives just the lines logged from then on, while
// the run log holds both. After stop the descriptors are -1 but the paths stay readable, so a
// report can still name the files.
TEST_F(RunLogTest, TeesLinesUntilStoppedAndCopiesThemToTheCrashFileOnceFatal) {
  ASSERT_TRUE(RunLog::start(options(dir.path()), error));
  tarn_log_info("first line");
  EXPECT_FALSE(fs::exists(RunLog::crash_path()));
  RunLog::mark_fatal();
  ASSERT_TRUE(fs::exists(RunLog::crash_path()));
  tarn_log_error("second line");
  std::string log_path = RunLog::log_path();
  RunLog::stop();
  EXPECT_EQ(RunLog::log_descriptor(), -1);
  EXPECT_EQ(RunLog::crash_descriptor(), -1);
  EXPECT_EQ(RunLog::log_path(), log_path);
  {
    // The third line must still reach the log sink once the file is closed; the capture proves
    // that, and the check on the file proves it went no further.
    CaptureLog after;
    tarn_log_info("third line");
    EXPECT_EQ(after.lines().size(), 1u);
  }
  std::string log = read_file(log_path);
  EXPECT_NE(log.find("[tarn] first line\n"), std::string::npos);
  EXPECT_NE(log.find("[tarn:error] second line\n"), std::string::npos);
  EXPECT_EQ(log.find("third line"), std::string::npos);
  std::string crash = read_file(RunLog::crash_path());
  EXPECT_EQ(crash.find("first line"), std::string::npos);
  EXPECT_NE(crash.find("[tarn:error] second line\n"), std::string::npos);
}

TEST_F(RunLogTest, SecondStartClosesTheFirstLog) {
  // Different pids give the two logs different paths; with equal ones the first file could not be
  // told from the second.
  ASSERT_TRUE(RunLog::start(options(dir.path(), 1), error));
  std::string first = RunLog::log_path();
  ASSERT_TRUE(RunLog::start(options(dir.path(), 2), error));
  tarn_log_info("only in the second");
  EXPECT_EQ(read_file(first).find("only in the second"), std::string::npos);
  EXPECT_NE(read_file(RunLog::log_path()).find("only in the second"), std::string::npos);
}

TEST_F(RunLogTest, StartFailures) {
  // A regular file stands where a parent directory is needed, so creating logs beneath it has to
  // fail whatever the user's permissions.
  write_file(dir.path() / "file", "");
  EXPECT_FALSE(RunLog::start(options(dir.path() / "file" / "logs"), error));
  EXPECT_TRUE(error.starts_with("cannot create " + (dir.path() / "file" / "logs").string() + ": ")) << error;
  EXPECT_EQ(RunLog::log_descriptor(), -1);

}

class StartupTest : public RunLogTest {
 protected:
  void SetUp() override { unsetenv("TARN_LOG_DIR"); }
  // This replaces the base fixture's TearDown, so it has to stop the log itself.
  void TearDown() override {
    unsetenv("TARN_LOG_DIR");
    RunLog::stop();
  }
};

// Neither cfg nor brum2 exists yet, so begin has to create the path. The mask keeps the nine
// permission bits, and 0700 leaves access to the owner alone.
TEST_F(StartupTest, MakesTheConfigurationDirectoryPrivateBeforeItsLogs) {
  fs::path config = dir.path() / "cfg" / "brum2";
  Startup::begin(config.c_str());
  ASSERT_NE(RunLog::log_descriptor(), -1);
  EXPECT_EQ(fs::path(RunLog::log_path()).parent_path(), config / "logs");
  struct stat st{};
  ASSERT_EQ(stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(read_file(RunLog::log_path()).find("run log: " + RunLog::log_path() + " (crash reports: "),
            std::string::npos);
}

// The override works even without a configuration directory. Set to an empty string it counts as
// unset, and the second begin moves the log under cfg.
TEST_F(StartupTest, LogDirectoryOverrideIsCreatedAndAnEmptyOneIsIgnored) {
  fs::path chosen = dir.path() / "a" / "b";
  setenv("TARN_LOG_DIR", chosen.c_str(), 1);
  Startup::begin(nullptr);
  EXPECT_EQ(fs::path(RunLog::log_path()).parent_path(), chosen);

  setenv("TARN_LOG_DIR", "", 1);
  Startup::begin((dir.path() / "cfg").c_str());
  EXPECT_EQ(fs::path(RunLog::log_path()).parent_path(), dir.path() / "cfg" / "logs");
}

// Neither a missing directory nor one that cannot be created stops start-up: each adds one error
// line and leaves the descriptor at -1.
TEST_F(StartupTest, WithoutADirectoryTheRunLogsToStderrOnly) {
  RunLog::stop();
  CaptureLog log;
  Startup::begin(nullptr);
  EXPECT_EQ(RunLog::log_descriptor(), -1);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].ends_with("[tarn:error] run log: no user-data directory; logging to stderr only"));

  write_file(dir.path() / "file", "");
  setenv("TARN_LOG_DIR", (dir.path() / "file" / "logs").c_str(), 1);
  Startup::begin(nullptr);
  EXPECT_EQ(RunLog::log_descriptor(), -1);
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_NE(log.lines()[1].find("run log: cannot create "), std::string::npos);
  EXPECT_TRUE(log.lines()[1].ends_with("; logging to stderr only"));
}

// The function's address must resolve to the test program itself, so this holds while
// tarn_log_info is linked into it and not into a shared library. The offset is bounded to 64 MiB,
// which a raw address mistaken for an offset would normally exceed. Address 16 belongs to no image
// and must be refused.
TEST(HostCodeLocation, NamesTheImageOfAnAddress) {
  tarn::diagnostics::HostCodeLocation where{};
  ASSERT_TRUE(tarn::diagnostics::host_code_location(reinterpret_cast<std::uintptr_t>(&tarn_log_info), &where));
  EXPECT_NE(std::string(where.image).find("tarn_diagnostics_test"), std::string::npos);
  EXPECT_GT(where.offset, 0u);
  EXPECT_LT(where.offset, 64u << 20);
  EXPECT_FALSE(tarn::diagnostics::host_code_location(16, &where));
}

}  // namespace
