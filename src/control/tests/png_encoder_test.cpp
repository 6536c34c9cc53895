// The screenshot PNG read back by a plain decoder written here byte by byte:
// chunk CRCs, stored blocks, Adler-32 and pixels, and by python's zlib.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "png_reader.hpp"
#include "tarn/control/control.h"

namespace {

using tarn::control_testing::be32;
using tarn::control_testing::Bytes;
using tarn::control_testing::Decoded;
using tarn::control_testing::decode;
using tarn::control_testing::slow_adler;
using tarn::control_testing::slow_crc;

// Encodes BGRA pixels with control_png_from_bgra and checks the result from outside: exact sizes
// and bytes for small images, a full read back through decode(), and an inflate by Python. The
// checksum functions are also compared directly with the slow versions in the reader. Png owns the
// encoder's buffer, which comes from malloc, and frees it when a test leaves early on a failed
// assertion.
struct Png {
  std::uint8_t* bytes;
  std::size_t size;
  ~Png() { std::free(bytes); }
};

Bytes pattern(std::uint32_t w, std::uint32_t h) {
  Bytes px(std::size_t(w) * h * 4);
  // i * 7 alone repeats every 256 bytes; the slow i / 1021 term breaks the repeat, so a shifted or
  // swapped row shows up.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = std::uint8_t(i * 7 + i / 1021);
  return px;
}

TEST(PngEncoder, OnePixelIsTheSeventyTwoByteFile) {
  const std::uint8_t px[4] = {0x10, 0x20, 0x30, 0xFF};
  Png png{nullptr, 0};
  png.bytes = tarn::native::control_png_from_bgra(px, 1, 1, &png.size);
  ASSERT_NE(png.bytes, nullptr);
  // 8 of signature, 25 of IHDR, 12 + 15 of IDAT and 12 of IEND.
  ASSERT_EQ(png.size, 72u);
  // zlib header, one final stored block of 4 bytes, the row, Adler-32.
  const Bytes zlib = {0x78, 0x01, 0x01, 0x04, 0x00, 0xFB, 0xFF, 0x00, 0x30, 0x20, 0x10, 0x00, 0xE4, 0x00, 0x61};
  // The IDAT length sits at 8 + 25 = 33, and its data starts 8 bytes later, at 41.
  EXPECT_EQ(be32(png.bytes + 33), zlib.size());
  EXPECT_EQ(Bytes(png.bytes + 41, png.bytes + 41 + zlib.size()), zlib);
  EXPECT_EQ(decode(png.bytes, png.size).error, "");
}

TEST(PngEncoder, RawStreamSplitsIntoStoredBlocks) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    // Expected stored block lengths in order; empty leaves them unchecked.
    std::vector<std::size_t> blocks;
  };
  const Case cases[] = {
      {"one 85-byte row", 28, 1, {85}},
      {"exactly 65,535 raw bytes", 28, 771, {65535}},
      {"65,536 raw bytes", 85, 256, {65535, 1}},
      {"720p", 1280, 720, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes px = pattern(c.width, c.height);
    Png png{nullptr, 0};
    png.bytes = tarn::native::control_png_from_bgra(px.data(), c.width, c.height, &png.size);
    ASSERT_NE(png.bytes, nullptr);
    // Each row is a filter byte and three bytes a pixel: 28 wide gives 85, and 771 such rows make
    // exactly 65,535.
    const std::size_t raw = std::size_t(c.height) * (3 * c.width + 1);
    // Each started block of 65,535 bytes costs a 5-byte header. The 63 is 57 of signature and
    // chunk framing plus 6 of zlib header and Adler-32; 65,536 raw bytes need two blocks.
    EXPECT_EQ(png.size, raw + 5 * ((raw + 65534) / 65535) + 63);
    Decoded d = decode(png.bytes, png.size);
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    if (!c.blocks.empty()) {
      EXPECT_EQ(d.blocks, c.blocks);
    }
    ASSERT_EQ(d.raw.size(), raw);
    bool same = true;
    for (std::uint32_t y = 0; y < c.height && same; ++y) {
      const std::uint8_t* row = &d.raw[std::size_t(y) * (3 * c.width + 1)];
      same = row[0] == 0;
      for (std::uint32_t x = 0; x < c.width && same; ++x) {
        const std::uint8_t* s = &px[(std::size_t(y) * c.width + x) * 4];
        // Blue and red change places and alpha is dropped.
        same = row[1 + 3 * x] == s[2] && row[2 + 3 * x] == s[1] && row[3 + 3 * x] == s[0];
      }
    }
    EXPECT_TRUE(same) << "pixels differ from the BGRA source";
  }
}

