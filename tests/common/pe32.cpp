/*
 * Builds PE32 images and their import, export and relocation tables as little-endian bytes, and
 * reads back enough of an image to locate its headers and sections. The table builders take the
 * RVA their bytes will be placed at, because the addresses inside are absolute RVAs; the caller
 * puts the data in a section at that RVA and enters rva and size as a directory.
 * Pe32Image::build() then writes the headers in file order and the section data after them.
 * Overrides are written as given, without consistency checks, so that a test can produce a
 * malformed image.
 */
#include "ziz_testing/pe32.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace ziz::testing {
namespace {

constexpr std::uint32_t kFileAlignment = 0x200;
constexpr std::uint32_t kSectionAlignment = 0x1000;

// Rounds up to a multiple of a: 0x201 with 0x200 gives 0x400, while 0 stays 0.
std::uint32_t align_up(std::uint32_t v, std::uint32_t a) { return (v + a - 1) / a * a; }

void add_text(Bytes& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}

// Only ever grows the buffer; bytes already past size are kept.
void pad_to(Bytes& b, std::size_t size) {
  if (b.size() < size) b.resize(size, 0);
}

}  // namespace

// Does no bounds check: off and off + 1 must lie inside b, and the other get and put helpers ask
// the same of their ranges.
std::uint32_t get_u16(const Bytes& b, std::size_t off) { return b[off] | b[off + 1] << 8; }

std::uint32_t get_u32(const Bytes& b, std::size_t off) {
  return get_u16(b, off) | get_u16(b, off + 2) << 16;
}

