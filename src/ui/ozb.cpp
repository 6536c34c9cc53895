// The OZB reader's index of a file: meta-field names, meta-objects with
// their field records, entries, the directory, objects with their field
// values and memory blocks. Every walk stays inside its section and the
// file; a count the section cannot hold indexes nothing, and an element the
// file does not describe is left out.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ozb_internal.hpp"

namespace {

// The magic tells the byte order: read in the host's order it matches the first value, or the
// second when the file was written in the other order.
constexpr std::uint32_t kMagic = 0x0000FADA, kSwappedMagic = 0xDAFA0000;
// Twelve 32-bit words: ten lengths and counts, the magic at byte 40, and the version with its
// flags at byte 44.
constexpr std::uint64_t kHeaderBytes = 48;
constexpr std::uint64_t kMetaFieldRecord = 12, kMetaObjectRecord = 24, kFieldRecord = 6, kEntryHeader = 8;
constexpr std::size_t kNameLimit = 31;
// Shared by every meta-field without a readable name and never freed: ozb_close recognises it by
// its address, so it has to remain one array.
constexpr char kUnknown[] = "Unknown";
// Slots of a memory entry: the block's size and its element meta-object.
constexpr int kMemorySizeSlot = 7, kMemoryElementSlot = 10;

// Up to the next multiple of 4: 5 becomes 8, and 8 stays 8.
std::uint64_t round4(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

// [begin, end) of the file.
struct Span {
  std::uint64_t begin, end;
  // Subtracting from end, after at is known to be no greater, avoids the overflow that at + n
  // could have with lengths taken from the file. For [48, 100), four bytes at 96 are held and at
  // 97 are not.
  bool holds(std::uint64_t at, std::uint64_t n) const { return at >= begin && at <= end && end - at >= n; }
  std::uint64_t length() const { return end - begin; }
};

// Borrows the image. Apart from word, the reads check no bounds, so a caller must first have
// tested the range with holds or against the section's length.
struct Reader {
  const std::uint8_t* bytes;
  std::uint64_t size;
  bool swapped;

  // The part of [begin, begin + length) inside the file.
  Span clip(std::uint64_t begin, std::uint64_t length) const { return within({0, size}, begin, length); }
  // The part of [begin, begin + length) inside outer.
  static Span within(const Span& outer, std::uint64_t begin, std::uint64_t length) {
    // Yields a part of outer for whatever numbers the file gives: in a file of 100 bytes, 50 bytes
    // at 90 become [90, 100), and 8 bytes at 120 become the empty [100, 100).
    begin = std::clamp(begin, outer.begin, outer.end);
    return {begin, begin + std::min(length, outer.end - begin)};
  }
  std::uint32_t u32(std::uint64_t at) const {
    std::uint32_t v;
    // Copied rather than read through a pointer, because offsets in the file need not be aligned.
    std::memcpy(&v, bytes + at, 4);
    return swapped ? __builtin_bswap32(v) : v;
  }
  std::uint16_t u16(std::uint64_t at) const {
    std::uint16_t v;
    std::memcpy(&v, bytes + at, 2);
    return swapped ? __builtin_bswap16(v) : v;
  }
  // Reads a word when span holds it.
  bool word(const Span& span, std::uint64_t at, std::uint32_t* out) const {
    // On failure out keeps its value, so callers that go on regardless initialise it to 0.
    if (!span.holds(at, 4)) return false;
    *out = u32(at);
    return true;
  }
  // The first n bytes at at composed little-endian, whatever the file's order.
  std::uint32_t little(std::uint64_t at, std::uint64_t n) const {
    // Bytes 01 02 give 0x0201. The count must not exceed 4, or the shift would leave the 32-bit
    // word.
    std::uint32_t v = 0;
    for (std::uint64_t i = 0; i < n; ++i) v |= std::uint32_t{bytes[at + i]} << (8 * i);
    return v;
  }
};

// The text of a name field: up to its first NUL within n bytes.
std::string_view text_at(const Reader& r, std::uint64_t at, std::uint64_t n) {
  // The view points into the image and lives only as long as it does.
  const char* p = reinterpret_cast<const char*>(r.bytes + at);
  return {p, strnlen(p, n)};
}

// The copy comes from malloc and is released with free; null means that memory ran out.
char* copy_text(std::string_view text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// A meta-field name without the "oz" before and "MetaField" after its type word.
std::string_view normalised(std::string_view name) {
  // "ozFloatMetaField" becomes "Float", the spelling the type table uses. A name that is nothing
  // but the suffix is kept whole, and the result is cut to 31 characters.
  if (name.substr(0, 2) == "oz") name.remove_prefix(2);
  constexpr std::string_view kSuffix = "MetaField";
  if (name.size() > kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix) {
    name.remove_suffix(kSuffix.size());
  }
  return name.substr(0, kNameLimit);
}

// How a field's value is read, by its type name.
enum class Kind { reference, floating, string, bytes, scalar };
struct TypeKind {
  std::string_view name;
  Kind kind;
};
// Names are in normalised form. A type not listed is read as a scalar, so a new type that holds an
// array or a reference must be added here.
constexpr TypeKind kTypeKinds[] = {
    {"ObjectRef", Kind::reference},   {"MemoryRef", Kind::reference},        {"Float", Kind::floating},
    {"String", Kind::string},         {"CharArray", Kind::bytes},            {"UnsignedCharArray", Kind::bytes},
    {"FloatArray", Kind::bytes},      {"IntArray", Kind::bytes},             {"UnsignedIntArray", Kind::bytes},
    {"ShortArray", Kind::bytes},      {"UnsignedShortArray", Kind::bytes},   {"Vec2f", Kind::bytes},
    {"Vec3f", Kind::bytes},           {"Vec4f", Kind::bytes},                {"Quaternionf", Kind::bytes},
    {"Matrix44f", Kind::bytes},
};
Kind kind_of(std::string_view type) {
  for (const TypeKind& t : kTypeKinds) {
    if (t.name == type) return t.kind;
  }
  return Kind::scalar;
}

// The offset is that of the entry's header, and the size includes those 8 bytes.
struct Entry {
  std::uint64_t at;
  std::uint32_t meta, size;
};

// Fills the OzbFile in one pass, with the meta-fields first because the field values are read by
// their type names, then the meta-objects that give each object its layout. Its methods return
// false only when memory runs out; malformed data merely leaves the index shorter. Whatever was
// stored before a failure belongs to the file and is released by ozb_close, while the entry table
// is scratch and goes with the Indexer.
class Indexer {
 public:
  Indexer(OzbFile* file, const Reader& r) : f_(file), r_(r) {}
  ~Indexer() { std::free(entries_); }
  bool run();

 private:
  bool metafields(const Span& section);
  bool metaobjects(const Span& section);
  bool fields_of(std::uint32_t meta, const Span& values, OzbObject* into);
  bool entry_fields(const Entry& e, OzbObject* into) {
    // The subtraction cannot wrap, as run keeps no entry smaller than its header.
    return fields_of(e.meta, r_.clip(e.at + kEntryHeader, e.size - kEntryHeader), into);
  }
  const char* meta_name(std::uint32_t meta) const { return meta < f_->meta_count ? f_->metas[meta].name : nullptr; }

  OzbFile* f_;
  Reader r_;
  Entry* entries_ = nullptr;
  std::uint32_t entry_count_ = 0;
};

bool Indexer::metafields(const Span& section) {
  const std::uint32_t count = f_->header[9];
  if (std::uint64_t{count} * kMetaFieldRecord > section.length()) return true;  // the section cannot hold them
  // At least one element is requested throughout, because calloc of zero may return null and would
  // pass for a failure.
  f_->metafield_names = static_cast<char**>(std::calloc(std::max<std::uint32_t>(count, 1), sizeof(char*)));
  if (!f_->metafield_names) return false;
  f_->metafield_count = count;
  // The names follow the table of fixed records one after another, each as long as its record
  // says.
  std::uint64_t at = section.begin + std::uint64_t{count} * kMetaFieldRecord;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t length = r_.u32(section.begin + i * kMetaFieldRecord);
    // A name past the section, and every one after it, is not in the file.
    std::string_view name = kUnknown;
    if (section.holds(at, length)) {
      name = normalised(text_at(r_, at, length));
      at += length;
    } else {
      // One past the end makes holds fail for all later names, even those of length 0.
      at = section.end + 1;
    }
    char* copy = copy_text(name);
    // A failed copy is not fatal here; the field falls back to the shared name.
    f_->metafield_names[i] = copy ? copy : const_cast<char*>(kUnknown);
  }
  return true;
}

bool Indexer::metaobjects(const Span& section) {
  const std::uint32_t count = f_->header[3];
  if (std::uint64_t{count} * kMetaObjectRecord > section.length()) return true;
  f_->metas = static_cast<OzbMetaObject*>(std::calloc(std::max<std::uint32_t>(count, 1), sizeof(OzbMetaObject)));
  if (!f_->metas) return false;
  // After the records comes one body for each meta-object: its name, directly followed by its
  // field records of 6 bytes.
  std::uint64_t at = section.begin + std::uint64_t{count} * kMetaObjectRecord;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t record = section.begin + i * kMetaObjectRecord;
    const std::uint32_t name_length = r_.u32(record), fields = r_.u32(record + 12);
    // The place of the next body depends on this one, so the walk ends here. The meta-objects
    // before it keep their indices, and higher ones count as unknown.
    if (!section.holds(at, name_length)) break;
    const std::uint64_t records = at + name_length;
    if (std::uint64_t{fields} * kFieldRecord > section.end - records) break;
    OzbMetaObject& m = f_->metas[i];
    m.kept = r_.u32(record + 16);
    if (!(m.name = copy_text(text_at(r_, at, name_length)))) return false;
    // Counted as soon as the name is stored, so that ozb_close frees it even if the allocation of
    // the fields fails.
    ++f_->meta_count;
    m.fields = static_cast<OzbFieldRecord*>(std::calloc(std::max<std::uint32_t>(fields, 1), sizeof(OzbFieldRecord)));
    if (!m.fields) return false;
    m.field_count = fields;
    for (std::uint32_t k = 0; k < fields; ++k) {
      const std::uint64_t fr = records + k * kFieldRecord;
      m.fields[k] = {r_.u16(fr), r_.u16(fr + 2), r_.u16(fr + 4)};
    }
    at = records + std::uint64_t{fields} * kFieldRecord;
  }
  return true;
}

bool Indexer::fields_of(std::uint32_t meta, const Span& values, OzbObject* into) {
  // An unknown meta-object is no error: the object simply stays without fields.
  if (meta >= f_->meta_count) return true;
  const OzbMetaObject& m = f_->metas[meta];
  into->fields = static_cast<OzbField*>(std::calloc(std::max<std::uint32_t>(m.field_count, 1), sizeof(OzbField)));
  if (!into->fields) return false;
  // Up to version 7 a string lies inline behind its own length word; later versions keep only a
  // 32-bit value in its place.
  const bool counted_strings = f_->version <= 7;
  std::uint64_t at = values.begin;
  for (std::uint32_t k = 0; k < m.field_count; ++k) {
    const OzbFieldRecord& rec = m.fields[k];
    const std::string_view type = ozb_metafield_name(f_, rec.metafield);
    const Kind kind = kind_of(type);
    // Values are padded to 4 bytes, so a field of 6 bytes moves the walk by 8.
    std::uint64_t occupies = round4(rec.size);
    std::uint32_t length = 0;
    if (kind == Kind::string && counted_strings) {
      if (!values.holds(at, 4)) break;
      length = r_.u32(at);
      // The length word plus the text, rounded up: length 5 gives 12 bytes, length 0 gives 4.
      occupies = (std::uint64_t{length} + 7) & ~std::uint64_t{3};
    }
    if (!values.holds(at, occupies)) break;
    // Counted before its data is allocated, so cleanup reaches it after a failure. The array is
    // zeroed, so a field that is too small for its kind keeps value 0 and no data.
    OzbField& field = into->fields[into->field_count++];
    // Slots are signed: 0xFFFF in the file is slot -1.
    field.slot = static_cast<std::int16_t>(rec.slot);
    field.metafield = rec.metafield;
    field.size = rec.size;
    // One byte is left over, which calloc has already set to the terminator.
    std::memcpy(field.type, type.data(), std::min(type.size(), sizeof field.type - 1));
    switch (kind) {
      case Kind::reference:
        if (rec.size >= 4) field.value = r_.u32(at);
        break;
      case Kind::floating:
        if (rec.size >= 4) std::memcpy(&field.value, r_.bytes + at, 4);
        break;
      case Kind::string:
        if (!counted_strings) {
          if (rec.size >= 4) field.value = r_.u32(at);
        } else if (length > 0) {
          if (!(field.data = reinterpret_cast<std::uint8_t*>(
                    copy_text({reinterpret_cast<const char*>(r_.bytes + at + 4), length}))))
            return false;
          // Includes the terminator that copy_text adds, so a text of 5 bytes reports 6. An empty
          // string has no data at all.
          field.data_size = std::uint64_t{length} + 1;
        }
        break;
      case Kind::bytes:
        if (rec.size > 0) {
          if (!(field.data = static_cast<std::uint8_t*>(std::malloc(rec.size)))) return false;
          // Copied as it lies, in the file's byte order.
          std::memcpy(field.data, r_.bytes + at, rec.size);
          field.data_size = rec.size;
        }
        break;
      case Kind::scalar:
        // Only the first four bytes of a larger scalar are kept; size 0 gives 0.
        field.value = r_.little(at, std::min<std::uint64_t>(rec.size, 4));
        break;
    }
    at += occupies;
  }
  return true;
}

bool Indexer::run() {
  const Span file{0, r_.size};
  // Version 8 and later put a block of its own length before the meta-fields.
  std::uint64_t at = kHeaderBytes;
  std::uint32_t block = 0;
  // The block's first word is its length and is counted in it, so adding it to the start skips the
  // whole block.
  if (f_->version >= 8 && r_.word(file, at, &block)) at += block;
  const Span metafield_section = r_.clip(at, f_->header[8]);
  if (!metafields(metafield_section)) return false;

  // The meta-objects, after a leading block of its own length.
  at += f_->header[8];
  std::uint32_t lead = 0;
  // When the word is past the file, lead stays 0 and the table is taken to start right here.
  r_.word(file, at, &lead);
  const std::uint64_t table = at + lead;
  if (!metaobjects(r_.clip(table, f_->header[2]))) return false;

  // Positions advance by the lengths the header declares, not by what was indexed, so a section
  // that could not be read does not shift the next ones.
  at = table + f_->header[2];
  if (f_->flag30 && r_.word(file, at, &block)) at += block;
  if (f_->flag28 && r_.word(file, at, &block)) at += block;

  // Entries: a meta-object index and a size of at least their own 8 bytes.
  const Span entry_section = r_.clip(at, f_->header[0]);
  const std::uint32_t entries = f_->header[1];
  if (std::uint64_t{entries} * kEntryHeader <= entry_section.length()) {
    if (!(entries_ = static_cast<Entry*>(std::calloc(std::max<std::uint32_t>(entries, 1), sizeof(Entry))))) return false;
    std::uint64_t e = entry_section.begin;
    for (; entry_count_ < entries; ++entry_count_) {
      if (!entry_section.holds(e, kEntryHeader)) break;
      const std::uint32_t size = r_.u32(e + 4);
      // A size below 8 could stop the walk from advancing, and one past the section leaves no
      // place for the next entry. Only the entries before it are counted.
      if (size < kEntryHeader || !entry_section.holds(e, size)) break;
      entries_[entry_count_] = {e, r_.u32(e), size};
      e += size;
    }
  }

  // The directory: its length, its element count, one entry index each.
  const std::uint64_t directory = at + f_->header[0];
  std::uint32_t directory_length = 0, elements = 0;
  // The length includes the two leading words, so three elements need at least 8 + 3 * 2 = 14. It
  // is compared with 8 before the subtraction, which would otherwise wrap.
  if (!r_.word(file, directory, &directory_length) || !r_.word(file, directory + 4, &elements) ||
      directory_length < 8 || std::uint64_t{elements} * 2 > directory_length - 8 ||
      !file.holds(directory, directory_length)) {
    elements = 0;
  }
  std::uint64_t objects_at = directory + directory_length;
  // -1 stands for no such word in the file.
  f_->info_index = -1;
  if (f_->flag31 && f_->version >= 6) {
    std::uint32_t info = 0;
    if (r_.word(file, objects_at, &info)) f_->info_index = info;
    objects_at += 4;
  }
  f_->objects = static_cast<OzbObject*>(std::calloc(std::max<std::uint32_t>(elements, 1), sizeof(OzbObject)));
  if (!f_->objects) return false;
  f_->object_count = elements;
  const int shift = f_->slots_shifted;
  for (std::uint32_t i = 0; i < elements; ++i) {
    const std::uint16_t index = r_.u16(directory + 8 + 2 * std::uint64_t{i});
    // The object stays in the array with present at 0, so later elements keep their numbers. The
    // loops below test present before they use the entry index again.
    if (index >= entry_count_) continue;  // an element the file does not describe
    OzbObject& o = f_->objects[i];
    o.present = 1;
    const char* name = meta_name(entries_[index].meta);
    // Meta-object names are stored as in the file, with their "oz", so the comparison uses the
    // full name.
    o.is_memory = name && std::strcmp(name, "ozMemoryDirEntry") == 0;
  }

  // Objects, in directory order; a header past the file ends the walk.
  const Span object_section = r_.clip(objects_at, f_->header[4]);
  std::uint64_t o_at = object_section.begin;
  bool walking = true;
  for (std::uint32_t i = 0; i < elements; ++i) {
    OzbObject& o = f_->objects[i];
    if (!o.present || o.is_memory) continue;
    std::uint32_t meta = 0, size = 0;
    // Once false it stays false, since the chain stops at walking itself. Later objects then have
    // no known position.
    walking = walking && r_.word(file, o_at, &meta) && r_.word(file, o_at + 4, &size) && size >= kEntryHeader;
    const Entry& e = entries_[r_.u16(directory + 8 + 2 * std::uint64_t{i})];
    if (!walking) {
      // Without a header the object still gets the name of its entry's meta-object, but no fields.
      if (meta_name(e.meta) && !(o.name = copy_text(meta_name(e.meta)))) return false;
      continue;
    }
    // The object's own header decides; the entry's meta-object only lends a name when that index
    // is unknown.
    const std::uint32_t named = meta < f_->meta_count ? meta : e.meta;
    if (meta_name(named) && !(o.name = copy_text(meta_name(named)))) return false;
    // An object that claims more than the section holds is cut at its end and loses only the
    // fields that no longer fit.
    if (!fields_of(meta, Reader::within(object_section, o_at + kEntryHeader, size - kEntryHeader), &o)) return false;
    o_at += size;
  }

  // Memory blocks, in directory order, each rounded up to 4 bytes; the
  // size and element type come from the block's entry.
  std::uint64_t m_at = objects_at + f_->header[4];
  for (std::uint32_t i = 0; i < elements; ++i) {
    OzbObject& o = f_->objects[i];
    if (!o.present || !o.is_memory) continue;
    // A temporary holding the entry's own fields, needed only for the two slots below.
    OzbObject entry{};
    const bool ok = entry_fields(entries_[r_.u16(directory + 8 + 2 * std::uint64_t{i})], &entry);
    // Files before version 6 have these slots one higher: 8 and 11 instead of 7 and 10.
    const OzbField* size = ozb_object_field(&entry, kMemorySizeSlot + shift);
    const OzbField* element = ozb_object_field(&entry, kMemoryElementSlot + shift);
    const std::uint32_t bytes = size ? size->value : 0;
    // The name belongs to the file's meta-objects, not to the entry, so it outlives the frees that
    // follow.
    const char* name = element ? meta_name(element->value) : nullptr;
    for (std::uint32_t k = 0; k < entry.field_count; ++k) std::free(entry.fields[k].data);
    std::free(entry.fields);
    // Tested only after the frees, so that a partly read entry is released as well.
    if (!ok) return false;
    if (name && !(o.name = copy_text(name))) return false;
    // A block is copied whole or not at all. The position advances in either case, because each
    // later block is found by the sizes before it.
    if (bytes > 0 && file.holds(m_at, bytes)) {
      if (!(o.memory = static_cast<std::uint8_t*>(std::malloc(bytes)))) return false;
      std::memcpy(o.memory, r_.bytes + m_at, bytes);
      o.memory_size = bytes;
    }
    m_at += round4(bytes);
  }
  return true;
}

}  // namespace

