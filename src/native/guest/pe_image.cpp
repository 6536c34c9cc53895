// Mapping PE32 images into the guest address space.
#include "tarn/native/pe_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "pe_format.hpp"
#include "tarn/log.h"
#include "tarn/native/guest_memory.h"

namespace tarn::native {

int file_map_readonly(const char* path, FileMap* out) {
  *out = {};
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st{};
  int err = 0;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (S_ISDIR(st.st_mode)) {
    // Opening a directory read-only succeeds, so it has to be turned away explicitly.
    err = EISDIR;
  } else if (st.st_size < 0) {
    err = EINVAL;
  } else if (st.st_size > 0) {
    // Reached only for a non-empty file, since mmap rejects a zero length; an empty one leaves out
    // zeroed and still returns 0.
    void* map = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
      err = errno;
    } else {
      out->map = map;
      out->length = static_cast<std::size_t>(st.st_size);
    }
  }
  // The mapping outlives its descriptor. The failure is kept in err because close may change
  // errno, which is set again just before returning.
  close(fd);
  if (err) {
    errno = err;
    return -1;
  }
  return 0;
}

// Clearing the record makes a second call do nothing, and an empty file's null map is skipped.
void file_unmap(FileMap* file) {
  if (file->map) munmap(file->map, file->length);
  *file = {};
}

namespace pe {

void Defect::set(const char* format, ...) {
  if (found) return;  // the first defect names the image's fault
  found = true;
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
}

HeaderStatus read_headers(const Bytes& b, Headers* h, std::uint32_t* magic) {
  *h = {};
  *magic = 0;
  // The e_lfanew field at 0x3C ends at byte 64, so this check also covers the read of it below.
  if (b.size() < 64) return HeaderStatus::too_short;
  if (b.data()[0] != 'M' || b.data()[1] != 'Z') return HeaderStatus::no_mz;
  b.u32(0x3C, &h->pe_offset);
  std::uint64_t pe = h->pe_offset;
  std::uint32_t signature = 0;
  // 120 bytes are the 4-byte signature, the 20-byte file header and 96 bytes of optional header,
  // so the fixed fields read below, the last at opt + 92, are all in range. The 64-bit sum keeps a
  // huge pe_offset from wrapping.
  if (pe + 120 > b.size() || !b.u32(pe, &signature) || signature != 0x00004550) return HeaderStatus::no_pe;
  std::uint64_t opt = pe + 24;
  b.u16(opt, magic);
  if (*magic != 0x10B) return HeaderStatus::not_pe32;
  std::uint32_t opt_size = 0, directories = 0;
  b.u16(pe + 6, &h->sections);
  b.u16(pe + 20, &opt_size);
  b.u16(pe + 22, &h->characteristics);
  b.u32(opt + 16, &h->entry_rva);
  b.u32(opt + 28, &h->image_base);
  b.u32(opt + 56, &h->size_of_image);
  b.u32(opt + 60, &h->size_of_headers);
  b.u32(opt + 92, &directories);
  h->section_table = opt + opt_size;
  // Entries the optional header does not hold are absent, as in any PE file.
  std::uint32_t i = 0;
  // Bounded by the array, the declared count and the optional header's size: an opt_size of 224
  // holds all 16 entries (96 + 8 * 16), one of 96 holds none.
  for (; i < kDirectories && i < directories && 96 + 8 * (i + 1) <= opt_size; ++i) {
    b.u32(opt + 96 + 8 * i, &h->dirs[i].rva);
    b.u32(opt + 100 + 8 * i, &h->dirs[i].size);
  }
  h->extent = static_cast<std::uint32_t>(opt + 96 + 8 * i);
  return HeaderStatus::ok;
}

// False when a field lies outside b, with the fields after it left untouched. Callers here ignore
// the result because check_layout has already bounded the whole section table.
bool read_section(const Bytes& b, const Headers& h, std::uint32_t index, Section* out) {
  std::uint64_t at = h.section_table + static_cast<std::uint64_t>(kSectionHeaderSize) * index;
  return b.u32(at + 8, &out->virtual_size) && b.u32(at + 12, &out->rva) && b.u32(at + 16, &out->raw_size) &&
         b.u32(at + 20, &out->raw_pointer);
}

// The size has to be found before the range can be bounded, so two small guarded reads come first:
// e_lfanew, then SizeOfImage. With base 0x10000000 and pe 0xF0 the size is read at 0x10000140.
// Every failure leaves h zeroed, which the pe_ readers below depend on.
Bytes mapped_image(std::uint32_t base, Headers* h) {
  *h = {};
  std::uint32_t pe = 0, size = 0;
  // The upper limit on base keeps base + 0x3C and the four bytes there from wrapping past 4 GB.
  if (base == 0 || base > 0xFFFFFFFFu - 0x40 || !guest_memory_try_read(base + 0x3C, &pe, 4)) return {};
  std::uint64_t size_at = static_cast<std::uint64_t>(base) + pe + 24 + 56;
  if (size_at > 0xFFFFFFFCu || !guest_memory_try_read(static_cast<std::uint32_t>(size_at), &size, 4)) return {};
  if (!guest_memory_is_readable(base, size)) return {};
  Bytes image(static_cast<std::uint8_t*>(guest_memory_span(base, size)), size);
  std::uint32_t magic = 0;
  if (read_headers(image, h, &magic) == HeaderStatus::ok) return image;
  *h = {};
  return {};
}

}  // namespace pe
}  // namespace tarn::native

