// Internals of the guest folder: the seams its tests use.
#pragma once

#include <cstdint>

namespace tarn::native::detail {

// The guest heap's free lists, for the checks of its invariants.
inline constexpr int kGuestHeapBins = 149;
struct GuestHeapBins {
  const std::uint32_t* heads;  // kGuestHeapBins list heads
  const std::uint64_t* map;    // 3 words; bit k set while bin k is not empty
};
GuestHeapBins guest_heap_bins();
int guest_heap_bin_of(std::uint32_t payload);

}  // namespace tarn::native::detail
