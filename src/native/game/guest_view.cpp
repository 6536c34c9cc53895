// The live guest behind the readers' view.
#include "tarn/native/guest_view.h"

#include "tarn/native/guest_memory.h"

namespace tarn::native {

bool LiveGuestMemory::read(std::uint32_t address, void* destination, std::size_t length) const {
  if (address == 0) return false;
  return guest_memory_try_read(address, destination, length) == 1;
}

}  // namespace tarn::native
