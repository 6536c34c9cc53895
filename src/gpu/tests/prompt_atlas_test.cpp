// The embedded prompt atlas and its cell table, read as data.
#include "tarn/gpu/prompt_atlas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace {

namespace atlas = tarn::gpu::prompt_atlas;

// Rows are stored one after another at four bytes a pixel, red first and alpha last. The
// coordinates are not checked, so callers must stay inside kWidth by kHeight.
const unsigned char* pixel(std::uint32_t x, std::uint32_t y) { return tarn_prompt_atlas + (y * atlas::kWidth + x) * 4; }

// Compares sample cells with hand-worked rectangles. Columns start 76 texels apart and are 72
// wide, so 0x85, the sixth glyph of its row, runs from 5 * 76 = 380 to 452 of 512. The top row has
// the largest v, from 228 / 300 to 1. The two key cap codes are present with an empty rectangle,
// because u0 equals u1 and v0 equals v1.
TEST(PromptCells, LieWhereTheTableSays) {
  struct Case {
    const char* name;
    std::uint16_t code;
    float u0, v0, u1, v1;
    std::uint16_t m0, m1, m2;
    std::uint8_t present;
  } cases[] = {
      {"first of the top row", 0x80, 0, 228 / 300.0f, 72 / 512.0f, 1, 19, 19, 19, 1},
      {"last of the top row", 0x85, 380 / 512.0f, 228 / 300.0f, 452 / 512.0f, 1, 19, 19, 19, 1},
      {"second row", 0x87, 76 / 512.0f, 0.506667f, 148 / 512.0f, 0.746667f, 19, 19, 19, 1},
      {"no glyph between rows two and three", 0x8C, 0, 0, 0, 0, 0, 0, 0, 0},
      {"third row starts after the gap", 0x8D, 0, 0.253333f, 72 / 512.0f, 0.493333f, 19, 19, 19, 1},
      {"bottom row", 0x93, 0, 0, 72 / 512.0f, 0.24f, 19, 19, 19, 1},
      {"last glyph", 0x98, 380 / 512.0f, 0, 452 / 512.0f, 0.24f, 19, 19, 19, 1},
      {"no glyph after the last", 0x99, 0, 0, 0, 0, 0, 0, 0, 0},
      {"key cap opens", 0x9A, 0, 1, 0, 1, 5, 25, 4, 1},
      {"key cap closes", 0x9B, 0, 1, 0, 1, 5, 25, 4, 1},
  };
  for (const Case& c : cases) {
    // The table starts at kFirstCode, so a code must have that subtracted before it is used as an
    // index.
    const TarnPromptCell& cell = tarn_prompt_cells[c.code - atlas::kFirstCode];
    // The expected fractions are rounded to six decimals, such as 152 / 300 written as 0.506667,
    // so coordinates are compared within 1e-5 and the integer fields exactly.
    EXPECT_NEAR(cell.u0, c.u0, 1e-5) << c.name;
    EXPECT_NEAR(cell.v0, c.v0, 1e-5) << c.name;
    EXPECT_NEAR(cell.u1, c.u1, 1e-5) << c.name;
    EXPECT_NEAR(cell.v1, c.v1, 1e-5) << c.name;
    EXPECT_EQ(cell.metrics[0], c.m0) << c.name;
    EXPECT_EQ(cell.metrics[1], c.m1) << c.name;
    EXPECT_EQ(cell.metrics[2], c.m2) << c.name;
    EXPECT_EQ(cell.present, c.present) << c.name;
    EXPECT_EQ(cell.zero, 0) << c.name;
  }
}

TEST(PromptAtlas, TheRedGlyphHasStrongOpaqueRedAndTransparentPixels) {
  atlas::Slot slot{};
  ASSERT_TRUE(atlas::slot_of(0x81, &slot));
  int red = 0, clear = 0;
  for (std::uint32_t y = atlas::slot_y(slot); y < atlas::slot_y(slot) + atlas::kCell; ++y) {
    for (std::uint32_t x = atlas::slot_x(slot); x < atlas::slot_x(slot) + atlas::kCell; ++x) {
      const unsigned char* p = pixel(x, y);
      // The comparison yields 0 or 1, so adding it counts the fully opaque, strongly red pixels.
      red += p[3] == 255 && p[0] > 179 && p[1] < 80 && p[2] < 80;
      clear += p[3] == 0;
    }
  }
  EXPECT_GT(red, 1000);
  EXPECT_GT(clear, 100);
}

