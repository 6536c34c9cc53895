/*
 * Builds small OZB files in memory for the tests and puts them on disk. Callers add objects,
 * memory blocks, palettes and images, each of which becomes an element, and use the returned index
 * to refer to it from later ones, so a palette has to be added before its image. Types and layouts
 * are gathered in shared tables along the way. build() then writes the sections in file order,
 * measures them and fills in the header last. TempFile holds the result as a file for as long as
 * it lives.
 */
#include "ozb_writer.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ziz::ozb {

namespace {
constexpr char kMemoryEntry[] = "ozMemoryDirEntry", kUnsignedInt[] = "ozUnsignedIntMetaField";
constexpr char kMemoryRef[] = "ozMemoryRefMetaField", kObjectRef[] = "ozObjectRefMetaField";
}  // namespace

Writer::Writer(WriterOptions options) : options_(options) {}

void Writer::put32(Bytes& out, std::uint32_t v) const {
  // For 0x01020304 a big-endian file gets 01 02 03 04, with the first shift being 24, and a
  // little-endian one 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (options_.big_endian ? 24 - 8 * i : 8 * i)));
}

void Writer::put16(Bytes& out, std::uint16_t v) const {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<std::uint8_t>(v >> (options_.big_endian ? 8 - 8 * i : 8 * i)));
}

