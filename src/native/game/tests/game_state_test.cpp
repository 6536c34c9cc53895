// The readers of the game's state over guest memory: the live view, the
// entity tables on synthetic memory, and the menu snapshot's names and
// cells.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>

#include "synthetic_guest.hpp"
#include "tarn/native/game_entities.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/guest_view.h"
#include "tarn/native/menu_snapshot.h"

namespace {

using tarn::native::all_entities;
using tarn::native::entity_by_handle;
using tarn::testing::SyntheticEntities;
using tarn::testing::SyntheticGuest;

// A read either succeeds as a whole or leaves the output alone. The one at 0xFFE has two readable
// bytes before the page ends, yet the buffer must still hold only "k".
TEST(LiveGuestMemory, ReadsMappedPagesAndFailsElsewhere) {
  ASSERT_EQ(guest_memory_init(), 0);
  constexpr std::uint32_t kAt = 0x30000000;
  ASSERT_EQ(guest_memory_map_fixed(kAt, 0x1000, PROT_READ | PROT_WRITE), 0);
  std::memcpy(guest_memory_span(kAt, 8), "abcdefgh", 8);
  tarn::native::LiveGuestMemory live;
  char out[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  EXPECT_TRUE(live.read(kAt, out, 8));
  EXPECT_EQ(std::string(out, 8), "abcdefgh");
  char kept[4] = {'k', 'k', 'k', 'k'};
  EXPECT_FALSE(live.read(0, kept, 4));
  EXPECT_FALSE(live.read(kAt + 0xFFE, kept, 4));  // runs into the unmapped page
  // Four bytes from here wrap past the top of the 32-bit address space, so an end computed without
  // care would come out as 2 and look small.
  EXPECT_FALSE(live.read(0xFFFFFFFEu, kept, 4));
  EXPECT_EQ(std::string(kept, 4), "kkkk");
  // The mapping is at a fixed address, so it is given back for whatever runs later in this
  // process.
  guest_memory_release(kAt, 0x1000);
}

TEST(EntityReaders, HandlesSlotsAndDefinitions) {
  SyntheticGuest guest;
  SyntheticEntities e{guest};
  // A mask of 7 means slots 0 to 7, and the slot is the handle's low bits: 0x101 & 7 is 1 and
  // 0x203 & 7 is 3.
  e.slot_mask(7);
  e.entity(1, 0x05000000, 0x101, "hero_wolf", 1, 2, 3);
  e.entity(3, 0x05001000, 0x203, std::string(60, 'd'));
  // The slot pointers begin 4 bytes into the table, so slot 2 is at offset 12.
  guest.u32(e.tables.slots + 4 + 4 * 2, 0);           // an empty slot
  guest.u32(e.tables.slots + 4 + 4 * 5, 0x0F000000);  // an entity that is not there

  auto wolf = entity_by_handle(guest, e.tables, 0x101);
  ASSERT_TRUE(wolf);
  EXPECT_EQ(wolf->address, 0x05000000u);
  EXPECT_EQ(wolf->definition, "hero_wolf");
  EXPECT_EQ(wolf->x, 1);
  EXPECT_EQ(wolf->z, 3);

  // The rest of the handle is compared as well: 0x201 also leads to slot 1, but the entity there
  // carries 0x101, so an outdated handle is not answered with the slot's new owner.
  struct Case {
    const char* name;
    std::uint32_t handle;
  } none[] = {
      {"handle 0", 0},
      {"stale: the slot holds another handle", 0x201},
      {"empty slot", 0x102},
      {"unreadable entity", 0x105},
  };
  for (const Case& c : none) EXPECT_FALSE(entity_by_handle(guest, e.tables, c.handle)) << c.name;

  // The walk skips the empty slot 2 and the unreadable entity in slot 5 without stopping, and the
  // results come in slot order.
  auto all = all_entities(guest, e.tables);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].handle, 0x101u);
  EXPECT_EQ(all[1].definition, std::string(47, 'd'));  // 60 bytes without a NUL keep 47
  // The live tables' addresses are not present in this synthetic memory, which has to give an
  // empty list and not an error.
  EXPECT_TRUE(all_entities(guest, tarn::native::live_entity_tables()).empty());
}

