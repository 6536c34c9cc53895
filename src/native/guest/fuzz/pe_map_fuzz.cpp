// The PE loader over mutated images: each input maps, is read by every
// reader and unmapped again, or is refused with exactly one line and
// nothing left mapped. Pages filled with a pattern sit right before and
// after the span the image is placed in, and must hold the pattern still
// afterwards: the loader writes nowhere but inside the image. The preferred
// base of the engine DLLs is taken, so those inputs are relocated.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pe_format.hpp"
#include "pellum/log.hpp"
#include "tarn/native/guest_memory.h"
#include "tarn/native/pe_image.h"
#include "ziz_fuzz/harness.hpp"

namespace {

namespace pe = tarn::native::pe;
using tarn::native::kGuestPageSize;

constexpr std::uint32_t kTakenBase = 0x10000000;
constexpr std::uint8_t kPattern = 0xA5;
constexpr std::uint64_t kSpace = 1ull << 32;

std::vector<std::string> g_lines;

std::uint32_t resolve(const char*, const char* name, int, std::uint32_t, void*) { return name ? 0x000C0000 : 0; }

int input_file() {
  static int fd = [] {
    pellum::set_sink([](pellum::Level, std::string_view line) { g_lines.emplace_back(line); });
    ziz::fuzz::check(guest_memory_map_fixed(kTakenBase, kGuestPageSize, PROT_READ) == 0,
                     "the engine DLLs' preferred base can be taken");
    return memfd_create("pe-fuzz", MFD_CLOEXEC);
  }();
  return fd;
}

// Pages mapped in [lo, hi); hi past 4 GiB means up to 4 GiB.
std::uint32_t mapped_pages(std::uint64_t lo, std::uint64_t hi) {
  return guest_memory_region_use(static_cast<std::uint32_t>(lo), hi >= kSpace ? 0 : static_cast<std::uint32_t>(hi))
      .mapped_now;
}

// Counting every page of the space costs more than the rest of a run, so
// the whole space is checked now and then and the image's span every time.
constexpr unsigned kWholeSpaceCheckEvery = 1024;

// Where the loader will place the image: its preferred base when free,
// else the first free span of the modules window. Found by taking and
// giving back the span as the loader does; false when neither is free.
bool placement(std::uint32_t image_base, std::uint32_t size, std::uint32_t* base) {
  constexpr int kRw = PROT_READ | PROT_WRITE;
  if (guest_memory_map_fixed(image_base, size, kRw) == 0) {
    *base = image_base;
  } else if (guest_memory_map_any(tarn::native::kGuest_modules_start,
                                  static_cast<std::uint32_t>(tarn::native::kGuest_modules_end),
                                  tarn::native::kModuleAlignment, size, kRw, base) != 0) {
    return false;
  }
  guest_memory_release(*base, size);
  return true;
}

// One pattern-filled page at a fixed guest address, when that page is free.
struct Sentinel {
  std::uint32_t addr = 0;
  bool placed = false;

  void place(std::uint64_t at) {
    if (at == 0 || at + kGuestPageSize > kSpace) return;
    addr = static_cast<std::uint32_t>(at);
    placed = guest_memory_map_fixed(addr, kGuestPageSize, PROT_READ | PROT_WRITE) == 0;
    if (placed) std::memset(guest_host_ptr(addr), kPattern, kGuestPageSize);
  }
  void check_and_remove() {
    if (!placed) return;
    const auto* bytes = static_cast<const std::uint8_t*>(guest_host_ptr(addr));
    for (std::uint32_t i = 0; i < kGuestPageSize; ++i) {
      if (bytes[i] != kPattern) {
        ziz::fuzz::fail("the loader writes nothing outside the image",
                        "byte at guest 0x" + std::to_string(addr + i) + " changed");
      }
    }
    guest_memory_release(addr, kGuestPageSize);
    placed = false;
    ziz::fuzz::check(mapped_pages(addr, std::uint64_t{addr} + kGuestPageSize) == 0, "a fence page is given back");
  }
};

std::string all_lines() {
  std::string text;
  for (const std::string& l : g_lines) text += l + "\n";
  return text;
}

void check_one_line(const char* property) {
  ziz::fuzz::check(g_lines.size() == 1, property, all_lines());
  const std::string& line = g_lines.front();
  ziz::fuzz::check(line.find("pe_map: ") != std::string::npos && line.find_first_of("\r\n") == std::string::npos,
                   property, line);
}

void check_headers_as_mapped(std::uint32_t base, const pe::Headers& file, const char* property) {
  pe::Headers mapped{};
  pe::mapped_image(base, &mapped);
  ziz::fuzz::check(mapped == file, property);
}

void read_everything(std::uint32_t base) {
  int bound = 0, unbound = 0;
  const char* name = nullptr;
  PeTlsDirectory tls{};
  pe_bind_imports(base, resolve, nullptr, &bound, &unbound);
  pe_imports_module(base, "KERNEL32.dll");
  pe_export_rva(base, "DllMain");
  pe_export_containing(base, 0xFFFFFFFFu, &name);
  pe_tls_directory(base, &tls);
  pe_entry_rva(base);
  pe_is_dll(base);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = input_file();
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    ziz::fuzz::fail("the input can be written to a memory file");
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  static unsigned runs = 0;
  static const std::uint32_t pages_at_start = mapped_pages(0, kSpace);

  // The headers as the loader reads them give the span to fence in.
  pe::Headers h{};
  std::uint32_t magic = 0;
  std::uint32_t expected = 0;
  std::uint64_t first = 0, end = 0;
  Sentinel below, above;
  pe::Bytes file(const_cast<std::uint8_t*>(data), size);
  bool fenced = pe::read_headers(file, &h, &magic) == pe::HeaderStatus::ok && h.size_of_image != 0 &&
                placement(h.image_base, h.size_of_image, &expected);
  if (fenced) {
    first = expected & ~std::uint64_t{kGuestPageSize - 1};
    end = (std::uint64_t{expected} + h.size_of_image + kGuestPageSize - 1) & ~std::uint64_t{kGuestPageSize - 1};
    if (first >= kGuestPageSize) below.place(first - kGuestPageSize);
    above.place(end);
  }

  g_lines.clear();
  PeImage img{};
  if (pe_map(path.c_str(), &img) != 0) {
    check_one_line("a refused image is named in exactly one line");
    ziz::fuzz::check(img.base == 0, "a refused image reports no base");
  } else {
    bool moved = img.base != img.preferred_base;
    if (moved) {
      check_one_line("a moved image is announced in one line");
    } else {
      ziz::fuzz::check(g_lines.empty(), "an image at its preferred base maps silently", all_lines());
    }
    ziz::fuzz::check(fenced && img.base == expected, "the image lands at its preferred base or the first free span",
                     std::to_string(img.base) + " instead of " + std::to_string(expected));
    check_headers_as_mapped(img.base, h, "the readers find the headers the loader checked");
    read_everything(img.base);
    check_headers_as_mapped(img.base, h, "binding the imports leaves the headers as they were");
    pe_unmap(&img);
  }
  ziz::fuzz::check(!fenced || mapped_pages(first, end) == 0, "the image's span is left unmapped");
  below.check_and_remove();
  above.check_and_remove();
  if (++runs % kWholeSpaceCheckEvery == 0) {
    ziz::fuzz::check(mapped_pages(0, kSpace) == pages_at_start, "nothing is left mapped anywhere");
  }
  return 0;
}
