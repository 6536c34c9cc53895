// OZB images: the "ozImage" objects of a file and their pixels as 8-bit
// RGBA, one decoder for each format of OZB_FORMATS.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "tarn/ui/ozb.h"

namespace {

// Image slots (version 6 and later; earlier files number each one higher).
enum Slot : int {
  // slot_field adds the file's shift to these numbers, so use them only through it. kSlot4,
  // kSlot12 and kSlot22 are copied into OzbImageInfo and no decoder here reads them.
  kWidth = 2, kHeight = 3, kSlot4 = 4, kFormat = 11, kSlot12 = 12, kPixels = 13, kClut = 17, kStride = 19,
  kFlag = 20, kSlot22 = 22,
};
// The palette object's slots.
enum ClutSlot : int { kClutFormat = 2, kClutCount = 3, kClutEntrySize = 4, kClutBytes = 5 };

// Fixed-point v * 255 / 31, rounded down: 31 gives 255 and 16 gives 131. The argument must already
// be cut to five bits, or the result no longer fits a byte.
std::uint8_t widen5(std::uint32_t v) { return static_cast<std::uint8_t>((v * 2156535u) >> 18); }
// The same for six bits, v * 255 / 63 rounded down: 63 gives 255 and 32 gives 129.
std::uint8_t widen6(std::uint32_t v) { return static_cast<std::uint8_t>((v * 4244475u) >> 20); }

// Built from single bytes, so p may be at an odd address and the host's byte order plays no part.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Widened before the product, so two positive 32-bit sides cannot overflow it. A negative side
// would become a huge number; ozb_image_to_rgba turns those away before any decoder runs.
std::uint64_t texels(const OzbImageInfo& info) {
  return static_cast<std::uint64_t>(info.width) * static_cast<std::uint64_t>(info.height);
}

void put(std::uint8_t* out, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  out[0] = r, out[1] = g, out[2] = b, out[3] = a;
}

// Rows of a stride of their own: a picture at all, one row at least, and
// the last row's width inside the data.
bool rows_fit(const OzbImageInfo& info, std::uint64_t stride, std::uint64_t row) {
  // Divides instead of multiplying, so a huge stride cannot overflow the test. With row 8, stride
  // 16 and height 3 the data needs 2 * 16 + 8 = 40 bytes: (40 - 8) / 16 = 2 passes, while 39 bytes
  // give 1 and fail. The sign tests come first because callers have already widened the sizes, and
  // stride >= row keeps the divisor above zero.
  return info.pixels && info.width > 0 && info.height > 0 && stride >= row && info.pixel_size >= row &&
         (info.pixel_size - row) / stride >= static_cast<std::uint64_t>(info.height) - 1;
}

// Reads rows packed without padding and ignores row_stride, as do the RGBA8888 and RGB565
// decoders. Only the size is checked here; the picture pointer and the sides are checked by
// ozb_image_to_rgba.
bool decode_RGB888(const OzbImageInfo& info, std::uint8_t* out) {
  if (info.pixel_size < texels(info) * 3) return false;
  for (std::uint64_t i = 0; i < texels(info); ++i) {
    const std::uint8_t* p = info.pixels + 3 * i;
    put(out + 4 * i, p[0], p[1], p[2], 255);
  }
  return true;
}

bool decode_RGBA8888(const OzbImageInfo& info, std::uint8_t* out) {
  if (info.pixel_size < texels(info) * 4) return false;
  // Stored and wanted layouts are the same, so the texels are copied whole, alpha included.
  std::memcpy(out, info.pixels, texels(info) * 4);
  return true;
}

bool decode_RGB565(const OzbImageInfo& info, std::uint8_t* out) {
  if (info.pixel_size < texels(info) * 2) return false;
  for (std::uint64_t i = 0; i < texels(info); ++i) {
    const std::uint16_t v = le16(info.pixels + 2 * i);
    // Red is in the top five bits here, so 0xF800 is pure red; RGBA5551 has red in the lowest five
    // instead.
    put(out + 4 * i, widen5(v >> 11), widen6(v >> 5 & 63), widen5(v & 31), 255);
  }
  return true;
}

// These two pass on to the public decoders, which take a pointer and return an int, to give them
// the signature the table needs. Unlike the packed formats they follow row_stride.
bool decode_RGBA5551(const OzbImageInfo& info, std::uint8_t* out) { return ozb_image_decode_rgba5551(&info, out); }
bool decode_CLUT8(const OzbImageInfo& info, std::uint8_t* out) { return ozb_image_decode_clut_index8(&info, out); }

// The four colours of a DXT colour block, with three-colour mode when c0
// is not above c1; texel k's index at bits 2k..2k+1 of the word at byte 4.
void colour_block(const std::uint8_t* block, std::uint8_t out[64]) {
  // The comparison of the raw 16-bit values picks the mode, so c0 and c1 must stay unwidened for
  // it.
  const std::uint16_t c0 = le16(block), c1 = le16(block + 2);
  std::uint8_t colours[4][4];
  put(colours[0], widen5(c0 >> 11), widen6(c0 >> 5 & 63), widen5(c0 & 31), 255);
  put(colours[1], widen5(c1 >> 11), widen6(c1 >> 5 & 63), widen5(c1 & 31), 255);
  for (int ch = 0; ch < 3; ++ch) {
    const int a = colours[0][ch], b = colours[1][ch];
    if (c0 > c1) {
      // Thirds between the two end colours, rounded to nearest: with a = 255 and b = 0 the two
      // values are 170 and 85.
      colours[2][ch] = static_cast<std::uint8_t>((2 * a + b + 1) / 3);
      colours[3][ch] = static_cast<std::uint8_t>((a + 2 * b + 1) / 3);
    } else {
      colours[2][ch] = static_cast<std::uint8_t>((a + b) / 2);
      colours[3][ch] = 0;
    }
  }
  colours[2][3] = 255;
  // In three-colour mode index 3 is transparent black: its channels were set to 0 above and its
  // alpha is 0 here.
  colours[3][3] = c0 > c1 ? 255 : 0;
  for (int k = 0; k < 16; ++k) {
    // Four texels share a byte, lowest bits first: texel 6 is in byte 5, bits 4 and 5.
    std::memcpy(out + 4 * k, colours[(block[4 + k / 4] >> (2 * (k % 4))) & 3], 4);
  }
}

void alpha3_block(const std::uint8_t* block, std::uint8_t out[64]) {
  // The colour half follows the eight alpha bytes. It goes first because colour_block writes alpha
  // too, which the next loop must replace for all 16 texels.
  colour_block(block + 8, out);
  // Two texels share a byte, the even one in the low half: texel 5 is the high half of byte 2.
  // Times 17 spreads 0..15 over 0..255 exactly.
  for (int k = 0; k < 16; ++k) out[4 * k + 3] = static_cast<std::uint8_t>(((block[k / 2] >> (4 * (k % 2))) & 15) * 17);
}

// As in alpha3_block, the colour goes first and the alpha is written over it; here each texel
// picks one of eight alphas made from two end values.
void alpha5_block(const std::uint8_t* block, std::uint8_t out[64]) {
  colour_block(block + 8, out);
  const int a0 = block[0], a1 = block[1];
  int alphas[8] = {a0, a1};
  if (a0 > a1) {
    // Six steps between the ends, rounded to nearest: a0 = 255 and a1 = 0 give 219 for index 2.
    for (int i = 1; i < 7; ++i) alphas[1 + i] = ((7 - i) * a0 + i * a1 + 3) / 7;
  } else {
    // With a0 not above a1 there are four steps, and indices 6 and 7 stand for 0 and 255: a0 = 0
    // and a1 = 255 give 51 for index 2.
    for (int i = 1; i < 5; ++i) alphas[1 + i] = ((5 - i) * a0 + i * a1 + 2) / 5;
    alphas[6] = 0;
    alphas[7] = 255;
  }
  std::uint64_t bits = 0;
  // Joins the six index bytes into 48 bits, lowest byte first, because three-bit indices cross
  // byte borders. Texel 15 ends at bit 47.
  for (int i = 0; i < 6; ++i) bits |= std::uint64_t{block[2 + i]} << (8 * i);
  for (int k = 0; k < 16; ++k) out[4 * k + 3] = static_cast<std::uint8_t>(alphas[(bits >> (3 * k)) & 7]);
}

// 4x4 blocks in row-major block order; texels outside the image are dropped.
bool decode_blocks(const OzbImageInfo& info, std::uint8_t* out, std::uint64_t block_bytes,
                   void (*block)(const std::uint8_t*, std::uint8_t[64])) {
  const std::uint64_t w = static_cast<std::uint64_t>(info.width), h = static_cast<std::uint64_t>(info.height);
  // Sides round up to whole blocks: a picture 5 texels wide has 2 blocks across.
  const std::uint64_t across = (w + 3) / 4, down = (h + 3) / 4;
  // Counts whole blocks only, so a cut-off last block fails the picture before anything is read.
  if (info.pixel_size / block_bytes < across * down) return false;
  std::uint8_t texel[64];
  for (std::uint64_t by = 0; by < down; ++by) {
    for (std::uint64_t bx = 0; bx < across; ++bx) {
      block(info.pixels + (by * across + bx) * block_bytes, texel);
      for (std::uint64_t k = 0; k < 16; ++k) {
        // Texel 6 of a block is column 2, row 1. In a picture 5 wide the second block gives only
        // its first column, x = 4; the test below keeps the others from spilling into the next row
        // or past the end of out.
        const std::uint64_t x = 4 * bx + k % 4, y = 4 * by + k / 4;
        if (x < w && y < h) std::memcpy(out + 4 * (y * w + x), texel + 4 * k, 4);
      }
    }
  }
  return true;
}

bool decode_DXT1(const OzbImageInfo& info, std::uint8_t* out) { return decode_blocks(info, out, 8, colour_block); }
// The format list gives this layout a second number, and the table needs a function under each
// name.
bool decode_DXT1_ALT(const OzbImageInfo& info, std::uint8_t* out) { return decode_DXT1(info, out); }
bool decode_DXT3(const OzbImageInfo& info, std::uint8_t* out) { return decode_blocks(info, out, 16, alpha3_block); }
bool decode_DXT5(const OzbImageInfo& info, std::uint8_t* out) { return decode_blocks(info, out, 16, alpha5_block); }

struct Decoder {
  std::int32_t format;
  // out must hold width * height * 4 bytes. After false it may be partly written, so its contents
  // must not be used.
  bool (*decode)(const OzbImageInfo&, std::uint8_t*);
};
// The list in the header drives the table: a format added to OZB_FORMATS without a decode_
// function of the same name does not compile.
constexpr Decoder kDecoders[] = {
#define OZB_DECODER_ROW(name, number) {OZB_FORMAT_##name, decode_##name},
    OZB_FORMATS(OZB_DECODER_ROW)
#undef OZB_DECODER_ROW
};

// The one place where the shift of earlier files is applied, for image and palette slots alike.
// Callers must test the result for null.
const OzbField* slot_field(const OzbFile* file, const OzbObject* o, int slot) {
  return ozb_object_field(o, slot + file->slots_shifted);
}

// The memory block with data a reference field names, or null.
const OzbObject* block_of(const OzbFile* file, const OzbField* ref) {
  const OzbObject* m = ref ? ozb_object_by_index(file, static_cast<int>(ref->value)) : nullptr;
  return m && m->is_memory && m->memory && m->memory_size > 0 ? m : nullptr;
}

// False for a null object, a memory block or an object with no name, so callers can pass a
// lookup's result straight in.
bool named(const OzbObject* o, const char* name) { return o && !o->is_memory && o->name && !std::strcmp(o->name, name); }

// Fills the five palette fields together or not at all. When a part is missing they keep their
// zeros and the image is still listed; the CLUT8 decoder then refuses it for its null palette.
void palette_of(const OzbFile* file, const OzbObject* image, OzbImageInfo* info) {
  const OzbField* ref = slot_field(file, image, kClut);
  const OzbObject* clut = ref ? ozb_object_by_index(file, static_cast<int>(ref->value)) : nullptr;
  if (!named(clut, "ozClut")) return;
  const OzbField *format = slot_field(file, clut, kClutFormat), *count = slot_field(file, clut, kClutCount),
                 *entry = slot_field(file, clut, kClutEntrySize);
  const OzbObject* bytes = block_of(file, slot_field(file, clut, kClutBytes));
  if (!format || !count || !entry || !bytes) return;
  info->palette_format = static_cast<std::int32_t>(format->value);
  info->palette_count = static_cast<std::int32_t>(count->value);
  info->palette_entry_size = static_cast<std::int32_t>(entry->value);
  info->palette = bytes->memory;
  info->palette_size = bytes->memory_size;
}

}  // namespace

