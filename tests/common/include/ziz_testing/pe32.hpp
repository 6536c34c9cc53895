// A PE32 writer for loader tests: images laid out field by field, so a test
// can state exactly which structure is wrong, and the offsets of the fields
// that mutations patch in existing images.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ziz::testing {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t get_u16(const Bytes& b, std::size_t off);
std::uint32_t get_u32(const Bytes& b, std::size_t off);
void put_u16(Bytes& b, std::size_t off, std::uint32_t v);
void put_u32(Bytes& b, std::size_t off, std::uint32_t v);
// Appends v little-endian.
void add_u16(Bytes& b, std::uint32_t v);
void add_u32(Bytes& b, std::uint32_t v);

namespace pe32 {
// Offsets inside the file header (after "PE\0\0").
inline constexpr std::size_t kNumberOfSections = 2;
inline constexpr std::size_t kSizeOfOptionalHeader = 16;
inline constexpr std::size_t kCharacteristics = 18;
// Offsets inside the optional header.
inline constexpr std::size_t kMagic = 0;
inline constexpr std::size_t kEntryPoint = 16;
inline constexpr std::size_t kImageBase = 28;
inline constexpr std::size_t kSizeOfImage = 56;
inline constexpr std::size_t kSizeOfHeaders = 60;
inline constexpr std::size_t kNumberOfRvaAndSizes = 92;
inline constexpr std::size_t kDirectories = 96;
// Offsets inside a section header.
inline constexpr std::size_t kSectionVirtualSize = 8;
inline constexpr std::size_t kSectionRva = 12;
inline constexpr std::size_t kSectionRawSize = 16;
inline constexpr std::size_t kSectionRawPointer = 20;
inline constexpr std::size_t kSectionHeaderSize = 40;

inline constexpr int kExportDirectory = 0;
inline constexpr int kImportDirectory = 1;
inline constexpr int kRelocationDirectory = 5;
inline constexpr int kTlsDirectory = 9;
}  // namespace pe32

// Where the headers of an existing image are, from its own e_lfanew and
// SizeOfOptionalHeader.
struct Pe32Offsets {
  std::size_t pe = 0;             // the "PE\0\0" signature
  std::size_t file_header = 0;    // pe + 4
  std::size_t optional = 0;       // pe + 24
  std::size_t section_table = 0;  // first section header
  std::uint32_t sections = 0;

  std::size_t directory(int i) const { return optional + pe32::kDirectories + 8 * static_cast<std::size_t>(i); }
  std::size_t section(std::uint32_t i) const { return section_table + pe32::kSectionHeaderSize * i; }
};
// False when the bytes do not hold the headers of a PE file.
bool pe32_offsets(const Bytes& image, Pe32Offsets* out);
// The file offset of an RVA, through the section table; false when no
// section's raw data holds it.
bool pe32_file_offset(const Bytes& image, std::uint32_t rva, std::size_t* out);

struct Pe32Section {
  std::string name = ".data";
  std::uint32_t rva = 0x1000;
  std::optional<std::uint32_t> virtual_size;  // default: data size
  Bytes data;
  std::optional<std::uint32_t> raw_size;     // default: data size rounded up to 0x200
  std::optional<std::uint32_t> raw_pointer;  // default: right after the previous section
  std::uint32_t characteristics = 0xE0000060;  // code, data, read, write, execute
};

struct Pe32Image {
  std::uint32_t image_base = 0x10000000;
  bool dll = true;
  std::uint16_t magic = 0x10B;
  std::uint32_t entry_rva = 0x1000;
  std::uint32_t pe_offset = 0x80;
  std::optional<std::uint32_t> size_of_image;    // default: end of the last section, page-aligned
  std::optional<std::uint32_t> size_of_headers;  // default: the headers rounded up to 0x200
  std::uint32_t directory_count = 16;            // NumberOfRvaAndSizes
  std::array<std::pair<std::uint32_t, std::uint32_t>, 16> directories{};  // {rva, size}
  std::vector<Pe32Section> sections;

  void set_directory(int index, std::uint32_t rva, std::uint32_t size) { directories[index] = {rva, size}; }
  Bytes build() const;
};

// Built tables: their bytes (to place at the RVA they were built for) and
// the directory entry that points at them.
struct Pe32Table {
  Bytes data;
  std::uint32_t rva = 0;
  std::uint32_t size = 0;
};

struct Pe32Import {
  std::string name;           // empty for an import by ordinal
  std::uint32_t ordinal = 0;  // by ordinal when name is empty
};

struct Pe32ImportDll {
  std::string dll;
  std::vector<Pe32Import> imports;
  bool lookup_table = true;  // false: OriginalFirstThunk is 0 and the slots hold the lookups
};

struct Pe32Imports : Pe32Table {
  std::vector<std::uint32_t> slots;  // RVA of each import's address slot, in order
};
Pe32Imports pe32_imports(std::uint32_t rva, const std::vector<Pe32ImportDll>& dlls);

// Named exports {name, function RVA}; the name table is sorted as linkers
// sort it.
Pe32Table pe32_exports(std::uint32_t rva, const std::string& dll,
                       std::vector<std::pair<std::string, std::uint32_t>> exports);

struct Pe32RelocBlock {
  std::uint32_t page_rva = 0;
  std::vector<std::uint16_t> entries;    // type << 12 | offset
  std::optional<std::uint32_t> size;     // default: 8 + 2 per entry
};
Pe32Table pe32_relocations(std::uint32_t rva, const std::vector<Pe32RelocBlock>& blocks);

// Writes the bytes to a file; false on failure.
bool write_bytes(const std::string& path, const Bytes& bytes);
// The whole file; empty when it cannot be read.
Bytes read_bytes(const std::string& path);

}  // namespace ziz::testing
