// A child prepares two 64 MiB archives in turn and is killed at seeded
// moments: whatever moment it dies at, the destination is absent or holds
// the whole of one archive, and the next preparation succeeds and leaves
// the destination alone. ZIZ_TORTURE_SEED repeats a run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "setup_test_support.hpp"
#include "ziz_testing/temp_dir.hpp"
#include "ziz_testing/zip_forge.hpp"

namespace {

namespace fs = std::filesystem;
namespace zt = ziz::testing;
using ziz::setup::prepare_to;
using ziz::setup::tree_text;

constexpr std::size_t kBig = 64u << 20;
constexpr int kKills = 20;

// The stand-in game with one big stored file whose bytes tell the archives
// apart.
fs::path write_archive(const fs::path& dir, const std::string& name, unsigned char fill) {
  zip_forge::Archive a =
      zip_forge::from_directory((fs::path(ZIZ_INSTALLATIONS) / "setup-game").string(), "Game/");
  zip_forge::Bytes big(kBig);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(fill + (i >> 12));
  a.entries.push_back({.name = "Game/big.bin", .data = std::move(big)});
  zt::write_file(dir / name, zip_forge::build(a));
  return dir / name;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(InstallArchiveTorture, KilledAnywhereLeavesAWholeInstallation) {
  zt::TempDir zips, work;
  const fs::path a = write_archive(zips.path(), "a.zip", 'a'), b = write_archive(zips.path(), "b.zip", 'b');
  const fs::path d = work / "brum2-install";
  // The trees each archive unpacks to, and how long one preparation takes.
  std::string whole[2];
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(prepare_to(i ? b : a, d).ok, 1);
    whole[i] = tree_text(d);
  }
  const double one = seconds_since(start) / 2;
  fs::remove_all(d);

  unsigned seed = std::random_device{}();
  if (const char* s = std::getenv("ZIZ_TORTURE_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  std::printf("torture seed %u (ZIZ_TORTURE_SEED repeats it), one preparation %.3f s\n", seed, one);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> moment(0.0, 2.0 * one);
  for (int kill_at = 0; kill_at < kKills; ++kill_at) {
    const double after = moment(rng);
    SCOPED_TRACE("kill " + std::to_string(kill_at) + " after " + std::to_string(after) + " s, seed " +
                 std::to_string(seed));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        if (prepare_to(a, d).ok != 1 || prepare_to(b, d).ok != 1) _exit(3);
      }
    }
    timespec wait{static_cast<time_t>(after), static_cast<long>((after - static_cast<long>(after)) * 1e9)};
    nanosleep(&wait, nullptr);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself with status " << status;
    if (fs::exists(d)) {
      const std::string now = tree_text(d);
      EXPECT_TRUE(now == whole[0] || now == whole[1]) << "the destination holds neither archive whole";
    }
    ziz::setup::Prepared r = prepare_to(kill_at % 2 ? b : a, d);
    ASSERT_EQ(r.ok, 1) << r.error;
    EXPECT_EQ(work.listing(), "brum2-install");
    EXPECT_EQ(tree_text(d), whole[kill_at % 2]);
  }
}

}  // namespace
