// A flat guest window in host memory and executable scratch for the engine's tests.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vexmill/mem.h"

namespace vexm_jit_test {

using Bytes = std::vector<uint8_t>;

struct GuestWindow {
  GuestWindow(uint32_t base, uint32_t size) : bytes(size, 0) {
    mem.host_base = bytes.data();
    mem.guest_base = base;
    mem.size = size;
  }
  bool place(uint32_t at, const Bytes& b) {
    return vexm_mem_write_bytes(&mem, at, b.data(), static_cast<uint32_t>(b.size())) != 0;
  }

  std::vector<uint8_t> bytes;
  VexmMem mem{};
};

// Executable scratch for translations run through vexm_jit_enter.
class CodeBuffer {
 public:
  explicit CodeBuffer(size_t size) : size_(size) {
    p_ = mmap(nullptr, size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p_ == MAP_FAILED) p_ = nullptr;
  }
  ~CodeBuffer() {
    if (p_) munmap(p_, size_);
  }
  void* data() const { return p_; }
  size_t size() const { return size_; }

 private:
  void* p_;
  size_t size_;
};

}  // namespace vexm_jit_test
