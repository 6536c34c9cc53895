// The OZB decoders' speed: DXT1, DXT5 and RGBA5551 images of 1024 x 1024
// decoded to RGBA, in MB/s of output, against a memcpy of the same output
// size. Not a test: it prints ratios measured in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tarn/ui/ozb.h"

namespace {

constexpr int kSide = 1024, kRounds = 9;
// The braces make the first factor a size_t, so the product of 1024 x 1024 x 4, 4194304 bytes, is
// formed in that type rather than in int.
constexpr std::size_t kOutput = std::size_t{kSide} * kSide * 4;

// Keeps the shortest of the nine rounds, not the mean, so a round slowed by page faults on first
// use or by other processes doesn't count.
template <typename F>
double best_seconds(F&& f) {
  double best = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  std::vector<std::uint8_t> data(kOutput);
  std::uint32_t x = 0x12345678;
  for (std::uint8_t& b : data) {
    // The unsigned product wraps, and the fixed start gives the same bytes in each run. The top
    // byte is taken because the low bits of such a generator repeat after short cycles.
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  std::vector<std::uint8_t> copy(kOutput);
  const double memcpy_s = best_seconds([&] {
    std::memcpy(copy.data(), data.data(), kOutput);
    // Tells the compiler that the copied bytes may be read, so it can't drop a memcpy whose result
    // nothing uses.
    __asm__ volatile("" : : "r"(copy.data()) : "memory");
  });
  const double memcpy_mbs = kOutput / memcpy_s / 1e6;
  struct Format {
    const char* name;
    std::int32_t format;
    // Encoded size: DXT1 takes 8 bytes for 16 texels against 64 decoded, hence an eighth.
    std::uint64_t bytes;
  } formats[] = {
      {"DXT1", OZB_FORMAT_DXT1, kOutput / 8},
      {"DXT5", OZB_FORMAT_DXT5, kOutput / 4},
      {"RGBA5551", OZB_FORMAT_RGBA5551, kOutput / 2},
  };
  std::printf("memcpy of the %zu-byte output: %.0f MB/s\n", kOutput, memcpy_mbs);
  for (const Format& f : formats) {
    OzbImageInfo info{};
    info.width = info.height = kSide;
    info.format = f.format;
    info.pixels = data.data();
    info.pixel_size = f.bytes;
    bool ok = true;
    const double s = best_seconds([&] {
      int size = 0;
      std::uint8_t* rgba = ozb_image_to_rgba(&info, &size);
      // A refused image returns early and would look fast, so one failed round makes the whole run
      // fail.
      ok = ok && rgba && static_cast<std::size_t>(size) == kOutput;
      std::free(rgba);
    });
    if (!ok) {
      std::fprintf(stderr, "ozb_bench: the %s image did not decode\n", f.name);
      return 1;
    }
    const double mbs = kOutput / s / 1e6;
    std::printf("%s decode: %.0f MB/s of RGBA; memcpy %.0f MB/s; ratio %.2f\n", f.name, mbs, memcpy_mbs, mbs / memcpy_mbs);
  }
  return 0;
}