TEST(PngEncoder, NoImageForAnEmptyOrOversizedSide) {
  const std::uint8_t px[4] = {};
  struct Case {
    const char* name;
    std::uint32_t width, height;
  };
  // The last case would hold 16384 * 196609 = 3,221,241,856 raw bytes, above 2,147,483,647. px has
  // only one pixel, so the refusal must come before any pixel is read.
  const Case cases[] = {{"width 0", 0, 4}, {"height 0", 4, 0}, {"past the 31-bit IDAT length", 65536, 16384}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at a value other than 0, so the check below proves that a refusal resets it.
    std::size_t size = 99;
    EXPECT_EQ(tarn::native::control_png_from_bgra(px, c.width, c.height, &size), nullptr);
    EXPECT_EQ(size, 0u);
  }
}

TEST(PngEncoder, ChecksumsAgreeWithBytewiseSumsAcrossRunLengths) {
  // Lengths around the 8-byte CRC step and the 5552-byte Adler run, all 0xFF
  // (the worst case for the deferred modulo).
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 5551u, 5552u, 5553u, 11105u, 100000u}) {
    SCOPED_TRACE(n);
    Bytes d(n, 0xFF);
    // The first arguments are the starting values, 0 for CRC-32 and 1 for Adler-32, which are also
    // the sums of no bytes at all.
    EXPECT_EQ(tarn::native::control_crc32(0, d.data(), n), slow_crc(d.data(), n));
    EXPECT_EQ(tarn::native::control_adler32(1, d.data(), n), slow_adler(d));
  }
}

TEST(PngEncoder, PythonZlibInflatesTheImageData) {
  if (std::system("python3 -c 'import zlib' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  Bytes px = pattern(97, 61);
  Png png{nullptr, 0};
  png.bytes = tarn::native::control_png_from_bgra(px.data(), 97, 61, &png.size);
  ASSERT_NE(png.bytes, nullptr);
  // The pid keeps test processes running side by side from sharing a file.
  std::string path = testing::TempDir() + "shot." + std::to_string(getpid()) + ".png";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(png.bytes, 1, png.size, f);
  std::fclose(f);
  Decoded d = decode(png.bytes, png.size);
  ASSERT_EQ(d.error, "");
  // The slice leaves just the zlib stream: 41 bytes come before it, and the IDAT CRC and IEND, 4 +
  // 12 = 16, after it.
  std::string cmd = "python3 -c 'import sys,zlib; b=open(sys.argv[1],\"rb\").read(); "
                    "r=zlib.decompress(b[41:-16]); print(len(r), zlib.crc32(r))' " + path;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  ASSERT_TRUE(p);
  char out[64] = {};
  ASSERT_NE(std::fgets(out, sizeof out, p.get()), nullptr);
  char* rest = nullptr;
  EXPECT_EQ(std::strtoul(out, &rest, 10), d.raw.size());
  // rest points just past the length, so this reads the CRC, which ties Python's bytes to the ones
  // decode() found.
  EXPECT_EQ(std::strtoul(rest, nullptr, 10), slow_crc(d.raw.data(), d.raw.size()));
  std::remove(path.c_str());
}

}  // namespace
