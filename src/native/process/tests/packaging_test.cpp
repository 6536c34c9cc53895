/*
 * Checks how the program recognises from its own path that it runs from a packaged copy. The macOS
 * part is pure string work on a table of paths, while the Windows part builds a temporary
 * directory step by step, so each call sees one more file or directory than the call before.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tarn/native/startup.h"
#include "ziz_testing/temp_dir.hpp"

namespace {

TEST(Packaging, MacosBundleRoot) {
  // The root ends at the last matching .app, so a bundle nested in another yields the inner one. A
  // program one directory deeper than Contents/MacOS, or a bundle with no name before .app, is
  // refused.
  struct Row {
    const char* path;
    int ok;
    const char* root;
  } rows[] = {
      {"/Applications/Brum.app/Contents/MacOS/zizivorazu", 1, "/Applications/Brum.app"},
      {"/a/X.app/Contents/MacOS/old/Y.app/Contents/MacOS/zizivorazu", 1, "/a/X.app/Contents/MacOS/old/Y.app"},
      {"/Contents/MacOS/zizivorazu", 0, ""},
      {"/x.app/Contents/MacOS/sub/zizivorazu", 0, ""},
      {".app/Contents/MacOS/z", 0, ""},
      {"/opt/brum/Contents/MacOS/z", 0, ""},
      {"/usr/bin/zizivorazu", 0, ""},
  };
  for (const Row& r : rows) {
    char out[64] = "untouched";
    EXPECT_EQ(tarn::native::macos_bundle_root(r.path, out, sizeof out), r.ok) << r.path;
    if (r.ok) {
      EXPECT_STREQ(out, r.root) << r.path;
    }
  }
  // The root "/Applications/Brum.app" needs 23 bytes with its terminator, so 8 must give failure
  // and not a cut path.
  char tiny[8];
  EXPECT_EQ(tarn::native::macos_bundle_root("/Applications/Brum.app/Contents/MacOS/z", tiny, sizeof tiny), 0);
  EXPECT_EQ(tarn::native::macos_bundle_init("/Applications/Brum.app/Contents/MacOS/z"), 0);
  EXPECT_EQ(tarn::native::windows_package_init(), 0);
}

TEST(Packaging, WindowsPackageMarkerAndUiDirectory) {
  namespace fs = std::filesystem;
  const ziz::testing::TempDir dir;
  std::string exe = (dir / "zizivorazu.exe").string();
  unsetenv("TARN_UI_RESOURCE_DIR");
  EXPECT_EQ(tarn::native::windows_package_init_from(exe.c_str()), 0);
  // An empty marker is enough, as only its presence counts. The temporary stream closes at the end
  // of this statement, before the next call looks for the file.
  std::ofstream(dir / "brum2-package.txt") << "";
  EXPECT_EQ(tarn::native::windows_package_init_from(exe.c_str()), 1);
  EXPECT_EQ(std::getenv("TARN_UI_RESOURCE_DIR"), nullptr);
  fs::create_directory(dir / "ui");
  std::string back = dir.string() + "\\zizivorazu.exe";
  // The later of '/' and '\\' ends the directory.
  EXPECT_EQ(tarn::native::windows_package_init_from(back.c_str()), 1);
  EXPECT_STREQ(std::getenv("TARN_UI_RESOURCE_DIR"), (dir / "ui").c_str());
  unsetenv("TARN_UI_RESOURCE_DIR");
  // A bare file name has no directory part in which to look for the marker.
  EXPECT_EQ(tarn::native::windows_package_init_from("zizivorazu.exe"), 0);
}

}  // namespace
