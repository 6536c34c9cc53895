// Icon cells of OZB images: which stored pixels a cell takes, the circular
// mask, and the sources the render interface refuses, each with its line.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ozb_writer.hpp"
#include "tarn/ui/ozb.h"
#include "tarn/ui/ozb_texture.hpp"
#include "ziz_testing/log_capture.hpp"

namespace {

using tarn::ui::atlas_cell;

// An opaque picture whose red is the stored column and green the stored row.
std::vector<std::uint8_t> coordinates(int w, int h) {
  // A pixel's value gives its stored place away, so a test can see which one was copied. Columns
  // and rows are cut to a byte, which keeps them distinct up to 256 a side.
  std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = rgba.data() + (std::size_t(y) * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y), p[2] = 7, p[3] = 255;
    }
  }
  return rgba;
}

// Does no range check: w must be the cell's own width, and x and y must lie inside it.
const std::uint8_t* at(const std::vector<std::uint8_t>& cell, int w, int x, int y) {
  return cell.data() + (std::size_t(y) * w + x) * 4;
}

TEST(AtlasCells, CellsAreNumberedAsThePictureIsSeenAndComeOutUpright) {
  const std::vector<std::uint8_t> picture = coordinates(256, 256);
  struct Case {
    long cell;
    // The picture is a grid of 4 x 4 cells, 64 pixels a side, numbered from the top left as seen,
    // while the stored rows run from the bottom up. Cell 5 is in column 1 and row 1: it starts at
    // stored column 64, and its top row is stored row 255 - 64 = 191.
    int column0, top_stored_row;  // the cell's left stored column and its top row's stored row
  } cases[] = {{0, 0, 255}, {3, 192, 255}, {5, 64, 191}, {15, 192, 63}};
  for (const Case& c : cases) {
    Rml::Vector2i size{};
    std::vector<std::uint8_t> cell = atlas_cell(picture.data(), 256, 256, c.cell, &size);
    ASSERT_EQ(size, (Rml::Vector2i{64, 64})) << c.cell;
    // Inside the circle the pixels are the picture's own.
    for (int y : {16, 32, 47}) {
      EXPECT_EQ(at(cell, 64, 32, y)[0], c.column0 + 32) << c.cell;
      // Going down the cell means going down in stored rows, so the row number falls as y grows; a
      // cell copied without the flip would fail here.
      EXPECT_EQ(at(cell, 64, 32, y)[1], c.top_stored_row - y) << c.cell << " row " << y;
    }
  }
  // A picture is refused unless both sides divide by four, as 250 and 254 don't, and cells run
  // from 0 to 15.
  struct Refused {
    const char* name;
    int w, h;
    long cell;
  } refused[] = {{"cell 16", 256, 256, 16}, {"cell -1", 256, 256, -1}, {"250 wide", 250, 256, 0},
                 {"254 high", 256, 254, 0}, {"no picture", 0, 0, 0}};
  for (const Refused& r : refused) {
    Rml::Vector2i size{9, 9};
    EXPECT_TRUE(atlas_cell(picture.data(), r.w, r.h, r.cell, &size).empty()) << r.name;
    // A refusal leaves the caller's size as it was, so the empty result is the sign of failure.
    EXPECT_EQ(size, (Rml::Vector2i{9, 9})) << r.name;
  }
}

