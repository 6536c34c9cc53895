// A malloc hook for the benchmarks: counts the allocations the calling
// thread makes while counting is on, by the code that asked for them.
#pragma once

#include <cstdint>

namespace gpu_bench {

// Who asked: this program (the backend is linked into it), SDL, or anything
// else (the Vulkan driver). The driver's own threads are not counted.
enum AllocOwner { kProgram, kSdl, kOther, kOwners };
inline constexpr const char* kOwnerNames[kOwners] = {"this program", "SDL", "the driver and other libraries"};

struct Allocations {
  std::uint64_t by[kOwners];
  std::uint64_t total() const { return by[kProgram] + by[kSdl] + by[kOther]; }
};

// Learns where this program's and SDL's code lies; call once the libraries
// are loaded.
void alloc_note_code();
void alloc_counting(bool on);
Allocations allocations_now();

}  // namespace gpu_bench
