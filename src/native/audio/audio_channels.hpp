// Where the game keeps its sound channels in Brum2.exe, at the image's
// preferred base; exe() maps an address to the loaded image.
#pragma once

#include <cstdint>

#include "tarn/native/modules.h"

namespace tarn::native::channels {

inline constexpr std::uint32_t kPreferred = 0x00400000;
inline constexpr std::uint32_t kGuard = 0x0080431C;    // while not 0 the poll does nothing
inline constexpr std::uint32_t kCounter = 0x00804330;  // +1 per poll that runs
inline constexpr std::uint32_t kRecords = 0x00804198;  // 24 records of 16 bytes
inline constexpr std::uint32_t kSlots = 0x00804098;    // 2-byte slot entries
inline constexpr std::uint32_t kSlotBytes = 512;
inline constexpr std::uint32_t kCount = 24;

inline std::uint32_t exe(std::uint32_t va) {
  std::uint32_t base = x86_module_base("Brum2.exe");
  return va - kPreferred + (base ? base : kPreferred);
}
inline std::uint32_t record(std::uint32_t k) { return exe(kRecords) + 16 * k; }

}  // namespace tarn::native::channels
