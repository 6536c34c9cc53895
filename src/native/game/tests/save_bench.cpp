// The autosave's costs, each against a baseline measured in the same run:
// a publication (two fsyncs) against a plain write of the same bytes, in
// milliseconds and 16.7 ms frames; save_catalog_latest over 15 saves among
// 200 other names against a bare readdir and fstatat loop (required at most
// 1.5x); an idle autosave_runtime_poll against its mode read and gate call
// (required at most 2x). Not a test: it prints the figures and fails when a
// required ratio is missed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_mallocs.hpp"
#include "bench_timing.hpp"
#include "guest_world.hpp"
#include "tarn/native/autosave.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/save_catalog.h"
#include "tarn/native/touch_layout.h"
#include "ziz_testing/temp_dir.hpp"

namespace {

using namespace tarn::save;
// One frame at 60 frames a second, in milliseconds.
constexpr double kFrameMs = 16.7;

// The plain baseline: it writes straight over the file, with no fsync and no temporary name. It
// also makes the one-byte files for the catalogue. A failure is printed but does not stop the run.
void put(const std::string& path, const void* data, std::size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) std::perror(path.c_str());
  close(fd);
}

bool publish_figures(const ziz::testing::TempDir& dir) {
  std::vector<std::uint8_t> payload(kAutosavePayloadBytes, 0x5A);
  const char open[] = "\n[SAVEGAMEBEGIN: Bench]";
  // The terminating zero is left out, so filler follows the closing bracket directly, as in a
  // payload of the game's.
  std::memcpy(payload.data(), open, sizeof open - 1);
  std::uint8_t header[kAutosaveHeaderBytes];
  autosave_header_from_payload(payload.data(), payload.size(), header);
  // The same layout as a published file (header, 4-byte length, payload), so that both sides of
  // the comparison write equally many bytes.
  std::vector<std::uint8_t> file(kAutosaveFileBytes);
  const std::uint32_t length = kAutosavePayloadBytes;
  std::memcpy(file.data(), header, kAutosaveHeaderBytes);
  std::memcpy(file.data() + kAutosaveHeaderBytes, &length, 4);
  std::memcpy(file.data() + kAutosaveHeaderBytes + 4, payload.data(), payload.size());
  bool ok = true;
  constexpr int kCalls = 10, kRounds = 5;
  double published = ziz::host::best_ns_per_call(kCalls, kRounds, [&] {
    // The publication stands left of && so that it runs even after an earlier one failed. The
    // other way round, a failure would make the remaining calls free and spoil the timing. Once
    // false, ok stays false.
    ok = autosave_storage_publish(dir.path().c_str(), "autosave0.save", header, payload.data(), payload.size(),
                                  AutosaveStorageFault::none) && ok;
  }) / 1e6;
  const std::string plain = (dir / "plain.save").string();
  // Written to the publication's own folder, so both figures come from the same file system.
  double written = ziz::host::best_ns_per_call(kCalls, kRounds, [&] { put(plain, file.data(), file.size()); }) / 1e6;
  std::printf("publish %zu bytes (two fsyncs): %.3f ms = %.2f frames of %.1f ms; plain write %.3f ms; ratio %.1f\n",
              file.size(), published, published / kFrameMs, kFrameMs, written, published / written);
  // No ratio is required of a publication: only one that failed makes this false.
  return ok;
}

bool catalogue_figures(const ziz::testing::TempDir& dir) {
  // Ten manual saves and five autosaves make the 15 names that count, among 215 in all.
  for (int i = 0; i < 10; ++i) put((dir / ("saveslot" + std::to_string(i) + ".save")).string(), "x", 1);
  for (int i = 0; i < 5; ++i) put((dir / ("autosave" + std::to_string(i) + ".save")).string(), "x", 1);
  for (int i = 0; i < 200; ++i) put((dir / ("other" + std::to_string(i) + ".dat")).string(), "x", 1);
  constexpr int kCalls = 2000, kRounds = 7;
  SaveCandidate c{};
  double latest = ziz::host::best_ns_per_call(kCalls, kRounds, [&] { save_catalog_latest(dir.path().c_str(), &c); });
  // The least a scan can do: read every name and look up the 15 saves, with no check of the full
  // name and no comparison of times. What the real scan takes beyond this is its own cost.
  double bare = ziz::host::best_ns_per_call(kCalls, kRounds, [&] {
    DIR* d = opendir(dir.path().c_str());
    struct stat st;
    while (const dirent* e = readdir(d)) {
      if (std::strncmp(e->d_name, "saveslot", 8) == 0 || std::strncmp(e->d_name, "autosave", 8) == 0) {
        fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW);
      }
    }
    closedir(d);
  });
  double ratio = latest / bare;
  std::printf("save_catalog_latest over 15 saves and 200 other names: %.1f us; bare readdir+fstatat %.1f us; "
              "ratio %.2f (required at most 1.5: %s)\n",
              latest / 1000, bare / 1000, ratio, ratio <= 1.5 ? "yes" : "NO");
  // The limit itself passes: 60 us against 40 us is 1.5 and is accepted.
  return ratio <= 1.5;
}

bool poll_figures() {
  ziz::host::bring_up();
  constexpr std::uint32_t kModeWord = ziz::host::kExeBase + 0x35CC94;
  // The page holding the mode word is mapped only if bringing up the world has not already made it
  // readable. Clearing the low 12 bits gives the start of its 4096-byte page.
  if (!guest_memory_is_readable(kModeWord, 4)) {
    guest_memory_map_fixed(kModeWord & ~0xFFFu, 0x1000, PROT_READ | PROT_WRITE);
  }
  VexmCpu cpu = ziz::host::fresh_cpu();
  // Play is marked active once, before either loop, so the cost of marking is in neither figure.
  tarn_gameplay_control_hud_drawn(tarn::native::guest_clock_now_s());
  constexpr int kCalls = 200000, kRounds = 7;
  // The difference counts the allocations of the whole measurement, over all its rounds, and not
  // those of one call.
  unsigned long before = g_mallocs.load();
  double poll = ziz::host::best_ns_per_call(kCalls, kRounds, [&] { tarn::native::autosave_runtime_poll(&cpu); });
  unsigned long mallocs = g_mallocs.load() - before;
  // Writing each result to a volatile keeps the compiler from dropping reads whose values nobody
  // uses.
  volatile int sink = 0;
  double bare = ziz::host::best_ns_per_call(kCalls, kRounds, [&] {
    std::uint32_t mode = 0;
    guest_memory_try_read(kModeWord, &mode, sizeof mode);
    sink = sink + tarn_gameplay_control_state(tarn::native::guest_clock_now_s()) + static_cast<int>(mode);
  });
  double ratio = poll / bare;
  std::printf("idle autosave_runtime_poll: %.1f ns (%lu mallocs); its mode read and gate call %.1f ns; ratio %.2f "
              "(required at most 2: %s)\n",
              poll, mallocs, bare, ratio, ratio <= 2.0 ? "yes" : "NO");
  return ratio <= 2.0;
}

}  // namespace

int main() {
  // Two folders, because the published save and plain.save would otherwise join the names the
  // catalogue scan is timed on.
  ziz::testing::TempDir publish_dir, catalogue_dir;
  // All three measurements run before the verdict, so one that misses its ratio does not keep the
  // others from being printed.
  bool published = publish_figures(publish_dir);
  bool catalogue = catalogue_figures(catalogue_dir);
  bool poll = poll_figures();
  if (!published) std::printf("a publication FAILED\n");
  return published && catalogue && poll ? 0 : 1;
}
