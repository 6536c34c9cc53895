// A reader of the engine's OZB scene files, enough to find the images one
// holds and decode an image to 8-bit RGBA. The file is read whole and its
// meta-fields, meta-objects, entries, directory, objects and memory blocks
// indexed; every count, length, index and name is checked against its
// section and the file, so a malformed file yields less, never a read past
// its bytes. Everything returned belongs to the OzbFile and goes with
// ozb_close, except the RGBA buffer, which the caller frees with free().
#pragma once

#include <cstdint>

// The pixel formats an image may have: X(name, number).
#define OZB_FORMATS(X) \
  X(RGB888, 5)         \
  X(RGBA8888, 7)       \
  X(RGBA5551, 8)       \
  X(RGB565, 10)        \
  X(DXT1, 13)          \
  X(DXT1_ALT, 14)      \
  X(DXT3, 15)          \
  X(DXT5, 16)          \
  X(CLUT8, 0x10000)

enum OzbFormat : std::int32_t {
#define OZB_FORMAT_ENUM(name, number) OZB_FORMAT_##name = number,
  OZB_FORMATS(OZB_FORMAT_ENUM)
#undef OZB_FORMAT_ENUM
};

// One field record of a meta-object: the meta-field (type) index, the slot
// and the value's size in bytes.
struct OzbFieldRecord {
  std::uint16_t metafield, slot, size;
};

struct OzbMetaObject {
  char* name;
  std::uint32_t kept;  // the record's fifth word
  std::uint32_t field_count;
  OzbFieldRecord* fields;
};

struct OzbField {
  std::int16_t slot;
  std::uint16_t metafield;
  std::uint32_t size;
  std::uint32_t value;     // references, scalars, a float's bits
  std::uint8_t* data;      // strings (NUL-terminated) and arrays, else null
  std::uint64_t data_size;
  char type[32];
};

// One directory element: a memory block or an object.
struct OzbObject {
  int present;  // 0 for an element whose entry index the file does not hold
  int is_memory;
  char* name;   // its meta-object's; a memory block's element meta-object's
  std::uint32_t field_count;
  OzbField* fields;
  std::uint8_t* memory;  // a memory block's bytes
  std::uint64_t memory_size;
};

struct OzbFile {
  std::uint32_t header[10];
  std::uint32_t magic, version;
  int flag28, flag29, flag30, flag31;
  std::int64_t info_index;  // -1 when the file has none
  std::uint8_t* image;
  std::uint64_t size;
  std::uint32_t object_count;  // the directory's elements
  OzbObject* objects;
  int little_endian;
  int slots_shifted;  // version 5 or earlier: every slot one higher
  std::uint32_t meta_count;
  OzbMetaObject* metas;
  std::uint32_t metafield_count;
  char** metafield_names;
};

// An "ozImage" object's members; slot numbers of version 6 and later.
struct OzbImageInfo {
  std::int32_t width, height;
  std::int32_t slot4;
  std::int32_t format;
  std::int32_t slot12;
  std::int32_t row_stride;  // 0: rows packed
  std::int32_t flag;
  const std::uint8_t* pixels;
  std::uint64_t pixel_size;
  const std::uint8_t* slot22;
  std::int32_t palette_format, palette_count, palette_entry_size;
  const std::uint8_t* palette;
  std::uint64_t palette_size;
};

// 0, or -1 when the file cannot be read whole, is shorter than 48 bytes,
// has neither magic, or memory runs out; the OzbFile is all zero then.
int ozb_open(OzbFile* file, const char* path);
void ozb_close(OzbFile* file);

// The images in directory order, at most capacity; an "ozImage" without
// width, height, format or pixels is skipped.
int ozb_find_images(const OzbFile* file, OzbImageInfo* out, int capacity);
// A new width x height x 4 RGBA buffer, rows as stored; null with size 0
// for no image, an unknown format, too few bytes for the format, an output
// above INT32_MAX bytes or no memory.
std::uint8_t* ozb_image_to_rgba(const OzbImageInfo* info, int* out_size);

const OzbObject* ozb_object_by_index(const OzbFile* file, int index);
// The first field with that slot, or null.
const OzbField* ozb_object_field(const OzbObject* object, int slot);
const OzbMetaObject* ozb_meta_by_index(const OzbFile* file, int index);
// "" when index is out of range.
const char* ozb_metafield_name(const OzbFile* file, unsigned index);
// A malloc'd copy; null for null.
char* ozb_duplicate_string(const char* text);

// The decoders: one 8-byte DXT1 block to 16 RGBA texels (row by row); an
// RGBA5551 or CLUT8 image into out (width x height x 4), 1 or 0.
void decode_dxt1_block(const std::uint8_t block[8], std::uint8_t out[64]);
int ozb_image_decode_rgba5551(const OzbImageInfo* info, std::uint8_t* out);
int ozb_image_decode_clut_index8(const OzbImageInfo* info, std::uint8_t* out);