// The mask comes from guest memory and may be garbage, so the walk is capped at 4096 slots. Two
// neighbouring entities mark the exact edge: 4095 is found, 4096 is not.
TEST(EntityReaders, AHugeSlotMaskStopsAtSlot4095) {
  SyntheticGuest guest;
  SyntheticEntities e{guest};
  e.slot_mask(10000);
  e.entity(4095, 0x05000000, 1, "last");
  e.entity(4096, 0x05001000, 2, "past");
  auto all = all_entities(guest, e.tables);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].definition, "last");
}

TEST(EntityReaders, PoolTextIgnoresTheTopByteOfAnId) {
  SyntheticGuest guest;
  SyntheticEntities e{guest};
  e.entity(0x0F, 0x05000000, 1, "sixteen");  // pool id 0x10
  // Dropping the top byte turns 0x05000010 into pool id 0x10, the id given to the text of slot
  // 0x0F.
  EXPECT_EQ(tarn::native::pool_text(guest, e.tables, 0x05000010), "sixteen");
  EXPECT_EQ(tarn::native::pool_text(guest, e.tables, 0), "");
  EXPECT_EQ(tarn::native::pool_text(guest, e.tables, 0x11), "");  // no offset there
}

TEST(MenuSnapshot, NamesCellsAndTheLiveRead) {
  using tarn::menu::ItemClass;
  using tarn::menu::ReadStatus;
  EXPECT_STREQ(tarn::menu::item_class_name(ItemClass::unknown), "unknown");
  EXPECT_STREQ(tarn::menu::item_class_name(ItemClass::CMenuItem), "CMenuItem");
  EXPECT_STREQ(tarn::menu::item_class_name(ItemClass::CMenuItemCharSummary), "CMenuItemCharSummary");
  EXPECT_STREQ(tarn::menu::item_class_name(ItemClass::CMenuItemSkills), "CMenuItemSkills");
  // A number outside the enumeration still gets a printable name, so callers may log whatever they
  // read.
  EXPECT_STREQ(tarn::menu::item_class_name(static_cast<ItemClass>(17)), "unknown");
  EXPECT_STREQ(tarn::menu::read_status_name(ReadStatus::ok), "ok");
  EXPECT_STREQ(tarn::menu::read_status_name(ReadStatus::no_manager), "no menu manager yet");
  EXPECT_STREQ(tarn::menu::read_status_name(ReadStatus::no_menu), "no menu is up");
  EXPECT_STREQ(tarn::menu::read_status_name(ReadStatus::unreadable), "unreadable");
  EXPECT_STREQ(tarn::menu::read_status_name(static_cast<ReadStatus>(9)), "unreadable");

  // A row's cells are joined with single spaces. A row without cells and an index past the last
  // row both give an empty text.
  tarn::menu::ListBoxState box;
  box.entries = {"Name", "Solo", "Bare"};
  box.values = {{"A", "B"}, {"only"}, {}};
  EXPECT_EQ(box.value(0), "A B");
  EXPECT_EQ(box.value(1), "only");
  EXPECT_EQ(box.value(2), "");
  EXPECT_EQ(box.value(3), "");

  tarn::menu::MenuSnapshot snapshot;
  // Old contents are planted to show that a read which finds no manager still resets the snapshot,
  // including the focus index, which becomes -1 rather than 0, a valid position.
  snapshot.name = "left over";
  snapshot.popup = true;
  std::uint32_t failed = 99;
  EXPECT_EQ(tarn::menu::read_live_menu(&snapshot, &failed), ReadStatus::no_manager);
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(snapshot.address, 0u);
  EXPECT_TRUE(snapshot.name.empty());
  EXPECT_FALSE(snapshot.popup);
  EXPECT_EQ(snapshot.focus_index, -1);
}

}  // namespace
