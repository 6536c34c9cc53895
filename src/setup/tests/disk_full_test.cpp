// A preparation onto a full disk: a 4 MiB file system mounted in a mount
// namespace of this process, which an archive of 6 MiB cannot fit. Exits 77
// where no namespace or mount can be made.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "setup_test_support.hpp"
#include "ziz_testing/temp_dir.hpp"
#include "ziz_testing/zip_forge.hpp"

namespace {

namespace fs = std::filesystem;
namespace zt = ziz::testing;

fs::path g_disk;  // the 4 MiB file system

// The kernel judges an id map when the bytes reach it, not when they enter the stream's buffer, so
// the flush is forced here and its outcome is the answer.
bool write_proc(const char* path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return static_cast<bool>(f.flush());
}

// "" once the disk is mounted, else why not.
std::string mount_small_disk(const fs::path& at) {
  // Read before unshare: in a new user namespace with no map yet, both calls would answer the
  // overflow id.
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (uid != 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("no user namespace: ") + std::strerror(errno);
    // An unprivileged process may write gid_map only after setgroups is denied. For uid 1000 the
    // map is "0 1000 1": root inside is 1000 outside, one id long.
    if (!write_proc("/proc/self/setgroups", "deny") || !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return "the user namespace's ids could not be mapped";
  } else if (unshare(CLONE_NEWNS) != 0) {
    return std::string("no mount namespace: ") + std::strerror(errno);
  }
  // Without this, a mount made under a shared parent could spread to the namespace this one was
  // copied from.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mounts cannot be made private: ") + std::strerror(errno);
  if (mount("ziz-full", at.c_str(), "tmpfs", 0, "size=4m") != 0)
    return std::string("no tmpfs: ") + std::strerror(errno);
  return "";
}

TEST(InstallArchiveDiskFull, TheReadersSentenceAndNothingLeft) {
  zt::TempDir zips;
  zip_forge::Archive a =
      zip_forge::from_directory((fs::path(ZIZ_INSTALLATIONS) / "setup-game").string(), "Game/");
  const fs::path small = zips / "small.zip";
  zt::write_file(small, zip_forge::build(a));
  // 6 << 20 is 6291456 bytes against the disk's 4194304, so this entry alone cannot fit.
  a.entries.push_back({.name = "Game/big.bin", .data = zip_forge::Bytes(6u << 20, 'x')});
  const fs::path big = zips / "big.zip";
  zt::write_file(big, zip_forge::build(a));

  const fs::path d = g_disk / "brum2-install";
  ziz::setup::Prepared first = ziz::setup::prepare_to(small, d);
  ASSERT_EQ(first.ok, 1) << first.error;
  const std::string earlier = ziz::setup::tree_text(d);
  ziz::setup::Prepared r = ziz::setup::prepare_to(big, d);
  EXPECT_EQ(r.ok, 0);
  EXPECT_EQ(r.error, "That ZIP could not be used: could not write extracted archive entry: Game/big.bin");
  EXPECT_EQ(zt::listing(g_disk), "brum2-install");
  EXPECT_EQ(ziz::setup::tree_text(d), earlier);
}

}  // namespace

int main(int argc, char** argv) {
  zt::TempDir disk;
  g_disk = disk.path();
  // Done before GoogleTest starts, as unshare with CLONE_NEWUSER is refused in a process that has
  // more than one thread.
  std::string why = mount_small_disk(g_disk);
  if (!why.empty()) {
    std::printf("SKIP setup_disk_full: %s\n", why.c_str());
    return 77;
  }
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  // Unmounted while disk still exists, as a directory that is a mount point cannot be removed.
  umount(g_disk.c_str());
  return rc;
}
