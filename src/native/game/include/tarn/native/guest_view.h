// The read-only view every reader of the game's state goes through: a read
// of memory that is not there fails instead of faulting.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::native {

class GuestMemoryView {
 public:
  virtual ~GuestMemoryView() = default;
  // Copies length bytes from guest address into destination and answers
  // true; false copies nothing.
  virtual bool read(std::uint32_t address, void* destination, std::size_t length) const = 0;
};

// The running guest. Made on the stack by each caller; holds nothing.
class LiveGuestMemory final : public GuestMemoryView {
 public:
  // Address 0 fails; otherwise every page of the range must be mapped and
  // readable, below 4 GiB.
  bool read(std::uint32_t address, void* destination, std::size_t length) const override;
};

}  // namespace tarn::native
