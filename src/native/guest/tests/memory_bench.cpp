// Costs of the guest-memory readers against a plain load, and of mapping
// the basic installation against reading its twenty files, measured in the
// same run. Not a test: it prints ratios.
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "pellum/log.hpp"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"
#include "tarn/native/pe_image.h"

namespace {

using Clock = std::chrono::steady_clock;

// Average per step: the caller passes the number of reads, or the number of rounds when a whole
// pass over the files is one step.
double ns_since(Clock::time_point t0, long n) {
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(n);
}

constexpr std::uint32_t kArea = 0x30000000;
// Must be a power of two, because kAreaSize - 4 is used as a mask. Step 16383 gives offset 0xFFFC,
// the last whole word, and step 16384 starts again at 0.
constexpr std::uint32_t kAreaSize = 0x10000;
constexpr long kReads = 20000000;
constexpr int kRounds = 200;

// Addresses that move through a 64 KiB area, so no call is hoisted.
std::uint32_t address(long i) { return kArea + ((static_cast<std::uint32_t>(i) * 4) & (kAreaSize - 4)); }

std::vector<std::string> installation_files() {
  std::vector<std::string> out;
  // Fills the module table; without it the walk below could find no names.
  tarn::native::guest_modules_register();
  for (X86Module* m = x86_modules(); m; m = m->next) out.push_back(std::string(ZIZ_INSTALLATIONS) + "/basic/" + m->name);
  return out;
}

}  // namespace

int main() {
  if (guest_memory_map_fixed(kArea, kAreaSize, PROT_READ | PROT_WRITE) != 0) {
    std::fprintf(stderr, "cannot map the guest area at 0x%08x\n", kArea);
    return 1;
  }
  // Collects every result and is printed at the end, so the compiler cannot drop the measured work
  // as unused.
  std::uint64_t sink = 0;
  auto t0 = Clock::now();
  auto* area = static_cast<volatile std::uint8_t*>(guest_memory_span(kArea, kAreaSize));
  // The volatile access forces a real load on each step. This is the baseline for both ratios.
  for (long i = 0; i < kReads; ++i) sink += *reinterpret_cast<volatile std::uint32_t*>(area + (address(i) - kArea));
  double plain = ns_since(t0, kReads);
  t0 = Clock::now();
  for (long i = 0; i < kReads; ++i) {
    std::uint32_t v = 0;
    sink += static_cast<std::uint64_t>(guest_memory_try_read(address(i), &v, 4)) + v;
  }
  double try_read = ns_since(t0, kReads);
  t0 = Clock::now();
  for (long i = 0; i < kReads; ++i) sink += static_cast<std::uint64_t>(guest_memory_is_readable(address(i), 4));
  double readable = ns_since(t0, kReads);

  std::vector<std::string> files = installation_files();
  // 4 MiB, allocated outside the timed part. A longer file would be read only up to this size.
  std::vector<char> buffer(1 << 22);
  t0 = Clock::now();
  for (int r = 0; r < kRounds; ++r) {
    for (const std::string& f : files) {
      std::ifstream in(f, std::ios::binary);
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      sink += static_cast<std::uint64_t>(in.gcount());
    }
  }
  double reading = ns_since(t0, kRounds);
  // Drops the log lines while mapping is timed, so the cost of printing them is not counted.
  pellum::set_sink([](pellum::Level, std::string_view) {});  // the relocation lines
  std::vector<PeImage> images(files.size());
  t0 = Clock::now();
  for (int r = 0; r < kRounds; ++r) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (pe_map(files[i].c_str(), &images[i]) != 0) return 1;
    }
    // Unmaps only after the whole set is mapped, so each round holds all the images at once, and
    // the time includes taking them down.
    for (PeImage& img : images) pe_unmap(&img);
  }
  double mapping = ns_since(t0, kRounds);
  pellum::set_sink(nullptr);

  std::printf("guest_memory_try_read, 4 bytes: %.2f ns against a plain load's %.2f ns: ratio %.1f\n", try_read, plain,
              try_read / plain);
  std::printf("guest_memory_is_readable, 4 bytes: %.2f ns: ratio %.1f to the plain load\n", readable,
              readable / plain);
  // The times are nanoseconds per round, so dividing by 1000 gives microseconds for one pass over
  // the files.
  std::printf("pe_map of the basic installation (%zu images, unmapped again): %.0f us against reading its files' %.0f "
              "us: ratio %.2f\n",
              files.size(), mapping / 1000, reading / 1000, mapping / reading);
  std::printf("(checksum %llu)\n", static_cast<unsigned long long>(sink));
  return 0;
}
