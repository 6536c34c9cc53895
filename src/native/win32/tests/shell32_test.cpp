// SHGetFolderPathA and the save directory behind it, each case in a child
// process since the save directory is chosen once per run.
#include "tarn/native/shell32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "guest_world.hpp"
#include "host_rows.hpp"
#include "tarn/native/guest_memory.h"
#include "tarn/native/thunks.h"
#include "ziz_testing/child.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace {

using namespace ziz::host;
using namespace tarn::native;
namespace zt = ziz::testing;

constexpr std::uint32_t kPath = kScratch + 0x30000;
// The failure value is E_FAIL, expected alike for an unsupported folder, a null path buffer and a
// save directory that cannot be made.
constexpr std::uint32_t kOk = 0, kFail = 0x80004005;

std::uint32_t folder(std::uint32_t csidl) {
  // The five bytes include the terminating zero. With old text in the buffer, an empty path after
  // a failed call proves that the row cleared it and did not merely leave it alone.
  std::memcpy(guest_host_ptr(kPath), "junk", 5);
  return call_body(SHGetFolderPathA, "SHGetFolderPathA", {0, csidl, 0, 0, kPath});
}

std::string path() { return static_cast<const char*>(guest_host_ptr(kPath)); }

TEST(Shell32, PerUserFoldersAreTheSaveDriveAndNestedDirectoriesAreMade) {
  const ziz::testing::TempDir scratch;
  const std::string dir = scratch.string();
  zt::ChildResult r = zt::run_child(
      [] {
        bring_up_memory();
        // This report has to come before any folder request to produce the "never called" line;
        // the one at the end names the chosen directory.
        shell32_report();
        shell32_install();
        // The other exit codes count failures and reach at most 6, five cases plus the null
        // buffer, so 10 can only mean that the export was not installed.
        if (x86_native_export_addr("shell32.dll", "SHGetFolderPathA") == 0) return 10;
        // 0x801A is folder 0x1A with the create flag 0x8000 added, so the first case also shows
        // that the flag does not hide the folder number.
        struct Case {
          std::uint32_t csidl, result;
          const char* path;
        } cases[] = {
            {0x801A, kOk, "S:"}, {0x05, kOk, "S:"}, {0x1C, kOk, "S:"}, {0x23, kOk, "S:"}, {0x26, kFail, ""},
        };
        int failures = 0;
        // A case adds at most 1, whether the result, the path or both are wrong.
        for (const Case& c : cases) failures += folder(c.csidl) != c.result || path() != c.path;
        if (call_body(SHGetFolderPathA, "SHGetFolderPathA", {0, 0x1A, 0, 0, 0}) != kFail) ++failures;
        shell32_report();
        return failures;
      },
      {"TARN_SAVE_DIR=" + dir + "/a/b/c"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/a/b/c"));
  EXPECT_NE(r.err.find("  shell32: SHGetFolderPathA was never called, so no save directory was ever asked for.\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("shell32: SHGetFolderPathA(CSIDL 0x26) -- this host only answers the per-user data folders"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  shell32: saves go to \"" + dir + "/a/b/c\", which the guest sees as S:\\\n"),
            std::string::npos)
      << r.err;
}

TEST(Shell32, ASaveDirectoryThatCannotBeMadeFailsEveryFolderAndIsLoggedOnce) {
  const ziz::testing::TempDir scratch;
  const std::string dir = scratch.string();
  std::string file = dir + "/plain";
  // A plain file stands where a parent directory is needed, so creating "saves" beneath it must
  // fail.
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  zt::ChildResult r = zt::run_child(
      [] {
        bring_up_memory();
        shell32_install();
        int failures = 0;
        // Four supported folders are requested, each of which must fail and leave an empty path,
        // while the log names the cause a single time.
        for (std::uint32_t csidl : {0x05u, 0x1Au, 0x1Cu, 0x23u}) failures += folder(csidl) != kFail || !path().empty();
        shell32_report();
        return failures;
      },
      {"TARN_SAVE_DIR=" + file + "/saves"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::size_t first = r.err.find("shell32: could not create the save directory");
  EXPECT_NE(first, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("shell32: could not create the save directory", first + 1), std::string::npos) << r.err;
  // These folder numbers are supported, so the refusal must not be put down to an unknown folder.
  EXPECT_EQ(r.err.find("this host only answers"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  shell32: the save directory could NOT be created; the game was told it has nowhere to "
                       "save.\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
