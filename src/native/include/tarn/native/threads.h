// Guest threads: the preemption point after each engine run slice.
#pragma once

#include <cstdint>

namespace tarn::native {

inline constexpr std::uint64_t kGuestQuantumDefault = 20000;

// Where another guest thread may take the guest lock.
void guest_quantum();
// Engine steps per run slice.
std::uint64_t guest_quantum_size();

}  // namespace tarn::native
