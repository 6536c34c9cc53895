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

// The game's item classes: X(value, name, vtable at the preferred base).
#define TARN_MENU_ITEM_CLASSES(X)                \
  X(1, CMenuItem, 0x006A007C)                    \
  X(2, CMenuItemText, 0x006A10CC)                \
  X(3, CMenuItemTextBox, 0x006A1154)             \
  X(4, CMenuItemModel, 0x006A0304)               \
  X(5, CMenuItemActorModel, 0x006A00FC)          \
  X(6, CMenuItemEffect, 0x006A0384)              \
  X(7, CMenuItemBar, 0x006A042C)                 \
  X(8, CMenuItemBinary, 0x006A04B4)              \
  X(9, CMenuItemList, 0x006A053C)                \
  X(10, CMenuItemListBox, 0x006A062C)            \
  X(11, CMenuItemListCodex, 0x006A0724)          \
  X(12, CMenuItemListItems, 0x006A081C)          \
  X(13, CMenuItemListCycle, 0x006A0914)          \
  X(14, CMenuItemListChars, 0x006A0CEC)          \
  X(15, CMenuItemCharSummary, 0x006A0244)        \
  X(16, CMenuItemSkills, 0x006A0F14)

enum class ItemClass : std::uint8_t {
  unknown = 0,
#define TARN_MENU_ITEM_CLASS_ENUM(value, name, vtable) name = value,
  TARN_MENU_ITEM_CLASSES(TARN_MENU_ITEM_CLASS_ENUM)
#undef TARN_MENU_ITEM_CLASS_ENUM
};

// The game's menu classes: X(vtable at the preferred base, name).
#define TARN_MENU_CLASSES(X)                 \
  X(0x0069E41C, CMenu)                       \
  X(0x0069E4C4, CMenuAutoMap)                \
  X(0x0069E6D4, CMenuCodex)                  \
  X(0x0069E964, CMenuTrialVault)             \
  X(0x0069EB4C, CMenuShop)                   \
  X(0x0069EBD4, CMenuOptions)                \
  X(0x0069EC5C, CMenuTrivia)                 \
  X(0x0069ECE4, CMenuWorldMap)               \
  X(0x0069ED6C, CMenuPDA)                    \
  X(0x0069EDF4, CMenuOptionsController)      \
  X(0x0069EE7C, CMenuReviewPaths)            \
  X(0x0069EF04, CMenuImageViewer)            \
  X(0x0069EFA4, CMenuOnline)                 \
  X(0x0069F06C, CMenuTextEntry)              \
  X(0x0069F134, CMenuMain)                   \
  X(0x0069F1D4, CMenuCredits)                \
  X(0x0069F274, CMenuHost)                   \
  X(0x0069F33C, CMenuJoin)                   \
  X(0x0069F404, CMenuCampaignLobby)          \
  X(0x0069F4CC, CMenuPlayersList)            \
  X(0x0069F594, CMenuRegion)                 \
  X(0x0069F65C, CMenuGameOptions)            \
  X(0x0069F724, CMenuPlayerGameOptions)      \
  X(0x0069F7EC, CMenuHeroList)               \
  X(0x0069F8B4, CMenuGamesList)              \
  X(0x0069F97C, CMenuPersonal)               \
  X(0x0069FA1C, CMenuLoading)                \
  X(0x006A13BC, CMenuMovie)                  \
  X(0x006A1F64, CMenuPelko)                  \
  X(0x006A2C94, CMenuTeam)

// Class tables hold vtables at the preferred base; a lookup rebases them
// onto the mapped image.
inline constexpr std::uint32_t kPreferredImageBase = 0x00400000;

struct ItemClassRow {
  ItemClass item_class;
  const char* name;
  std::uint32_t vtable;
};
inline constexpr ItemClassRow kItemClasses[] = {
#define TARN_MENU_ITEM_CLASS_ROW(value, name, vtable) {ItemClass::name, #name, vtable},
    TARN_MENU_ITEM_CLASSES(TARN_MENU_ITEM_CLASS_ROW)
#undef TARN_MENU_ITEM_CLASS_ROW
};

struct MenuClassRow {
  std::uint32_t vtable;
  const char* name;
};
inline constexpr MenuClassRow kMenuClasses[] = {
#define TARN_MENU_CLASS_ROW(vtable, name) {vtable, #name},
    TARN_MENU_CLASSES(TARN_MENU_CLASS_ROW)
#undef TARN_MENU_CLASS_ROW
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

// Reads the game's current front-end menu out of guest memory into a
// snapshot; writes nothing. Status 3 leaves the first address that could
// not be read (or held a value out of range) in reader().failed_address.
class RetailMenuModel {
 public:
  RetailMenuModel(const native::GuestMemoryView& view, std::uint32_t image_base) : reader_(view, image_base) {}

  native::GuestImageReader& reader() { return reader_; }

  // The popup flag, the manager, the current menu, then read_menu. After
  // no_manager or no_menu only popup is filled in.
  ReadStatus read(MenuSnapshot* out);
  ReadStatus read_menu(std::uint32_t menu, MenuSnapshot* out);
  // links: the left, right, up and down neighbour pointers; getter: the
  // word the value pairing matches.
  bool read_item(std::uint32_t item, std::uint32_t slot, MenuItem* out, std::array<std::uint32_t, 4>* links,
                 std::uint32_t* getter);
  bool read_label(const std::uint8_t* item_bytes, ItemClass item_class, std::string* out);
  bool read_list_box(std::uint32_t item, const std::uint8_t* item_bytes, ListBoxState* out);
  // The navigable rows from the top down.
  void order_rows(MenuSnapshot* snapshot) const;
  // Each row's value_item, through the getter registry.
  bool pair_values(MenuSnapshot* snapshot, const std::vector<std::uint32_t>& getters);
  bool attach_heroes(MenuSnapshot* snapshot);
  // The getter registered under name; 0 when none is.
  bool registry_getter(const std::string& name, std::uint32_t* getter);
  bool read_popup(bool* up);
  // The navigable item reached from `from` along direction's links (0 left,
  // 1 right, 2 up, 3 down); the negative link when there is none; `from`
  // when the chain loops or passes 32 items.
  int step(const MenuSnapshot& snapshot, int from, int direction) const;

 private:
  // names: the registry's names read so far, in entry order.
  bool registry_lookup(const std::string& name, std::uint32_t* getter, std::vector<std::string>* names);
  native::GuestImageReader reader_;
};

// The running game's current menu; failed_address names what status 3
// could not read (0 otherwise). Without Brum2.exe registered: an empty
// snapshot, 0 and no_manager.
ReadStatus read_live_menu(MenuSnapshot* out, std::uint32_t* failed_address);

// "unknown" for 0 and anything above 16.
const char* item_class_name(ItemClass item_class);
// "unreadable" for any value past no_menu.
const char* read_status_name(ReadStatus status);

}  // namespace tarn::menu
