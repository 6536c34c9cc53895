// Guest memory made up by a test: sparse zeroed pages that exist only where
// something was written or mapped, behind the readers' view; and the
// game's string pools, menus, heroes and entity tables laid out in it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn/native/game_entities.h"
#include "tarn/native/guest_view.h"
#include "tarn/native/menu_snapshot.h"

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
  void i16(std::uint32_t address, std::int16_t value) { put(address, &value, 2); }
  // The bytes of text, without a NUL unless text holds one.
  void text(std::uint32_t address, std::string_view text) {
    put(address, text.data(), static_cast<std::uint32_t>(text.size()));
  }

  // Each mapped page's address and bytes, in address order.
  template <typename F>
  void each_page(F&& f) const {
    for (const auto& [page, bytes] : pages_) f(page * kPage, bytes.data());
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

// Another view, counted: reads and bytes asked and reads refused; with
// keep_log, every read's address and length in order.
class CountingView final : public native::GuestMemoryView {
 public:
  explicit CountingView(const native::GuestMemoryView& inner, bool keep_log = false)
      : inner_(inner), keep_log_(keep_log) {}
  bool read(std::uint32_t address, void* destination, std::size_t length) const override {
    ++reads;
    bytes += length;
    if (keep_log_) log.emplace_back(address, length);
    bool ok = inner_.read(address, destination, length);
    failed += !ok;
    return ok;
  }
  mutable std::uint64_t reads = 0, bytes = 0, failed = 0;
  mutable std::vector<std::pair<std::uint32_t, std::size_t>> log;

 private:
  const native::GuestMemoryView& inner_;
  bool keep_log_;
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

// The game's two string pools in a synthetic guest, on an image base: each
// text gets the next id and sits after the one before, with its NUL.
struct SyntheticPools {
  SyntheticGuest& guest;
  std::uint32_t image = 0x00400000;
  std::uint32_t block = 0x03000000;  // pool 2's heap block
  std::uint32_t next0 = 1, at0 = 0, next2 = 1, at2 = 0;

  std::uint32_t pool0(std::string_view text) {
    guest.u32(image + 0x60A824 + 4 * next0, at0);
    guest.text(image + 0x612828 + at0, text);
    guest.u8(image + 0x612828 + at0 + static_cast<std::uint32_t>(text.size()), 0);
    at0 += static_cast<std::uint32_t>(text.size()) + 1;
    return next0++;
  }
  std::uint32_t pool2(std::string_view text) {
    guest.u32(image + 0x60A81C, block);
    guest.u32(block + 4 + 4 * next2, at2);
    guest.text(block + 0x1008 + at2, text);
    guest.u8(block + 0x1008 + at2 + static_cast<std::uint32_t>(text.size()), 0);
    at2 += static_cast<std::uint32_t>(text.size()) + 1;
    return next2++;
  }
};

// A menu manager with one current menu and its items; item objects are
// 0x100 apart and texts go to pool 2.
struct SyntheticMenu {
  SyntheticPools& pools;
  std::uint32_t manager = 0x04000000, menu = 0x04100000, next_item = 0x04200000;

  SyntheticGuest& guest() { return pools.guest; }
  std::uint32_t image() const { return pools.image; }
  std::uint32_t rebased(std::uint32_t vtable) const { return vtable - menu::kPreferredImageBase + pools.image; }
  std::uint32_t item_vtable(menu::ItemClass c) const {
    for (const menu::ItemClassRow& row : menu::kItemClasses) {
      if (row.item_class == c) return rebased(row.vtable);
    }
    return 0x00BADBAD;  // in no table
  }

  // The manager, no popup, an empty getter registry and an empty menu of
  // the class with that vtable.
  void install(std::uint32_t class_vtable, std::string_view name) {
    guest().map(image() + 0x3ACAEC, 70 * 16);
    guest().map(image() + 0x3AD07C, 70 * 8);
    guest().u32(image() + 0x4AFF18, manager);
    guest().u32(image() + 0x4B13EC, 0);
    guest().u32(manager + 0x86090, menu);
    guest().map(menu, 0x1900);
    guest().u32(menu, rebased(class_vtable));
    guest().text(menu + 12, name);
  }
  // An item in that slot: class, name, flags and a 10 x 8 rectangle.
  std::uint32_t item(std::uint32_t slot, menu::ItemClass c, std::string_view name, std::uint8_t flags) {
    std::uint32_t at = next_item;
    next_item += 0x100;
    guest().map(at, 0x100);
    guest().u32(at, item_vtable(c));
    guest().u32(at + 8, name.empty() ? 0 : pools.pool2(name));
    guest().u8(at + 84, flags);
    guest().i16(at + 116, 10);
    guest().i16(at + 118, 8);
    place(slot, at);
    return at;
  }
  // An item pointer in a slot, with its mask bit, and the item count.
  void place(std::uint32_t slot, std::uint32_t at) {
    std::uint8_t mask = 0;
    guest().read(menu + 0x15F0 + slot / 8, &mask, 1);
    guest().u8(menu + 0x15F0 + slot / 8, static_cast<std::uint8_t>(mask | (1u << (slot % 8))));
    guest().u32(menu + 0x160C + 4 * slot, at);
    std::uint32_t count = 0;
    guest().read(menu + 0x1608, &count, 4);
    guest().u32(menu + 0x1608, count + 1);
  }
  // direction 0 left, 1 right, 2 up, 3 down.
  void link(std::uint32_t from, int direction, std::uint32_t to) { guest().u32(from + 92 + 4 * direction, to); }
  void label(std::uint32_t item, std::string_view text) { guest().u32(item + 156, pools.pool2(text)); }
  void use(std::uint32_t item, std::string_view text) { guest().u32(item + 36, pools.pool2(text)); }
  void focus(std::uint32_t item) { guest().u32(menu + 0x324, item); }
  // A list's rows as row records 0, 1, ... with their texts.
  void rows(std::uint32_t item, std::uint32_t block, std::initializer_list<std::string_view> texts) {
    guest().u32(item + 188, block);
    guest().map(block, 136);
    std::uint32_t r = 0;
    for (std::string_view t : texts) {
      guest().u8(block + r, static_cast<std::uint8_t>(r));
      std::uint32_t record = image() + 0x4A83F4 + 112 * r;
      guest().map(record, 112);
      guest().text(record, t.substr(0, 88));
      ++r;
    }
    guest().u32(block + 132, r);
  }
};

// The hero table: record i at table + 4 + 1,272 x i.
struct SyntheticHeroes {
  SyntheticGuest& guest;
  std::uint32_t image = 0x00400000;
  std::uint32_t table = 0x06000000;

  std::uint32_t record(std::uint32_t i) const { return table + 4 + 1272 * i; }
  // The table pointer, 31 empty records, every unlock word and no bonus.
  void install() {
    guest.u32(image + 0x31770C, table);
    guest.map(table, 4 + 1272 * 31);
    guest.map(image + 0x32C6F0, 40);
    guest.u8(image + 0x382728, 255);
  }
  void hero(std::uint32_t i, std::string_view name, std::string_view display, std::uint8_t level) {
    guest.text(record(i) + 336, name);
    guest.text(record(i) + 368, display);
    guest.u8(record(i) + 28, level);
  }
  void unlock(std::uint32_t index) {
    std::uint32_t at = image + 0x32C6F0 + 4 * (index >> 5), word = 0;
    guest.read(at, &word, 4);
    guest.u32(at, word | (1u << (index & 31)));
  }
};

}  // namespace tarn::testing
