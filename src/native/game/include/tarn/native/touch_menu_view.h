// The touch menu's screens built from the game's current menu: which of the
// game's menu classes get one, and the steps every screen is made of (the
// display form of the game's texts, titles, footers, tabs, list entries).
// Pure functions of the snapshot and the game's 2D plane.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/native/menu_snapshot.h"
#include "tarn/ui/touch_menu.h"

namespace tarn::input {

// How a tap on a list entry acts: select only moves the selection (a tap on
// the selected entry confirms it); confirm moves it and confirms.
enum class ListTap : std::uint8_t { select = 0, confirm = 1 };

// Two item names: the item that labels a value, and the item that holds it.
struct LabelledValue {
  std::string_view label, value;
};

// The touch screen of the menu, or none (a popup, a class without one, or
// a menu whose items are missing).
std::optional<TouchMenuView> build_touch_menu_view(const menu::MenuSnapshot& snapshot,
                                                   const presentation::RetailScenePlane& plane);

// A game text as shown: colour codes, doubled tildes, "$MENU_" glyph tokens
// and stray '$' dropped, trimmed, letter-spaced capitals closed up, and
// whitespace runs made one blank.
std::string touch_menu_text(std::string_view text);
// Enabled and not hidden.
bool menu_item_shown(const menu::MenuItem& item);
presentation::ClientPoint menu_item_centre(const menu::SceneRect& rect, const presentation::RetailScenePlane& plane);
// The first item in slot order with exactly that name; null for none.
const menu::MenuItem* find_menu_item(const menu::MenuSnapshot& snapshot, std::string_view name);
// The "label_<menu name>" item's text, else the first "title..." item's.
std::string menu_title(const menu::MenuSnapshot& snapshot);
// Address, names and title from the snapshot; nothing else yet.
TouchMenuView start_menu_view(const menu::MenuSnapshot& snapshot);
// The pieces between newlines, empty ones included.
std::vector<std::string_view> menu_raw_lines(std::string_view text);
// touch_menu_text of each raw line, the empty results left out.
std::vector<std::string> menu_text_lines(std::string_view text);
// The footer an item's "$MENU_" token stands for; none for a hidden item.
std::optional<TouchMenuFooter> menu_footer(const menu::MenuItem& item, const presentation::RetailScenePlane& plane);
// The footers of the "desctext" items, one per token.
void append_menu_footers(const menu::MenuSnapshot& snapshot, const presentation::RetailScenePlane& plane,
                         TouchMenuView* view);
// A tab per named item that is shown and has a text.
void append_menu_tabs(const menu::MenuSnapshot& snapshot, const presentation::RetailScenePlane& plane,
                      std::span<const std::string_view> names, TouchMenuView* view);
// A row per entry of the item's list box (which the caller checked it has).
void append_list_entries(const menu::MenuItem& item, ListTap tap, TouchMenuView* view);

}  // namespace tarn::input
