// read_live_menu of a large menu in live guest memory: 175 items, four of
// them list boxes of 132 rows with TAB cells, the rest text rows whose use
// texts go through the getter registry. Against the same guest reads made
// bare (recorded through a counting view and replayed on the non-faulting
// read), and as a share of the touch menu's 32 ms refresh. Not a test: it
// prints the figures; a read must stay under 1 ms.
#include <sys/mman.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "guest_world.hpp"
#include "synthetic_guest.hpp"
#include "tarn/native/guest_memory.h"
#include "tarn/native/menu_snapshot.h"

namespace {

using tarn::menu::ItemClass;
using tarn::testing::CountingView;
using tarn::testing::SyntheticGuest;
using tarn::testing::SyntheticMenu;
using tarn::testing::SyntheticPools;

constexpr std::uint32_t kImage = ziz::host::kExeBase;
constexpr int kItems = 175, kLists = 4, kListRows = 132;
constexpr double kRefreshUs = 32000;

// The menu in a synthetic guest first; its pages are then copied into the
// live guest.
void build(SyntheticGuest& guest) {
  SyntheticPools pools{guest, kImage};
  SyntheticMenu m{pools};
  m.install(0x0069EBD4, "options");  // CMenuOptions
  for (int r = 0; r < 70; ++r) {
    guest.u32(kImage + 0x3ACAEC + 16 * r, pools.pool0("option" + std::to_string(r)));
    guest.u32(kImage + 0x3AD07C + 8 * r, 0x1000 + r);
  }
  std::uint32_t previous = 0;
  for (int slot = 0; slot < kItems; ++slot) {
    bool list = slot % (kItems / kLists) == 1 && slot / (kItems / kLists) < kLists;
    std::uint32_t item = m.item(slot, list ? ItemClass::CMenuItemListBox : ItemClass::CMenuItemText,
                                "item" + std::to_string(slot), slot == 0 ? 0x0A : 0x08);
    if (list) {
      std::uint32_t block = 0x05000000 + 0x1000 * slot;
      m.rows(item, block, {});
      for (int r = 0; r < kListRows; ++r) {
        guest.u8(block + r, static_cast<std::uint8_t>(r));
        std::string text = "Row " + std::to_string(r) + "\tcell a\tcell \xE9";
        guest.text(kImage + 0x4A83F4 + 112 * r, text);
      }
      guest.u32(block + 132, kListRows);
    } else {
      m.label(item, "Label of item " + std::to_string(slot));
      m.use(item, "set option" + std::to_string(slot % 70));
      guest.u32(item + 52, 0x1000 + (slot + 1) % 70);
    }
    if (previous) {
      m.link(previous, 3, item);
      m.link(item, 2, previous);
    }
    previous = item;
  }
  m.focus(previous);
}

void install(const SyntheticGuest& guest) {
  guest.each_page([](std::uint32_t page, const std::uint8_t* bytes) {
    if (!guest_memory_is_readable(page, 1) && guest_memory_map_fixed(page, 0x1000, PROT_READ | PROT_WRITE) != 0) {
      std::fprintf(stderr, "menu bench: could not map guest 0x%08x\n", page);
      std::exit(1);
    }
    guest_write_bytes(page, bytes, 0x1000);
  });
}

}  // namespace

int main() {
  ziz::host::bring_up_memory();
  SyntheticGuest guest;
  build(guest);
  install(guest);

  tarn::menu::MenuSnapshot snapshot;
  std::uint32_t failed = 0;
  if (tarn::menu::read_live_menu(&snapshot, &failed) != tarn::menu::ReadStatus::ok || snapshot.items.size() != 175 ||
      snapshot.rows.size() != 175) {
    std::fprintf(stderr, "menu bench: the menu did not read back (failed at 0x%08x)\n", failed);
    return 1;
  }
  std::size_t list_rows = 0, paired = 0;
  for (const tarn::menu::MenuItem& item : snapshot.items) {
    if (item.list_box) list_rows += item.list_box->entries.size();
    paired += item.value_item >= 0;
  }

  tarn::native::LiveGuestMemory live;
  CountingView recorded(live, true);
  tarn::menu::RetailMenuModel(recorded, kImage).read(&snapshot);
  std::vector<std::uint8_t> sink(4096);

  constexpr int kCalls = 200, kRounds = 7;
  double full = ziz::host::best_ns_per_call(kCalls, kRounds, [&] {
    tarn::menu::read_live_menu(&snapshot, &failed);
  }) / 1000.0;
  double bare = ziz::host::best_ns_per_call(kCalls, kRounds, [&] {
    for (const auto& [address, length] : recorded.log) guest_memory_try_read(address, sink.data(), length);
  }) / 1000.0;
  std::printf("read_live_menu: %zu items, %zu list rows, %zu paired rows: %.1f us per read "
              "(%llu guest reads, %llu bytes)\n",
              snapshot.items.size(), list_rows, paired, full, static_cast<unsigned long long>(recorded.reads),
              static_cast<unsigned long long>(recorded.bytes));
  std::printf("the same guest reads bare: %.1f us; ratio %.2f\n", bare, full / bare);
  std::printf("share of the 32 ms touch-menu refresh: %.2f%%; required under 1 ms: %s\n", 100.0 * full / kRefreshUs,
              full < 1000.0 ? "yes" : "NO");
  return full < 1000.0 ? 0 : 1;
}