namespace {

namespace pe = tarn::native::pe;

constexpr std::uint32_t kHighLow = 3;

// The file's own layout, checked before anything is mapped: headers and
// section table inside the file, every section's copy inside the file and
// the image. -1 when refused (the line is logged).
int check_layout(const char* path, const pe::Bytes& file, const pe::Headers& h) {
  pe::Defect d;
  // Computed in 64 bits so that a large table offset cannot wrap and pass the checks. The order
  // matters too: the section loop runs only once the table is known to lie inside the file.
  std::uint64_t table_end = h.section_table + static_cast<std::uint64_t>(pe::kSectionHeaderSize) * h.sections;
  if (table_end > file.size()) {
    d.set("its %u section headers run past the end of the file", h.sections);
  } else if (h.size_of_headers < table_end) {
    d.set("SizeOfHeaders 0x%x does not cover its section headers (0x%llx bytes)", h.size_of_headers,
          static_cast<unsigned long long>(table_end));
  } else if (h.size_of_headers > file.size()) {
    d.set("SizeOfHeaders 0x%x runs past the end of the file", h.size_of_headers);
  } else if (h.size_of_headers > h.size_of_image) {
    d.set("SizeOfHeaders 0x%x exceeds SizeOfImage 0x%x", h.size_of_headers, h.size_of_image);
  }
  for (std::uint32_t i = 0; !d.found && i < h.sections; ++i) {
    pe::Section s{};
    pe::read_section(file, h, i, &s);
    // Raw data is padded to the file's alignment and may exceed the virtual size, or fall short of
    // it. Raw 0x1400 with virtual 0x1234 copies 0x1234 bytes; raw 0x200 with virtual 0x3000 copies
    // 0x200. fill_image must use the same minimum, as only that many bytes are checked here.
    std::uint32_t n = std::min(s.raw_size, s.virtual_size);
    if (static_cast<std::uint64_t>(s.raw_pointer) + n > file.size()) {
      tarn_log_error("pe_map: section %d of %s runs past the file\n", static_cast<int>(i), path);
      return -1;
    }
    if (static_cast<std::uint64_t>(s.rva) + n > h.size_of_image) {
      d.set("section %u (rva 0x%x, 0x%x bytes) runs past SizeOfImage 0x%x", i, s.rva, n, h.size_of_image);
    }
  }
  if (!d.found) return 0;
  tarn_log_error("pe_map: %s is damaged: %s\n", path, d.text);
  return -1;
}

// Applies the HIGHLOW fixups of the relocation directory. The number of
// fixups, or -1 after one logged line.
long apply_relocs(const char* path, const pe::Bytes& image, std::uint32_t rva, std::uint32_t size,
                  std::uint32_t delta) {
  if (!image.has(rva, size)) {
    tarn_log_error("pe_map: %s is damaged: its relocation directory (rva 0x%x, 0x%x bytes) lies outside the "
                   "image\n",
                   path, rva, size);
    return -1;
  }
  long fixups = 0;
  // Each block is an 8-byte header, page RVA and block size, followed by 16-bit entries; a block
  // size of 12 therefore holds two.
  for (std::uint64_t o = 0; o + 8 <= size;) {
    std::uint32_t page = 0, block = 0;
    image.u32(rva + o, &page);
    image.u32(rva + o + 4, &block);
    // A size below 8 must also end the walk, because a block of 0 would never advance o.
    if (block < 8 || o + block > size) break;  // a block past the directory ends the walk
    for (std::uint64_t e = 8; e + 2 <= block; e += 2) {
      std::uint32_t entry = 0;
      image.u16(rva + o + e, &entry);
      std::uint32_t type = entry >> 12;
      // Type 0 entries are padding that rounds a block up to a 4-byte boundary, so they patch
      // nothing.
      if (type == 0) continue;
      // The top four bits are the type and the low twelve the offset: entry 0x3014 in page 0x2000
      // is type 3 at rva 0x2014.
      std::uint64_t target = static_cast<std::uint64_t>(page) + (entry & 0xFFF);
      if (type != kHighLow) {
        // Skipping it would leave a pointer unfixed, so the image is refused.
        tarn_log_error("pe_map: relocation type %u at rva 0x%x is not HIGHLOW; a 32-bit image should not contain "
                       "one, so this is not safe to skip\n",
                       type, static_cast<std::uint32_t>(target));
        return -1;
      }
      std::uint32_t value = 0;
      if (!image.u32(target, &value)) {
        tarn_log_error("pe_map: %s is damaged: its fixup at rva 0x%llx lies outside the image\n", path,
                       static_cast<unsigned long long>(target));
        return -1;
      }
      // Unsigned wrapping makes this work for a move downwards as well: from 0x10000000 to
      // 0x0F000000 delta is 0xFF000000, and 0x10001234 becomes 0x0F001234.
      image.put_u32(target, value + delta);
      ++fixups;
    }
    o += block;
  }
  return fixups;
}

// Parses the headers again from the image and compares every field, directories included, with
// those read from the file.
bool same_headers(const pe::Bytes& image, const pe::Headers& h) {
  pe::Headers mapped{};
  std::uint32_t magic = 0;
  return pe::read_headers(image, &mapped, &magic) == pe::HeaderStatus::ok && mapped == h;
}

// Copies headers and sections into the placed image, relocates it when it
// moved and checks the tables the readers will walk. The number of fixups
// applied, or -1 when refused (the line is logged).
long fill_image(const char* path, const pe::Bytes& file, const pe::Headers& h, std::uint32_t base) {
  pe::Bytes image(static_cast<std::uint8_t*>(guest_memory_span(base, h.size_of_image)), h.size_of_image);
  // Needs no bounds test of its own: check_layout has shown that SizeOfHeaders fits both the file
  // and the image, and that each section's copy does.
  std::memcpy(image.data(), file.data(), h.size_of_headers);
  for (std::uint32_t i = 0; i < h.sections; ++i) {
    pe::Section s{};
    pe::read_section(file, h, i, &s);
    std::uint32_t n = std::min(s.raw_size, s.virtual_size);
    if (n) std::memcpy(image.data() + s.rva, file.data() + s.raw_pointer, n);
  }
  // The readers take the headers from the mapped image, so those must be
  // the ones checked here: else their SizeOfImage could reach past the
  // reservation into whatever is mapped next.
  if (!same_headers(image, h)) {
    tarn_log_error("pe_map: %s is damaged: a section overwrites its headers, or SizeOfHeaders 0x%x leaves part of "
                   "them out\n",
                   path, h.size_of_headers);
    return -1;
  }
  long fixups = 0;
  // The ImageBase inside the mapped headers keeps its preferred value even after a move, since
  // same_headers demands the file's value; the real base is reported only through PeImage.
  if (base != h.image_base) {
    pe::DataDirectory relocs = h.dirs[pe::kRelocations];
    if (relocs.rva == 0 || relocs.size == 0) {
      tarn_log_error("pe_map: %s had to move from 0x%08x to 0x%08x and has NO relocation directory. Its data "
                     "pointers cannot be fixed, so it would run against the wrong addresses.\n",
                     path, h.image_base, base);
      return -1;
    }
    fixups = apply_relocs(path, image, relocs.rva, relocs.size, base - h.image_base);
    if (fixups < 0) return -1;
    // Fixup targets are bounded by the image alone, so one may fall on the headers; the comparison
    // is repeated after patching for that reason.
    if (!same_headers(image, h)) {
      tarn_log_error("pe_map: %s is damaged: a fixup lands in its headers\n", path);
      return -1;
    }
  }
  pe::Defect d;
  // Runs after relocation because the TLS directory holds virtual addresses, which the fixups have
  // just changed.
  pe::check_tables(image, h, &d);
  if (!d.found) return fixups;
  tarn_log_error("pe_map: %s is damaged: %s\n", path, d.text);
  return -1;
}

int map_file(const char* path, const pe::Bytes& file, PeImage* out) {
  pe::Headers h{};
  std::uint32_t magic = 0;
  switch (pe::read_headers(file, &h, &magic)) {
    case pe::HeaderStatus::ok: break;
    case pe::HeaderStatus::too_short:
      tarn_log_error("pe_map: %s is not a file with a DOS header\n", path);
      return -1;
    case pe::HeaderStatus::no_mz:
      tarn_log_error("pe_map: %s has no MZ signature\n", path);
      return -1;
    case pe::HeaderStatus::no_pe:
      tarn_log_error("pe_map: %s has no PE header at 0x%x\n", path, h.pe_offset);
      return -1;
    case pe::HeaderStatus::not_pe32:
      tarn_log_error("pe_map: %s is not PE32 (optional magic 0x%x); this runtime targets 32-bit images only\n", path,
                     magic);
      return -1;
  }
  if (check_layout(path, file, h) != 0) return -1;

  constexpr int kRw = PROT_READ | PROT_WRITE;
  std::uint32_t base = h.image_base;
  // The second call runs only when the preferred address is refused, and it replaces base with the
  // address it found in the modules window. A base that differs from h.image_base is what later
  // triggers relocation.
  if (guest_memory_map_fixed(base, h.size_of_image, kRw) != 0 &&
      guest_memory_map_any(tarn::native::kGuest_modules_start,
                           static_cast<std::uint32_t>(tarn::native::kGuest_modules_end),
                           tarn::native::kModuleAlignment, h.size_of_image, kRw, &base) != 0) {
    tarn_log_error("pe_map: %s wants 0x%08x, which is taken, and no free span of %u bytes was found below 4 GB. "
                   "Guest pointers are 32-bit, so there is nowhere else to put it.\n",
                   path, h.image_base, h.size_of_image);
    return -1;
  }
  long fixups = fill_image(path, file, h, base);
  if (fixups < 0) {
    // The pages are already reserved by now, so a refused image has to give them back to keep the
    // promise that nothing stays mapped.
    guest_memory_release(base, h.size_of_image);
    return -1;
  }
  // Announced only once the image is accepted, so a refusal stays one line.
  if (base != h.image_base) {
    tarn_log_error("pe_map: %s relocated 0x%08x -> 0x%08x, %u fixups applied\n", path, h.image_base, base,
                   static_cast<unsigned>(fixups));
  }
  *out = {base, h.image_base, h.size_of_image, h.sections};
  return 0;
}

}  // namespace

