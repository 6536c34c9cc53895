// The OZB reader on files of the test-side writer: both byte orders and the
// versions that lay a file out differently, strings, memory blocks and
// palettes; golden pixels of every format; the block formats' modes; and
// the checks that keep a malformed file inside its bytes.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ozb_writer.hpp"
#include "tarn/ui/ozb.h"

namespace {

using ziz::ozb::Bytes;
using ziz::ozb::Field;
using ziz::ozb::TempFile;
using ziz::ozb::Writer;
using ziz::ozb::WriterOptions;

using Rgba = std::vector<std::uint8_t>;

// Opens bytes as a file of their own.
class Opened {
 public:
  // temp_ is built before this body runs, so the path exists when ozb_open gets it. On the way out
  // the destructor's body closes the reader first, and temp_ then deletes the file.
  explicit Opened(const Bytes& bytes) : temp_(bytes) { result = ozb_open(&file, temp_.path()); }
  ~Opened() { ozb_close(&file); }
  OzbFile file{};
  int result;

 private:
  TempFile temp_;
};

// The RGBA of the first image of a file holding one image; empty when
// the reader finds none or refuses the conversion.
Rgba decode(const Bytes& bytes, OzbImageInfo* seen = nullptr) {
  Opened o(bytes);
  OzbImageInfo info{};
  // A room of one is enough here: a file with several images would also give 1, and its first
  // image would be the one decoded.
  if (o.result != 0 || ozb_find_images(&o.file, &info, 1) != 1) return {};
  if (seen) *seen = info;
  // Starts at -1 so that a refusal has to write 0: out is then empty, and the comparison below
  // fails if size was left alone.
  int size = -1;
  std::uint8_t* rgba = ozb_image_to_rgba(&info, &size);
  Rgba out;
  if (rgba) out.assign(rgba, rgba + size);
  EXPECT_EQ(size, static_cast<int>(out.size()));
  // The pixels come from the C heap and belong to the caller. After a refusal the pointer is null,
  // which free accepts.
  std::free(rgba);
  return out;
}

// The -1 leaves out the palette reference, and a stride of 0 leaves out the stride field, so by
// default the reader sees an image with neither.
Bytes one_image(std::int32_t w, std::int32_t h, std::int32_t format, const Bytes& pixels, std::int32_t stride = 0,
                WriterOptions options = {}) {
  Writer wr(options);
  wr.image(w, h, format, pixels, -1, stride);
  return wr.build();
}

TEST(Ozb, LayoutsOfBothByteOrdersAndEveryVersionReadAlike) {
  struct Case {
    const char* name;
    WriterOptions options;
  } cases[] = {
      {"little-endian v6", {6, false, false, false}},  {"big-endian v6", {6, true, false, false}},
      {"v5: slots one higher", {5, false, false, false}}, {"big-endian v5", {5, true, false, false}},
      {"v8 with its leading block", {8, false, false, false}}, {"big-endian v8", {8, true, false, false}},
      {"v6 with an info index and both blocks", {6, false, true, true}},
      {"big-endian v8 with an info index and both blocks", {8, true, true, true}},
      {"v5 with the info flag, which it has no index for", {5, false, true, false}},
  };
  const Bytes pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  for (const Case& c : cases) {
    Writer w(c.options);
    // The palette goes in first because the image needs its index. The elements are then 0 the
    // palette bytes, 1 the ozClut, 2 the pixels and 3 the ozImage, which is why the checks below
    // expect four elements, a memory block at 0 and an ozClut at 1.
    const int palette = w.clut(OZB_FORMAT_RGBA8888, 2, 4, {9, 8, 7, 6, 5, 4, 3, 2});
    w.image(3, 2, OZB_FORMAT_RGBA8888, pixels, palette);
    Opened o(w.build());
    ASSERT_EQ(o.result, 0) << c.name;
    EXPECT_EQ(o.file.version, c.options.version) << c.name;
    EXPECT_EQ(o.file.little_endian, !c.options.big_endian) << c.name;
    EXPECT_EQ(o.file.magic, 0x0000FADAu) << c.name;
    // The writer puts a fixed 5 in header word 5. Finding it as 5 in a big-endian file too shows
    // that the header words were swapped into host order.
    EXPECT_EQ(o.file.header[5], 5u) << c.name;
    EXPECT_EQ(o.file.slots_shifted, c.options.version < 6) << c.name;
    // The writer stores the index 3 after the directory from version 6 on. In version 5 the flag
    // bit is set with no such word behind it, so a reader that trusted the flag alone would take
    // the first object's bytes for the index.
    EXPECT_EQ(o.file.info_index, c.options.info && c.options.version >= 6 ? 3 : -1) << c.name;
    EXPECT_EQ(o.file.object_count, 4u) << c.name;
    OzbImageInfo info{};
    ASSERT_EQ(ozb_find_images(&o.file, &info, 4), 1) << c.name;
    EXPECT_EQ(info.width, 3) << c.name;
    EXPECT_EQ(info.height, 2) << c.name;
    EXPECT_EQ(info.format, OZB_FORMAT_RGBA8888) << c.name;
    // Writer::image always stores 7 in slot 4 and 9 in slot 12. They are there to show that
    // neighbouring slots aren't mixed up, above all in version 5.
    EXPECT_EQ(info.slot4, 7) << c.name;
    EXPECT_EQ(info.slot12, 9) << c.name;
    EXPECT_EQ(info.row_stride, 0) << c.name;
    // The writer has no field for slot 20, so the 1 is the reader's own default, while the missing
    // stride in slot 19 reads as 0.
    EXPECT_EQ(info.flag, 1) << c.name << ": slot 20 absent";
    ASSERT_EQ(info.pixel_size, pixels.size()) << c.name;
    EXPECT_EQ(Bytes(info.pixels, info.pixels + info.pixel_size), pixels) << c.name;
    ASSERT_NE(info.slot22, nullptr) << c.name;
    EXPECT_STREQ(reinterpret_cast<const char*>(info.slot22), "tag") << c.name;
    EXPECT_EQ(info.palette_format, OZB_FORMAT_RGBA8888) << c.name;
    EXPECT_EQ(info.palette_count, 2) << c.name;
    EXPECT_EQ(info.palette_entry_size, 4) << c.name;
    ASSERT_EQ(info.palette_size, 8u) << c.name;
    EXPECT_EQ(info.palette[0], 9) << c.name;
    const OzbObject* block = ozb_object_by_index(&o.file, 0);
    ASSERT_NE(block, nullptr) << c.name;
    EXPECT_TRUE(block->is_memory) << c.name;
    EXPECT_STREQ(block->name, "ozUnsignedCharArray") << c.name << ": a block is named by its element type";
    EXPECT_STREQ(ozb_object_by_index(&o.file, 1)->name, "ozClut") << c.name;
    // The fifth word of each meta-object record is written as 0x55 and has to come through
    // unchanged.
    EXPECT_EQ(ozb_meta_by_index(&o.file, 0)->kept, 0x55u) << c.name;
  }
}

// One object carries eight fields of different types, so a wrong length for one of them shifts the
// values of those after it. Versions 7 and 8 are the two sides of the change in how strings are
// stored.
TEST(Ozb, FieldValuesByTypeAndMetaFieldNames) {
  for (std::uint32_t version : {7u, 8u}) {
    for (bool big : {false, true}) {
      Writer w({version, big, false, false});
      // Up to version 7 the text stands in the field itself: "hello" takes 12 bytes, a length
      // word, five letters and three zeros, though the declared size is 4. The fields behind it
      // are found only if the reader steps by the stored length.
      const Bytes text = version <= 7 ? w.counted_string("hello") : w.word(0x01020304);
      const Bytes floating = {0x00, 0x00, 0x80, 0x3F};
      w.object("ozThing", {
                              {"ozStringMetaField", 1, text, static_cast<std::uint16_t>(version <= 7 ? 4 : 4)},
                              {"ozFloatMetaField", 2, floating, 0},
                              {"ozObjectRefMetaField", 3, w.word(0x0A0B0C0D), 0},
                              {"ozVec3fMetaField", 4, Bytes(12, 0x7E), 0},
                              {"ozShortMetaField", 5, {0x34, 0x12, 0, 0}, 2},
                              {"ozEmptyMetaField", 6, {}, 0},
                              {"ozMetaField", 7, w.scalar(1), 0},
                              {"ozAVeryLongTypeNameThatGoesOnAndOnMetaField", 8, w.scalar(2), 0},
                          });
      Opened o(w.build());
      ASSERT_EQ(o.result, 0);
      const OzbObject* thing = ozb_object_by_index(&o.file, 0);
      ASSERT_NE(thing, nullptr);
      ASSERT_EQ(thing->field_count, 8u) << version << big;
      const std::string at = "v" + std::to_string(version) + (big ? " big-endian" : "");
      // The second argument is a slot number, not a position; this object uses slots 1 to 8.
      const OzbField* s = ozb_object_field(thing, 1);
      EXPECT_STREQ(s->type, "String") << at;
      if (version <= 7) {
        ASSERT_NE(s->data, nullptr) << at;
        EXPECT_STREQ(reinterpret_cast<const char*>(s->data), "hello") << at;
      } else {
        EXPECT_EQ(s->value, 0x01020304u) << at << ": a string index in the file's order";
      }
      // The same four bytes are written for both byte orders, so comparing memory rather than a
      // number shows that the reader doesn't swap floats.
      EXPECT_EQ(std::memcmp(&ozb_object_field(thing, 2)->value, floating.data(), 4), 0) << at << ": as stored";
      // A reference is written with word(), in the file's byte order, so this value comes out
      // right only if it is swapped in big-endian files.
      EXPECT_EQ(ozb_object_field(thing, 3)->value, 0x0A0B0C0Du) << at;
      EXPECT_EQ(ozb_object_field(thing, 4)->data_size, 12u) << at;
      EXPECT_EQ(ozb_object_field(thing, 4)->data[11], 0x7E) << at;
      // The declared size is 2 while four bytes are stored. The bytes 34 12 give 0x1234 in a
      // big-endian file as well.
      EXPECT_EQ(ozb_object_field(thing, 5)->value, 0x1234u) << at << ": other scalars little-endian";
      EXPECT_EQ(ozb_object_field(thing, 6)->value, 0u) << at;
      // The type is the meta-field's name without its leading "oz" and trailing "MetaField". Here
      // nothing would be left without the ending, so it stays.
      EXPECT_STREQ(ozb_object_field(thing, 7)->type, "MetaField") << at << ": nine letters stay";
      // Without its prefix and ending this name has 32 letters, one more than the type keeps, so
      // the last n is cut.
      EXPECT_STREQ(ozb_object_field(thing, 8)->type, "AVeryLongTypeNameThatGoesOnAndO") << at << ": 31";
      EXPECT_STREQ(ozb_object_field(thing, 8)->type, ozb_metafield_name(&o.file, ozb_object_field(thing, 8)->metafield));
      // An index past the table gives an empty string, not null, so callers can print or compare
      // the result directly.
      EXPECT_STREQ(ozb_metafield_name(&o.file, 999), "") << at;
    }
  }
  char* copy = ozb_duplicate_string("ozImage");
  EXPECT_STREQ(copy, "ozImage");
  // The copy is the caller's to free, and a null input gives null rather than an empty copy.
  std::free(copy);
  EXPECT_EQ(ozb_duplicate_string(nullptr), nullptr);
}

TEST(Ozb, FilesThatAreNoOzbFailToOpenAndLeaveTheRecordZero) {
  Bytes good = one_image(1, 1, OZB_FORMAT_RGBA8888, {1, 2, 3, 4});
  Bytes other = good;
  // The magic is header word 10, so it starts at byte 40. Changing its lowest byte from 0xDA to
  // 0xDB makes it 0x0000FADB.
  other[40] = 0xDB;
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {{"47 bytes", Bytes(good.begin(), good.begin() + 47)}, {"another magic", other}, {"empty", {}}};
  for (const Case& c : cases) {
    Opened o(c.bytes);
    EXPECT_EQ(o.result, -1) << c.name;
    // The whole record is compared with a zeroed one, so a field filled in before the refusal
    // would show.
    const OzbFile zero{};
    EXPECT_EQ(std::memcmp(&o.file, &zero, sizeof zero), 0) << c.name;
  }
  OzbFile f;
  EXPECT_EQ(ozb_open(&f, "/nonexistent/file.ozb"), -1);
  EXPECT_EQ(ozb_open(&f, "/"), -1) << "a directory";
  // The header still announces sections that the 48 bytes don't hold. Opening accepts this, and
  // the search then finds nothing, so the null array below is never written.
  Opened exact(Bytes(good.begin(), good.begin() + 48));
  EXPECT_EQ(exact.result, 0) << "48 bytes of header open, with nothing in them";
  EXPECT_EQ(ozb_find_images(&exact.file, nullptr, 1), 0);
}

TEST(Ozb, GoldenPixelsOfEveryFormat) {
  // The colours are little-endian 565 words, 0xF800 and 0x001F. The first is larger, which selects
  // four colours: index 2 is two thirds red, 2 x 255 / 3 = 170, and index 3 one third, 85. The
  // index byte 0xE4 is 11 10 01 00, read from its low end.
  const Bytes dxt1_four = {0x00, 0xF8, 0x1F, 0x00, 0xE4, 0, 0, 0};    // red, blue; texels 0..3 take 0..3
  // With the smaller word first there are three colours: index 2 is the plain mean, 255 / 2 cut to
  // 127.
  const Bytes dxt1_three = {0x1F, 0x00, 0x00, 0xF8, 0xE4, 0, 0, 0};   // blue, red: colour 3 transparent black
  // Four alpha bits per texel, low nibble first: F0 21 gives 0, 15, 1 and 2, which become 0, 255,
  // 17 and 34.
  Bytes dxt3 = {0xF0, 0x21, 0, 0, 0, 0, 0, 0};
  dxt3.insert(dxt3.end(), dxt1_three.begin(), dxt1_three.end());
  // Alpha indices take three bits from the low end. 0x0E88 holds 0, 1, 2, 7: between 255 and 0
  // these give 255, 0, 6 x 255 / 7 = 219 and 255 / 7 = 36, rounded. 0x0ABE holds 6, 7, 2, 5: as 10
  // is below 200, 6 and 7 mean 0 and 255, index 2 is (4 x 10 + 200) / 5 = 48 and index 5 is (10 +
  // 4 x 200) / 5 = 162.
  Bytes dxt5_eight = {255, 0, 0x88, 0x0E, 0, 0, 0, 0}, dxt5_six = {10, 200, 0xBE, 0x0A, 0, 0, 0, 0};
  dxt5_eight.insert(dxt5_eight.end(), dxt1_four.begin(), dxt1_four.end());
  dxt5_six.insert(dxt5_six.end(), dxt1_four.begin(), dxt1_four.end());
  // RGBA5551 has red in its low five bits and alpha in the top one. The word 0x0C41 splits into
  // red 1, green 2, blue 3 and alpha 0, widened to 8, 16 and 24.
  struct Case {
    const char* name;
    std::int32_t format, width;
    Bytes pixels;
    Rgba first_four;  // texels 0..3 of the first row
    Rgba second_row;  // a block format's texel (0, 1): indices 0
  } cases[] = {
      {"RGB888", OZB_FORMAT_RGB888, 2, {1, 2, 3, 250, 251, 252}, {1, 2, 3, 255, 250, 251, 252, 255}},
      {"RGBA8888", OZB_FORMAT_RGBA8888, 2, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"RGBA5551", OZB_FORMAT_RGBA5551, 2, {0x1F, 0x80, 0x41, 0x0C}, {255, 0, 0, 255, 8, 16, 24, 0}},
      {"RGB565", OZB_FORMAT_RGB565, 3, {0x00, 0xF8, 0xE0, 0x07, 0x21, 0x08},
       {255, 0, 0, 255, 0, 255, 0, 255, 8, 4, 8, 255}},
      {"DXT1 four colours", OZB_FORMAT_DXT1, 4, dxt1_four,
       {255, 0, 0, 255, 0, 0, 255, 255, 170, 0, 85, 255, 85, 0, 170, 255}, {255, 0, 0, 255}},
      {"DXT1, the other number", OZB_FORMAT_DXT1_ALT, 4, dxt1_four,
       {255, 0, 0, 255, 0, 0, 255, 255, 170, 0, 85, 255, 85, 0, 170, 255}, {255, 0, 0, 255}},
      {"DXT1 three colours and transparent black", OZB_FORMAT_DXT1, 4, dxt1_three,
       {0, 0, 255, 255, 255, 0, 0, 255, 127, 0, 127, 255, 0, 0, 0, 0}, {0, 0, 255, 255}},
      {"DXT3: nibbles times 17 over a three-colour block", OZB_FORMAT_DXT3, 4, dxt3,
       {0, 0, 255, 0, 255, 0, 0, 255, 127, 0, 127, 17, 0, 0, 0, 34}, {0, 0, 255, 0}},
      {"DXT5, eight alphas", OZB_FORMAT_DXT5, 4, dxt5_eight,
       {255, 0, 0, 255, 0, 0, 255, 0, 170, 0, 85, 219, 85, 0, 170, 36}, {255, 0, 0, 255}},
      {"DXT5, six alphas with 0 and 255", OZB_FORMAT_DXT5, 4, dxt5_six,
       {255, 0, 0, 0, 0, 0, 255, 255, 170, 0, 85, 48, 85, 0, 170, 162}, {255, 0, 0, 10}},
  };
  for (const Case& c : cases) {
    const bool blocks = c.format >= OZB_FORMAT_DXT1 && c.format <= OZB_FORMAT_DXT5;
    const std::int32_t height = blocks ? 4 : 1;
    Rgba rgba = decode(one_image(c.width, height, c.format, c.pixels));
    ASSERT_EQ(rgba.size(), static_cast<std::size_t>(c.width * height * 4)) << c.name;
    // Pictures narrower than four texels list fewer values, so the comparison runs over the length
    // of the expected list.
    EXPECT_EQ(Rgba(rgba.begin(), rgba.begin() + static_cast<long>(c.first_four.size())), c.first_four) << c.name;
    if (blocks) {
      // The block cases are four texels wide, so byte 16 starts the second row. Its index bits are
      // zero, and it must show the block's first colour and first alpha.
      EXPECT_EQ(Rgba(rgba.begin() + 16, rgba.begin() + 20), c.second_row) << c.name;
    }
  }

  // CLUT8: the first four bytes of each index's entry.
  Writer w;
  // Entries are 5 bytes apart and the fifth, 99, must never show up. Index 2 starts at byte 10 and
  // gives 9, 10, 11, 12.
  const int palette = w.clut(OZB_FORMAT_RGBA8888, 3, 5, {1, 2, 3, 4, 99, 5, 6, 7, 8, 99, 9, 10, 11, 12, 99});
  w.image(3, 1, OZB_FORMAT_CLUT8, {2, 0, 1}, palette);
  EXPECT_EQ(decode(w.build()), (Rgba{9, 10, 11, 12, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Ozb, RowsBlocksAndPalettesTakeWhatTheyNeed) {
  // A 6 x 6 DXT1 image is 2 x 2 blocks, cut to its 36 texels.
  Bytes blocks;
  // The indices are all zero, so a block is filled evenly with its own first colour. The blue
  // value thus tells which of the four blocks a texel came from.
  for (std::uint8_t b = 0; b < 4; ++b) {
    Bytes block = {0, 0, 0, 0, 0, 0, 0, 0};
    block[0] = static_cast<std::uint8_t>(b * 8);  // c0 blue of 0, 8, 16, 24 over c1 0
    blocks.insert(blocks.end(), block.begin(), block.end());
  }
  Rgba six = decode(one_image(6, 6, OZB_FORMAT_DXT1, blocks));
  ASSERT_EQ(six.size(), 6u * 6 * 4);
  auto blue = [&](int x, int y) { return six[4 * (6 * y + x) + 2]; };
  EXPECT_EQ(blue(0, 0), 0);
  // Widening is v x 255 / 31, cut to a whole number: 8 gives 65, 16 gives 131 and 24 gives 197.
  // Repeating the high bits instead would give 66, 132 and 198.
  EXPECT_EQ(blue(5, 0), 65) << "block 1: blue 8 widened";
  EXPECT_EQ(blue(0, 5), 131) << "block 2";
  EXPECT_EQ(blue(5, 5), 197) << "block 3";
  // Partly covered blocks are still stored whole, so a 6 x 6 image needs 4 x 8 = 32 bytes.
  EXPECT_TRUE(decode(one_image(6, 6, OZB_FORMAT_DXT1, Bytes(blocks.begin(), blocks.begin() + 31))).empty())
      << "one byte short of four blocks";

  // RGBA5551 rows 6 bytes apart for 2 texels skip their padding.
  Rgba padded = decode(one_image(2, 2, OZB_FORMAT_RGBA5551, {0x1F, 0x80, 0, 0, 0xEE, 0xEE, 0, 0, 0x1F, 0x80}, 6));
  // The buffer holds 10 bytes, one stride of 6 plus a last row of 4, so the padding after the last
  // row isn't required.
  EXPECT_EQ(padded, (Rgba{255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 255}));

  // A refusal means no picture at all rather than a partial one. Several cases miss the needed
  // size by a single byte: 2 x 2 RGBA5551 with a stride of 4 needs 8 bytes and gets 7.
  struct Refused {
    const char* name;
    Bytes file;
  } refused[] = {
      {"RGB888 one byte short", one_image(2, 1, OZB_FORMAT_RGB888, {1, 2, 3, 4, 5})},
      {"RGBA8888 one byte short", one_image(1, 2, OZB_FORMAT_RGBA8888, {1, 2, 3, 4, 5, 6, 7})},
      {"RGB565 one byte short", one_image(2, 1, OZB_FORMAT_RGB565, {1, 2, 3})},
      {"RGBA5551 whose last row is short", one_image(2, 2, OZB_FORMAT_RGBA5551, {1, 2, 3, 4, 5, 6, 7}, 4)},
      {"RGBA5551 with a stride under its row", one_image(2, 1, OZB_FORMAT_RGBA5551, {1, 2, 3, 4}, 3)},
      // Shorter than one row: without that check (size - row) / stride underflows and passes.
      {"RGBA5551 shorter than one row", one_image(4, 1, OZB_FORMAT_RGBA5551, {1, 2}, 8)},
      {"CLUT8 shorter than one row", [] {
         Writer w;
         // The inner clut call is finished before image starts adding elements, so the palette has
         // its index by then. The palette is a valid one, which leaves the pixel size as the cause
         // of the refusal.
         w.image(4, 1, OZB_FORMAT_CLUT8, {0}, w.clut(OZB_FORMAT_RGBA8888, 1, 4, {1, 2, 3, 4}), 8);
         return w.build();
       }()},
      {"an unknown format", one_image(1, 1, 6, {1, 2, 3, 4})},
      {"no width", one_image(0, 1, OZB_FORMAT_RGBA8888, {1, 2, 3, 4})},
      {"a negative height", one_image(1, -1, OZB_FORMAT_RGBA8888, {1, 2, 3, 4})},
  };
  for (const Refused& r : refused) EXPECT_TRUE(decode(r.file).empty()) << r.name;

  // Changes one palette property at a time around a working case. Three entries of 4 bytes need
  // 12, so 11 are refused, and with a count of 2 the pixel value 2 is already outside.
  struct Palette {
    const char* name;
    std::int32_t format, count, entry;
    Bytes entries, pixels;
    bool decodes;
  } palettes[] = {
      {"an index equal to the count", OZB_FORMAT_RGBA8888, 2, 4, Bytes(8, 1), {0, 2}, false},
      {"the last index", OZB_FORMAT_RGBA8888, 2, 4, Bytes(8, 1), {1, 1}, true},
      {"a palette of another format", OZB_FORMAT_RGB888, 2, 4, Bytes(8, 1), {0, 0}, false},
      {"entries of 3 bytes", OZB_FORMAT_RGBA8888, 2, 3, Bytes(8, 1), {0, 0}, false},
      {"a count the palette cannot hold", OZB_FORMAT_RGBA8888, 3, 4, Bytes(11, 1), {0, 0}, false},
      {"no entries", OZB_FORMAT_RGBA8888, 0, 4, Bytes(8, 1), {0, 0}, false},
  };
  for (const Palette& p : palettes) {
    Writer w;
    w.image(2, 1, OZB_FORMAT_CLUT8, p.pixels, w.clut(p.format, p.count, p.entry, p.entries));
    // An index outside the palette drops the whole image, even though the texel before it is
    // valid.
    EXPECT_EQ(!decode(w.build()).empty(), p.decodes) << p.name;
  }
  Writer no_palette;
  no_palette.image(1, 1, OZB_FORMAT_CLUT8, {0});
  EXPECT_TRUE(decode(no_palette.build()).empty()) << "no ozClut";
}

TEST(Ozb, WhatTheReaderAndDecodersRefuseWithoutReading) {
  // An output past INT32_MAX bytes is refused before anything is read:
  // the pixel size claims what no buffer here holds.
  const std::uint8_t few[4] = {};
  OzbImageInfo huge{};
  // The smallest square that is too large: 23171 x 23171 x 4 is 2147580964, above 2147483647,
  // while a side of 23170 gives 2147395600 and still fits.
  huge.width = huge.height = 23171;
  huge.format = OZB_FORMAT_RGBA8888;
  huge.pixels = few;
  huge.pixel_size = std::uint64_t{1} << 40;
  int size = -1;
  EXPECT_EQ(ozb_image_to_rgba(&huge, &size), nullptr);
  // The size is reset on refusal as well, so a caller that looks only at it doesn't see an old
  // value.
  EXPECT_EQ(size, 0);
  EXPECT_EQ(ozb_image_to_rgba(nullptr, &size), nullptr);
  OzbImageInfo none{};
  // An empty record is refused before the output is touched, so a null output pointer does no harm
  // here.
  EXPECT_EQ(ozb_image_decode_rgba5551(&none, nullptr), 0);
  EXPECT_EQ(ozb_image_decode_clut_index8(nullptr, nullptr), 0);
  std::uint8_t out[64];
  // Four colours need the first word to be strictly larger, so equal words fall into the
  // three-colour mode. All index bits are set, which makes every texel index 3.
  const std::uint8_t block[8] = {0x00, 0xF8, 0x00, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF};  // c0 = c1: three colours
  decode_dxt1_block(block, out);
  EXPECT_EQ(Rgba(out, out + 4), (Rgba{0, 0, 0, 0})) << "index 3 of a three-colour block";
}

TEST(Ozb, MalformedTablesIndexLessAndNeverReadPastTheFile) {
  Writer w;
  w.image(1, 1, OZB_FORMAT_RGBA8888, {1, 2, 3, 4});
  const Bytes good = w.build();
  // Overwrites one 32-bit header word in a copy, in the host's byte order. By the writer's layout
  // words 0 and 1 are the entries' size and count, 3 the meta-object count, 4 the objects' size,
  // and 8 and 9 the meta-fields' size and count.
  auto patched = [&](int word, std::uint32_t v) {
    Bytes b = good;
    std::memcpy(b.data() + 4 * word, &v, 4);
    return b;
  };
  struct Case {
    const char* name;
    Bytes file;
    // The file has two elements, the pixels and the ozImage. Damage before the directory can leave
    // 0 of them; damage elsewhere keeps both but may lose the image. The last case cuts the four
    // pixel bytes and the 16 before them, which hold the format, slot 12, the pixel reference and
    // the tag.
    std::uint32_t objects;  // directory elements
    int images;
  } cases[] = {
      // Without names every field reads as a scalar, which a little-endian
      // file's references are too.
      {"a meta-field count the file cannot hold", patched(9, 0xFFFFFFFF), 2, 1},
      {"a meta-object count the file cannot hold", patched(3, 0x40000000), 2, 0},
      {"an entry count the file cannot hold", patched(1, 0x20000000), 2, 0},
      {"an entry section past the file", patched(0, 0xFFFFFFF0), 0, 0},
      {"an object section past the file", patched(4, 0xFFFFFFF0), 2, 0},
      {"a meta-field section past the file", patched(8, 0xFFFFFFF0), 0, 0},
      {"the file cut in its objects", Bytes(good.begin(), good.end() - 20), 2, 0},
  };
  for (const Case& c : cases) {
    Opened o(c.file);
    // Damage behind the header never makes opening fail; it shows only in what can be found
    // afterwards.
    ASSERT_EQ(o.result, 0) << c.name;
    EXPECT_EQ(o.file.object_count, c.objects) << c.name;
    OzbImageInfo info{};
    EXPECT_EQ(ozb_find_images(&o.file, &info, 1), c.images) << c.name;
  }
  // Tries all lengths from the bare header to one byte short, so that each section is cut at each
  // of its bytes.
  for (std::size_t cut = 48; cut < good.size(); ++cut) {
    Opened o(Bytes(good.begin(), good.begin() + static_cast<long>(cut)));
    EXPECT_EQ(o.result, 0) << cut;
  }

  // A directory index past the entries leaves that element out.
  Writer bad;
  bad.image(1, 1, OZB_FORMAT_RGBA8888, {1, 2, 3, 4});
  bad.image(2, 1, OZB_FORMAT_RGBA8888, {1, 2, 3, 4, 5, 6, 7, 8});
  // The last of the four directory slots gets index 11, past the entries. That slot belongs to the
  // second ozImage, so its pixels remain reachable while the image itself is gone.
  bad.bad_directory_index();
  Opened o(bad.build());
  ASSERT_EQ(o.result, 0);
  EXPECT_EQ(ozb_object_by_index(&o.file, 3), nullptr);
  EXPECT_NE(ozb_object_by_index(&o.file, 2), nullptr) << "its pixels";
  OzbImageInfo images[2];
  ASSERT_EQ(ozb_find_images(&o.file, images, 2), 1);
  EXPECT_EQ(images[0].width, 1);
}

TEST(Ozb, ImagesComeInDirectoryOrderUpToTheRoomGiven) {
  Writer w;
  w.object("ozThing", {});
  w.image(1, 1, OZB_FORMAT_RGBA8888, {1, 2, 3, 4});
  // An ozImage with only a width must be passed over without using up a place in the result, so
  // the image after it still lands in images[1].
  w.object("ozImage", {{"ozUnsignedIntMetaField", 2, w.scalar(1), 0}});  // no height, format or pixels
  w.image(2, 1, OZB_FORMAT_RGBA8888, {1, 2, 3, 4, 5, 6, 7, 8});
  Opened o(w.build());
  OzbImageInfo images[3];
  ASSERT_EQ(ozb_find_images(&o.file, images, 3), 2);
  EXPECT_EQ(images[0].width, 1);
  EXPECT_EQ(images[1].width, 2);
  // The return value is the number of records written, not the number of images in the file, so a
  // full array can't tell whether more would follow.
  EXPECT_EQ(ozb_find_images(&o.file, images, 1), 1);
  EXPECT_EQ(ozb_find_images(&o.file, images, 0), 0);
  EXPECT_EQ(ozb_find_images(nullptr, images, 1), 0);
  EXPECT_EQ(ozb_object_by_index(&o.file, -1), nullptr);
  EXPECT_EQ(ozb_object_by_index(&o.file, 99), nullptr);
  EXPECT_EQ(ozb_meta_by_index(&o.file, 99), nullptr);
  EXPECT_EQ(ozb_object_field(nullptr, 2), nullptr);
}

}  // namespace
