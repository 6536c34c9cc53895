/*
 * Checks how .env text becomes process environment variables, from a single line up to the search
 * for the file. A table drives parse_env_line alone; load_text then feeds whole texts to
 * load_env_file, where values set beforehand win and one bad line rejects everything; the last
 * tests change the working directory and let load_project_env find .env itself. Outcomes are read
 * back through getenv and the captured log. The environment is shared by the whole process, so the
 * ProjectEnv fixture clears its variables around each test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "project_env.hpp"
#include "tarn/config.h"
#include "test_support.hpp"

namespace {

using tarn::config::detail::EnvLineKind;
using tarn::config::detail::parse_env_line;
using tarn::testing::CaptureLog;
using tarn::testing::InDirectory;
using tarn::testing::TempDir;
using tarn::testing::write_file;

// An unquoted value ends at a # that opens it or follows a blank: A=a#b keeps a#b, while A=a #b
// yields a. Quoting strips just the outer pair, so blanks and inner quotes survive, and text after
// the closing quote makes the line bad_quote.
TEST(ProjectEnvLine, LinesAndOutcomes) {
  struct Row {
    // A string_view because three rows hold a NUL byte and pass their length; built from the bare
    // literal, the view would stop at that byte. The six bytes of the last row are still an
    // assignment, as its NUL sits in the comment and not in the value.
    std::string_view line;
    EnvLineKind kind;
    const char* name;
    const char* value;
  } rows[] = {
      {"", EnvLineKind::blank, "", ""},
      {"   \t ", EnvLineKind::blank, "", ""},
      {"  # a comment", EnvLineKind::blank, "", ""},
      {"TARN_FILES=1", EnvLineKind::assignment, "TARN_FILES", "1"},
      {"  TARN_FILES  =  1  \r", EnvLineKind::assignment, "TARN_FILES", "1"},
      {"export TARN_FILES=1", EnvLineKind::assignment, "TARN_FILES", "1"},
      {"export\tTARN_FILES=1", EnvLineKind::assignment, "TARN_FILES", "1"},
      {"exportX=1", EnvLineKind::assignment, "exportX", "1"},
      {"_A9=", EnvLineKind::assignment, "_A9", ""},
      {"A='  two  blanks  '", EnvLineKind::assignment, "A", "  two  blanks  "},
      {"A=\"say \"hi\" twice\"", EnvLineKind::assignment, "A", "say \"hi\" twice"},
      {"A='x' # trailing", EnvLineKind::bad_quote, "", ""},
      {"A='unterminated", EnvLineKind::bad_quote, "", ""},
      {"A='", EnvLineKind::bad_quote, "", ""},
      {"A=a#b", EnvLineKind::assignment, "A", "a#b"},
      {"A=a #b", EnvLineKind::assignment, "A", "a"},
      {"A=a\t#b c", EnvLineKind::assignment, "A", "a"},
      {"A=#all comment", EnvLineKind::assignment, "A", ""},
      {"A=x=y", EnvLineKind::assignment, "A", "x=y"},
      {"NOEQUALS", EnvLineKind::no_equals, "", ""},
      {"export", EnvLineKind::no_equals, "", ""},
      {"1FOO=1", EnvLineKind::bad_name, "", ""},
      {"=1", EnvLineKind::bad_name, "", ""},
      {"A-B=1", EnvLineKind::bad_name, "", ""},
      {"A B=1", EnvLineKind::bad_name, "", ""},
      {std::string_view("A=x\0y", 5), EnvLineKind::nul_in_value, "", ""},
      {std::string_view("A='\0'", 5), EnvLineKind::nul_in_value, "", ""},
      {std::string_view("A=x #\0", 6), EnvLineKind::assignment, "A", "x"},
  };
  for (const Row& r : rows) {
    auto got = parse_env_line(r.line);
    EXPECT_EQ(got.kind, r.kind) << "line: " << r.line;
    // Rows of other kinds carry empty strings as filler; their name and value are not compared.
    if (r.kind == EnvLineKind::assignment) {
      EXPECT_EQ(got.name, r.name) << "line: " << r.line;
      EXPECT_EQ(got.value, r.value) << "line: " << r.line;
    }
  }
}

// Overrides these tests set; each test starts with them unset.
class ProjectEnv : public ::testing::Test {
 protected:
  // A test that sets another variable must add it to kNames. A leftover would count as a launcher
  // value in the next test and be preserved over the one in the file.
  void SetUp() override {
    for (const char* n : kNames) unsetenv(n);
  }
  void TearDown() override { SetUp(); }
  static constexpr const char* kNames[] = {"TARN_FILES", "TARN_QUANTUM", "TARN_SHOT", "TARN_SPIN", "TARN_HOTEP"};
};

// Returns the loader's result, 1 for an accepted file and -1 for a refused one. The bare name
// passed beside the stream is what messages are expected to start with, as in project.env:4. The
// stream is closed here, after the loader returns.
int load_text(const TempDir& dir, const std::string& text) {
  write_file(dir.path() / "project.env", text);
  std::FILE* f = std::fopen((dir.path() / "project.env").c_str(), "r");
  int r = tarn::config::detail::load_env_file("project.env", f);
  std::fclose(f);
  return r;
}

TEST_F(ProjectEnv, LoadsOverridesKeepsLauncherValuesIgnoresStrangers) {
  TempDir dir;
  // Set before the load to stand for the launcher's value, which the file's 5000 must not replace.
  setenv("TARN_QUANTUM", "9000", 1);
  CaptureLog log;
  // TARN_FILES, the first TARN_SHOT and TARN_SPIN make 3 loaded. TARN_QUANTUM and the second
  // TARN_SHOT make 2 preserved, since a repeated name is treated like one already set. The last
  // line has no newline and must still load.
  EXPECT_EQ(load_text(dir, "# project\nexport TARN_FILES=1\nTARN_QUANTUM=5000\nFOO=1\nTARN_SHOT=a\nTARN_SHOT=b\n"
                           "TARN_SPIN='spin'"),
            1);
  EXPECT_STREQ(std::getenv("TARN_FILES"), "1");
  EXPECT_STREQ(std::getenv("TARN_QUANTUM"), "9000");
  EXPECT_STREQ(std::getenv("TARN_SHOT"), "a");
  EXPECT_STREQ(std::getenv("TARN_SPIN"), "spin");
  EXPECT_EQ(std::getenv("FOO"), nullptr);
  std::string all = log.all();
  EXPECT_NE(all.find("project.env:4 ignored unregistered configuration 'FOO'; it was not added to the process "
                     "environment"),
            std::string::npos);
  EXPECT_NE(all.find("loaded 3 registered variable(s) from project.env; preserved 2 launcher value(s), ignored 1 "
                     "unregistered key(s)"),
            std::string::npos);
}

TEST_F(ProjectEnv, AnyBadLineRefusesTheWholeFileAndNamesEveryOne) {
  TempDir dir;
  CaptureLog log;
  // Eleven bytes of name and equals sign plus 8200 digits make 8211, over the 8191 limit.
  std::string long_line = "TARN_HOTEP=" + std::string(8200, '1');
  // The length 13 carries the NUL through: ten bytes of TARN_SPIN=, the NUL, the 1 and the
  // newline. The literal is split because \01 would be read as a single octal escape.
  EXPECT_EQ(load_text(dir, "TARN_FILES=1\n1FOO=1\nTARN_SHOT=x\nNOEQ\nTARN_SPIN='a' # c\n" + long_line + "\n" +
                               std::string("TARN_SPIN=\0" "1\n", 13)),
            -1);
  EXPECT_EQ(std::getenv("TARN_FILES"), nullptr);
  EXPECT_EQ(std::getenv("TARN_SHOT"), nullptr);
  EXPECT_EQ(std::getenv("TARN_HOTEP"), nullptr);
  std::string all = log.all();
  EXPECT_NE(all.find("project.env:2 has an invalid variable name; refusing malformed .env input"), std::string::npos);
  EXPECT_NE(all.find("project.env:4 has no '='; refusing malformed .env input"), std::string::npos);
  EXPECT_NE(all.find("project.env:5 has an unterminated or trailed quoted value"), std::string::npos);
  EXPECT_NE(all.find("project.env:6 exceeds 8191 bytes; refusing a partially parsed .env"), std::string::npos);
  EXPECT_NE(all.find("project.env:7 has a NUL byte in its value; refusing malformed .env input"), std::string::npos);
  EXPECT_EQ(all.find("loaded"), std::string::npos);
}

TEST_F(ProjectEnv, EmptyFileLoadsNothing) {
  TempDir dir;
  EXPECT_EQ(load_text(dir, ""), 1);
  // A line of exactly 8191 bytes is the longest one accepted, here as a comment without a newline.
  EXPECT_EQ(load_text(dir, std::string(8191, '#')), 1);
}

// Each file added outranks those already present, so none has to be removed between steps.
// TARN_SHOT does have to be unset after each check, or it would be preserved and hide what the
// next file says.
TEST_F(ProjectEnv, SearchOrder) {
  TempDir root;
  auto exe_dir = root.path() / "app" / "bin";
  auto work = root.path() / "work" / "sub";
  write_file(exe_dir / "zizivorazu", "");
  std::filesystem::create_directories(work);
  std::string argv0 = (exe_dir / "zizivorazu").string();
  // Declared after root so that it is destroyed first and the process leaves the directory before
  // root goes away.
  InDirectory in(work);

  // Nothing anywhere: the run goes on without one.
  EXPECT_EQ(tarn::native::load_project_env(nullptr), 0);

  write_file(root.path() / "work" / ".env", "TARN_SHOT=cwd-parent\n");
  EXPECT_EQ(tarn::native::load_project_env(argv0.c_str()), 1);
  EXPECT_STREQ(std::getenv("TARN_SHOT"), "cwd-parent");
  unsetenv("TARN_SHOT");

  // A parent of the executable's directory wins over the working directory.
  write_file(root.path() / "app" / ".env", "TARN_SHOT=exe-parent\n");
  EXPECT_EQ(tarn::native::load_project_env(argv0.c_str()), 1);
  EXPECT_STREQ(std::getenv("TARN_SHOT"), "exe-parent");
  unsetenv("TARN_SHOT");

  // And the executable's own directory wins over its parent.
  write_file(exe_dir / ".env", "TARN_SHOT=exe\n");
  EXPECT_EQ(tarn::native::load_project_env(argv0.c_str()), 1);
  EXPECT_STREQ(std::getenv("TARN_SHOT"), "exe");
}

// A missing .env gives 0 and the run continues; one that exists but cannot be opened or read must
// give -1 instead.
TEST_F(ProjectEnv, UnreadableFileRefusesTheRun) {
  TempDir root;
  InDirectory in(root.path());
  CaptureLog log;
  // A directory named .env opens but cannot be read.
  std::filesystem::create_directories(root.path() / ".env");
  EXPECT_EQ(tarn::native::load_project_env(nullptr), -1);
  EXPECT_NE(log.all().find("failed while reading"), std::string::npos);

  // A symlink loop cannot be opened at all.
  std::filesystem::remove(root.path() / ".env");
  std::filesystem::create_symlink(".env", root.path() / ".env");
  EXPECT_EQ(tarn::native::load_project_env(nullptr), -1);
  EXPECT_NE(log.all().find("refusing to run with an unknown environment"), std::string::npos);
}

}  // namespace
