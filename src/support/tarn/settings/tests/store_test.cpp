// The save directory and the process-wide store are computed once per
// process, so each case runs in a fresh child with its own environment; the
// child shares the parent's temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "settings_fixture.hpp"
#include "tarn/config/settings_store.h"
#include "tarn/native/save_dir.h"
#include "ziz_testing/child.hpp"

namespace {

using namespace tarn::config;
using ziz::testing::run_child;

// What the child printed between "<<" and ">>", apart from the test
// runner's own output.
std::string payload(const std::string& out) {
  // For "noise<<1920>>" this yields "1920". An absent marker gives "(nothing)", which keeps a
  // child that printed nothing apart from one that printed an empty text as "<<>>". When the first
  // marker is missing, the second search starts past the end and finds nothing either.
  std::size_t a = out.find("<<");
  std::size_t b = out.find(">>", a);
  return a == std::string::npos || b == std::string::npos ? "(nothing)" : out.substr(a + 2, b - a - 2);
}

// The three variables that could lead to a directory, listed by bare name without a value. The
// cases that use this list expect the child to find no configuration directory at all.
const std::vector<std::string> kNoConfigHome = {"TARN_SAVE_DIR", "XDG_CONFIG_HOME", "HOME"};

// Runs in the child. The exit code reports whether a second call returns the very same pointer,
// not merely equal text, and the printed text carries the path to the parent. On failure the path
// is an empty string, so it can still be printed.
int print_save_dir() {
  const char* first = tarn::native::save_dir();
  std::printf("<<%s>>", first);
  return tarn::native::save_dir() == first ? 0 : 1;  // the same text every time
}

// Neither x nor y exists beforehand, so the whole chain of directories has to be made, not just
// the last one.
TEST(SaveDir, EnvironmentOverrideIsCreatedWithItsParents) {
  settings_test::SharedDir dir;
  std::string wanted = settings_test::file_in(dir.string(), "x/y/saves");
  auto r = run_child(print_save_dir, {"TARN_SAVE_DIR=" + wanted, dir.env()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(payload(r.out), wanted);
  EXPECT_TRUE(std::filesystem::is_directory(wanted));
}

TEST(SaveDir, FallsBackToThePrivateConfigurationDirectory) {
  settings_test::SharedDir dir;
  // An override that is set but empty counts as not set, so the lookup moves on to
  // XDG_CONFIG_HOME.
  auto r = run_child(print_save_dir, {"TARN_SAVE_DIR=", "XDG_CONFIG_HOME=" + dir.string(), dir.env()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string config = settings_test::file_in(dir.string(), "brum2");
  EXPECT_EQ(payload(r.out), config);
  struct stat st;
  ASSERT_EQ(stat(config.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must give access to the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Covers three causes: a parent that is a regular file, a path beyond the length limit, and no
// candidate directory. In each case the program carries on with an empty path and exits normally.
TEST(SaveDir, FailuresLeaveItEmptyAndAreLoggedOnce) {
  settings_test::SharedDir dir;
  std::string file = settings_test::file_in(dir.string(), "plain");
  settings_test::write_file(file, "x");
  struct Case {
    std::vector<std::string> env;
    std::string logged;
  } cases[] = {
      {{"TARN_SAVE_DIR=" + file + "/saves"},
       "could not create the save directory \"" + file + "/saves\" (Not a directory)"},
      {{"TARN_SAVE_DIR=" + settings_test::file_in(dir.string(), std::string(1100, 's'))}, "(the path is longer than 1023 characters)"},
      {kNoConfigHome, "could not create the save directory \"\" (no user config directory)"},
  };
  for (Case& c : cases) {
    // Added here because every case needs the shared directory in its environment, whatever else
    // it sets. This is why the loop takes the cases by non-const reference.
    c.env.push_back(dir.env());
    auto r = run_child(print_save_dir, c.env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(payload(r.out), "");
    std::size_t at = r.err.find(c.logged);
    EXPECT_NE(at, std::string::npos) << r.err;
    // The search resumes one character past the expected text, so the first report is not counted
    // again. If the expected text is missing, at + 1 wraps to 0 and the whole output is searched.
    EXPECT_EQ(r.err.find("could not create", at + 1), std::string::npos) << "logged twice: " << r.err;
    EXPECT_NE(r.err.find("Set TARN_SAVE_DIR to a writable directory and retry."), std::string::npos);
  }
}

// The file sets only the width. After the child changes the height and saves, the file must hold
// both, which shows that the save writes the store's live contents and not just what was loaded.
TEST(SettingsStore, LoadsFromTheSaveDirectoryAndSaves) {
  settings_test::SharedDir dir;
  std::string path = settings_test::file_in(dir.string(), "zizivorazu.conf");
  settings_test::write_file(path, "video.width=1920\n");
  auto r = run_child(
      [] {
        Settings* s = settings_store();
        std::printf("<<%u %s>>", s->width, settings_store_path());
        s->height = 1200;
        char message[256];
        if (!settings_store_save(message, sizeof message)) return 1;
        // Exit code 1 means that the save failed and 2 that the store moved. Callers may keep the
        // pointer across a save.
        return settings_store() == s ? 0 : 2;
      },
      {"TARN_SAVE_DIR=" + dir.string(), dir.env()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(payload(r.out), "1920 " + path);
  EXPECT_NE(r.err.find("SETTINGS: settings loaded (" + path + ")."), std::string::npos) << r.err;
  std::string saved = settings_test::read_file(path);
  EXPECT_NE(saved.find("video.width=1920\nvideo.height=1200\n"), std::string::npos) << saved;
}

// The first two lines are valid and the third has an unknown key. One bad line rejects the whole
// file, so the size stays 1280x720 instead of 1920x1080.
TEST(SettingsStore, AnInvalidFileLeavesDefaultsAndStaysOnDisk) {
  settings_test::SharedDir dir;
  std::string path = settings_test::file_in(dir.string(), "zizivorazu.conf");
  const std::string text = "video.width=1920\nvideo.height=1080\nvideo.refresh=144\n";
  settings_test::write_file(path, text);
  auto r = run_child(
      [] {
        Settings defaults;
        settings_defaults(&defaults);
        Settings* s = settings_store();
        std::printf("<<%ux%u>>", s->width, s->height);
        // Comparing the whole object also catches a field that was partly applied but is not among
        // the two printed ones.
        return std::memcmp(s, &defaults, sizeof defaults) == 0 ? 0 : 1;
      },
      {"TARN_SAVE_DIR=" + dir.string(), dir.env()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(payload(r.out), "1280x720");
  EXPECT_NE(r.err.find("SETTINGS: " + path +
                       ":3 has an unknown key or invalid value. The invalid file was NOT partly applied; complete "
                       "defaults are active."),
            std::string::npos)
      << r.err;
  // Refusing a file does not rewrite it, so the user's text is still there to be corrected.
  EXPECT_EQ(settings_test::read_file(path), text);
}

// A hand-edited file with a bare CR inside a value is refused as a whole, so
// the defaults in force can be saved over it.
TEST(SettingsStore, AFileWithAControlByteIsRefusedAndTheDefaultsSave) {
  settings_test::SharedDir dir;
  std::string path = settings_test::file_in(dir.string(), "zizivorazu.conf");
  settings_test::write_file(path, "video.width=1920\ninput.controller3.id=p\rad=3\n");
  auto r = run_child(
      [] {
        Settings defaults;
        settings_defaults(&defaults);
        // Each step has its own exit code, from 1 to 4, so a failing run tells which one broke:
        // the defaults, the save, the reload or the comparison.
        if (std::memcmp(settings_store(), &defaults, sizeof defaults) != 0) return 1;
        char message[256] = "";
        if (!settings_store_save(message, sizeof message)) {
          std::printf("<<%s>>", message);
          return 2;
        }
        Settings back;
        if (!settings_load(&back, settings_store_path(), message, sizeof message)) return 3;
        return std::memcmp(&back, &defaults, sizeof defaults) == 0 ? 0 : 4;
      },
      {"TARN_SAVE_DIR=" + dir.string(), dir.env()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("SETTINGS: " + path +
                       ":2 has an unknown key or invalid value. The invalid file was NOT partly applied; complete "
                       "defaults are active."),
            std::string::npos)
      << r.err;
  // The explicit save has replaced the refused file, which began with video.width and not with
  // this header.
  EXPECT_EQ(settings_test::read_file(path).rfind("# tarnnative settings", 0), 0u);
}

TEST(SettingsStore, WithoutASaveDirectoryNothingCanBePersisted) {
  auto r = run_child(
      [] {
        // Without a directory the path is null rather than empty, unlike save_dir, which returns
        // an empty string.
        if (settings_store_path() != nullptr) return 1;
        char message[256] = "";
        if (settings_store_save(message, sizeof message) != 0) return 2;
        // The store remains usable in memory with its defaults; only saving fails, with a message
        // that says why.
        std::printf("<<%s|%u>>", message, settings_store()->width);
        return 0;
      },
      kNoConfigHome);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(payload(r.out), "settings path is unavailable|1280");
  EXPECT_NE(r.err.find("SETTINGS: save directory is unavailable; defaults are active but changes cannot be persisted."),
            std::string::npos)
      << r.err;
}

}  // namespace
