// The guest's PE32 images: mapping (at the preferred base, else relocated
// into the modules window) and the structures the host reads from a mapped
// image. Every read and write is bounded by the file and by SizeOfImage.
#pragma once

#include <cstddef>
#include <cstdint>

struct PeImage {
  std::uint32_t base;            // mapped base; 0 when not mapped
  std::uint32_t preferred_base;  // ImageBase
  std::uint32_t size;            // SizeOfImage
  std::uint32_t sections;        // NumberOfSections
};

// Guest virtual addresses as the image holds them.
struct PeTlsDirectory {
  std::uint32_t start;
  std::uint32_t end;
  std::uint32_t index_address;
  std::uint32_t callbacks;
  std::uint32_t zero_fill;
};

// Returns the guest address an import slot receives; name is null for an
// import by ordinal.
using PeImportResolver = std::uint32_t (*)(const char* dll, const char* name, int by_ordinal,
                                           std::uint32_t ordinal, void* ctx);

// 0 mapped; -1 refused with one error line and nothing left mapped.
int pe_map(const char* path, PeImage* out);
// As pe_map; the base is not used.
int pe_map_at(const char* path, std::uint32_t base, PeImage* out);
void pe_unmap(PeImage* image);
// Read-write anonymous pages at a fixed guest address; -1 with one line.
int pe_map_anon_low(std::uint32_t addr, std::uint32_t size);

// Readers of a mapped image; a base that holds no readable image reads as
// an image without entry, imports, exports or TLS.
std::uint32_t pe_entry_rva(std::uint32_t base);
int pe_is_dll(std::uint32_t base);
int pe_imports_module(std::uint32_t base, const char* dll);
// Fills the import address table; always 0.
int pe_bind_imports(std::uint32_t base, PeImportResolver resolver, void* ctx, int* bound, int* unbound);
// Exact, case-sensitive; 0 when absent or forwarded to another DLL.
std::uint32_t pe_export_rva(std::uint32_t base, const char* name);
// The highest named export RVA at or below rva and its name; 0 and null
// when none.
std::uint32_t pe_export_containing(std::uint32_t base, std::uint32_t rva, const char** name);
int pe_tls_directory(std::uint32_t base, PeTlsDirectory* out);

namespace tarn::native {

// Index into the sorted export name table of the image mapped at `image`;
// -1 when absent.
long pe_export_name_index(const std::uint8_t* image, std::uint32_t names_rva, std::uint32_t count,
                          const char* name);

// A read-only private mapping of a whole host file.
struct FileMap {
  void* map;
  std::size_t length;
};

// 0 mapped (an empty file maps as no bytes); -1 with errno set.
int file_map_readonly(const char* path, FileMap* out);
void file_unmap(FileMap* file);

}  // namespace tarn::native