// Low byte first whatever the file's byte order, unlike word(). Numeric fields use this one;
// references and string indices use word().
Bytes Writer::scalar(std::uint32_t v) const {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

Bytes Writer::word(std::uint32_t v) const {
  Bytes out;
  put32(out, v);
  return out;
}

Bytes Writer::counted_string(const std::string& text) const {
  Bytes out = word(static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  // Four bytes of length plus the text, rounded up to a multiple of four: "hello" gives (5 + 7) &
  // ~3 = 12. The stored length leaves the padding out, and a text of four letters gets no zero
  // after it.
  out.resize((text.size() + 7) & ~std::size_t{3}, 0);
  return out;
}

Bytes Writer::padded(Bytes bytes) {
  bytes.resize((bytes.size() + 3) & ~std::size_t{3}, 0);
  return bytes;
}

// Returns the existing index for a known name. Entries are never removed or moved, so indices
// handed out earlier stay valid.
std::uint16_t Writer::metafield(const std::string& name) {
  for (std::size_t i = 0; i < metafields_.size(); ++i) {
    if (metafields_[i] == name) return static_cast<std::uint16_t>(i);
  }
  metafields_.push_back(name);
  return static_cast<std::uint16_t>(metafields_.size() - 1);
}

std::uint32_t Writer::metaobject(const std::string& name, const std::vector<Field>& fields) {
  MetaObject m{name, {}, {}, {}};
  for (const Field& f : fields) {
    m.metafields.push_back(metafield(f.type));
    m.slots.push_back(f.slot);
    // A size of 0 stands for the value's real length. A test passes its own size to declare
    // something other than what is stored.
    m.sizes.push_back(f.size ? f.size : static_cast<std::uint16_t>(f.value.size()));
  }
  for (std::size_t i = 0; i < metas_.size(); ++i) {
    const MetaObject& o = metas_[i];
    // Sharing needs the same name and the same field layout, so two ozImage objects with different
    // optional fields get separate meta-objects.
    if (o.name == m.name && o.metafields == m.metafields && o.slots == m.slots && o.sizes == m.sizes) {
      return static_cast<std::uint32_t>(i);
    }
  }
  metas_.push_back(m);
  return static_cast<std::uint32_t>(metas_.size() - 1);
}

int Writer::object(const std::string& meta, const std::vector<Field>& fields) {
  Element e{false, metaobject(meta, fields), {}};
  // Values are joined without any marks between them; their order and the sizes in the meta-object
  // are what tells them apart.
  for (const Field& f : fields) e.values.insert(e.values.end(), f.value.begin(), f.value.end());
  elements_.push_back(e);
  return static_cast<int>(elements_.size() - 1);
}

int Writer::memory(const Bytes& bytes, const std::string& element_meta) {
  // The meta index stored here describes the elements inside the block. The entry's own
  // meta-object is added later, by build().
  elements_.push_back({true, metaobject(element_meta, {}), bytes});
  return static_cast<int>(elements_.size() - 1);
}

int Writer::image(std::int32_t width, std::int32_t height, std::int32_t format, const Bytes& pixels, int clut,
                  std::int32_t stride) {
  // The pixels become an element of their own just before the image, so the returned index is the
  // image's and the pixels sit one below it.
  const int block = memory(pixels, "ozUnsignedCharArray");
  std::vector<Field> fields = {
      {kUnsignedInt, slot(2), scalar(static_cast<std::uint32_t>(width)), 0},
      {kUnsignedInt, slot(3), scalar(static_cast<std::uint32_t>(height)), 0},
      {kUnsignedInt, slot(4), scalar(7), 0},
      {kUnsignedInt, slot(11), scalar(static_cast<std::uint32_t>(format)), 0},
      {kUnsignedInt, slot(12), scalar(9), 0},
      {kMemoryRef, slot(13), word(static_cast<std::uint32_t>(block)), 0},
      {"ozCharArrayMetaField", slot(22), padded({'t', 'a', 'g', 0}), 4},
  };
  // The optional fields are left out rather than written as 0, so the reader's handling of missing
  // slots is used too. They follow slot 22, which means slots aren't stored in rising order.
  if (clut >= 0) fields.push_back({kObjectRef, slot(17), word(static_cast<std::uint32_t>(clut)), 0});
  if (stride) fields.push_back({kUnsignedInt, slot(19), scalar(static_cast<std::uint32_t>(stride)), 0});
  return object("ozImage", fields);
}

int Writer::clut(std::int32_t format, std::int32_t count, std::int32_t entry_size, const Bytes& entries) {
  const int block = memory(entries, "ozUnsignedCharArray");
  return object("ozClut", {
                              {kUnsignedInt, slot(2), scalar(static_cast<std::uint32_t>(format)), 0},
                              {kUnsignedInt, slot(3), scalar(static_cast<std::uint32_t>(count)), 0},
                              {kUnsignedInt, slot(4), scalar(static_cast<std::uint32_t>(entry_size)), 0},
                              {kMemoryRef, slot(5), word(static_cast<std::uint32_t>(block)), 0},
                          });
}

Bytes Writer::build() const {
  // Working on a copy keeps build() const and lets it be called again with the same result.
  Writer w = *this;  // the memory entries' meta-objects join the tables
  const std::vector<Field> entry_fields = {{kUnsignedInt, slot(7), scalar(0), 0},
                                           {kUnsignedInt, slot(10), scalar(0), 0}};
  const std::uint32_t memory_meta = w.metaobject(kMemoryEntry, entry_fields);
  const bool versioned_block = options_.version >= 8;

  // Room for the twelve header words, which are known only after all sections are written.
  Bytes out(48, 0);
  if (versioned_block) {
    put32(out, 8);
    put32(out, 0xB10C);
  }
  const std::size_t fields_at = out.size();
  for (const std::string& n : w.metafields_) {
    // Meta-field names are counted with their closing zero and follow after all the records.
    // Meta-object names further down are counted and written without one.
    put32(out, static_cast<std::uint32_t>(n.size() + 1));
    put32(out, 0);
    put32(out, 0);
  }
  for (const std::string& n : w.metafields_) out.insert(out.end(), n.c_str(), n.c_str() + n.size() + 1);
  const std::size_t fields_size = out.size() - fields_at;

  put32(out, 4);  // the meta-objects' leading block: its length word alone
  // Taken after the length word, so the size in the header covers the records and names but not
  // the leading block.
  const std::size_t table_at = out.size();
  for (const MetaObject& m : w.metas_) {
    for (std::uint32_t v : {static_cast<std::uint32_t>(m.name.size()), 0u, 0u,
                            static_cast<std::uint32_t>(m.slots.size()), 0x55u, 0u}) {
      put32(out, v);
    }
  }
  for (const MetaObject& m : w.metas_) {
    out.insert(out.end(), m.name.begin(), m.name.end());
    // Six bytes per field follow directly on the unpadded name, so ozClut with four fields takes 6
    // + 24 = 30 bytes and later records may start at odd places.
    for (std::size_t i = 0; i < m.slots.size(); ++i) {
      put16(out, m.metafields[i]);
      put16(out, m.slots[i]);
      put16(out, m.sizes[i]);
    }
  }
  const std::size_t metas_size = out.size() - table_at;
  if (options_.blocks) {
    put32(out, 8), put32(out, 0);  // flag 30's
    put32(out, 4);                 // flag 28's
  }

  const std::size_t entries_at = out.size();
  for (const Element& e : w.elements_) {
    if (!e.memory) {
      put32(out, e.meta);
      put32(out, 8);
      continue;
    }
    put32(out, memory_meta);
    put32(out, 16);
    // The real byte count, without the padding added when the block is written. Both numbers are
    // fields of the entry and therefore low byte first even in big-endian files.
    Bytes size = scalar(static_cast<std::uint32_t>(e.values.size())), element = scalar(e.meta);
    out.insert(out.end(), size.begin(), size.end());
    out.insert(out.end(), element.begin(), element.end());
  }
  const std::size_t entries_size = out.size() - entries_at;

  const std::size_t n = w.elements_.size();
  // The length counts its own two words and is rounded up to four: three elements give 8 + 6 = 14,
  // stored as 16.
  const std::uint32_t directory_length = static_cast<std::uint32_t>((8 + 2 * n + 3) & ~std::size_t{3});
  const std::size_t directory_at = out.size();
  put32(out, directory_length);
  put32(out, static_cast<std::uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    // The bad index replaces just the last one and lies past the entries: with four elements it is
    // 11.
    put16(out, bad_index_ && i + 1 == n ? static_cast<std::uint16_t>(n + 7) : static_cast<std::uint16_t>(i));
  }
  out.resize(directory_at + directory_length, 0);
  // Version 5 gets no index word, though the flag in the header is set for it all the same.
  if (options_.info && options_.version >= 6) put32(out, 3);

  const std::size_t objects_at = out.size();
  for (const Element& e : w.elements_) {
    if (e.memory) continue;
    put32(out, e.meta);
    put32(out, static_cast<std::uint32_t>(8 + e.values.size()));
    out.insert(out.end(), e.values.begin(), e.values.end());
  }
  const std::size_t objects_size = out.size() - objects_at;
  // Memory blocks come after all objects, in element order, and aren't part of the objects' size.
  // A reader finds one by adding up the padded sizes of those before it.
  for (const Element& e : w.elements_) {
    if (!e.memory) continue;
    Bytes block = padded(e.values);
    out.insert(out.end(), block.begin(), block.end());
  }

  Bytes header;
  // The flags share the last header word with the version, which sits in the low bits.
  const std::uint32_t flags = (options_.blocks ? (1u << 28 | 1u << 30) : 0) | (options_.info ? 1u << 31 : 0);
  for (std::uint32_t v : {static_cast<std::uint32_t>(entries_size), static_cast<std::uint32_t>(n),
                          static_cast<std::uint32_t>(metas_size), static_cast<std::uint32_t>(w.metas_.size()),
                          static_cast<std::uint32_t>(objects_size), 5u, 6u, 7u, static_cast<std::uint32_t>(fields_size),
                          static_cast<std::uint32_t>(w.metafields_.size()), 0x0000FADAu, options_.version | flags}) {
    put32(header, v);
  }
  // Twelve words of four bytes fill exactly the 48 reserved at the start.
  std::memcpy(out.data(), header.data(), header.size());
  return out;
}

TempFile::TempFile(const Bytes& bytes) {
  const char* dir = std::getenv("TMPDIR");
  path_ = std::string(dir && *dir ? dir : "/tmp") + "/ziz-ozb-XXXXXX";
  // mkstemp writes the final name over the X's, so path_ holds the real path from here on and
  // needs to be writable.
  int fd = mkstemp(path_.data());
  if (fd < 0) std::abort();
  // A short write also ends the run, since a cut file would look like one of the malformed cases.
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  close(fd);
}

TempFile::~TempFile() { unlink(path_.c_str()); }

}  // namespace ziz::ozb
