// The provenance record and the texture brightness collector on bytes the
// test makes: hashes, the level mask, lumas by format, and the report.
#include "tarn/d3d8/d3d8_texture_diag.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "d3d8_log.hpp"

namespace {

using namespace tarn::d3d8;
using ziz::d3d8::logged;
using ziz::d3d8::texts;
using ziz::testing::CaptureLog;

constexpr std::uint32_t kArgb = 21, kXrgb = 22, kA1R5G5B5 = 25;
constexpr std::uint32_t kDxt1 = 0x31545844, kDxt5 = 0x35545844;

// 2x2 pixels of one BGRX colour.
std::vector<std::uint8_t> pixels(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  std::vector<std::uint8_t> p;
  for (int i = 0; i < 4; ++i) p.insert(p.end(), {b, g, r, 0xFF});
  return p;
}

// The hash belongs to level 0's latest bytes and is replaced, not extended, by each upload there.
// Sending a again after b went to level 2 therefore has to bring back the first value.
TEST(D3D8Provenance, EqualBytesHashEquallyAndCubesOnlyCount) {
  D3D8TextureProvenance p;
  d3d8_texture_provenance_init(&p, 64, 32, kArgb, 3, 1);
  EXPECT_EQ(p.valid, 1u);
  EXPECT_EQ(p.levels, 3u);
  std::vector<std::uint8_t> a = pixels(1, 2, 3), b = pixels(1, 2, 4);
  d3d8_texture_provenance_uploaded(&p, 0, 0, a.data(), a.size());
  std::uint64_t first = p.hash;
  d3d8_texture_provenance_uploaded(&p, 0, 2, b.data(), b.size());
  d3d8_texture_provenance_uploaded(&p, 0, 0, a.data(), a.size());
  EXPECT_EQ(p.hash, first);
  EXPECT_EQ(p.level0_uploads, 2u);
  // Bit n stands for level n, so uploads to levels 0 and 2 give 1 + 4 = 0b101; the repeated level
  // 0 upload raises only the counters.
  EXPECT_EQ(p.level_mask, 0b101u);
  EXPECT_EQ(p.uploads, 3u);
  d3d8_texture_provenance_uploaded(&p, 0, 0, b.data(), b.size());
  EXPECT_NE(p.hash, first);
  // The comparisons above would pass with many a hash, so a known value pins the algorithm itself.
  EXPECT_EQ(d3d8_fnv1a64("a", 1), 0xaf63dc4c8601ec8cull) << "the published FNV-1a 64 of \"a\"";
  d3d8_texture_provenance_uploaded(&p, 0, 1, nullptr, 16);
  EXPECT_EQ(p.uploads, 4u) << "absent bytes are not an upload";

  // Six layers make this record a cube: the uploads are counted, but neither the mask nor the hash
  // may change, even though each face sends level 0.
  D3D8TextureProvenance cube;
  d3d8_texture_provenance_init(&cube, 16, 16, kArgb, 1, 6);
  for (std::uint32_t face = 0; face < 6; ++face) d3d8_texture_provenance_uploaded(&cube, face, 0, a.data(), a.size());
  EXPECT_EQ(cube.uploads, 6u);
  EXPECT_EQ(cube.level_mask, 0u);
  EXPECT_EQ(cube.hashed, 0u);
  EXPECT_EQ(cube.hash, 0u);
  // A null record has to be accepted by both functions; returning at all is the pass.
  d3d8_texture_provenance_init(nullptr, 1, 1, kArgb, 1, 1);
  d3d8_texture_provenance_uploaded(nullptr, 0, 0, a.data(), a.size());
}

TEST(D3D8TextureLuma, MeansByFormatAndWhatCannotBeRead) {
  ASSERT_EQ(setenv("TARN_TEXTURE_LUMA", "1", 1), 0);
  // DXT1 end-points white (0xFFFF) and black (0x0000): a mean of 127.5.
  const std::uint8_t dxt1[8] = {0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
  // DXT5 with white alpha bytes and pure blue end-points (0x001F).
  const std::uint8_t dxt5[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0, 0x1F, 0, 0, 0, 0, 0};
  // The means follow from the luma weights: 0.587 x 255 = 149.685 for green, 0.299 x 255 = 76.245
  // for red and 0.114 x 255 = 29.07 for blue. The DXT5 alpha bytes are all 0xFF, so reading them
  // as colour would lift that mean.
  struct Case {
    const char* name;
    std::uint32_t format;
    std::vector<std::uint8_t> bytes;
    double mean;
  } cases[] = {
      {"white BGRX", kXrgb, pixels(255, 255, 255), 255.0},   {"green BGRA", kArgb, pixels(0, 255, 0), 149.685},
      {"red BGR", 20, {0, 0, 255, 0, 0, 255}, 76.245},       {"DXT1 block", kDxt1, {dxt1, dxt1 + 8}, 127.5},
      {"DXT5 colour half", kDxt5, {dxt5, dxt5 + 16}, 29.07},
  };
  // A fresh handle for each case makes it add an entry; a repeated one would replace a mean and
  // leave the count as it was.
  std::uint32_t handle = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    D3D8TextureLumaStats before;
    d3d8_texture_luma_get_stats(&before);
    d3d8_texture_luma_note(++handle, c.format, 2, 2, c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size()));
    D3D8TextureLumaStats after;
    double total = d3d8_texture_luma_get_stats(&after);
    ASSERT_EQ(after.textures, before.textures + 1);
    // Undoes the running mean to get the new texture's share: after white and green, 202.3425 x 2
    // - 255 x 1 = 149.685.
    double added = total * after.textures - before.mean * before.textures;
    EXPECT_NEAR(added, c.mean, 0.01);
  }
  std::vector<std::uint8_t> white = pixels(255, 255, 255);
  // None of these three calls may add a texture, and together they raise unreadable by just one.
  d3d8_texture_luma_note(300, kA1R5G5B5, 2, 2, white.data(), 8);
  d3d8_texture_luma_note(301, kArgb, 2, 2, white.data(), 3);  // shorter than a pixel
  d3d8_texture_luma_note(302, kArgb, 0, 2, white.data(), 16);
  D3D8TextureLumaStats s;
  d3d8_texture_luma_get_stats(&s);
  EXPECT_EQ(s.textures, 5);
  EXPECT_EQ(s.unreadable, 1u);
  // The variable has to take effect after earlier use too: with it gone, a readable texture leaves
  // the count at 5.
  unsetenv("TARN_TEXTURE_LUMA");
  d3d8_texture_luma_note(303, kArgb, 2, 2, white.data(), 16);
  d3d8_texture_luma_get_stats(&s);
  EXPECT_EQ(s.textures, 5) << "the collector is off";
}