// Takes over image, which must come from malloc: it is freed on every failure and otherwise by
// ozb_close. The old contents of file are overwritten without being freed, so an open file has to
// be closed first.
int ozb_open_image(OzbFile* file, std::uint8_t* image, std::uint64_t size) {
  *file = OzbFile{};
  if (!image || size < kHeaderBytes) {
    std::free(image);
    return -1;
  }
  std::uint32_t magic;
  std::memcpy(&magic, image + 40, 4);
  if (magic != kMagic && magic != kSwappedMagic) {
    std::free(image);
    return -1;
  }
  const Reader r{image, size, magic == kSwappedMagic};
  file->image = image;
  file->size = size;
  file->little_endian = !r.swapped;
  for (int i = 0; i < 10; ++i) file->header[i] = r.u32(4 * static_cast<std::uint64_t>(i));
  file->magic = r.u32(40);
  const std::uint32_t word11 = r.u32(44);
  // For 0x80000007 the version is 7 and only flag31 is set.
  file->version = word11 & 0xFFFF;
  file->flag28 = (word11 >> 28) & 1;
  file->flag29 = (word11 >> 29) & 1;
  file->flag30 = (word11 >> 30) & 1;
  file->flag31 = (word11 >> 31) & 1;
  file->slots_shifted = file->version < 6;
  if (!Indexer(file, r).run()) {
    // Frees the image together with the partial index.
    ozb_close(file);
    return -1;
  }
  return 0;
}

