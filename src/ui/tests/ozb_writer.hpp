// A test-side writer of OZB files: meta-fields, meta-objects, objects and
// memory blocks laid out as the engine's files are, in either byte order
// and in the versions the reader tells apart. Structure, references and
// string lengths follow the file's order; other scalars are written
// little-endian, as the reader composes them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace ziz::ozb {

using Bytes = std::vector<std::uint8_t>;

struct WriterOptions {
  std::uint32_t version = 6;
  bool big_endian = false;
  bool info = false;    // flag 31: an info index after the directory
  bool blocks = false;  // flags 28 and 30: the two optional blocks
};

// One field of an object: its type's full meta-field name, its slot and
// its value bytes as the file holds them.
struct Field {
  std::string type;
  std::uint16_t slot;
  Bytes value;
  std::uint16_t size;  // the record's size; the value's size when 0
};

class Writer {
 public:
  explicit Writer(WriterOptions options = {});

  // Value bytes: a scalar (little-endian), a reference or string length
  // word (the file's order), a counted string of version 7 or earlier, raw
  // bytes padded to 4.
  Bytes scalar(std::uint32_t v) const;
  Bytes word(std::uint32_t v) const;
  Bytes counted_string(const std::string& text) const;
  static Bytes padded(Bytes bytes);

  // A directory element; its directory index.
  int object(const std::string& meta, const std::vector<Field>& fields);
  int memory(const Bytes& bytes, const std::string& element_meta);
  // An "ozImage" with the slots of its version (one higher before 6), its
  // pixels a memory block; clut is the directory index of an "ozClut" or -1.
  int image(std::int32_t width, std::int32_t height, std::int32_t format, const Bytes& pixels, int clut = -1,
            std::int32_t stride = 0);
  int clut(std::int32_t format, std::int32_t count, std::int32_t entry_size, const Bytes& entries);
  // The slot of a version-6 slot number in this file.
  std::uint16_t slot(std::uint16_t v6) const { return static_cast<std::uint16_t>(v6 + (options_.version < 6)); }

  // Directory entries that name an entry index past the entries.
  void bad_directory_index() { bad_index_ = true; }
  Bytes build() const;

 private:
  struct MetaObject {
    std::string name;
    std::vector<std::uint16_t> metafields, slots, sizes;
  };
  struct Element {
    bool memory;
    std::uint32_t meta;
    Bytes values;  // an object's field values; a memory block's bytes
  };
  std::uint16_t metafield(const std::string& name);
  std::uint32_t metaobject(const std::string& name, const std::vector<Field>& fields);
  void put32(Bytes& out, std::uint32_t v) const;
  void put16(Bytes& out, std::uint16_t v) const;

  WriterOptions options_;
  std::vector<std::string> metafields_;
  std::vector<MetaObject> metas_;
  std::vector<Element> elements_;
  bool bad_index_ = false;
};

// The bytes of a file written to a temporary path that lives as long as it.
class TempFile {
 public:
  explicit TempFile(const Bytes& bytes);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

}  // namespace ziz::ozb
