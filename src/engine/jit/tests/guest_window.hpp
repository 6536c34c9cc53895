// A flat guest window in host memory for the engine's tests.
#pragma once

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

}  // namespace vexm_jit_test