TEST(D3D8TextureLuma, AReUploadReplacesTheMeanAndTheReportListsTheDarkestOnce) {
  {
    // The exact texts and counts in this test need a collector holding no entries when it starts.
    CaptureLog log;
    d3d8_texture_luma_report();
    EXPECT_TRUE(logged(log, "        texture brightness: NOT MEASURED -- the collector is off."));
  }
  ASSERT_EQ(setenv("TARN_TEXTURE_LUMA", "1", 1), 0);
  {
    CaptureLog log;
    d3d8_texture_luma_report();
    EXPECT_TRUE(logged(log, "          none measured -- either no texture was uploaded"));
  }
  // Twelve textures of grey g = 10 x handle, handle 1 first black then lit.
  for (std::uint8_t h = 1; h <= 12; ++h) {
    std::vector<std::uint8_t> p = pixels(h * 10, h * 10, h * 10);
    d3d8_texture_luma_note(h, kXrgb, 2, 2, p.data(), 16);
  }
  // The same handle comes back black with another size and format; only its mean may change.
  std::vector<std::uint8_t> black = pixels(0, 0, 0);
  d3d8_texture_luma_note(1, kArgb, 8, 8, black.data(), 16);
  D3D8TextureLumaStats s;
  d3d8_texture_luma_get_stats(&s);
  EXPECT_EQ(s.textures, 12) << "the re-upload kept its entry";
  CaptureLog log;
  d3d8_texture_luma_report();
  d3d8_texture_luma_report();
  std::string t = texts(log);
  // Handles 2 to 12 contribute 20 + 30 + ... + 120 = 770, and handle 1 now adds 0, so the mean is
  // 770 / 12 = 64.17, printed as 64.2.
  EXPECT_NE(t.find("texture brightness: 12 texture(s) measured, 0 upload(s) in a format this cannot read, mean luma "
                   "64.2; 1 of them are effectively BLACK (mean luma < 8 of 255)\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("          handle 1       2x2    fmt 22   mean luma   0.00   <- BLACK\n"
                   "          handle 2       2x2    fmt 22   mean luma  20.00\n"),
            std::string::npos)
      << "size and format stay as first recorded\n"
      << t;
  // The second heading splits the captured text into the two reports: the first lists handles 1 to
  // 10, the second goes on with 11 and 12. The space after each number keeps "handle 1 " from
  // matching handle 10, 11 or 12.
  std::size_t second = t.find("texture brightness", t.find("texture brightness") + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(t.find("handle 10 "), second) << "the tenth darkest is in the first list\n" << t;
  EXPECT_EQ(t.find("handle 1 ", second), std::string::npos) << "listed once\n" << t;
  EXPECT_NE(t.find("handle 12 ", second), std::string::npos);
  unsetenv("TARN_TEXTURE_LUMA");
}

}  // namespace
