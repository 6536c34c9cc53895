// Guest threads and the guest lock. The main thread is the only guest
// thread so far, so a preemption point has nobody to hand the lock to.
#include "tarn/native/threads.h"

namespace tarn::native {

void guest_quantum() {}

std::uint64_t guest_quantum_size() { return kGuestQuantumDefault; }

}  // namespace tarn::native