// Lets code outside this file decode one colour block without building an image around it.
void decode_dxt1_block(const std::uint8_t block[8], std::uint8_t out[64]) { colour_block(block, out); }

int ozb_image_decode_rgba5551(const OzbImageInfo* info, std::uint8_t* out) {
  if (!info || !out) return 0;
  const std::uint64_t w = static_cast<std::uint64_t>(info->width), h = static_cast<std::uint64_t>(info->height);
  // A positive row_stride wins, otherwise rows are taken as packed. Three texels with a stride of
  // 8 leave 2 padding bytes per row, which the loop steps over.
  const std::uint64_t stride = info->row_stride > 0 ? static_cast<std::uint64_t>(info->row_stride) : 2 * w;
  // Must come before the loop: it also rejects zero and negative sides, which the conversions
  // above turned into huge values.
  if (!rows_fit(*info, stride, 2 * w)) return 0;
  for (std::uint64_t y = 0; y < h; ++y) {
    for (std::uint64_t x = 0; x < w; ++x) {
      const std::uint16_t v = le16(info->pixels + y * stride + 2 * x);
      // Red is in the low five bits and the top bit is alpha, so 0x801F is opaque red.
      put(out + 4 * (y * w + x), widen5(v & 31), widen5(v >> 5 & 31), widen5(v >> 10 & 31), v & 0x8000 ? 255 : 0);
    }
  }
  return 1;
}

