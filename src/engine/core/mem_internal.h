// The sparse map record, shared by the accessors and the tests.
#pragma once

#include <stdint.h>

#include "vexmill/mem.h"

struct VexmSparseMap {
  VexmSparseRegion* regions;  // sorted by guest start, never overlapping
  uint32_t count;
  uint32_t capacity;
  uint64_t sequence;          // mappings made so far
};

namespace vexmill {

constexpr uint64_t kGuestSpace = 1ull << 32;

// A non-empty range that does not wrap past 0xFFFFFFFF.
inline bool guest_range_ok(uint32_t guest, uint64_t len) {
  return len != 0 && guest + len <= kGuestSpace;
}

}  // namespace vexmill
