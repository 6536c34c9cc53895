// Seeded mutants of the stand-in installation's images (bit flips,
// truncations, inflated RVAs and sizes): each one maps, or is refused with
// one line, and none faults or leaves pages behind. The mutants run in a
// child, so a fault names the mutant instead of ending the test run.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tarn/native/guest_memory.h"
#include "tarn/native/pe_image.h"
#include "ziz_testing/child.hpp"
#include "ziz_testing/log_capture.hpp"
#include "ziz_testing/pe32.hpp"

namespace {

namespace zt = ziz::testing;
using zt::Bytes;

// Maps thousands of randomly damaged copies of real images in a child process and checks how each
// attempt ends. The child reads the originals and notes which header and table fields are worth
// changing, then for each mutant rewrites one in-memory file, maps it, runs the readers over it if
// it mapped, and unmaps it. A fault handler reports the number of the mutant in progress. The
// child prints a summary and returns its failure count, and the parent checks both.
constexpr int kMutants = 20000;
constexpr unsigned kSeed = 14;
constexpr int kLeakCheckEvery = 100;

struct Original {
  std::string name;
  Bytes bytes;
  std::vector<std::size_t> fields;  // file offsets of u32 RVAs and sizes worth inflating
};

// Header fields, data directories, section headers and the first words of
// the tables the directories point at.
std::vector<std::size_t> fields_of(const Bytes& b) {
  std::vector<std::size_t> out;
  zt::Pe32Offsets o;
  if (!zt::pe32_offsets(b, &o)) return out;
  out.push_back(0x3C);
  for (std::size_t f : {zt::pe32::kEntryPoint, zt::pe32::kImageBase, zt::pe32::kSizeOfImage,
                        zt::pe32::kSizeOfHeaders, zt::pe32::kNumberOfRvaAndSizes}) {
    out.push_back(o.optional + f);
  }
  for (int d = 0; d < 16; ++d) {
    out.push_back(o.directory(d));
    out.push_back(o.directory(d) + 4);
    std::size_t table = 0;
    // An RVA of 0 means that the directory is absent, so there is no table to follow.
    if (zt::get_u32(b, o.directory(d)) && zt::pe32_file_offset(b, zt::get_u32(b, o.directory(d)), &table)) {
      // Twelve words cover the 40-byte export directory, or two import descriptors of 20 bytes and
      // part of a third. The bound leaves out a word that would cross the end of the file, since
      // mutant() reads and writes four bytes at each offset.
      for (std::size_t w = 0; w < 12 && table + 4 * w + 4 <= b.size(); ++w) out.push_back(table + 4 * w);
    }
  }
  for (std::uint32_t s = 0; s < o.sections; ++s) {
    for (std::size_t f : {zt::pe32::kSectionVirtualSize, zt::pe32::kSectionRva, zt::pe32::kSectionRawSize,
                          zt::pe32::kSectionRawPointer}) {
      out.push_back(o.section(s) + f);
    }
  }
  return out;
}

// All mutants draw from one generator in sequence, so mutant 500 comes out the same only if the
// 500 before it were made too. Adding, removing or reordering a draw changes all that follow.
Bytes mutant(const Original& o, std::mt19937& rng, const char** kind) {
  Bytes b = o.bytes;
  // Gives 0 to n - 1. n must not be 0, or the upper limit would wrap around to the largest value.
  auto below = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  switch (below(3)) {
    case 0: {
      *kind = "flips";
      // Half of the time the flips stay in the first 0x400 bytes, where the headers are. Spread
      // over a whole file, they would rarely hit a field that the loader checks.
      std::size_t span = below(2) ? std::min<std::size_t>(b.size(), 0x400) : b.size();
      for (std::size_t n = 1 + below(8); n; --n) b[below(span)] ^= static_cast<std::uint8_t>(1u << below(8));
      break;
    }
    case 1:
      *kind = "truncation";
      // The new length is below the old one, so at least one byte goes, and the file may end up
      // empty.
      b.resize(below(b.size()));
      break;
    default: {
      *kind = "inflated field";
      std::size_t at = o.fields[below(o.fields.size())];
      std::uint32_t v = zt::get_u32(b, at);
      // Mixes limits of the 32-bit range with values near the old one, so that sums of RVA and
      // size overflow or just miss a boundary. The arithmetic wraps: for v = 0, v - 1 is
      // 0xFFFFFFFF. For v = 0x1000, v + 0x1000 is 0x2000 and v << 8 is 0x100000.
      const std::uint32_t values[] = {0,         0xFFFFFFFFu,       0x80000000u,  0x7FFFFFFFu, v + 1, v - 1,
                                      v * 2,     v + 0x1000,        v + 0x100000, v << 8,      0x10000000u,
                                      0x2000000, static_cast<std::uint32_t>(rng())};
      zt::put_u32(b, at, values[below(std::size(values))]);
      break;
    }
  }
  return b;
}

// Set before each map and read by the signal handler, hence volatile.
volatile int g_current = -1;

void on_fault(int signo) {
  char text[96];
  int n = std::snprintf(text, sizeof text, "\nmutant %d FAULTED with signal %d\n", g_current, signo);
  ssize_t ignored = write(STDERR_FILENO, text, static_cast<std::size_t>(n));
  (void)ignored;
  // Leaves at once, as returning would run the faulting instruction again. The nonzero status
  // makes the parent's check fail.
  _exit(3);
}

// Leaves imports by ordinal unresolved, so that both the bound and the unbound path run.
std::uint32_t resolve(const char*, const char* name, int, std::uint32_t, void*) { return name ? 0x000C0000 : 0; }

// Runs the readers over a mapped mutant; they must stay inside it.
void read_everything(std::uint32_t base) {
  int bound = 0, unbound = 0;
  const char* name = nullptr;
  PeTlsDirectory tls{};
  pe_bind_imports(base, resolve, nullptr, &bound, &unbound);
  pe_imports_module(base, "zevIVUrud.dll");
  pe_export_rva(base, "ZevStubValue");
  // The highest possible RVA makes every export a candidate, so the search cannot stop short.
  pe_export_containing(base, 0xFFFFFFFFu, &name);
  pe_tls_directory(base, &tls);
  pe_entry_rva(base);
  pe_is_dll(base);
}

int run_mutants() {
  struct sigaction sa{};
  sa.sa_handler = on_fault;
  // Puts the default action back once the handler is entered, so a repeat of the same signal
  // cannot loop.
  sa.sa_flags = SA_RESETHAND;
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(s, &sa, nullptr);

  std::vector<Original> originals;
  for (const char* name : {"Brum2.exe", "zevIVUrud.dll", "msdia80.dll"}) {
    Original o{name, zt::read_bytes(std::string(ZIZ_INSTALLATIONS) + "/basic/" + name), {}};
    o.fields = fields_of(o.bytes);
    if (o.bytes.empty() || o.fields.empty()) {
      std::printf("cannot read the basic installation's %s\n", name);
      return 1;
    }
    originals.push_back(o);
  }
  // The DLLs have to move, so their relocations are exercised too.
  if (guest_memory_map_fixed(0x10000000, 0x1000, PROT_READ) != 0) return 1;
  // Taken after the blocking page was mapped, so that page does not count as a leak.
  const std::uint32_t baseline = guest_memory_region_use(0, 0).mapped_now;

  int fd = memfd_create("pe-mutant", MFD_CLOEXEC);
  // Gives pe_map a path to the in-memory file, so it can open each mutant like a file on disk.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  std::mt19937 rng(kSeed);
  int failures = 0, mapped = 0;
  std::map<std::string, int> refusals;
  zt::CaptureLog log;
  for (int i = 0; i < kMutants && failures < 10; ++i) {
    const Original& o = originals[i % originals.size()];
    const char* kind = "";
    Bytes b = mutant(o, rng, &kind);
    // Emptied first, because a mutant shorter than the one before would otherwise keep that one's
    // tail.
    if (ftruncate(fd, 0) != 0 || pwrite(fd, b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) return 1;
    g_current = i;
    log.clear();
    PeImage img{};
    int rc = pe_map(path.c_str(), &img);
    const std::vector<std::string>& lines = log.lines();
    if (rc == 0) {
      ++mapped;
      read_everything(img.base);
      pe_unmap(&img);
      bool moved = img.preferred_base != 0x00400000;
      // A mapped image may log nothing, or just the notice that it was relocated.
      if (lines.size() > 1 || (!lines.empty() && lines[0].find(" relocated 0x") == std::string::npos)) {
        std::printf("mutant %d (%s of %s) mapped (moved %d) with:\n%s", i, kind, o.name.c_str(), moved,
                    log.all().c_str());
        ++failures;
      }
    } else {
      std::string first = lines.empty() ? "" : lines[0];
      std::size_t at = first.find("pe_map: ");
      // The test for the prefix also covers an empty log, so the substr below gets a valid
      // position.
      if (lines.size() != 1 || rc != -1 || img.base != 0 || at == std::string::npos) {
        std::printf("mutant %d (%s of %s) refused (rc %d) with %zu lines:\n%s", i, kind, o.name.c_str(), rc,
                    lines.size(), log.all().c_str());
        ++failures;
      } else {
        // Tally by the words before the first number.
        std::string words = first.substr(at);
        // The path itself holds a digit, the descriptor's number. Left in, it would cut every
        // refusal off at the path and count them all as one kind.
        if (std::size_t p = words.find(path); p != std::string::npos) words.replace(p, path.size(), "X");
        ++refusals[words.substr(0, words.find_first_of("0123456789"))];
      }
    }
    if (i % kLeakCheckEvery == kLeakCheckEvery - 1 || i == kMutants - 1) {
      std::uint32_t now = guest_memory_region_use(0, 0).mapped_now;
      // The baseline stays as it is, so pages once lost are reported, and counted as a failure, at
      // each later check too.
      if (now != baseline) {
        std::printf("mutants up to %d left %u pages mapped\n", i, now - baseline);
        ++failures;
      }
    }
  }
  std::printf("%d mutants: %d mapped, %d refused in %zu ways\n", kMutants, mapped, kMutants - mapped,
              refusals.size());
  for (const auto& [words, n] : refusals) std::printf("  %6d %s\n", n, words.c_str());
  // At most 11, as the loop stops at 10 and one pass can add two, so the count fits in an exit
  // status.
  return failures;
}

TEST(PeImageMutants, OfTheBasicImagesEachMapOrAreRefusedWithOneLine) {
  zt::ChildResult r = zt::run_child(run_mutants);
  EXPECT_EQ(r.signal, 0) << r.out << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // Enough of both outcomes that the mutants reach past the first checks.
  unsigned mapped = 0, refused = 0, ways = 0;
  // Steps back from the summary's fixed words to the start of its line, because failure reports
  // may have been printed before it.
  std::size_t summary = r.out.rfind('\n', r.out.find(" mutants: "));
  summary = summary == std::string::npos ? 0 : summary + 1;
  // The first number is read but not stored, and sscanf does not count it, so a full match gives
  // 3.
  ASSERT_EQ(std::sscanf(r.out.c_str() + summary, "%*d mutants: %u mapped, %u refused in %u ways", &mapped, &refused,
                        &ways),
            3)
      << r.out;
  // More than 2000 of the 20000 have to map, and as many have to be refused. If nearly all ended
  // one way, the mutants would be too mild or too crude to test much.
  EXPECT_GT(mapped, kMutants / 10u) << r.out;
  EXPECT_GT(refused, kMutants / 10u) << r.out;
  EXPECT_GE(ways, 8u) << r.out;
}

}  // namespace