TEST(AtlasCells, TheMaskIsACircleWithAOnePixelSoftEdge) {
  std::vector<std::uint8_t> white(64 * 64 * 4, 255);
  // Cell 0 is 16 pixels a side and its top row is stored row 63, so its row 8 is stored row 55.
  white[(std::size_t(63 - 8) * 64 + 8) * 4 + 3] = 128;  // the cell's pixel (8, 8): alpha 128
  Rml::Vector2i size{};
  std::vector<std::uint8_t> cell = atlas_cell(white.data(), 64, 64, 0, &size);
  ASSERT_EQ(size, (Rml::Vector2i{16, 16}));
  int soft = 0;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const std::uint8_t* p = at(cell, 16, x, y);
      // Distances run from the pixel's centre, hence the half, to the middle of the cell at (8,
      // 8). Coverage is 8 minus the distance, held between 0 and 1, so 7 and 8 bound the soft
      // ring.
      const double d = std::hypot(x + 0.5 - 8, y + 0.5 - 8);
      // This pixel was given its own alpha above and would fail the check for opaque ones; it is
      // looked at after the loop.
      if (x == 8 && y == 8) continue;
      if (d <= 7) {
        EXPECT_EQ(p[3], 255) << x << "," << y << ": inside";
      } else if (d >= 8) {
        EXPECT_EQ(p[0] | p[1] | p[2] | p[3], 0) << x << "," << y << ": outside, all four bytes 0";
      } else {
        ++soft;
        EXPECT_GT(p[3], 0) << x << "," << y;
        EXPECT_LT(p[3], 255) << x << "," << y;
        EXPECT_EQ(p[0], p[3]) << x << "," << y << ": premultiplied white";
      }
    }
  }
  // Guards the loop itself: with a hard edge the soft branch would never run, and its checks would
  // pass unseen.
  EXPECT_GT(soft, 20);
  EXPECT_EQ(at(cell, 16, 0, 0)[3], 0) << "the corner";
  // Half-covered opaque white at (15, 8): 8 - 7.516 of it is 0.484.
  EXPECT_EQ(at(cell, 16, 15, 8)[3], static_cast<std::uint8_t>(std::round(255 * (8 - std::hypot(7.5, 0.5)))));
  // A half-transparent pixel at the centre is premultiplied: 255 x 128 / 255.
  EXPECT_EQ(at(cell, 16, 8, 8)[3], 128);
  EXPECT_EQ(at(cell, 16, 8, 8)[0], 128);
}

TEST(OzbTextures, EverySourceItCannotServeIsOneLineAndNoTexture) {
  ziz::ozb::Writer images;
  images.image(256, 256, OZB_FORMAT_RGBA8888, std::vector<std::uint8_t>(256 * 256 * 4, 200));
  ziz::ozb::TempFile good(images.build());
  ziz::ozb::Writer narrow_images;
  // The image itself decodes; only its width of 250, which four cells can't share evenly, stops
  // it. The message can therefore name its size and format.
  narrow_images.image(250, 256, OZB_FORMAT_RGBA8888, std::vector<std::uint8_t>(250 * 256 * 4, 200));
  ziz::ozb::TempFile narrow(narrow_images.build());
  ziz::ozb::Writer none;
  none.object("ozThing", {});
  ziz::ozb::TempFile no_image(none.build());

  OzbTextureRenderInterface render(nullptr, nullptr);
  // Paths are numbered in the order they are first seen, and the cell is appended unchecked. A
  // missing file and cell 16 get a source string too; the error comes when the texture is loaded.
  EXPECT_EQ(render.source_for(good.path(), 16), "ozb:0#16");
  EXPECT_EQ(render.source_for(good.path(), 0), "ozb:0#0") << "the same path, the same key";
  EXPECT_EQ(render.source_for(narrow.path(), 1), "ozb:1#1");
  EXPECT_EQ(render.source_for(no_image.path(), 2), "ozb:2#2");
  EXPECT_EQ(render.source_for("/nonexistent/icons.ozb", 3), "ozb:3#3");
  const std::string g = good.path(), n = narrow.path(), e = no_image.path();
  struct Case {
    const char* source;
    std::string line;
  } cases[] = {
      {"ozb:0", "ozb texture: ozb:0 was never issued"},
      {"ozb:", "ozb texture: ozb: was never issued"},
      {"ozb:9#0", "ozb texture: ozb:9#0 was never issued"},
      {"ozb:3#3", "ozb texture: cannot read /nonexistent/icons.ozb"},
      {"ozb:2#2", "ozb texture: " + e + " holds no image"},
      {"ozb:0#16", "ozb texture: " + g + " image 256x256 format 7 has no cell 16"},
      {"ozb:0#-1", "ozb texture: " + g + " image 256x256 format 7 has no cell -1"},
      {"ozb:1#1", "ozb texture: " + n + " image 250x256 format 7 has no cell 1"},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so the exact comparison below also proves that one refusal logs
    // one line and nothing else.
    ziz::testing::CaptureLog log;
    Rml::Vector2i size{5, 5};
    EXPECT_EQ(render.LoadTexture(size, c.source), 0u) << c.source;
    // Unlike atlas_cell, LoadTexture sets the size to zero when it fails.
    EXPECT_EQ(size, Rml::Vector2i{}) << c.source;
    EXPECT_EQ(log.text(), "[tarn:error] " + c.line + "\n") << c.source;
  }
}

}  // namespace