// Linear sampling at a cell's edge must not pick up a neighbour.
TEST(PromptAtlas, EveryGlyphHasInkAndTheGapsAroundCellsAreClear) {
  std::uint32_t inked_cells = 0;
  for (std::uint16_t code = atlas::kFirstCode; code < atlas::kFirstCode + atlas::kCodes; ++code) {
    atlas::Slot slot{};
    // Codes without a slot are skipped. The total below must equal rows times columns, so a glyph
    // that loses its slot also fails the test.
    if (!atlas::slot_of(code, &slot)) continue;
    std::uint32_t ink = 0;
    for (std::uint32_t y = atlas::slot_y(slot); y < atlas::slot_y(slot) + atlas::kCell; ++y) {
      for (std::uint32_t x = atlas::slot_x(slot); x < atlas::slot_x(slot) + atlas::kCell; ++x)
        ink += pixel(x, y)[3] > 0;
    }
    EXPECT_GT(ink, 500u) << std::hex << code;
    inked_cells += ink > 500;
  }
  EXPECT_EQ(inked_cells, atlas::kRows * atlas::kColumns);
  for (std::uint32_t y = 0; y < atlas::kHeight; ++y) {
    // Stops at the last glyph column's pitch, because the key cap frame lies to the right of the
    // grid and has its own test.
    for (std::uint32_t x = 0; x < atlas::kColumns * atlas::kPitch; ++x) {
      // A pixel is in a gap when its offset within the pitch is past the cell, in either
      // direction. With the table's 72 texel cells and 76 texel steps, columns 72 to 75 of each
      // step must be clear.
      bool gap = x % atlas::kPitch >= atlas::kCell || y % atlas::kPitch >= atlas::kCell;
      if (gap) {
        ASSERT_EQ(pixel(x, y)[3], 0) << x << "," << y;
      }
    }
  }
}

TEST(PromptAtlas, TheKeyCapFrameFillsItsPiecesAndItsMiddleStretches) {
  const std::uint32_t mid_y = (atlas::kKeycapTop + atlas::kKeycapBottom) / 2;
  // The first and last column of a piece are left out of the opaque check, while the columns just
  // outside it must be clear. That keeps the three pieces apart from one another in the atlas.
  for (const atlas::FramePiece& piece : {atlas::kKeycapLeft, atlas::kKeycapMiddle, atlas::kKeycapRight}) {
    // The inner columns of each piece are opaque across the cap's middle.
    for (std::uint32_t x = piece.x0 + 1; x < piece.x1 - 1; ++x) EXPECT_EQ(pixel(x, mid_y)[3], 255) << x;
    // The outside neighbours stay clear.
    EXPECT_EQ(pixel(piece.x0 - 1, mid_y)[3], 0);
    // x1 is exclusive, so this is already the first column outside the piece.
    EXPECT_EQ(pixel(piece.x1, mid_y)[3], 0);
  }
  // Each middle column must match the first one in all four channels, row by row. Stretching the
  // piece sideways then gives the same picture at any key width.
  for (std::uint32_t y = atlas::kKeycapTop; y < atlas::kKeycapBottom; ++y) {
    for (std::uint32_t x = atlas::kKeycapMiddle.x0 + 1; x < atlas::kKeycapMiddle.x1; ++x) {
      for (int c = 0; c < 4; ++c) ASSERT_EQ(pixel(x, y)[c], pixel(atlas::kKeycapMiddle.x0, y)[c]) << x << "," << y;
    }
  }
  // The frame pieces' texture rectangles, from pixel centre to pixel centre.
  EXPECT_NEAR((atlas::kKeycapLeft.x0 + 0.5) / atlas::kWidth, 0.891602, 1e-6);
  // The last texel's centre is half a texel before the exclusive x1. For x1 = 500 in a 512 wide
  // atlas that is 499.5 / 512 = 0.975586.
  EXPECT_NEAR((atlas::kKeycapRight.x1 - 0.5) / atlas::kWidth, 0.975586, 1e-6);
}

}  // namespace