int ozb_image_decode_clut_index8(const OzbImageInfo* info, std::uint8_t* out) {
  if (!info || !out) return 0;
  const std::uint64_t w = static_cast<std::uint64_t>(info->width), h = static_cast<std::uint64_t>(info->height);
  const std::uint64_t stride = info->row_stride >= 1 ? static_cast<std::uint64_t>(info->row_stride) : w;
  // These two are converted before their sign is known. The test below looks at the signed fields
  // first, so a negative count or entry size never reaches the division or the loop.
  const std::uint64_t count = static_cast<std::uint64_t>(info->palette_count);
  const std::uint64_t entry = static_cast<std::uint64_t>(info->palette_entry_size);
  // The last entry needs only its first four bytes inside the palette: two entries of 8 bytes need
  // 12, since (12 - 4) / 8 = 1. The tests run left to right, so the size is known to be at least 4
  // before the subtraction and the entry size to be above 3 before the division.
  if (!rows_fit(*info, stride, w) || info->palette_format != OZB_FORMAT_RGBA8888 || info->palette_count <= 0 ||
      info->palette_entry_size <= 3 || !info->palette || info->palette_size <= 3 ||
      (info->palette_size - 4) / entry < count - 1) {
    return 0;
  }
  for (std::uint64_t y = 0; y < h; ++y) {
    for (std::uint64_t x = 0; x < w; ++x) {
      const std::uint8_t index = info->pixels[y * stride + x];
      // A palette may have fewer than 256 entries; a single index past its end fails the whole
      // picture, even with earlier rows already written.
      if (index >= count) return 0;
      // Entries may be longer than four bytes; only the first four are the colour.
      std::memcpy(out + 4 * (y * w + x), info->palette + index * entry, 4);
    }
  }
  return 1;
}

