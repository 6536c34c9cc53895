// The retail menu model on synthetic memory: how a read ends, the menu and
// its items, labels and list boxes, the rows the game walks, the values
// rows show and the heroes items show.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "synthetic_guest.hpp"
#include "tarn/native/menu_snapshot.h"

namespace {

using tarn::menu::ItemClass;
using tarn::menu::MenuItem;
using tarn::menu::MenuSnapshot;
using tarn::menu::ReadStatus;
using tarn::menu::RetailMenuModel;
using tarn::testing::SyntheticGuest;
using tarn::testing::SyntheticHeroes;
using tarn::testing::SyntheticMenu;
using tarn::testing::SyntheticPools;

// Image base that the tests add to every image offset such as 0x4AFF18. RetailMenuModel is given
// the base as an argument, and the class test repeats its reads with 0x01000000 to show that
// nothing depends on this value.
constexpr std::uint32_t kImage = 0x00400000;
constexpr std::uint32_t kMain = 0x0069F134, kTeam = 0x006A2C94, kCodex = 0x0069E6D4, kShop = 0x0069EB4C;
// Bits of an item's flag byte. An item placed with 0x08 is expected to be navigable unless 0x10 is
// set as well, and 0x02 marks the row where order_rows starts.
constexpr std::uint8_t kNav = 0x08, kStart = 0x02, kHidden = 0x04;

// A guest with the string pools and a CMenuMain named "main".
struct World {
  // The order of these three members matters: pools is built on guest and menu on pools, and
  // members are initialised in the order they are declared.
  SyntheticGuest guest;
  SyntheticPools pools{guest};
  SyntheticMenu menu{pools};
  World(std::uint32_t vtable = kMain) { menu.install(vtable, "main"); }
  // Each call uses a temporary model, so the failed address is gone afterwards. Tests that check
  // failed_address keep a model of their own.
  ReadStatus read(MenuSnapshot* out) { return model().read(out); }
  RetailMenuModel model() { return RetailMenuModel(guest, kImage); }
  // A popup at 0x05000000 on that page index, with each page's flag byte.
  void popup(std::uint32_t page_index, std::initializer_list<std::uint8_t> flags) {
    // The popup pointer has its own place in the image, apart from the menu manager's pointer at
    // 0x4AFF18, so a popup can be set up or removed without touching the menu.
    guest.u32(kImage + 0x4B13EC, 0x05000000);
    guest.u32(0x05000000 + 0x403C, page_index);
    std::uint32_t page = 0;
    // Pages are 0x1560 bytes apart with the flag at 0x1575, so page 1 has its flag at 0x05000000 +
    // 0x2AD5. Only bit 0 decides: the cases below expect 0x01 to show and 0xFE to hide.
    for (std::uint8_t flag : flags) guest.u8(0x05000000 + 0x1560 * page++ + 0x1575, flag);
  }
};

TEST(RetailMenuModel, HowAReadEnds) {
  // A case changes one thing in a world that reads well. The failed address is that of the field
  // at fault even if its bytes were readable: a count of 176 is reported at the count, and a name
  // without a NUL at the start of the name. It stays 0 for the other endings.
  struct Case {
    const char* name;
    std::function<void(World&)> change;
    ReadStatus status;
    std::uint32_t failed;
    bool popup;
  } cases[] = {
      {"a menu", [](World&) {}, ReadStatus::ok, 0, false},
      {"no menu manager", [](World& w) { w.guest.u32(kImage + 0x4AFF18, 0); }, ReadStatus::no_manager, 0, false},
      {"no current menu", [](World& w) { w.guest.u32(w.menu.manager + 0x86090, 0); }, ReadStatus::no_menu, 0,
       false},
      {"the manager pointer unreadable", [](World& w) { w.guest.unmap(kImage + 0x4AFF18); },
       ReadStatus::unreadable, kImage + 0x4AFF18, false},
      {"the popup pointer unreadable", [](World& w) { w.guest.unmap(kImage + 0x4B13EC); }, ReadStatus::unreadable,
       kImage + 0x4B13EC, false},
      {"176 items", [](World& w) { w.guest.u32(w.menu.menu + 0x1608, 176); }, ReadStatus::unreadable,
       0x04100000 + 0x1608, false},
      {"175 items", [](World& w) { w.guest.u32(w.menu.menu + 0x1608, 175); }, ReadStatus::ok, 0, false},
      {"the menu name without a NUL", [](World& w) { w.guest.text(w.menu.menu + 12, std::string(64, 'n')); },
       ReadStatus::unreadable, 0x04100000 + 12, false},
      {"a popup on page 1", [](World& w) { w.popup(1, {0, 1, 0}); }, ReadStatus::ok, 0, true},
      {"page 3 is read as page 0", [](World& w) { w.popup(3, {0xFF, 0, 0, 0}); }, ReadStatus::ok, 0, true},
      {"page 1 hidden while page 0 shows", [](World& w) { w.popup(1, {1, 0xFE, 0}); }, ReadStatus::ok, 0, false},
      {"a popup survives no menu manager",
       [](World& w) {
         // The popup is looked at even if the manager pointer is null, so the status is no_manager
         // while popup is still true.
         w.popup(0, {1, 0, 0});
         w.guest.u32(kImage + 0x4AFF18, 0);
       },
       ReadStatus::no_manager, 0, true},
  };
  for (const Case& c : cases) {
    World w;
    // The item goes in before the change, so each good read has exactly one item to find. The case
    // with a count of 175 still expects one, because empty slots yield no items.
    w.menu.item(0, ItemClass::CMenuItem, "start", kNav);
    c.change(w);
    MenuSnapshot s;
    // The model is kept in a variable because failed_address is read from it after the call.
    RetailMenuModel model = w.model();
    EXPECT_EQ(model.read(&s), c.status) << c.name;
    EXPECT_EQ(model.reader().failed_address, c.failed) << c.name;
    EXPECT_EQ(s.popup, c.popup) << c.name;
    if (c.status == ReadStatus::ok) {
      EXPECT_EQ(s.address, w.menu.menu) << c.name;
      EXPECT_EQ(s.name, "main") << c.name;
      EXPECT_EQ(s.items.size(), 1u) << c.name;
    } else if (c.status != ReadStatus::unreadable) {
      // Without a manager or a menu the snapshot must come back empty. After an unreadable ending
      // only the popup flag is checked, so callers should not count on the rest.
      EXPECT_EQ(s.address, 0u) << c.name;
      EXPECT_TRUE(s.items.empty()) << c.name;
    }
  }
}

TEST(RetailMenuModel, TheClassAndItsExtras) {
  // Both words are written for each class with different values, so reading the wrong one shows
  // up. The team menu takes its mode from 0x18D8 and its skill from 0x18E8, the codex its mode
  // from 0x18D8, the shop its mode from 0x18E8, and the main menu neither. A skill word of
  // 0xFFFFFFFF means that none is assigned.
  struct Case {
    const char* name;
    std::uint32_t vtable;
    std::uint32_t at_18d8, at_18e8;
    const char* class_name;
    std::optional<std::uint32_t> mode;
    std::optional<std::int32_t> skill;
  } cases[] = {
      {"team", kTeam, 2, 5, "CMenuTeam", 2u, 5},
      {"team, no skill assigned", kTeam, 1, 0xFFFFFFFF, "CMenuTeam", 1u, std::nullopt},
      {"codex", kCodex, 3, 9, "CMenuCodex", 3u, std::nullopt},
      {"shop", kShop, 3, 9, "CMenuShop", 9u, std::nullopt},
      {"main", kMain, 3, 9, "CMenuMain", std::nullopt, std::nullopt},
      {"a vtable in no table", 0x00123456, 3, 9, "unknown", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    World w(c.vtable);
    w.guest.u32(w.menu.menu + 0x18D8, c.at_18d8);
    w.guest.u32(w.menu.menu + 0x18E8, c.at_18e8);
    MenuSnapshot s;
    ASSERT_EQ(w.read(&s), ReadStatus::ok) << c.name;
    EXPECT_EQ(s.class_name, c.class_name) << c.name;
    EXPECT_EQ(s.mode, c.mode) << c.name;
    EXPECT_EQ(s.assigning_skill, c.skill) << c.name;
  }
  // Every class of the table is found on a moved image too.
  for (const tarn::menu::MenuClassRow& row : tarn::menu::kMenuClasses) {
    // The pools and the model must be given the same base, or the model would look for its
    // pointers where nothing was written.
    SyntheticGuest guest;
    SyntheticPools pools{guest, 0x01000000};
    SyntheticMenu menu{pools};
    menu.install(row.vtable, "m");
    MenuSnapshot s;
    ASSERT_EQ(RetailMenuModel(guest, 0x01000000).read(&s), ReadStatus::ok) << row.name;
    EXPECT_EQ(s.class_name, row.name);
  }
}

TEST(RetailMenuModel, ItemsTheirTextsRectanglesAndLinks) {
  World w;
  SyntheticMenu& m = w.menu;
  std::uint32_t ids[5];
  for (int i = 0; i < 5; ++i) ids[i] = w.pools.pool2("desc " + std::to_string(i));
  // The menu holds five description ids, 4 bytes apart from 0x2F4, and each is looked up in string
  // pool 2.
  for (int i = 0; i < 5; ++i) w.guest.u32(m.menu + 0x2F4 + 4 * i, ids[i]);
  std::uint32_t start = m.item(2, ItemClass::CMenuItemText, "start", kNav | kStart);
  m.label(start, "Start");
  m.use(start, "go now");
  // The left and right texts are pool 2 ids at offsets 40 and 44 of the item.
  w.guest.u32(start + 40, w.pools.pool2("to the left"));
  w.guest.u32(start + 44, w.pools.pool2("to the right"));
  w.guest.i16(start + 112, 5);
  w.guest.i16(start + 114, 20);
  // The bottom edge is the value at 114 plus half of this offset: 20 + (-3 / 2) = 20 - 1 = 19. An
  // arithmetic shift would round to -2 and give 18.
  w.guest.i16(start + 122, -3);  // half of it, toward zero: -1
  std::uint32_t bar = m.item(9, ItemClass::CMenuItemBar, "volume", kNav);
  w.guest.f32(bar + 64, 0.25f);
  std::uint32_t nan_bar = m.item(10, ItemClass::CMenuItemBar, "broken", 0);
  // A NaN must come out as no fill at all, since it would compare false against everything a
  // caller tests it with.
  w.guest.f32(nan_bar + 64, std::numeric_limits<float>::quiet_NaN());
  // 0x10 takes the item out of navigation although kNav is set. The class is unknown too, so the
  // label id and list pointer written next must be ignored; following the pointer would fail the
  // whole read.
  std::uint32_t odd = m.item(11, ItemClass::unknown, "odd", kNav | 0x10);
  w.guest.u32(odd + 156, w.pools.pool2("never shown"));
  w.guest.u32(odd + 188, 0x0BAD0000);  // a list pointer nobody reads
  std::uint32_t summary = m.item(12, ItemClass::CMenuItemCharSummary, "summary", 0);
  // Offset 188 depends on the class: it is the list pointer for list items but a mask byte here,
  // where 0x03 makes masks_locked true. The class therefore has to be settled before this offset
  // is used.
  w.guest.u8(summary + 188, 0x03);
  // A null hero table is allowed and the read still succeeds. An unreadable table pointer is a
  // different matter, as the hero test shows.
  w.guest.u32(kImage + 0x31770C, 0);  // no hero table yet
  // Slot 170 holds the start item again: the later slot wins its links.
  m.place(170, start);
  m.place(30, 0);  // an empty slot with its bit set
  // Links are stored as item addresses by direction: 0 is left, 2 is up and 3 is down. The
  // snapshot turns them into indices into items, with -1 for an address that belongs to no item.
  m.link(bar, 2, start);
  m.link(bar, 3, 0x0BAD1000);  // not an item
  m.link(bar, 0, odd);
  m.focus(start);
  MenuSnapshot s;
  ASSERT_EQ(w.read(&s), ReadStatus::ok);

  EXPECT_EQ(s.desctext[0], "desc 0");
  EXPECT_EQ(s.desctext[4], "desc 4");
  // Slots 2, 9, 10, 11, 12 and 170 are listed in slot order. Slot 30 holds a null pointer and is
  // skipped, so an item's index and its slot are different numbers.
  ASSERT_EQ(s.items.size(), 6u);
  const MenuItem& a = s.items[0];
  EXPECT_EQ(a.address, start);
  EXPECT_EQ(a.slot, 2u);
  EXPECT_EQ(a.item_class, ItemClass::CMenuItemText);
  EXPECT_EQ(a.name, "start");
  EXPECT_EQ(a.label, "Start");
  EXPECT_EQ(a.use, "go now");
  EXPECT_EQ(a.left, "to the left");
  EXPECT_EQ(a.right, "to the right");
  EXPECT_EQ(a.rect.left, 5);
  // The right edge is 9 more than the left, and the top 9 less than the bottom. The list box test
  // gets the same extents from 4 and 50: 13 and 41.
  EXPECT_EQ(a.rect.right, 14);
  EXPECT_EQ(a.rect.bottom, 19);
  EXPECT_EQ(a.rect.top, 10);  // bottom - height - 1
  EXPECT_TRUE(a.navigable);
  EXPECT_TRUE(a.focused);
  EXPECT_FALSE(a.fill);

  EXPECT_EQ(s.items[1].fill, 0.25f);
  EXPECT_FALSE(s.items[2].fill);  // NaN
  EXPECT_FALSE(s.items[2].navigable);
  const MenuItem& o = s.items[3];
  EXPECT_EQ(o.item_class, ItemClass::unknown);
  EXPECT_EQ(o.label, "");
  EXPECT_FALSE(o.list_box);
  EXPECT_FALSE(o.navigable);  // out of navigation
  EXPECT_TRUE(s.items[4].masks_locked);
  EXPECT_FALSE(s.items[0].masks_locked);

  const MenuItem& again = s.items[5];
  EXPECT_EQ(again.address, start);
  EXPECT_EQ(again.slot, 170u);
  EXPECT_TRUE(again.focused);
  // The start item sits at indices 0 and 5. Both copies are marked focused, but the index by
  // address is that of the later slot, which also settles link_up below.
  EXPECT_EQ(s.focus_index, 5);
  EXPECT_EQ(s.items[1].link_up, 5);
  EXPECT_EQ(s.items[1].link_down, -1);
  EXPECT_EQ(s.items[1].link_left, 3);
  EXPECT_EQ(s.items[1].link_right, -1);
}

// The 184 item bytes read_label sees.
struct ItemBytes {
  // Large enough for the last field that the test sets, the word at 176, which ends at byte 180.
  // u32 does not check its offset.
  std::uint8_t b[184] = {};
  void u32(std::uint32_t at, std::uint32_t v) { std::memcpy(b + at, &v, 4); }
};

TEST(RetailMenuModel, LabelsByClass) {
  World w;
  const std::uint32_t id = w.pools.pool2("From the pool");
  // One bit per text slot says whether its text may be used. Bits 19 and 1 are set, so slot 2
  // holds text that must still read as an empty label.
  w.guest.u32(kImage + 0x4ADD9C, (1u << 19) | (1u << 1));
  // The slot bytes are single-byte Latin letters and labels are UTF-8: E9 is expected to come out
  // as C3 A9.
  w.guest.text(kImage + 0x4ADAB8 + 32 * 19, std::string("Caf\xE9", 4) + '\0');
  // This fills slot 1 completely, and the next byte belongs to slot 2. The read must stop at 32
  // bytes and fail with the slot's own address instead of running on.
  w.guest.text(kImage + 0x4ADAB8 + 32 * 1, std::string(32, 'z'));  // no NUL in its 32 bytes
  w.guest.text(kImage + 0x4ADAB8 + 32 * 2, "not valid");
  w.guest.text(0x07000000, "Box \xE0 176\0");
  w.guest.text(0x07000100, "Box 172\0");
  // For the classes with text, slot 0 means the pool id at 156 and a higher slot means the text
  // table. Slot 19 is accepted while 20 is refused and reported at the valid mask. Text boxes use
  // the pointer at 176, then the one at 172, and two null pointers give an empty label without an
  // error. Other classes ignore all these fields, even a slot of 5.
  struct Case {
    const char* name;
    ItemClass c;
    std::uint32_t id, slot, at172, at176;
    bool ok;
    std::string label;
    std::uint32_t failed;
  } cases[] = {
      {"text, slot 0: the pool id", ItemClass::CMenuItemText, id, 0, 0, 0, true, "From the pool", 0},
      {"bar, slot 0", ItemClass::CMenuItemBar, id, 0, 0, 0, true, "From the pool", 0},
      {"skills, slot 19 valid", ItemClass::CMenuItemSkills, id, 19, 0, 0, true, "Caf\xC3\xA9", 0},
      {"list, slot 2 not valid", ItemClass::CMenuItemList, id, 2, 0, 0, true, "", 0},
      {"slot 1 without a NUL", ItemClass::CMenuItemText, id, 1, 0, 0, false, "", kImage + 0x4ADAB8 + 32},
      {"slot 20", ItemClass::CMenuItemText, id, 20, 0, 0, false, "", kImage + 0x4ADD9C},
      {"text box: 176 first", ItemClass::CMenuItemTextBox, id, 0, 0x07000100, 0x07000000, true,
       "Box \xC3\xA0 176", 0},
      {"text box: else 172", ItemClass::CMenuItemTextBox, id, 0, 0x07000100, 0, true, "Box 172", 0},
      {"text box: neither", ItemClass::CMenuItemTextBox, id, 0, 0, 0, true, "", 0},
      {"text box: nothing there", ItemClass::CMenuItemTextBox, id, 0, 0, 0x0BAD0000, false, "", 0x0BAD0000},
      {"a plain item has none", ItemClass::CMenuItem, id, 0, 0, 0, true, "", 0},
      {"a model has none", ItemClass::CMenuItemModel, id, 0, 0, 0, true, "", 0},
      {"an unknown class has none", ItemClass::unknown, id, 5, 0, 0, true, "", 0},
  };
  for (const Case& c : cases) {
    ItemBytes item;
    item.u32(156, c.id);
    item.u32(160, c.slot);
    item.u32(172, c.at172);
    item.u32(176, c.at176);
    RetailMenuModel model = w.model();
    // Starting from a non-empty string shows that read_label clears its output when there is no
    // label and also when it fails.
    std::string label = "stale";
    EXPECT_EQ(model.read_label(item.b, c.c, &label), c.ok) << c.name;
    EXPECT_EQ(label, c.label) << c.name;
    EXPECT_EQ(model.reader().failed_address, c.failed) << c.name;
  }
  // In a whole read a slot of 20 makes the menu unreadable.
  std::uint32_t text = w.menu.item(0, ItemClass::CMenuItemText, "t", kNav);
  // One bad label is enough to fail the read of the whole menu, and the failed address is the one
  // that read_label alone reports.
  w.guest.u32(text + 160, 20);
  MenuSnapshot s;
  RetailMenuModel model = w.model();
  EXPECT_EQ(model.read(&s), ReadStatus::unreadable);
  EXPECT_EQ(model.reader().failed_address, kImage + 0x4ADD9C);
}

TEST(RetailMenuModel, ListBoxesRowsAndCells) {
  struct Case {
    const char* name;
    std::function<void(World&, std::uint32_t item)> rows;
    bool ok;
    std::vector<std::string> entries;
    std::vector<std::vector<std::string>> values;
    std::uint32_t failed;
  } cases[] = {
      {"no row block", [](World&, std::uint32_t) {}, true, {}, {}, 0},
      {"count 0", [](World& w, std::uint32_t item) { w.menu.rows(item, 0x08000000, {}); }, true, {}, {}, 0},
      {"cells after TABs",
       [](World& w, std::uint32_t item) {
         // The first column becomes the entry and each later column a cell, so a row without a TAB
         // has an empty cell list. The cell lists stay parallel to the entries.
         w.menu.rows(item, 0x08000000, {"Name\tA\tB", "Solo", "\xC9t\xE9\t\xE0"});
       },
       true,
       {"Name", "Solo", "\xC3\x89t\xC3\xA9"},
       {{"A", "B"}, {}, {"\xC3\xA0"}},
       0},
      {"a first column of 70 keeps 63, a TAB past it still opens a cell",
       [](World& w, std::uint32_t item) { w.menu.rows(item, 0x08000000, {std::string(70, 'w') + "\tX"}); }, true,
       {std::string(63, 'w')},
       {{"X"}},
       0},
      {"88 bytes without a NUL end the row",
       [](World& w, std::uint32_t item) {
         // 2 + 86 = 88 bytes, exactly the text part of a record. The row ends there without an
         // error, unlike a label slot that lacks its NUL.
         w.menu.rows(item, 0x08000000, {"e\t" + std::string(86, 'c')});
         w.guest.text(kImage + 0x4A83F4 + 88, "zz");  // the rest of the record is not text
       },
       true,
       {"e"},
       {{std::string(86, 'c')}},
       0},
      {"count 132",
       [](World& w, std::uint32_t item) {
         w.menu.rows(item, 0x08000000, {"r0", "r1"});
         // The block starts with one byte per row that picks a name record, and the count follows
         // at 132. So 132 is the most rows that fit before the count itself. The bytes from row 2
         // on are 0 and all show record 0.
         w.guest.u32(0x08000000 + 132, 132);  // rows 2 on name record 0
       },
       true, {}, {}, 0},
      {"count 133",
       [](World& w, std::uint32_t item) {
         w.menu.rows(item, 0x08000000, {"r0"});
         // One more than fits: row 132 would take its record number from the count field. The read
         // fails at the count before any row is used.
         w.guest.u32(0x08000000 + 132, 133);
       },
       false, {}, {}, 0x08000000 + 132},
      {"a row record not there",
       [](World& w, std::uint32_t item) {
         w.menu.rows(item, 0x08000000, {"r0"});
         // Row 0 now picks record 200. Records are 112 bytes apart, so the read goes to 0x4A83F4 +
         // 22400 in the image, where nothing is mapped.
         w.guest.u8(0x08000000, 200);
       },
       false, {}, {}, kImage + 0x4A83F4 + 112 * 200},
  };
  for (const Case& c : cases) {
    World w;
    std::uint32_t item = w.menu.item(0, ItemClass::CMenuItemListBox, "list", kNav);
    w.guest.i16(item + 112, 4);
    w.guest.i16(item + 114, 50);
    // If the offset were applied as for other items, the bottom would be 50 + 20 = 70 and not the
    // 50 expected below.
    w.guest.i16(item + 122, 40);  // a list box has no vertical offset
    // List state within the item: the selected row at 172 and the top row at 216 are 16 bits wide,
    // the visible row count at 219 is a byte, and the row height at 224 is 32 bits.
    w.guest.i16(item + 172, 3);
    w.guest.i16(item + 216, 1);
    w.guest.u8(item + 219, 6);
    w.guest.u32(item + 224, 18);
    c.rows(w, item);
    MenuSnapshot s;
    RetailMenuModel model = w.model();
    ASSERT_EQ(model.read(&s), c.ok ? ReadStatus::ok : ReadStatus::unreadable) << c.name;
    EXPECT_EQ(model.reader().failed_address, c.failed) << c.name;
    if (!c.ok) continue;
    ASSERT_TRUE(s.items[0].list_box) << c.name;
    const tarn::menu::ListBoxState& box = *s.items[0].list_box;
    EXPECT_EQ(box.selected, 3) << c.name;
    EXPECT_EQ(box.top, 1) << c.name;
    EXPECT_EQ(box.visible_rows, 6) << c.name;
    EXPECT_EQ(box.row_height, 18u) << c.name;
    EXPECT_EQ(box.rect.left, 4) << c.name;
    EXPECT_EQ(box.rect.right, 13) << c.name;
    EXPECT_EQ(box.rect.bottom, 50) << c.name;
    EXPECT_EQ(box.rect.top, 41) << c.name;
    // This case is compared by hand because its expected entries are left empty in the table: 132
    // rows, with "r1" only at index 1 and the last one back on record 0.
    if (std::string(c.name) == "count 132") {
      ASSERT_EQ(box.entries.size(), 132u);
      EXPECT_EQ(box.entries[1], "r1");
      EXPECT_EQ(box.entries[131], "r0");
      continue;
    }
    EXPECT_EQ(box.entries, c.entries) << c.name;
    EXPECT_EQ(box.values, c.values) << c.name;
  }
  // Each class that keeps a list box reads one.
  for (ItemClass c : {ItemClass::CMenuItemListCodex, ItemClass::CMenuItemListChars, ItemClass::CMenuItemSkills}) {
    World w;
    // A character list makes the read look up heroes, so the hero table is installed before
    // reading. The row "one" matches no hero and is still listed.
    SyntheticHeroes{w.guest}.install();
    w.menu.rows(w.menu.item(0, c, "l", kNav), 0x08000000, {"one"});
    MenuSnapshot s;
    ASSERT_EQ(w.read(&s), ReadStatus::ok);
    ASSERT_TRUE(s.items[0].list_box) << tarn::menu::item_class_name(c);
    EXPECT_EQ(s.items[0].list_box->entries, std::vector<std::string>{"one"});
  }
}

// A hand-built snapshot: item i navigable when nav[i], its up and down
// links as given.
MenuSnapshot chain(std::vector<bool> nav, std::vector<std::pair<int, int>> up_down,
                   std::vector<std::uint8_t> flags = {}) {
  MenuSnapshot s;
  for (std::size_t i = 0; i < nav.size(); ++i) {
    MenuItem item;
    item.navigable = nav[i];
    // flags may be shorter than nav, and the missing ones count as 0. up_down is indexed without a
    // check and needs a pair for each item.
    item.flags = i < flags.size() ? flags[i] : 0;
    item.link_up = up_down[i].first;
    item.link_down = up_down[i].second;
    s.items.push_back(item);
  }
  return s;
}

TEST(RetailMenuModel, StepFollowsLinksPastItemsThatCannotBeReached) {
  // Nothing is placed in guest memory here: step works on the snapshot alone.
  SyntheticGuest guest;
  RetailMenuModel model(guest, kImage);
  // 0 navigable; 1..33 hidden, each down to the next; 34 navigable.
  std::vector<bool> nav(35, false);
  nav[0] = nav[34] = true;
  std::vector<std::pair<int, int>> links(35, {-1, -1});
  // Items 1 to 33 are hidden, so going down from 0 meets 33 of them before 34, which is more than
  // the walk allows.
  for (int i = 0; i < 34; ++i) links[i].second = i + 1;
  MenuSnapshot long_chain = chain(nav, links);
  MenuSnapshot short_chain = long_chain;
  // Now the walk meets only 3 to 33, which is 31 hidden items, and reaches 34. The two chains sit
  // on either side of the limit of 32.
  short_chain.items[0].link_down = 3;  // 31 hidden items before 34

  // The result tells two failures apart. -1 means that the links ran out, while the starting index
  // means that the walk came round in a circle or hit its limit. Direction 3 follows link_down and
  // 2 follows link_up.
  struct Case {
    const char* name;
    const MenuSnapshot s;
    int from, direction, result;
  } cases[] = {
      {"no neighbour", chain({true, true}, {{-1, -1}, {-1, -1}}), 0, 3, -1},
      {"the next navigable", chain({true, true}, {{-1, 1}, {0, -1}}), 0, 3, 1},
      {"past a hidden item", chain({true, false, true}, {{-1, 1}, {-1, 2}, {-1, -1}}), 0, 3, 2},
      {"a hidden dead end", chain({true, false}, {{-1, 1}, {-1, -1}}), 0, 3, -1},
      {"back to where it began", chain({true, false}, {{-1, 1}, {-1, 0}}), 0, 3, 0},
      {"into an item it passed", chain({true, false, false}, {{-1, 1}, {-1, 2}, {-1, 1}}), 0, 3, 0},
      {"31 hidden items are passed", short_chain, 0, 3, 34},
      {"the 32nd ends the walk", long_chain, 0, 3, 0},
      {"up, the same way", chain({true, false, true}, {{-1, -1}, {0, -1}, {1, -1}}), 2, 2, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(model.step(c.s, c.from, c.direction), c.result) << c.name;
}

TEST(RetailMenuModel, RowsRunFromTheTopDownEachOnce) {
  SyntheticGuest guest;
  RetailMenuModel model(guest, kImage);
  // The order first climbs from the start row and then goes down. In an open column, start row 1
  // leads up to 0 and gives 0, 1, 2. If the climb comes back round to the start row there is no
  // top, so the order begins at the start row: 1, 2, 0.
  struct Case {
    const char* name;
    MenuSnapshot s;
    std::vector<std::int32_t> rows;
  } cases[] = {
      {"nothing navigable", chain({false, false}, {{-1, 1}, {0, -1}}), {}},
      {"a column", chain({true, true, true}, {{-1, 1}, {0, 2}, {1, -1}}), {0, 1, 2}},
      {"the start row in the middle of a column", chain({true, true, true}, {{-1, 1}, {0, 2}, {1, -1}}, {0, kStart}),
       {0, 1, 2}},
      {"two rows linked up and down in a loop", chain({true, true}, {{1, 1}, {0, 0}}, {0, kStart}), {1, 0}},
      {"a wrap-around list begins at its start row",
       chain({true, true, true}, {{2, 1}, {0, 2}, {1, 0}}, {0, kStart}), {1, 2, 0}},
      {"a hidden item is skipped", chain({true, false, true}, {{-1, 1}, {0, 2}, {1, -1}}), {0, 2}},
      {"a start flag on an item that cannot be reached counts for nothing",
       chain({false, true, true}, {{-1, -1}, {-1, 2}, {1, -1}}, {kStart}), {1, 2}},
  };
  for (Case& c : cases) {
    // The case is not const because order_rows writes its result into the rows of the snapshot it
    // is given.
    model.order_rows(&c.s);
    EXPECT_EQ(c.s.rows, c.rows) << c.name;
  }
}

TEST(RetailMenuModel, RowsPairWithTheItemShowingTheirValue) {
  World w;
  // The getter registry: entry 3 "volume", entry 69 "difficulty".
  w.guest.map(kImage + 0x3ACAEC, 70 * 16);
  w.guest.map(kImage + 0x3AD07C, 70 * 8);
  w.guest.u32(kImage + 0x3ACAEC + 16 * 3, w.pools.pool0("volume"));
  w.guest.u32(kImage + 0x3AD07C + 8 * 3, 0x1111);
  w.guest.u32(kImage + 0x3ACAEC + 16 * 69, w.pools.pool0("difficulty"));
  w.guest.u32(kImage + 0x3AD07C + 8 * 69, 0x2222);
  struct Case {
    const char* name;
    std::string use, left, right;
    // One getter per item, in the order of items. Item 0 is the row, and its value item is another
    // item whose getter equals the one registered for the last word of the row's text. With
    // {0x1111, 0, 0x1111} item 0 matches itself, so the answer is 2.
    std::vector<std::uint32_t> getters;  // row first
    std::int32_t value_item;
  } cases[] = {
      {"the last word of the use text, trailing blanks dropped", "set volume  ", "", "", {0, 0x1111}, 1},
      {"the left text when use is empty", "", "cycle difficulty", "x", {0, 0x2222}, 1},
      {"the right text when both are empty", "", "", "difficulty", {0, 0x2222}, 1},
      {"only blanks", "   ", "", "", {0, 0x1111}, -1},
      {"no text", "", "", "", {0, 0x1111}, -1},
      {"a word the registry lacks", "set loudness", "", "", {0, 0x1111}, -1},
      {"never the row itself", "volume", "", "", {0x1111, 0, 0x1111}, 2},
      {"the first in slot order", "volume", "", "", {0, 0x1111, 0x1111}, 1},
      {"a getter nobody shows", "volume", "", "", {0, 0x3333}, -1},
  };
  for (const Case& c : cases) {
    MenuSnapshot s;
    s.items.resize(c.getters.size());
    s.items[0].use = c.use;
    s.items[0].left = c.left;
    s.items[0].right = c.right;
    // Only item 0 is a row, so it alone is paired.
    s.rows = {0};
    RetailMenuModel model = w.model();
    ASSERT_TRUE(model.pair_values(&s, c.getters)) << c.name;
    EXPECT_EQ(s.items[0].value_item, c.value_item) << c.name;
  }
  RetailMenuModel model = w.model();
  // Set to a non-zero value first so that the 0 for an unknown word is seen to be written. An
  // unknown word is no error: the call still returns true.
  std::uint32_t getter = 1;
  EXPECT_TRUE(model.registry_getter("volume", &getter));
  EXPECT_EQ(getter, 0x1111u);
  EXPECT_TRUE(model.registry_getter("VOLUME", &getter));  // byte for byte
  EXPECT_EQ(getter, 0u);
  // A registry that cannot be read fails the step, and so the read.
  w.guest.unmap(kImage + 0x3AD07C + 8 * 69);
  MenuSnapshot s;
  s.items.resize(2);
  s.items[0].use = "difficulty";
  s.rows = {0};
  EXPECT_FALSE(model.pair_values(&s, {0, 0x2222}));
  EXPECT_EQ(model.reader().failed_address, kImage + 0x3AD07C + 8 * 69);
}

TEST(RetailMenuModel, HeroItemsGetTheirHeroes) {
  World w;
  SyntheticHeroes heroes{w.guest};
  heroes.install();
  heroes.hero(0, "ann", "Ann", 3);
  // The row below says "bob", which equals neither "BOB" nor "Bob" byte for byte, so the match has
  // to ignore case, unlike the registry lookup.
  heroes.hero(1, "BOB", "Bob", 4);
  std::uint32_t summary = w.menu.item(0, ItemClass::CMenuItemCharSummary, "sum", 0);
  w.menu.label(summary, "Ann");
  std::uint32_t chars = w.menu.item(1, ItemClass::CMenuItemListChars, "chars", kNav);
  // Only the first column is matched, so "level 4" plays no part. heroes keeps one place per row,
  // empty for "Nobody", so that its indices stay those of the rows.
  w.menu.rows(chars, 0x08000000, {"bob\tlevel 4", "Nobody"});
  std::uint32_t nobody = w.menu.item(2, ItemClass::CMenuItemCharSummary, "sum2", 0);
  w.menu.label(nobody, "Zed");
  MenuSnapshot s;
  ASSERT_EQ(w.read(&s), ReadStatus::ok);
  ASSERT_TRUE(s.items[0].hero);
  EXPECT_EQ(s.items[0].hero->name, "ann");
  EXPECT_EQ(s.items[0].hero->level, 3);
  ASSERT_EQ(s.items[1].heroes.size(), 2u);
  ASSERT_TRUE(s.items[1].heroes[0]);
  EXPECT_EQ(s.items[1].heroes[0]->display_name, "Bob");
  EXPECT_FALSE(s.items[1].heroes[1]);
  EXPECT_FALSE(s.items[2].hero);

  // With hero items the table must be readable; without them it is not read.
  w.guest.unmap(kImage + 0x31770C);
  RetailMenuModel model = w.model();
  EXPECT_EQ(model.read(&s), ReadStatus::unreadable);
  EXPECT_EQ(model.reader().failed_address, kImage + 0x31770C);
  World plain;
  plain.menu.item(0, ItemClass::CMenuItemText, "t", kNav);
  EXPECT_EQ(plain.read(&s), ReadStatus::ok);
}

}  // namespace
