// A large stored entry is extracted piece by piece: peak memory stays flat.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pellum/zip.hpp"
#include "zip_test_support.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 1 << 20;
constexpr std::uint32_t kBlocks = 300;  // 300 MiB

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Writes the archive to path without ever holding the entry in memory.
void write_large_archive(const fs::path& path) {
  zip_forge::Bytes block = zip_test::pattern(kBlock, 3);
  std::uint32_t crc = std::uint32_t(crc32(0, nullptr, 0));
  for (std::uint32_t i = 0; i < kBlocks; ++i) crc = std::uint32_t(crc32(crc, block.data(), uInt(block.size())));
  const std::uint32_t size = kBlocks * std::uint32_t(kBlock);
  const std::string name = "big.bin";
  zip_forge::Archive a;
  a.entries.push_back({.name = name, .payload = zip_forge::Bytes(), .crc32 = crc, .compressed_size = size,
                       .expanded_size = size});
  const std::size_t head = 30 + name.size();
  a.cd_offset = std::uint32_t(head + size);
  zip_forge::Bytes frame = zip_forge::build(a);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(frame.data()), std::streamsize(head));
  for (std::uint32_t i = 0; i < kBlocks; ++i) out.write(reinterpret_cast<const char*>(block.data()), kBlock);
  out.write(reinterpret_cast<const char*>(frame.data() + head), std::streamsize(frame.size() - head));
  ASSERT_TRUE(out.good());
}

}  // namespace

TEST(PellumZipLarge, StoredEntryWithFlatPeakMemory) {
  zip_test::TempDir dir;
  write_large_archive(dir / "large.zip");
  if (HasFatalFailure()) return;
  // Forget the peak so far, then measure the extraction alone.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = peak_rss_kib();
  ASSERT_GT(before, 0);
  pellum::zip::ExtractionLimits limits;
  limits.max_entry_expanded = 1u << 30;
  std::vector<fs::path> extracted;
  std::string error;
  ASSERT_TRUE(pellum::zip::extract_archive(dir / "large.zip", dir / "out", extracted, error, limits)) << error;
  const long grown = peak_rss_kib() - before;
  EXPECT_EQ(fs::file_size(dir / "out/big.bin"), std::uintmax_t(kBlocks) * kBlock);
  // A handful of 64 KiB buffers; the entry itself is 300 MiB.
  EXPECT_LT(grown, 4 * 1024) << "peak RSS grew by " << grown << " KiB";
}
