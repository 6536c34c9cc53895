// The menu model, the hero roster and the entity readers over memory made
// from the input: its head fills the game's fixed places (the menu manager,
// popup, pool-2 block and hero table pointers, the bonus index, the label
// mask and the entity slot mask) and says which pages can be read; every
// other readable address shows the rest of the input, repeated, so every
// pointer the readers follow lands on input bytes. No read may fault or
// hang, a read ends with one of its four statuses and the same answer
// twice, and what an ok read gives holds together.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tarn/native/game_entities.h"
#include "tarn/native/menu_snapshot.h"
#include "ziz_fuzz/harness.hpp"

namespace {

using tarn::menu::MenuSnapshot;
using tarn::menu::ReadStatus;

constexpr std::uint32_t kImage = 0x00400000;
constexpr tarn::native::EntityTables kTables{0x20000000, 0x21000000};

struct Place {
  std::uint32_t address, length;
};
// After the 8-byte page mask, in input order.
constexpr Place kPlaces[] = {
    {kImage + 0x4AFF18, 4},          // menu manager
    {kImage + 0x4B13EC, 4},          // popup manager
    {kImage + 0x60A81C, 4},          // pool-2 block
    {kImage + 0x31770C, 4},          // hero table
    {kImage + 0x382728, 1},          // mission bonus index
    {kImage + 0x4ADD9C, 4},          // label slot mask
    {kTables.slots + 0xC3C, 4},      // entity slot mask
};
constexpr std::size_t kMaskBytes = 8;

class InputMemory final : public tarn::native::GuestMemoryView {
 public:
  explicit InputMemory(ziz::fuzz::Input in) : in_(in) {
    std::size_t head = kMaskBytes;
    for (const Place& p : kPlaces) head += p.length;
    head_ = in.size() < head ? in.size() : head;
    std::memcpy(&mask_, in.data(), in.size() < kMaskBytes ? in.size() : kMaskBytes);
  }

  bool read(std::uint32_t address, void* destination, std::size_t length) const override {
    if (length == 0 || std::uint64_t{address} + length > 0x100000000ull) return false;
    for (std::uint64_t page = address >> 12; page <= (std::uint64_t{address} + length - 1) >> 12; ++page) {
      if (!((mask_ >> (page % 61)) & 1)) return false;
    }
    auto* out = static_cast<std::uint8_t*>(destination);
    std::size_t rest = in_.size() - head_;
    for (std::size_t i = 0; i < length;) {
      std::uint32_t at = address + static_cast<std::uint32_t>(i);
      // The rest of the input in runs up to its end or the next place.
      std::size_t run = length - i;
      if (place_byte(at, out + i)) {
        run = 1;
      } else if (rest == 0) {
        out[i] = 0;
        run = 1;
      } else {
        std::size_t from = at % rest;
        run = std::min(run, rest - from);
        for (const Place& p : kPlaces) {
          if (p.address > at && p.address - at < run) run = p.address - at;
        }
        std::memcpy(out + i, in_.data() + head_ + from, run);
      }
      i += run;
    }
    return true;
  }

 private:
  bool place_byte(std::uint32_t address, std::uint8_t* out) const {
    std::size_t at = kMaskBytes;
    for (const Place& p : kPlaces) {
      if (address - p.address < p.length) {
        std::size_t i = at + (address - p.address);
        *out = i < head_ ? in_[i] : 0;
        return true;
      }
      at += p.length;
    }
    return false;
  }

  ziz::fuzz::Input in_;
  std::size_t head_ = 0;
  std::uint64_t mask_ = 0;
};

void check_snapshot(const MenuSnapshot& s) {
  using ziz::fuzz::check;
  const auto n = static_cast<std::int32_t>(s.items.size());
  check(s.items.size() <= 175, "at most 175 items");
  check(s.name.size() <= 63, "a menu name keeps at most 63 bytes");
  check(s.focus_index >= -1 && s.focus_index < n, "the focus names an item or none");
  if (s.focus_index >= 0) check(s.items[s.focus_index].focused, "the focus index names a focused item");
  std::set<std::int32_t> seen;
  for (std::int32_t r : s.rows) {
    check(r >= 0 && r < n, "every row names an item");
    check(s.items[r].navigable, "every row is navigable");
    check(seen.insert(r).second, "no row comes twice");
  }
  for (std::int32_t i = 0; i < n; ++i) {
    const tarn::menu::MenuItem& item = s.items[i];
    if (i > 0) check(item.slot > s.items[i - 1].slot, "items come in slot order");
    for (std::int32_t link : {item.link_left, item.link_right, item.link_up, item.link_down}) {
      check(link >= -1 && link < n, "a link names an item or none");
    }
    check(item.value_item >= -1 && item.value_item < n && item.value_item != i,
          "a value item is another item or none");
    if (item.fill) check(std::isfinite(*item.fill), "a fill is finite");
    if (item.list_box) {
      check(item.list_box->entries.size() <= 132, "a list keeps at most 132 rows");
      check(item.list_box->entries.size() == item.list_box->values.size(), "entries and values are parallel");
      for (const std::string& e : item.list_box->entries) check(e.size() <= 126, "an entry keeps 63 Latin-1 bytes");
    }
    if (!item.heroes.empty()) {
      check(item.list_box && item.heroes.size() == item.list_box->entries.size(), "one hero slot per entry");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ziz::fuzz::check;
  InputMemory memory({data, size});

  tarn::menu::RetailMenuModel model(memory, kImage);
  MenuSnapshot first, again;
  ReadStatus status = model.read(&first);
  std::uint32_t failed = model.reader().failed_address;
  check(static_cast<int>(status) <= 3, "a read ends with one of its four statuses");
  check(model.read(&again) == status && model.reader().failed_address == failed &&
            again.items.size() == first.items.size() && again.rows == first.rows,
        "a second read gives the same answer");
  bool up = false;
  bool popup_read = model.read_popup(&up);
  if (status != ReadStatus::unreadable) {
    check(popup_read && up == first.popup, "the popup flag reads alone as in the whole read");
  }
  if (status == ReadStatus::ok) check_snapshot(first);
  if (status == ReadStatus::no_manager || status == ReadStatus::no_menu) {
    check(first.address == 0 && first.items.empty() && first.name.empty(), "no menu leaves the snapshot empty");
  }

  tarn::native::GuestImageReader reader(memory, kImage);
  std::vector<tarn::native::HeroRecord> heroes;
  if (tarn::native::RetailHeroTable(reader).read(&heroes)) {
    check(heroes.size() <= 31, "at most 31 heroes");
    for (const tarn::native::HeroRecord& h : heroes) {
      check(!h.name.empty() && h.name.size() <= 31, "a hero's name is 1 to 31 bytes");
      for (const std::string& p : h.power_slots) check(p.size() <= 19, "a power slot keeps 19 bytes");
    }
  }

  std::vector<tarn::native::EntityView> entities = tarn::native::all_entities(memory, kTables);
  check(entities.size() <= 4096, "at most 4096 entities");
  for (const tarn::native::EntityView& e : entities) check(e.definition.size() <= 47, "a definition keeps 47 bytes");
  if (!entities.empty()) {
    auto found = tarn::native::entity_by_handle(memory, kTables, entities.front().handle);
    check(!found || found->handle == entities.front().handle, "a handle finds only its own entity");
  }
  return 0;
}