int ozb_open(OzbFile* file, const char* path) {
  *file = OzbFile{};
  std::FILE* in = path ? std::fopen(path, "rb") : nullptr;
  if (!in) return -1;
  struct stat st{};
  std::uint8_t* image = nullptr;
  std::uint64_t size = 0;
  // Only a regular file has a size that can be relied on for the single read below.
  if (fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) {
    size = static_cast<std::uint64_t>(st.st_size);
    // One byte for an empty file keeps malloc from returning null for size 0; ozb_open_image then
    // rejects it as too short for a header.
    image = static_cast<std::uint8_t*>(std::malloc(std::max<std::uint64_t>(size, 1)));
    if (image && std::fread(image, 1, size, in) != size) {
      std::free(image);
      image = nullptr;
    }
  }
  std::fclose(in);
  return image ? ozb_open_image(file, image, size) : -1;
}

// Works on a partly built index too, since the counts only cover elements that were set up and
// free ignores null. The final reset makes a second call do nothing.
void ozb_close(OzbFile* file) {
  if (!file) return;
  for (std::uint32_t i = 0; file->objects && i < file->object_count; ++i) {
    OzbObject& o = file->objects[i];
    for (std::uint32_t k = 0; k < o.field_count; ++k) std::free(o.fields[k].data);
    std::free(o.fields);
    std::free(o.name);
    std::free(o.memory);
  }
  std::free(file->objects);
  for (std::uint32_t i = 0; file->metas && i < file->meta_count; ++i) {
    std::free(file->metas[i].name);
    std::free(file->metas[i].fields);
  }
  std::free(file->metas);
  for (std::uint32_t i = 0; file->metafield_names && i < file->metafield_count; ++i) {
    if (file->metafield_names[i] != kUnknown) std::free(file->metafield_names[i]);
  }
  std::free(file->metafield_names);
  std::free(file->image);
  *file = OzbFile{};
}