// out is cleared first and filled only on success, so after a failure its base is 0 and pe_unmap
// on it does nothing.
int pe_map(const char* path, PeImage* out) {
  *out = {};
  tarn::native::FileMap file{};
  if (tarn::native::file_map_readonly(path, &file) != 0) {
    tarn_log_error("pe_map: cannot open %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  int rc = map_file(path, pe::Bytes(static_cast<std::uint8_t*>(file.map), file.length), out);
  // The file can go at once, whether or not mapping succeeded, because headers and sections were
  // copied into guest memory.
  tarn::native::file_unmap(&file);
  return rc;
}

int pe_map_at(const char* path, std::uint32_t, PeImage* out) { return pe_map(path, out); }

// Only base is reset, which is enough to make a repeated call harmless; size and the other fields
// keep their old values.
void pe_unmap(PeImage* image) {
  if (image->base) guest_memory_release(image->base, image->size);
  image->base = 0;
}

int pe_map_anon_low(std::uint32_t addr, std::uint32_t size) {
  // Set beforehand so that the message below has a meaningful errno even if the call refuses the
  // range without setting one.
  errno = EINVAL;  // what a refused range reads as
  if (guest_memory_map_fixed(addr, size, PROT_READ | PROT_WRITE) == 0) return 0;
  tarn_log_error("pe_map_anon_low: wanted 0x%08x, %s\n", addr, std::strerror(errno));
  return -1;
}

// The returned range is ignored: an unreadable base leaves h zeroed, so the answer is 0, the same
// as for an image with no entry point.
std::uint32_t pe_entry_rva(std::uint32_t base) {
  pe::Headers h{};
  pe::mapped_image(base, &h);
  return h.entry_rva;
}

int pe_is_dll(std::uint32_t base) {
  pe::Headers h{};
  pe::mapped_image(base, &h);
  // Bit 13 (0x2000) is the DLL flag of the file header: characteristics 0x2102 give 1 and 0x010F
  // give 0, as does an unreadable base.
  return (h.characteristics >> 13) & 1;
}
