// Guest memory made up by a test: sparse zeroed pages that exist only where
// something was written or mapped, behind the readers' view; and the
// game's entity tables laid out in it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string_view>

#include "tarn/native/game_entities.h"
#include "tarn/native/guest_view.h"

namespace tarn::testing {

class SyntheticGuest final : public native::GuestMemoryView {
 public:
  static constexpr std::uint32_t kPage = 0x1000;

  // Zeroed pages over the range.
  void map(std::uint32_t address, std::uint32_t length) {
    for (std::uint64_t p = address / kPage; p <= (std::uint64_t{address} + length - 1) / kPage; ++p) {
      pages_.try_emplace(static_cast<std::uint32_t>(p));
    }
  }
  void unmap(std::uint32_t address) { pages_.erase(address / kPage); }
  void put(std::uint32_t address, const void* data, std::uint32_t length) {
    map(address, length);
    for (std::uint32_t i = 0; i < length; ++i) {
      std::uint32_t a = address + i;
      pages_[a / kPage][a % kPage] = static_cast<const std::uint8_t*>(data)[i];
    }
  }
  void u32(std::uint32_t address, std::uint32_t value) { put(address, &value, 4); }
  void f32(std::uint32_t address, float value) { put(address, &value, 4); }
  void u8(std::uint32_t address, std::uint8_t value) { put(address, &value, 1); }
  // The bytes of text, without a NUL unless text holds one.
  void text(std::uint32_t address, std::string_view text) {
    put(address, text.data(), static_cast<std::uint32_t>(text.size()));
  }

  bool read(std::uint32_t address, void* destination, std::size_t length) const override {
    if (std::uint64_t{address} + length > 0x100000000ull) return false;
    for (std::uint64_t p = address / kPage; length && p <= (std::uint64_t{address} + length - 1) / kPage; ++p) {
      if (!pages_.count(static_cast<std::uint32_t>(p))) return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
      std::uint32_t a = address + static_cast<std::uint32_t>(i);
      static_cast<std::uint8_t*>(destination)[i] = pages_.at(a / kPage)[a % kPage];
    }
    return true;
  }

 private:
  std::map<std::uint32_t, std::array<std::uint8_t, kPage>> pages_;
};

// Entity tables in a synthetic guest: each entity's definition gets pool id
// slot + 1 at 64 bytes a text.
struct SyntheticEntities {
  SyntheticGuest& guest;
  native::EntityTables tables{0x01000000, 0x02000000};

  void slot_mask(std::uint32_t mask) { guest.u32(tables.slots + 0xC3C, mask); }
  void entity(std::uint32_t slot, std::uint32_t address, std::uint32_t handle, std::string_view definition,
              float x = 0, float y = 0, float z = 0) {
    std::uint32_t id = slot + 1, offset = 64 * id;
    guest.u32(tables.slots + 4 + 4 * slot, address);
    guest.u32(address + 20, id);
    guest.u32(address + 28, handle);
    const float position[3] = {x, y, z};
    guest.put(address + 32, position, sizeof position);
    guest.u32(tables.text_pool + 4 + 4 * id, offset);
    guest.map(tables.text_pool + 0x4008 + offset, 64);
    guest.text(tables.text_pool + 0x4008 + offset, definition);
  }
};

}  // namespace tarn::testing