// Null both for an index out of range and for an element that is not present. The pointer is valid
// until ozb_close.
const OzbObject* ozb_object_by_index(const OzbFile* file, int index) {
  if (!file || index < 0 || static_cast<std::uint32_t>(index) >= file->object_count) return nullptr;
  const OzbObject* o = &file->objects[index];
  return o->present ? o : nullptr;
}

// Looks for the slot as stored in the file, so callers add the shift for old versions themselves.
// If a slot occurs twice, the first one is returned.
const OzbField* ozb_object_field(const OzbObject* object, int slot) {
  if (!object) return nullptr;
  for (std::uint32_t k = 0; k < object->field_count; ++k) {
    if (object->fields[k].slot == slot) return &object->fields[k];
  }
  return nullptr;
}

const OzbMetaObject* ozb_meta_by_index(const OzbFile* file, int index) {
  if (!file || index < 0 || static_cast<std::uint32_t>(index) >= file->meta_count) return nullptr;
  return &file->metas[index];
}

// Returns an empty string, never null, for an unknown index; fields_of builds a string_view from
// the result without testing it.
const char* ozb_metafield_name(const OzbFile* file, unsigned index) {
  if (!file || index >= file->metafield_count) return "";
  return file->metafield_names[index];
}

// The caller owns the copy and releases it with free. Null gives null, as does a failed
// allocation.
char* ozb_duplicate_string(const char* text) { return text ? copy_text(text) : nullptr; }