void put_u16(Bytes& b, std::size_t off, std::uint32_t v) {
  b[off] = static_cast<std::uint8_t>(v);
  b[off + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(Bytes& b, std::size_t off, std::uint32_t v) {
  put_u16(b, off, v);
  put_u16(b, off + 2, v >> 16);
}

void add_u16(Bytes& b, std::uint32_t v) {
  b.resize(b.size() + 2);
  put_u16(b, b.size() - 2, v);
}

void add_u32(Bytes& b, std::uint32_t v) {
  b.resize(b.size() + 4);
  put_u32(b, b.size() - 4, v);
}

bool pe32_offsets(const Bytes& image, Pe32Offsets* out) {
  // 64 bytes is the DOS header, whose last field, at 0x3C, holds the offset of the PE signature.
  if (image.size() < 64 || image[0] != 'M' || image[1] != 'Z') return false;
  std::size_t pe = get_u32(image, 0x3C);
  // 24 bytes are the signature and the 20-byte file header, which makes the two reads below valid.
  // The optional header and the section table are not checked against the image size here.
  if (pe + 24 > image.size() || get_u32(image, pe) != 0x00004550) return false;
  out->pe = pe;
  out->file_header = pe + 4;
  out->optional = pe + 24;
  // The table follows the optional header at its stated size: with pe 0x80 and size 224, optional
  // is 0x98 and the table starts at 0x178.
  out->section_table = out->optional + get_u16(image, out->file_header + pe32::kSizeOfOptionalHeader);
  out->sections = get_u16(image, out->file_header + pe32::kNumberOfSections);
  return true;
}

bool pe32_file_offset(const Bytes& image, std::uint32_t rva, std::size_t* out) {
  Pe32Offsets o;
  if (!pe32_offsets(image, &o)) return false;
  for (std::uint32_t i = 0; i < o.sections; ++i) {
    std::size_t s = o.section(i);
    // The section count comes from the image itself, so each header is checked before it is read.
    if (s + pe32::kSectionHeaderSize > image.size()) return false;
    std::uint32_t va = get_u32(image, s + pe32::kSectionRva);
    std::uint32_t raw = get_u32(image, s + pe32::kSectionRawSize);
    // Testing rva >= va first keeps the unsigned subtraction from wrapping. With va 0x1000 and raw
    // size 0x200, 0x11FF is found and 0x1200 is not, even if the virtual size reaches further.
    if (rva >= va && rva - va < raw) {
      *out = get_u32(image, s + pe32::kSectionRawPointer) + (rva - va);
      return true;
    }
  }
  return false;
}

Bytes Pe32Image::build() const {
  // The usual 16 directories give 96 + 128 = 224 bytes.
  const std::uint32_t opt_size = static_cast<std::uint32_t>(pe32::kDirectories) + 8 * directory_count;
  const std::uint32_t headers_end =
      pe_offset + 24 + opt_size + static_cast<std::uint32_t>(pe32::kSectionHeaderSize * sections.size());
  // With the defaults and one section the headers end at 128 + 24 + 224 + 40 = 416, which rounds
  // up to 0x200.
  const std::uint32_t headers = size_of_headers.value_or(align_up(headers_end, kFileAlignment));

  std::uint32_t image_end = align_up(headers, kSectionAlignment);
  for (const Pe32Section& s : sections) {
    std::uint32_t vsize = s.virtual_size.value_or(static_cast<std::uint32_t>(s.data.size()));
    // An empty section counts as one byte, so one at 0x1000 still takes a page and moves the end
    // to 0x2000.
    image_end = std::max(image_end, align_up(s.rva + std::max<std::uint32_t>(vsize, 1), kSectionAlignment));
  }

  // pe_offset must be at least 0x40, since the field at 0x3C is written into this block.
  Bytes b(pe_offset, 0);
  b[0] = 'M';
  b[1] = 'Z';
  put_u32(b, 0x3C, pe_offset);
  add_u32(b, 0x00004550);
  add_u16(b, 0x14C);
  add_u16(b, static_cast<std::uint32_t>(sections.size()));
  add_u32(b, 0);  // time stamp
  add_u32(b, 0);  // symbol table
  add_u32(b, 0);  // symbols
  add_u16(b, opt_size);
  add_u16(b, 0x0102 | (dll ? 0x2000 : 0));  // executable, 32-bit, DLL

  add_u16(b, magic);
  add_u16(b, 0);  // linker version
  for (int i = 0; i < 3; ++i) add_u32(b, 0);  // code and data sizes
  add_u32(b, entry_rva);
  add_u32(b, 0x1000);  // base of code
  add_u32(b, 0x1000);  // base of data
  add_u32(b, image_base);
  add_u32(b, kSectionAlignment);
  add_u32(b, kFileAlignment);
  add_u32(b, 4);  // OS version
  add_u32(b, 0);  // image version
  add_u32(b, 4);  // subsystem version
  add_u32(b, 0);  // Win32 version
  add_u32(b, size_of_image.value_or(image_end));
  add_u32(b, headers);
  add_u32(b, 0);  // checksum
  add_u16(b, 3);  // console subsystem
  add_u16(b, 0);  // DLL characteristics
  for (std::uint32_t v : {0x100000u, 0x1000u, 0x100000u, 0x1000u}) add_u32(b, v);  // stack and heap
  add_u32(b, 0);  // loader flags
  add_u32(b, directory_count);
  // directory_count may differ from the array's 16: a smaller count drops the later entries, a
  // larger one writes zero pairs for the excess.
  for (std::uint32_t i = 0; i < directory_count; ++i) {
    add_u32(b, i < directories.size() ? directories[i].first : 0);
    add_u32(b, i < directories.size() ? directories[i].second : 0);
  }

  std::uint32_t raw_at = headers;
  std::vector<std::uint32_t> pointers;
  for (const Pe32Section& s : sections) {
    std::uint32_t data = static_cast<std::uint32_t>(s.data.size());
    std::uint32_t pointer = s.raw_pointer.value_or(raw_at);
    pointers.push_back(pointer);
    // Taking the maximum means an explicit pointer to an earlier place does not pull the following
    // sections back with it.
    raw_at = std::max(raw_at, pointer + align_up(data, kFileAlignment));
    Bytes name(8, 0);
    // A name of eight or more characters fills the field with no terminating zero; longer ones are
    // cut.
    std::copy_n(s.name.begin(), std::min<std::size_t>(8, s.name.size()), name.begin());
    b.insert(b.end(), name.begin(), name.end());
    add_u32(b, s.virtual_size.value_or(data));
    add_u32(b, s.rva);
    add_u32(b, s.raw_size.value_or(align_up(data, kFileAlignment)));
    add_u32(b, pointer);
    add_u32(b, 0);  // relocations
    add_u32(b, 0);  // line numbers
    add_u32(b, 0);  // counts
    add_u32(b, s.characteristics);
  }
  pad_to(b, headers);
  // Data goes in on a second pass, once the whole section table is written, at the pointers the
  // first pass recorded.
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const Pe32Section& s = sections[i];
    // Default raw sizes are padded in the file; an explicit one is a claim
    // the file may not back.
    std::size_t end = pointers[i] + (s.raw_size ? s.data.size() : align_up(static_cast<std::uint32_t>(s.data.size()), kFileAlignment));
    // The copy below overwrites in place and cannot extend the buffer, so the padding has to come
    // first.
    pad_to(b, end);
    std::copy(s.data.begin(), s.data.end(), b.begin() + pointers[i]);
  }
  return b;
}

Pe32Imports pe32_imports(std::uint32_t rva, const std::vector<Pe32ImportDll>& dlls) {
  Pe32Imports t;
  // The extra 20-byte descriptor stays zero and ends the list.
  const std::uint32_t descriptors = static_cast<std::uint32_t>(20 * (dlls.size() + 1));
  std::uint32_t pos = descriptors;
  std::vector<std::uint32_t> lookup_at, slots_at;
  // Sizes every table before any string is placed, so that pos is final when string RVAs are
  // computed. One DLL with two imports has 40 bytes of descriptors, lookups at 40, slots at 52 and
  // strings from 64.
  for (const Pe32ImportDll& d : dlls) {
    // One more entry than there are imports, left zero as the terminator.
    std::uint32_t table = static_cast<std::uint32_t>(4 * (d.imports.size() + 1));
    lookup_at.push_back(d.lookup_table ? pos : 0);
    if (d.lookup_table) pos += table;
    slots_at.push_back(pos);
    pos += table;
  }
  Bytes strings;
  std::vector<std::vector<std::uint32_t>> lookups(dlls.size());
  std::vector<std::uint32_t> dll_names;
  for (std::size_t i = 0; i < dlls.size(); ++i) {
    for (const Pe32Import& imp : dlls[i].imports) {
      if (imp.name.empty()) {
        // The top bit marks an import by ordinal, so no name string is written.
        lookups[i].push_back(0x80000000u | imp.ordinal);
        continue;
      }
      // Points at the hint, which sits directly before the name; the size is taken before either
      // is appended.
      lookups[i].push_back(rva + pos + static_cast<std::uint32_t>(strings.size()));
      add_u16(strings, 0);  // hint
      add_text(strings, imp.name);
      // Keeps the next hint at an even offset within the strings.
      if (strings.size() % 2) strings.push_back(0);
    }
  }
  for (const Pe32ImportDll& d : dlls) {
    dll_names.push_back(rva + pos + static_cast<std::uint32_t>(strings.size()));
    add_text(strings, d.dll);
  }
  t.data.assign(pos, 0);
  for (std::size_t i = 0; i < dlls.size(); ++i) {
    std::size_t at = 20 * i;
    // Zero can mean "no lookup table" because real tables start after the descriptors, never at
    // offset 0.
    put_u32(t.data, at, lookup_at[i] ? rva + lookup_at[i] : 0);
    put_u32(t.data, at + 12, dll_names[i]);
    put_u32(t.data, at + 16, rva + slots_at[i]);
    for (std::size_t j = 0; j < lookups[i].size(); ++j) {
      if (lookup_at[i]) put_u32(t.data, lookup_at[i] + 4 * j, lookups[i][j]);
      // The slots hold the same values as the lookups until a loader overwrites them with
      // addresses.
      put_u32(t.data, slots_at[i] + 4 * j, lookups[i][j]);
      t.slots.push_back(rva + slots_at[i] + static_cast<std::uint32_t>(4 * j));
    }
  }
  t.data.insert(t.data.end(), strings.begin(), strings.end());
  t.rva = rva;
  // The directory size covers only the descriptors, while data also holds the tables and strings.
  t.size = descriptors;
  return t;
}

Pe32Table pe32_exports(std::uint32_t rva, const std::string& dll,
                       std::vector<std::pair<std::string, std::uint32_t>> exports) {
  // Pairs sort by name first; loaders may search the name table by bisection, which needs that
  // order.
  std::sort(exports.begin(), exports.end());
  const std::uint32_t n = static_cast<std::uint32_t>(exports.size());
  const std::uint32_t functions = rva + 40, names = functions + 4 * n, ordinals = names + 4 * n;
  Pe32Table t;
  Bytes strings;
  // An offset into data, not an RVA: two exports give 40 + 8 + 8 + 4 = 60.
  std::uint32_t strings_at = ordinals + 2 * n - rva;
  std::uint32_t dll_name = rva + strings_at;
  add_text(strings, dll);
  std::vector<std::uint32_t> name_rvas;
  for (const auto& e : exports) {
    name_rvas.push_back(rva + strings_at + static_cast<std::uint32_t>(strings.size()));
    add_text(strings, e.first);
  }
  t.data.assign(strings_at, 0);
  put_u32(t.data, 12, dll_name);
  put_u32(t.data, 16, 1);  // ordinal base
  put_u32(t.data, 20, n);
  put_u32(t.data, 24, n);
  put_u32(t.data, 28, functions);
  put_u32(t.data, 32, names);
  put_u32(t.data, 36, ordinals);
  for (std::uint32_t i = 0; i < n; ++i) {
    put_u32(t.data, functions - rva + 4 * i, exports[i].second);
    put_u32(t.data, names - rva + 4 * i, name_rvas[i]);
    // This table holds indexes into the function table, without the ordinal base: index 0 is
    // exported as ordinal 1.
    put_u16(t.data, ordinals - rva + 2 * i, i);
  }
  t.data.insert(t.data.end(), strings.begin(), strings.end());
  t.rva = rva;
  // Spans the strings too. A function RVA inside this range would be read as a forwarder string,
  // so exported functions must lie outside it.
  t.size = static_cast<std::uint32_t>(t.data.size());
  return t;
}

Pe32Table pe32_relocations(std::uint32_t rva, const std::vector<Pe32RelocBlock>& blocks) {
  Pe32Table t;
  for (const Pe32RelocBlock& block : blocks) {
    add_u32(t.data, block.page_rva);
    // An explicit size changes only this field; all entries are still written. No padding entry is
    // added, so a caller who wants blocks aligned to 4 bytes must pass an even number of entries.
    add_u32(t.data, block.size.value_or(static_cast<std::uint32_t>(8 + 2 * block.entries.size())));
    for (std::uint16_t e : block.entries) add_u16(t.data, e);
  }
  t.rva = rva;
  t.size = static_cast<std::uint32_t>(t.data.size());
  return t;
}

bool write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators copy raw bytes without skipping whitespace, and a stream that failed
  // to open is at its end at once.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace ziz::testing
