// A host-side copy of the game's current front-end menu: its name and
// class, its items with texts, flags, rectangles and list boxes, the
// navigable rows, the focus, the popup and the heroes items show.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarn/native/game_entities.h"

namespace tarn::menu {

// How a read of the live menu ended.
enum class ReadStatus : std::uint8_t { ok = 0, no_manager = 1, no_menu = 2, unreadable = 3 };

// The game's item classes: X(value, name).
#define TARN_MENU_ITEM_CLASSES(X)    \
  X(1, CMenuItem)                    \
  X(2, CMenuItemText)                \
  X(3, CMenuItemTextBox)             \
  X(4, CMenuItemModel)               \
  X(5, CMenuItemActorModel)          \
  X(6, CMenuItemEffect)              \
  X(7, CMenuItemBar)                 \
  X(8, CMenuItemBinary)              \
  X(9, CMenuItemList)                \
  X(10, CMenuItemListBox)            \
  X(11, CMenuItemListCodex)          \
  X(12, CMenuItemListItems)          \
  X(13, CMenuItemListCycle)          \
  X(14, CMenuItemListChars)          \
  X(15, CMenuItemCharSummary)        \
  X(16, CMenuItemSkills)

enum class ItemClass : std::uint8_t {
  unknown = 0,
#define TARN_MENU_ITEM_CLASS_ENUM(value, name) name = value,
  TARN_MENU_ITEM_CLASSES(TARN_MENU_ITEM_CLASS_ENUM)
#undef TARN_MENU_ITEM_CLASS_ENUM
};

// In the game's 2D menu plane.
struct SceneRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct ListBoxState {
  std::vector<std::string> entries;             // first column of each row
  std::vector<std::vector<std::string>> values;  // the further cells, parallel to entries
  std::int32_t top = 0, selected = 0, visible_rows = 0;
  std::uint32_t row_height = 0;
  SceneRect rect;
  // The cells of row joined by single blanks; empty past the end.
  std::string value(std::size_t row) const;
};

struct MenuItem {
  std::uint32_t address = 0;
  std::uint32_t slot = 0;
  ItemClass item_class = ItemClass::unknown;
  std::string name, label, use, left, right;
  SceneRect rect;
  // 0x02 start row, 0x04 hidden, 0x08 enabled, 0x10 out of navigation,
  // 0x20 never takes focus.
  std::uint8_t flags = 0;
  bool focused = false;
  bool navigable = false;
  std::optional<float> fill;
  std::optional<ListBoxState> list_box;
  std::optional<native::HeroRecord> hero;
  bool masks_locked = false;
  std::vector<std::optional<native::HeroRecord>> heroes;
  std::int32_t value_item = -1;
  std::int32_t link_left = -1, link_right = -1, link_up = -1, link_down = -1;
};

struct MenuSnapshot {
  std::uint32_t address = 0;
  std::string name;
  std::string class_name;
  std::array<std::string, 5> desctext;
  std::vector<MenuItem> items;  // slot order
  std::vector<std::int32_t> rows;  // item indices, top down
  std::int32_t focus_index = -1;
  bool popup = false;
  std::optional<std::uint32_t> mode;
  std::optional<std::int32_t> assigning_skill;
};

// The running game's current menu. The game's menu manager is not read yet:
// an empty snapshot, failed address 0 and no_manager.
ReadStatus read_live_menu(MenuSnapshot* out, std::uint32_t* failed_address);

// "unknown" for 0 and anything above 16.
const char* item_class_name(ItemClass item_class);
// "unreadable" for any value past no_menu.
const char* read_status_name(ReadStatus status);

}  // namespace tarn::menu
