// FreeType loads a TrueType font and renders a glyph.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace ziz::smoke {
namespace {

constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Releases the library and face at the end of the test.
struct FreeType {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  ~FreeType() {
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }
};

TEST(FreeTypeSmoke, RendersGlyphFromDejaVuSans) {
  struct stat st;
  if (stat(kFont, &st) != 0) GTEST_SKIP() << kFont << " is missing (package fonts-dejavu-core)";
  FreeType ft;
  ASSERT_EQ(FT_Init_FreeType(&ft.library), 0);
  ASSERT_EQ(FT_New_Face(ft.library, kFont, 0, &ft.face), 0);
  EXPECT_STREQ(ft.face->family_name, "DejaVu Sans");
  EXPECT_TRUE(FT_IS_SCALABLE(ft.face));
  ASSERT_EQ(FT_Set_Pixel_Sizes(ft.face, 0, 32), 0);

  FT_UInt index = FT_Get_Char_Index(ft.face, 'A');
  ASSERT_NE(index, 0u);
  ASSERT_EQ(FT_Load_Glyph(ft.face, index, FT_LOAD_RENDER), 0);
  const FT_Bitmap& bitmap = ft.face->glyph->bitmap;
  EXPECT_EQ(bitmap.pixel_mode, FT_PIXEL_MODE_GRAY);
  // A 32-pixel capital A is some 20 pixels wide and tall.
  EXPECT_GT(bitmap.width, 10u);
  EXPECT_GT(bitmap.rows, 10u);
  EXPECT_LT(bitmap.rows, 40u);
  int inked = 0, full = 0;
  for (unsigned y = 0; y < bitmap.rows; ++y) {
    for (unsigned x = 0; x < bitmap.width; ++x) {
      unsigned char v = bitmap.buffer[y * bitmap.pitch + x];
      inked += v != 0;
      full += v == 255;
    }
  }
  EXPECT_GT(full, 20) << "the glyph has no solid strokes";
  EXPECT_LT(inked, static_cast<int>(bitmap.width * bitmap.rows)) << "the glyph is a filled box";
  EXPECT_GT(ft.face->glyph->advance.x, 0);
}

}  // namespace
}  // namespace ziz::smoke
