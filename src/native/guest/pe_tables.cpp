// The import, export and TLS structures of a mapped image. The same walks
// check a freshly mapped image (any defect refuses it) and serve the
// readers later, which then simply stop where a table leaves the image.
#include <strings.h>

#include <cstring>

#include "pe_format.hpp"
#include "tarn/native/guest_memory.h"
#include "tarn/native/pe_image.h"

namespace tarn::native::pe {
namespace {

// Walks the import, export and TLS tables of a mapped 32-bit image and answers questions about
// them. A checker and several readers share two helpers, walk_imports and export_table, which
// bound every table access by the image and put the first table that leaves it into a Defect.
// check_tables hands that Defect to its caller, while the readers use a local one and drop it, so
// for them a bad table just ends the search. Each reader rebuilds its view from the guest base
// address and keeps no state between calls.
constexpr std::uint32_t kDescriptorSize = 20;
constexpr std::uint32_t kByOrdinal = 0x80000000u;
constexpr std::uint32_t kTlsDirectorySize = 24;

using u64 = unsigned long long;

// A name from the image as a refusal line may show it: printable ASCII
// only, at most 64 characters.
struct Shown {
  // Room for 64 characters, the three dots and the final zero: 64 + 3 + 1 = 68.
  char text[68];
};

Shown shown(const char* name) {
  Shown out{};
  std::size_t n = 0;
  // A byte of 0x80 or more becomes '?' whether char is signed or not: as a negative it fails the
  // lower bound, as a positive the upper one. The buffer starts zeroed, so the text needs no
  // explicit terminator.
  for (; name[n] && n < 64; ++n) out.text[n] = name[n] >= 0x20 && name[n] < 0x7F ? name[n] : '?';
  if (name[n]) std::memcpy(out.text + n, "...", 3);
  return out;
}

// Calls on_dll(name) for each import descriptor (false stops the walk) and
// on_entry(dll, name or null, ordinal, slot offset) for each of its imports.
template <class OnDll, class OnEntry>
void walk_imports(const Bytes& image, const Headers& h, Defect* d, OnDll on_dll, OnEntry on_entry) {
  std::uint32_t dir = h.dirs[kImports].rva;
  if (dir == 0) return;
  // The position is 64 bits wide, so stepping near 4 GiB cannot wrap back into the image. A list
  // without a terminator therefore ends at the first descriptor that no longer fits.
  for (std::uint64_t at = dir;; at += kDescriptorSize) {
    std::uint32_t lookup = 0, name = 0, slots = 0;
    if (!image.u32(at, &lookup) || !image.u32(at + 12, &name) || !image.u32(at + 16, &slots)) {
      return d->set("its import descriptor at rva 0x%llx lies outside the image", static_cast<u64>(at));
    }
    // Three of the five descriptor fields, at offsets 0, 12 and 16, decide the end. A descriptor
    // with one of them set is still processed.
    if (lookup == 0 && name == 0 && slots == 0) return;
    const char* dll = image.text(name);
    if (!dll) return d->set("the DLL name at rva 0x%x of an import descriptor runs outside the image", name);
    if (!on_dll(dll)) return;
    // Without a lookup table the address slots double as one. Each entry is read before on_entry
    // runs, so pe_bind_imports may overwrite that slot without disturbing the walk.
    std::uint64_t table = lookup ? lookup : slots;
    for (std::uint64_t j = 0;; ++j) {
      std::uint32_t entry = 0;
      if (!image.u32(table + 4 * j, &entry)) {
        return d->set("the import lookup table of %s runs outside the image at rva 0x%llx", shown(dll).text,
                      static_cast<u64>(table + 4 * j));
      }
      if (entry == 0) break;
      std::uint64_t slot = slots + 4 * j;
      // This check comes before either on_entry call, so a callback may write four bytes at the
      // slot without testing it again.
      if (!image.has(slot, 4)) {
        return d->set("the import address slot of %s at rva 0x%llx lies outside the image", shown(dll).text,
                      static_cast<u64>(slot));
      }
      // Binding would rewrite the headers the readers rely on.
      if (slot < h.extent) {
        return d->set("the import address slot of %s at rva 0x%llx lies in its headers", shown(dll).text,
                      static_cast<u64>(slot));
      }
      // With the top bit set the low 16 bits are the ordinal: 0x80000005 imports ordinal 5.
      // Otherwise the entry is the RVA of a hint followed by the name.
      if (entry & kByOrdinal) {
        on_entry(dll, nullptr, entry & 0xFFFF, slot);
        continue;
      }
      const char* import = image.text(static_cast<std::uint64_t>(entry) + 2);  // after the 2-byte hint
      if (!import) {
        return d->set("the name of an import from %s runs outside the image (rva 0x%x)", shown(dll).text, entry);
      }
      on_entry(dll, import, 0, slot);
    }
  }
}

// Two parallel tables and one target: names[i] and ordinals[i] belong together, and the ordinal is
// an index into functions. The directory's own range is kept because export_function needs it to
// recognise forwarders.
struct ExportTable {
  DataDirectory dir;
  std::uint32_t functions_count;
  std::uint32_t names_count;
  std::uint32_t functions;
  std::uint32_t names;
  std::uint32_t ordinals;
};

// False when the image has no export directory or its tables leave it.
bool export_table(const Bytes& image, const Headers& h, ExportTable* t, Defect* d) {
  *t = {};
  // The result is read from d->found, so d must hold no defect on entry; one left by an earlier
  // walk would make a sound table look bad.
  t->dir = h.dirs[kExports];
  if (t->dir.rva == 0) return false;
  std::uint64_t at = t->dir.rva;
  if (!image.u32(at + 20, &t->functions_count) || !image.u32(at + 24, &t->names_count) ||
      !image.u32(at + 28, &t->functions) || !image.u32(at + 32, &t->names) || !image.u32(at + 36, &t->ordinals)) {
    d->set("its export directory at rva 0x%x lies outside the image", t->dir.rva);
  } else if (!image.has(t->functions, 4ull * t->functions_count)) {
    d->set("its export address table (rva 0x%x, %u entries) runs outside the image", t->functions,
           t->functions_count);
  } else if (!image.has(t->names, 4ull * t->names_count)) {
    d->set("its export name table (rva 0x%x, %u entries) runs outside the image", t->names, t->names_count);
  } else if (!image.has(t->ordinals, 2ull * t->names_count)) {
    d->set("its export ordinal table (rva 0x%x, %u entries) runs outside the image", t->ordinals, t->names_count);
  }
  return !d->found;
}

const char* export_name(const Bytes& image, const ExportTable& t, std::uint32_t i) {
  std::uint32_t rva = 0;
  return image.u32(t.names + 4ull * i, &rva) ? image.text(rva) : nullptr;
}

// The function RVA of named export i; false when its ordinal is outside the
// address table. A forwarded export (its RVA inside the export directory
// names another DLL's function) reads as 0: it is not in this image.
bool export_function(const Bytes& image, const ExportTable& t, std::uint32_t i, std::uint32_t* rva) {
  std::uint32_t ordinal = 0;
  *rva = 0;
  // The stored ordinal is used directly as a zero-based index, without the directory's ordinal
  // base. With 10 functions, 9 is the last one accepted.
  if (!image.u16(t.ordinals + 2ull * i, &ordinal) || ordinal >= t.functions_count) return false;
  image.u32(t.functions + 4ull * ordinal, rva);
  // Subtracting after the lower bound test avoids the overflow that rva + size could have. For a
  // directory at 0x5000 of size 0x100, a function at 0x5010 gives 0x10 < 0x100 and reads as 0, yet
  // the call still returns true.
  if (*rva >= t.dir.rva && *rva - t.dir.rva < t.dir.size) *rva = 0;
  return true;
}

// Binary search of the linker-sorted name table, case-sensitive.
long name_index(const Bytes& image, std::uint32_t names, std::uint32_t count, const char* name) {
  std::uint32_t lo = 0, hi = count;
  // The match, if there is one, stays within [lo, hi). With five names the first probe is index 2,
  // then 1 or 4. The answer depends on the names being in strcmp order.
  while (lo < hi) {
    std::uint32_t mid = lo + (hi - lo) / 2;
    std::uint32_t rva = 0;
    const char* at = image.u32(names + 4ull * mid, &rva) ? image.text(rva) : nullptr;
    // A name that cannot be read gives no direction to search in, so the whole lookup ends as not
    // found.
    if (!at) return -1;
    int c = std::strcmp(at, name);
    if (c == 0) return mid;
    if (c > 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return -1;
}

}  // namespace

// Stops at the first defect: each later stage is skipped once d->found is set. The import
// callbacks do nothing because walk_imports makes all its checks itself.
void check_tables(const Bytes& image, const Headers& h, Defect* d) {
  walk_imports(image, h, d, [](const char*) { return true; }, [](const char*, const char*, std::uint32_t, std::uint64_t) {});
  ExportTable t{};
  if (!d->found && export_table(image, h, &t, d)) {
    for (std::uint32_t i = 0; i < t.names_count && !d->found; ++i) {
      std::uint32_t rva = 0;
      if (!export_name(image, t, i)) {
        d->set("the name of export %u runs outside the image", i);
      } else if (!export_function(image, t, i, &rva)) {
        // Reading the name again cannot give null here, since the branch above has just ruled that
        // out.
        d->set("export %s names a function past its %u-entry address table", shown(export_name(image, t, i)).text,
               t.functions_count);
      }
    }
  }
  DataDirectory tls = h.dirs[kTls];
  // A TLS entry shorter than 24 bytes is passed over rather than refused, and pe_tls_directory
  // likewise reports such an image as having none.
  if (!d->found && tls.rva && tls.size >= kTlsDirectorySize && !image.has(tls.rva, kTlsDirectorySize)) {
    d->set("its TLS directory at rva 0x%x lies outside the image", tls.rva);
  }
}

}  // namespace tarn::native::pe

namespace pe = tarn::native::pe;

int pe_imports_module(std::uint32_t base, const char* dll) {
  pe::Headers h{};
  pe::Bytes image = pe::mapped_image(base, &h);
  pe::Defect d;
  int found = 0;
  pe::walk_imports(
      image, h, &d,
      [&](const char* name) {
        // Returning false on a match stops the walk and so keeps found at 1; going on would
        // overwrite it with the next DLL's result. The comparison ignores case.
        found = strcasecmp(name, dll) == 0;
        return !found;
      },
      [](const char*, const char*, std::uint32_t, std::uint64_t) {});
  return found;
}

// An import the resolver answers with 0 still has its slot written, with 0, and counts as unbound.
// The return value is 0 in every case, so the two counts tell how binding went; either pointer may
// be null.
int pe_bind_imports(std::uint32_t base, PeImportResolver resolver, void* ctx, int* bound, int* unbound) {
  pe::Headers h{};
  pe::Bytes image = pe::mapped_image(base, &h);
  pe::Defect d;
  int yes = 0, no = 0;
  pe::walk_imports(
      image, h, &d, [](const char*) { return true; },
      [&](const char* dll, const char* name, std::uint32_t ordinal, std::uint64_t slot) {
        std::uint32_t target = resolver(dll, name, name ? 0 : 1, ordinal, ctx);
        image.put_u32(slot, target);
        ++(target ? yes : no);
      });
  if (bound) *bound = yes;
  if (unbound) *unbound = no;
  return 0;
}

// Zero stands for several answers: no usable export table, no such name, or a forwarded export.
std::uint32_t pe_export_rva(std::uint32_t base, const char* name) {
  pe::Headers h{};
  pe::Bytes image = pe::mapped_image(base, &h);
  pe::Defect d;
  pe::ExportTable t{};
  if (!pe::export_table(image, h, &t, &d)) return 0;
  long i = pe::name_index(image, t.names, t.names_count, name);
  std::uint32_t rva = 0;
  if (i >= 0) pe::export_function(image, t, static_cast<std::uint32_t>(i), &rva);
  return rva;
}

// Finds the export with the highest RVA at or below the given one. With exports at 0x1000, 0x1200
// and 0x1800, RVA 0x1234 gives 0x1200. The scan is linear because the table is ordered by name,
// not address. No function size is known, so an RVA far beyond the last export still yields that
// export.
std::uint32_t pe_export_containing(std::uint32_t base, std::uint32_t rva, const char** name) {
  pe::Headers h{};
  pe::Bytes image = pe::mapped_image(base, &h);
  pe::Defect d;
  pe::ExportTable t{};
  std::uint32_t best = 0;
  *name = nullptr;
  if (!pe::export_table(image, h, &t, &d)) return 0;
  for (std::uint32_t i = 0; i < t.names_count; ++i) {
    std::uint32_t f = 0;
    const char* n = pe::export_name(image, t, i);
    // A later name wins a tie.
    if (n && pe::export_function(image, t, i, &f) && f != 0 && f <= rva && f >= best) {
      best = f;
      *name = n;
    }
  }
  return best;
}

int pe_tls_directory(std::uint32_t base, PeTlsDirectory* out) {
  pe::Headers h{};
  pe::Bytes image = pe::mapped_image(base, &h);
  pe::DataDirectory tls = h.dirs[pe::kTls];
  std::uint32_t v[5] = {};
  if (tls.rva == 0 || tls.size < pe::kTlsDirectorySize) return 0;
  for (int i = 0; i < 5; ++i) {
    // The values gather in v first, so *out stays untouched unless all five words could be read.
    if (!image.u32(static_cast<std::uint64_t>(tls.rva) + 4 * i, &v[i])) return 0;
  }
  *out = {v[0], v[1], v[2], v[3], v[4]};
  return 1;
}

namespace tarn::native {

long pe_export_name_index(const std::uint8_t* image, std::uint32_t names_rva, std::uint32_t count,
                          const char* name) {
  std::uint32_t base = 0;
  // The image arrives as a host pointer and must convert to a guest address before it can be
  // viewed; one that cannot gives -1, the same answer as a missing name.
  if (!guest_memory_host_address(image, &base)) return -1;
  pe::Headers h{};
  return pe::name_index(pe::mapped_image(base, &h), names_rva, count, name);
}

}  // namespace tarn::native
