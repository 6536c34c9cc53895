// Bounded reading of PE32 structures, shared by the mapper (over the file
// and the freshly copied image) and the readers of mapped images.
#pragma once

#include <cstdint>
#include <cstring>

#include "tarn/native/pe_image.h"

namespace tarn::native::pe {

enum Directory : int { kExports = 0, kImports = 1, kRelocations = 5, kTls = 9, kDirectories = 16 };

// A byte range that every read is checked against.
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::uint8_t* data, std::uint64_t size) : data_(data), size_(size) {}

  std::uint64_t size() const { return size_; }
  std::uint8_t* data() const { return data_; }
  bool has(std::uint64_t off, std::uint64_t len) const { return off <= size_ && len <= size_ - off; }
  bool u16(std::uint64_t off, std::uint32_t* out) const {
    if (!has(off, 2)) return false;
    *out = data_[off] | data_[off + 1] << 8;
    return true;
  }
  bool u32(std::uint64_t off, std::uint32_t* out) const {
    if (!has(off, 4)) return false;
    *out = static_cast<std::uint32_t>(data_[off]) | static_cast<std::uint32_t>(data_[off + 1]) << 8 |
           static_cast<std::uint32_t>(data_[off + 2]) << 16 | static_cast<std::uint32_t>(data_[off + 3]) << 24;
    return true;
  }
  bool put_u32(std::uint64_t off, std::uint32_t v) const {
    if (!has(off, 4)) return false;
    for (int i = 0; i < 4; ++i) data_[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
    return true;
  }
  // The NUL-terminated text at off; null when it does not end inside.
  const char* text(std::uint64_t off) const {
    if (off >= size_) return nullptr;
    const void* nul = std::memchr(data_ + off, 0, size_ - off);
    return nul ? reinterpret_cast<const char*>(data_ + off) : nullptr;
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
};

struct DataDirectory {
  std::uint32_t rva;
  std::uint32_t size;
  bool operator==(const DataDirectory&) const = default;
};

struct Headers {
  std::uint32_t pe_offset;  // e_lfanew
  std::uint32_t characteristics;
  std::uint32_t sections;
  std::uint32_t section_table;  // file offset of the first section header
  std::uint32_t entry_rva;
  std::uint32_t image_base;
  std::uint32_t size_of_image;
  std::uint32_t size_of_headers;
  DataDirectory dirs[kDirectories];  // entries the header does not hold read as zero
  std::uint32_t extent;  // bytes from the start of the image that these fields come from
  bool operator==(const Headers&) const = default;
};

inline constexpr std::uint32_t kSectionHeaderSize = 40;

enum class HeaderStatus { ok, too_short, no_mz, no_pe, not_pe32 };

// The DOS, file and optional headers; h->pe_offset is set before no_pe and
// the magic is stored in *magic before not_pe32.
HeaderStatus read_headers(const Bytes& b, Headers* h, std::uint32_t* magic);

// One section header.
struct Section {
  std::uint32_t virtual_size;
  std::uint32_t rva;
  std::uint32_t raw_size;
  std::uint32_t raw_pointer;
};
bool read_section(const Bytes& b, const Headers& h, std::uint32_t index, Section* out);

// What makes an image unusable, in words for the one refusal line.
struct Defect {
  bool found = false;
  char text[192] = {};
  void set(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// Checks every import descriptor, lookup entry, name and slot, the export
// tables and the TLS directory against the image.
void check_tables(const Bytes& image, const Headers& h, Defect* defect);

// The image mapped at base, bounded by its SizeOfImage; an empty range when
// base holds no readable image.
Bytes mapped_image(std::uint32_t base, Headers* h);

}  // namespace tarn::native::pe