// Lists images in object order and stops at capacity, so a caller with room for one gets the first
// usable image. Returns how many entries of out were filled.
int ozb_find_images(const OzbFile* file, OzbImageInfo* out, int capacity) {
  if (!file || !out || capacity <= 0 || !file->objects) return 0;
  int found = 0;
  for (std::uint32_t i = 0; i < file->object_count && found < capacity; ++i) {
    const OzbObject* o = &file->objects[i];
    if (!o->present || !named(o, "ozImage")) continue;
    const OzbField *width = slot_field(file, o, kWidth), *height = slot_field(file, o, kHeight),
                   *format = slot_field(file, o, kFormat);
    const OzbObject* pixels = block_of(file, slot_field(file, o, kPixels));
    // An image without its sizes, format or pixel data is passed over and takes no entry in out.
    if (!width || !height || !format || !pixels) continue;
    // Starts at zero, so the optional slots below read as 0 when the file lacks them; a zero
    // row_stride then means packed rows to the decoders.
    OzbImageInfo info{};
    info.width = static_cast<std::int32_t>(width->value);
    info.height = static_cast<std::int32_t>(height->value);
    info.format = static_cast<std::int32_t>(format->value);
    if (const OzbField* f = slot_field(file, o, kSlot4)) info.slot4 = static_cast<std::int32_t>(f->value);
    if (const OzbField* f = slot_field(file, o, kSlot12)) info.slot12 = static_cast<std::int32_t>(f->value);
    if (const OzbField* f = slot_field(file, o, kStride)) info.row_stride = static_cast<std::int32_t>(f->value);
    const OzbField* flag = slot_field(file, o, kFlag);
    // A missing flag counts as set; only a stored 0 clears it.
    info.flag = !flag || flag->value != 0;
    // Points at the file's own block, not at a copy, so the entry is of use only while that memory
    // lives.
    info.pixels = pixels->memory;
    info.pixel_size = pixels->memory_size;
    if (const OzbField* f = slot_field(file, o, kSlot22)) info.slot22 = f->data;
    palette_of(file, o, &info);
    out[found++] = info;
  }
  return found;
}

// Returns a malloc'd buffer the caller must free, or null with *out_size at 0. out_size itself may
// be null.
std::uint8_t* ozb_image_to_rgba(const OzbImageInfo* info, int* out_size) {
  if (out_size) *out_size = 0;
  if (!info || !info->pixels || info->width <= 0 || info->height <= 0) return nullptr;
  const std::uint64_t bytes = texels(*info) * 4;
  // The size is handed back as an int. The product cannot wrap first: even two sides of INT_MAX
  // times 4 stay below 2^64.
  if (bytes > INT_MAX) return nullptr;
  const Decoder* decoder = nullptr;
  for (const Decoder& d : kDecoders) {
    if (d.format == info->format) decoder = &d;
  }
  if (!decoder) return nullptr;
  auto* out = static_cast<std::uint8_t*>(std::malloc(bytes));
  if (!out) return nullptr;
  // A decoder refuses when the data is too short for the picture, so the buffer is given up here
  // and no half-drawn picture gets out.
  if (!decoder->decode(*info, out)) {
    std::free(out);
    return nullptr;
  }
  if (out_size) *out_size = static_cast<int>(bytes);
  return out;
}
