// Descriptor reads and writes over guest memory.
#include "tarn/native/crt_files.h"

#include <unistd.h>

#include <cerrno>

#include "tarn/native/guest_memory.h"

namespace tarn::native {
namespace {

// The host view of [addr, addr + n), or null with errno set.
void* span_for(std::uint32_t addr, std::uint64_t n) {
  if (n >= (1ull << 63)) {
    errno = EOVERFLOW;
    return nullptr;
  }
  return guest_memory_span(addr, n);
}

}  // namespace

long guest_read_fd(int fd, std::uint32_t addr, std::uint64_t n) {
  if (n == 0) return 0;
  void* p = span_for(addr, n);
  return p ? static_cast<long>(read(fd, p, n)) : -1;
}

long guest_write_fd(int fd, std::uint32_t addr, std::uint64_t n) {
  if (n == 0) return 0;
  const void* p = span_for(addr, n);
  return p ? static_cast<long>(write(fd, p, n)) : -1;
}

}  // namespace tarn::native
