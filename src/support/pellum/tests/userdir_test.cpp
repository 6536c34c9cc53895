/*
 * Checks where per-user data goes and how that directory is prepared.
 * resolve_user_data_directory() works on values handed to it, so a table covers it; the C
 * accessors read the process environment and keep an override, so they are tested in a child
 * process. ensure_user_data_directory() is tried on real directories under a temporary root.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "pellum/platform.hpp"
#include "ziz_testing/child.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace fs = std::filesystem;
namespace pp = pellum::platform;

// An absolute XDG directory wins even if the home directory is unusable. If it is empty or
// relative, ".config" under an absolute home is used, and without that there is no answer. The
// application name must be a single plain component, so "a/b", "a b", "." and ".." are turned
// down.
TEST(PellumUserDir, Resolution) {
  struct Case {
    const char* home;
    const char* xdg;
    const char* app;
    const char* expected;  // null: no answer
  } cases[] = {
      {"/home/a", "/xdg", "brum2", "/xdg/brum2"},
      {"relative", "/xdg", "brum2", "/xdg/brum2"},
      {"/home/a", "rel/xdg", "brum2", "/home/a/.config/brum2"},
      {"/home/a", "", "brum2", "/home/a/.config/brum2"},
      {"relative", "", "brum2", nullptr},
      {"", "", "brum2", nullptr},
      {"/home/a", "/xdg", "a/b", nullptr},
      {"/home/a", "/xdg", "a b", nullptr},
      {"/home/a", "/xdg", "..", nullptr},
      {"/home/a", "/xdg", ".", nullptr},
      {"/home/a", "/xdg", "", nullptr},
      {"/home/a", "/xdg", "Ok-1.2_x", "/xdg/Ok-1.2_x"},
  };
  for (const Case& c : cases) {
    // The third path is in Windows form and must not influence any result here.
    auto got = pp::resolve_user_data_directory(c.app, {c.home, c.xdg, "C:\\ignored"});
    SCOPED_TRACE(std::string(c.home) + " | " + c.xdg + " | " + c.app);
    if (c.expected) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->string(), c.expected);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(PellumUserDir, AccessorsFollowTheEnvironmentAndTheOverride) {
  auto r = ziz::testing::run_child(
      [] {
        // The number returned names the check that failed. With no HOME and a relative
        // XDG_CONFIG_HOME there is nothing to build on.
        if (pellum_platform_user_data_directory("brum2") != nullptr) return 1;
        if (pellum_platform_ensure_user_data_directory("brum2") != 0) return 2;
        if (pellum_platform_user_data_directory(nullptr) != nullptr) return 3;
        if (pellum_platform_set_user_data_directory("relative") != 0) return 4;
        if (pellum_platform_set_user_data_directory("/over") != 1) return 5;
        if (std::string(pellum_platform_user_data_directory("anything")) != "/over") return 6;
        // Null removes the override, after which the environment decides again.
        if (pellum_platform_set_user_data_directory(nullptr) != 1) return 7;
        if (pellum_platform_user_data_directory("brum2") != nullptr) return 8;
        setenv("XDG_CONFIG_HOME", "/x", 1);
        // The process environment is read on every call, not cached.
        if (std::string(pellum_platform_user_data_directory("brum2")) != "/x/brum2") return 9;
        // Each thread has its own text.
        const char* mine = pellum_platform_user_data_directory("one");
        // The other thread asks for a different name in between. With a shared buffer, mine would
        // now read "/x/other".
        std::thread([] { pellum_platform_user_data_directory("other"); }).join();
        if (std::string(mine) != "/x/one") return 10;
        return 0;
      },
      {"HOME", "XDG_CONFIG_HOME=relative"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

class PellumUserDirEnsure : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root_.path().empty()); }
  static unsigned mode(const fs::path& p) {
    // Zeroed so that a failed stat yields mode 0, which matches none of the expected modes.
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  ziz::testing::TempDir root_;
};

TEST_F(PellumUserDirEnsure, CreatesPrivateAndTightensExisting) {
  std::string error;
  fs::path deep = root_ / "a" / "b" / "brum2";
  ASSERT_TRUE(pp::ensure_user_data_directory(deep, error)) << error;
  EXPECT_EQ(mode(deep), 0700u);
  // The mask can only be read by setting it, hence the second call to put it back. With a mask of
  // 022 the parents come out as 0777 & ~022 = 0755.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(mode(root_ / "a"), 0777u & ~mask);  // parents keep the default mode

  fs::path open = root_ / "open";
  fs::create_directory(open);
  // Sets the mode explicitly, because the one given by create_directory depends on the mask.
  chmod(open.c_str(), 0755);
  ASSERT_TRUE(pp::ensure_user_data_directory(open, error)) << error;
  EXPECT_EQ(mode(open), 0700u);
}

TEST_F(PellumUserDirEnsure, Refusals) {
  std::ofstream(root_ / "file") << "x";
  struct Case {
    fs::path dir;
    std::string error;
  } cases[] = {
      {"", "directory must be an absolute path"},
      {"relative/dir", "directory must be an absolute path"},
      {root_ / "file", "path exists but is not a directory"},
      {root_ / "file" / "below", std::error_code(ENOTDIR, std::generic_category()).message()},
  };
  // An empty path counts as not absolute. Below a regular file the system's own ENOTDIR text is
  // passed on, so it is looked up, not spelled out.
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(pp::ensure_user_data_directory(c.dir, error)) << c.dir;
    EXPECT_EQ(error, c.error) << c.dir;
  }
}
