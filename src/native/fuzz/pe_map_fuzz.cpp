// libFuzzer entry over the PE loader: map the input as an image file, run
// every reader over what mapped, and unmap it again. The preferred base of
// the game's engine DLLs is taken, so those inputs are relocated.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pellum/log.hpp"
#include "tarn/native/guest_memory.h"
#include "tarn/native/pe_image.h"

namespace {

std::uint32_t resolve(const char*, const char* name, int, std::uint32_t, void*) { return name ? 0x000C0000 : 0; }

int input_file() {
  static int fd = [] {
    pellum::set_sink([](pellum::Level, std::string_view) {});
    guest_memory_map_fixed(0x10000000, 0x1000, PROT_READ);
    return memfd_create("pe-fuzz", MFD_CLOEXEC);
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = input_file();
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  PeImage img{};
  if (pe_map(path.c_str(), &img) != 0) {
    if (img.base != 0) std::abort();
    return 0;
  }
  int bound = 0, unbound = 0;
  const char* name = nullptr;
  PeTlsDirectory tls{};
  pe_bind_imports(img.base, resolve, nullptr, &bound, &unbound);
  pe_imports_module(img.base, "KERNEL32.dll");
  pe_export_rva(img.base, "DllMain");
  pe_export_containing(img.base, 0xFFFFFFFFu, &name);
  pe_tls_directory(img.base, &tls);
  pe_entry_rva(img.base);
  pe_is_dll(img.base);
  pe_unmap(&img);
  return 0;
}
