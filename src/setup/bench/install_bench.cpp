// Benchmark (not a test): each figure against a baseline measured in the
// same run.
//   - the installation check of setup-game against stat() of its 34 files;
//   - install_archive_prepare_to of a 64 MiB ZIP against extract_archive of
//     the same ZIP alone (limit 1.25), both into a fresh destination in
//     /dev/shm when there is one;
//   - the same preparation with a progress callback that does nothing
//     against none (limit 1.05);
//   - the search-path override (the engine's function, then the setter and
//     the getter) against the engine's function alone, in the test world
//     over the stand-in functions of ../tests/zev_world.hpp.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "guest_world.hpp"
#include "pellum/log.hpp"
#include "pellum/zip.hpp"
#include "tarn/setup/install.h"
#include "zev_world.hpp"
#include "ziz_testing/temp_dir.hpp"
#include "ziz_testing/zip_forge.hpp"

namespace {

namespace fs = std::filesystem;
namespace zt = ziz::testing;
using Clock = std::chrono::steady_clock;

const fs::path kGame = fs::path(ZIZ_INSTALLATIONS) / "setup-game";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The best time of `rounds` runs of `reps` calls, in seconds per call;
// `between` runs untimed before each run.
double best(int rounds, int reps, const std::function<void()>& f, const std::function<void()>& between = {}) {
  double out = 1e300;
  for (int r = 0; r < rounds; ++r) {
    if (between) between();
    auto t0 = Clock::now();
    for (int i = 0; i < reps; ++i) f();
    out = std::min(out, seconds_since(t0) / reps);
  }
  return out;
}

const char* verdict(double ratio, double limit) { return ratio <= limit ? "within" : "OVER"; }

void check_against_stat() {
  const std::string exe = (kGame / "Brum2.exe").string();
  std::vector<std::string> files;
  for (const char* image : tarn_install_required_images) files.push_back((kGame / image).string());
  for (const char* content : tarn_install_required_content) files.push_back((kGame / content).string());
  int failures = 0;
  const double check = best(7, 200, [&] { failures += !tarn::native::install_validate_executable(exe.c_str(), nullptr, 0); });
  const double stats = best(7, 200, [&] {
    struct stat st {};
    for (const std::string& f : files) failures += stat(f.c_str(), &st) != 0;
  });
  if (failures) std::printf("setup bench: the stand-in did not pass every time\n");
  std::printf("installation check of setup-game (us): check %.1f; stat() of its %zu files %.1f; ratio %.2f\n",
              check * 1e6, files.size(), stats * 1e6, check / stats);
}

void preparation_against_extraction() {
  // In memory where there is a file system for it: a disk's write-back
  // varies more from run to run than the costs compared here.
  std::error_code ec;
  zt::TempDir dir(fs::is_directory("/dev/shm", ec) ? "/dev/shm" : "");
  zip_forge::Archive a = zip_forge::from_directory(kGame.string(), "Game/", 0);
  std::size_t rest = 64u << 20;
  for (const zip_forge::Entry& e : a.entries) rest -= std::min(rest, e.data.size() + 76 + 2 * e.name.size());
  zip_forge::Bytes big(rest);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
  a.entries.push_back({.name = "Game/big.bin", .data = std::move(big)});
  const fs::path zip = dir / "game64.zip";
  zt::write_file(zip, zip_forge::build(a));
  const fs::path out = dir / "out";
  // Each run starts with no dirty pages of the one before.
  auto fresh = [&] {
    fs::remove_all(out);
    sync();
  };
  char exe[4096], error[512];
  int failures = 0;
  auto prepare = [&](tarn::native::InstallProgress progress) {
    failures += !tarn::native::install_archive_prepare_to(zip.c_str(), out.c_str(), exe, sizeof exe, error,
                                                          sizeof error, progress, nullptr);
  };
  auto nothing = [](std::uint64_t, std::uint64_t, void*) {};
  const std::function<void()> runs[3] = {
      [&] {
        std::vector<fs::path> files;
        std::string why;
        failures += !pellum::zip::extract_archive(zip, out, files, why);
      },
      [&] { prepare(nullptr); },
      [&] { prepare(nothing); },
  };
  double times[3] = {1e300, 1e300, 1e300};
  // Interleaved and rotated, so that a slow moment of the disk weighs on
  // all three alike.
  for (int round = 0; round < 12; ++round) {
    for (int k = 0; k < 3; ++k) {
      const int which = (round + k) % 3;
      times[which] = std::min(times[which], best(1, 1, runs[which], fresh));
    }
  }
  const double extract = times[0], prepared = times[1], heard = times[2];
  fresh();
  if (failures) std::printf("setup bench: %d preparation(s) failed: %s\n", failures, error);
  const double mib = static_cast<double>(fs::file_size(zip)) / (1 << 20);
  std::printf("64 MiB ZIP (%.1f MiB, stored) into a fresh destination (ms): extract_archive %.1f; "
              "install_archive_prepare_to %.1f; ratio %.3f (limit 1.25, %s)\n",
              mib, extract * 1e3, prepared * 1e3, prepared / extract, verdict(prepared / extract, 1.25));
  std::printf("progress (ms): a callback that does nothing %.1f; none %.1f; ratio %.3f (limit 1.05, %s)\n",
              heard * 1e3, prepared * 1e3, heard / prepared, verdict(heard / prepared, 1.05));
}

void override_against_guest_body() {
  using namespace ziz::host;
  // The world's start-up lines and the override's own are not the figures.
  pellum::set_sink([](pellum::Level, std::string_view) {});
  bring_up();
  bring_up_heap();
  const ziz::setup::ZevFiles files = ziz::setup::place_zev_files();
  constexpr std::uint32_t kCalls = 2000;
  const double native =
      ns_per_loop_call(kScratch + 0x1000, [&](Asm& a) { a.call(files.from_registry); }, kCalls, 5, nullptr);
  const double guest =
      ns_per_loop_call(kScratch + 0x2000, [&](Asm& a) { a.call(files.plain_copy); }, kCalls, 5, nullptr);
  pellum::set_sink({});
  std::printf("search-path override (ns per call): the override %.0f; the engine's function alone %.0f; ratio %.1f\n",
              native, guest, native / guest);
}

}  // namespace

int main() {
  check_against_stat();
  preparation_against_extraction();
  override_against_guest_body();
  return 0;
}
