// The read-only view every reader of the game's state goes through: a read
// of memory that is not there fails instead of faulting. On top of it the
// image reader: typed reads that remember the first address they could not
// read, and the game's two string pools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

// Typed reads relative to the mapped base of Brum2.exe. Every failing read
// records the guest address it names in failed_address and answers false;
// the reader never clears it (a caller reusing a reader does).
class GuestImageReader {
 public:
  GuestImageReader(const GuestMemoryView& view, std::uint32_t image_base) : view_(view), image_(image_base) {}

  const GuestMemoryView& view() const { return view_; }
  std::uint32_t image() const { return image_; }

  // Records address as the failure; false.
  bool fail(std::uint32_t address);
  bool bytes(std::uint32_t address, void* destination, std::size_t length);
  // Little-endian; *out keeps its value when the read fails.
  bool u32(std::uint32_t address, std::uint32_t* out);
  // At most max_length bytes up to a NUL (not kept), as stored; no NUL
  // within them fails at address.
  bool c_string(std::uint32_t address, std::size_t max_length, std::string* out);
  // Text ids carry the pool index in their low 24 bits; id 0 is no text.
  // Pool 0 (static) answers an out-of-range id or offset with an empty
  // text and keeps the stored bytes; pool 2 (a heap block) fails them and
  // converts the text from Latin-1 to UTF-8.
  bool pool0_string(std::uint32_t id, std::string* out);
  bool pool2_string(std::uint32_t id, std::string* out);

  std::uint32_t failed_address = 0;

 private:
  const GuestMemoryView& view_;
  std::uint32_t image_;
};

// ISO 8859-1 bytes as UTF-8.
std::string latin1_to_utf8(const std::string& text);

}  // namespace tarn::native
