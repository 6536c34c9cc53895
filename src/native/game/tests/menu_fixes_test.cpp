// The Start rule through a stand-in dispatch, and the world map's second
// Back footer on hand-built snapshots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarn/native/menu_fixes.h"

namespace {

using tarn::menu::MenuItem;
using tarn::menu::MenuSnapshot;

// Answers as told and records what it was asked, in order.
struct FakeStart final : tarn::native::MenuStartDispatch {
  // The defaults describe the case where Back runs; 0x5A marks a result that came from run_back().
  std::uint32_t start = 0, back = 0x5A;
  bool base = true, focused_item = true, pressed = true;
  // Mutable because the const queries append to it as well.
  mutable std::string asked;

  std::uint32_t run_start() override {
    asked += "start ";
    return start;
  }
  bool start_is_base_handler() const override {
    asked += "base ";
    return base;
  }
  bool from_focused_item() const override {
    asked += "item ";
    return focused_item;
  }
  bool back_pressed() const override {
    asked += "pressed ";
    return pressed;
  }
  std::uint32_t run_back() override {
    asked += "back ";
    return back;
  }
};

// Each row stops the chain one question later than the row before, and `asked` pins both the order
// and the absence of further calls. A nonzero Start result ends it at once: 7 comes back with no
// other question put. Where the chain stops later without running Back, the result is Start's own
// 0.
TEST(MenuStart, BackRunsOnlyWhenTheGameDidNotActOnABaseHandlerMenuItem) {
  struct Case {
    const char* name;
    std::uint32_t start;
    bool base, focused_item, pressed;
    std::uint32_t result;
    const char* asked;
  } cases[] = {
      {"the game acted", 7, true, true, true, 7, "start "},
      {"a menu with its own Start handler", 0, false, true, true, 0, "start base "},
      {"from another call site", 0, true, false, true, 0, "start base item "},
      {"Back not pressed (or no front end)", 0, true, true, false, 0, "start base item pressed "},
      {"Back on a focused item", 0, true, true, true, 0x5A, "start base item pressed back "},
  };
  for (const Case& c : cases) {
    // A new fake per case starts with an empty record, so `asked` holds one resolution's calls.
    FakeStart d;
    d.start = c.start;
    d.base = c.base;
    d.focused_item = c.focused_item;
    d.pressed = c.pressed;
    EXPECT_EQ(tarn::native::resolve_menu_start(d), c.result) << c.name;
    EXPECT_EQ(d.asked, c.asked) << c.name;
  }
}

// The default flags leave the item visible. The already hidden case passes 0x0C, which is 0x08
// with bit 0x04 added.
MenuItem item(std::uint32_t address, const char* name, const char* label, std::uint8_t flags = 0x08) {
  MenuItem i;
  i.address = address;
  i.name = name;
  i.label = label;
  i.flags = flags;
  return i;
}

// The answer is the address of the desctext2 item to hide, or nothing. When a name occurs twice
// the later item decides: in the second case the desctext2 at 0x10 is passed over for the one at
// 0x30. That item also shows that a label need not equal $MENU_BACK, as further text or spaces
// around it still count. An empty later desctext1 likewise overrides an earlier one that says
// Back.
TEST(WorldMapFooter, TheSecondBackFooterIsHiddenOnlyWhenItDuplicatesTheFirst) {
  struct Case {
    const char* name;
    const char* class_name;
    std::vector<MenuItem> items;
    std::optional<std::uint32_t> footer;
  } cases[] = {
      {"both say Back", "CMenuWorldMap",
       {item(0x10, "desctext1", "$MENU_BACK"), item(0x20, "desctext2", "  $MENU_BACK  ")}, 0x20u},
      {"the last of each name counts", "CMenuWorldMap",
       {item(0x10, "desctext2", "$MENU_BACK"), item(0x20, "desctext1", "$MENU_BACK"),
        item(0x30, "desctext2", "$MENU_BACK $MENU_SELECT")},
       0x30u},
      {"the second does not say Back", "CMenuWorldMap",
       {item(0x10, "desctext1", "$MENU_BACK"), item(0x20, "desctext2", "$MENU_SELECT")}, std::nullopt},
      {"the first does not say Back", "CMenuWorldMap",
       {item(0x10, "desctext1", "$MENU_SELECT"), item(0x20, "desctext2", "$MENU_BACK")}, std::nullopt},
      {"the last desctext1 does not say Back", "CMenuWorldMap",
       {item(0x10, "desctext1", "$MENU_BACK"), item(0x18, "desctext1", ""), item(0x20, "desctext2", "$MENU_BACK")},
       std::nullopt},
      {"already hidden", "CMenuWorldMap",
       {item(0x10, "desctext1", "$MENU_BACK"), item(0x20, "desctext2", "$MENU_BACK", 0x0C)}, std::nullopt},
      {"no first footer", "CMenuWorldMap", {item(0x20, "desctext2", "$MENU_BACK")}, std::nullopt},
      {"no second footer", "CMenuWorldMap", {item(0x10, "desctext1", "$MENU_BACK")}, std::nullopt},
      {"names match exactly", "CMenuWorldMap",
       {item(0x10, "desctext1", "$MENU_BACK"), item(0x20, "Desctext2", "$MENU_BACK")}, std::nullopt},
      {"another class", "CMenuMain",
       {item(0x10, "desctext1", "$MENU_BACK"), item(0x20, "desctext2", "$MENU_BACK")}, std::nullopt},
      {"an unknown class", "unknown",
       {item(0x10, "desctext1", "$MENU_BACK"), item(0x20, "desctext2", "$MENU_BACK")}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The class name and the items are all that is set; the rest of the snapshot keeps its
    // defaults.
    MenuSnapshot s;
    s.class_name = c.class_name;
    s.items = c.items;
    // Comparing optionals tells no footer apart from a wrong address.
    EXPECT_EQ(tarn::native::secondary_back_footer(s), c.footer) << c.name;
  }
}

}  // namespace
