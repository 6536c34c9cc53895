// Reading a 4 MiB file in 64 KiB ReadFile calls through the guest path layer
// and KERNEL32's rows, against direct host reads of the same file; and
// resolving a four-component mixed-case guest path from the listing cache,
// against a cold lookup that reads every directory again. Both baselines are
// measured in the same run. Not a test: it prints ratios.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "guest_world.hpp"
#include "pellum/log.hpp"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/guest_paths.h"
#include "tarn/native/host_imports.h"

namespace {

using namespace ziz::host;

constexpr std::uint32_t kName = kScratch + 0x1000;
constexpr std::uint32_t kCount = kScratch + 0x1800;
constexpr std::uint32_t kChunk = 64 * 1024;
constexpr std::size_t kFileSize = 4u << 20;
constexpr int kRounds = 7;
constexpr int kResolves = 20000;
constexpr int kColdResolves = 2000;
constexpr char kGuestName[] = "c:\\aLPHA\\bravo\\CHARLIE\\delta.BIN";

// The guest's 64 KiB buffer, from the guest heap but 64-byte aligned: the
// host's copy into a destination 8 bytes off a 16-byte boundary (where
// guest_malloc's blocks start) is many times slower, which would measure
// the copy, not the layer.
std::uint32_t g_buffer = 0;

std::uint32_t row(const char* name, std::initializer_list<std::uint32_t> args) {
  return run_row("KERNEL32.dll", name, args);
}

template <class Fn>
double best_ns(Fn fn, int reps) {
  return best_ns_per_call(reps, kRounds, fn);
}

std::uint64_t guest_read_whole() {
  std::uint32_t h = row("CreateFileA", {kName, 0x80000000u, 0, 0, 3, 0, 0});
  if (h == 0xFFFFFFFFu) {
    std::fprintf(stderr, "files bench: %s did not open\n", kGuestName);
    std::exit(1);
  }
  std::uint64_t total = 0;
  while (row("ReadFile", {h, g_buffer, kChunk, kCount, 0}) && guest_read32(kCount) != 0) total += guest_read32(kCount);
  row("CloseHandle", {h});
  return total;
}

std::uint64_t host_read_whole(const std::string& path, char* buffer) {
  int fd = open(path.c_str(), O_RDONLY);
  std::uint64_t total = 0;
  for (ssize_t n; (n = read(fd, buffer, kChunk)) > 0;) total += static_cast<std::uint64_t>(n);
  close(fd);
  return total;
}

}  // namespace

int main() {
  pellum::set_sink([](pellum::Level, std::string_view) {});
  std::string base = (std::filesystem::temp_directory_path() / "ziz-files-bench-XXXXXX").string();
  if (!mkdtemp(base.data())) return 1;
  std::string game = base + "/game";
  std::string path = game + "/Alpha/Bravo/Charlie/Delta.bin";
  std::filesystem::create_directories(game + "/Alpha/Bravo/Charlie");
  // Neighbours, so each lookup scans a listing of some size.
  for (const char* dir : {"", "/Alpha", "/Alpha/Bravo", "/Alpha/Bravo/Charlie"}) {
    for (int i = 0; i < 40; ++i) std::ofstream(game + dir + "/other" + std::to_string(i) + ".dat");
  }
  std::ofstream(path, std::ios::binary) << std::string(kFileSize, 'x');
  setenv("GAME_PC_DIR", game.c_str(), 1);

  bring_up_heap();
  bring_up_kernel32();
  std::uint32_t block = tarn::native::guest_malloc(kChunk + 64);
  if (block == 0) return 1;
  g_buffer = (block + 63) & ~63u;
  std::memcpy(guest_host_ptr(kName), kGuestName, sizeof kGuestName);

  std::vector<char> host_buffer(kChunk);
  std::uint64_t through_guest = 0, direct = 0;
  double guest_ns = best_ns([&] { through_guest = guest_read_whole(); }, 20);
  double host_ns = best_ns([&] { direct = host_read_whole(path, host_buffer.data()); }, 20);
  // The same host reads into the guest's buffer: what the path layer and
  // the rows add on top of landing in guest memory.
  double into_guest_ns =
      best_ns([&] { direct = host_read_whole(path, static_cast<char*>(guest_host_ptr(g_buffer))); }, 20);
  if (through_guest != kFileSize || direct != kFileSize) {
    std::fprintf(stderr, "files bench: read %llu and %llu bytes, not %zu\n",
                 static_cast<unsigned long long>(through_guest), static_cast<unsigned long long>(direct), kFileSize);
    return 1;
  }

  const char* resolved = nullptr;
  double cached_ns = best_ns([&] { resolved = tarn::native::win_path(kGuestName); }, kResolves);
  double cold_ns = best_ns(
      [&] {
        tarn::native::host_dir_clear();
        resolved = tarn::native::win_path(kGuestName);
      },
      kColdResolves);
  if (!resolved || path != resolved) {
    std::fprintf(stderr, "files bench: %s resolved to %s\n", kGuestName, resolved ? resolved : "(null)");
    return 1;
  }
  pellum::set_sink(nullptr);
  std::filesystem::remove_all(base);

  std::printf("4 MiB in 64 KiB ReadFile calls through the guest path layer: %.1f us per file; direct host reads: "
              "%.1f us per file; ratio %.2f\n",
              guest_ns / 1000, host_ns / 1000, guest_ns / host_ns);
  std::printf("  against direct host reads into the same guest buffer: %.1f us per file; ratio %.2f\n",
              into_guest_ns / 1000, guest_ns / into_guest_ns);
  std::printf("four-component mixed-case path from the listing cache: %.0f ns per resolve; cold (every directory "
              "read again): %.0f ns per resolve; ratio %.3f\n",
              cached_ns, cold_ns, cached_ns / cold_ns);
  return 0;
}
