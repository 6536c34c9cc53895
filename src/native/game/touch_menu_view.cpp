// Which of the game's menus get a touch screen, the steps every screen is
// built from, and the screen of the plain row menus (main menu, options,
// PDA). A screen only says what a tap means; it never acts on the game.
#include "tarn/native/touch_menu_view.h"

#include <cstdint>
#include <string_view>

#include "touch_menu_builders.hpp"

namespace tarn::input {
namespace {

using menu::MenuItem;
using menu::MenuSnapshot;
using presentation::RetailScenePlane;

// menu_title tests this bit alone, which is looser than menu_item_shown, where bit 0x08 must be
// set as well.
constexpr std::uint8_t kHidden = 0x04;
constexpr std::string_view kGlyphToken = "$MENU_";

// The C locale's whitespace.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Where the token that starts at `at` ends: the next whitespace, or the end.
std::size_t token_end(std::string_view text, std::size_t at) {
  while (at < text.size() && !blank(text[at])) ++at;
  return at;
}

// Follows the snapshot's own row indices, so rows keep the game's order. An index that is out of
// range or leads to an item not shown is skipped.
std::optional<TouchMenuView> build_row_menu_view(const MenuSnapshot& snapshot, const RetailScenePlane& plane) {
  TouchMenuView view = start_menu_view(snapshot);
  for (std::int32_t index : snapshot.rows) {
    const MenuItem* item = menu_item_at(snapshot, index);
    if (!item || !menu_item_shown(*item)) continue;
    TouchMenuRow row;
    row.label = touch_menu_text(item->label);
    row.fill = item->fill;
    // A value_item outside the item list yields null, and the row then has no value text. When
    // there is one, its fill takes precedence over the row item's.
    if (const MenuItem* value = menu_item_at(snapshot, item->value_item)) {
      row.value = touch_menu_text(value->label);
      if (value->fill) row.fill = value->fill;
    }
    row.clicks = !item->use.empty();
    row.steps = !item->left.empty() || !item->right.empty();
    row.focused = index == snapshot.focus_index;
    row.slot = static_cast<std::int32_t>(item->slot);
    row.client = menu_item_centre(item->rect, plane);
    // Set before the push, so the current size is the index this row is about to get.
    if (row.focused) view.focused_row = static_cast<std::int32_t>(view.rows.size());
    view.rows.push_back(std::move(row));
  }
  if (view.rows.empty()) return std::nullopt;
  append_menu_footers(snapshot, plane, &view);
  return view;
}

struct ReplacedClass {
  std::string_view class_name;
  MenuBuilder build;
};
// Names are compared whole. A menu class that is not listed gets no touch view.
constexpr ReplacedClass kReplacedClasses[] = {
    {"CMenuMain", build_row_menu_view},        {"CMenuOptions", build_row_menu_view},
    {"CMenuPDA", build_row_menu_view},         {"CMenuTeam", build_team_view},
    {"CMenuShop", build_shop_view},            {"CMenuCodex", build_codex_view},
    {"CMenuWorldMap", build_worldmap_view},    {"CMenuReviewPaths", build_review_view},
    {"CMenuRegion", build_region_view},        {"CMenuTrialVault", build_trial_vault_view},
};

}  // namespace

const MenuItem* menu_item_at(const MenuSnapshot& snapshot, std::int64_t index) {
  if (index < 0 || index >= static_cast<std::int64_t>(snapshot.items.size())) return nullptr;
  return &snapshot.items[static_cast<std::size_t>(index)];
}

// Looks at the first item of that name alone: if it is not shown, the result is null even if a
// later item shares the name.
const MenuItem* shown_menu_item(const MenuSnapshot& snapshot, std::string_view name) {
  const MenuItem* item = find_menu_item(snapshot, name);
  return item && menu_item_shown(*item) ? item : nullptr;
}

// Callers may dereference list_box on a non-null result without a check of their own.
const MenuItem* shown_menu_list(const MenuSnapshot& snapshot, std::string_view name) {
  const MenuItem* item = shown_menu_item(snapshot, name);
  return item && item->list_box ? item : nullptr;
}

std::string shown_menu_text(const MenuSnapshot& snapshot, std::string_view name) {
  const MenuItem* item = shown_menu_item(snapshot, name);
  return item ? touch_menu_text(item->label) : std::string();
}

// A popup suppresses the view whatever the menu's class, so it is tested before the table is
// searched.
std::optional<TouchMenuView> build_touch_menu_view(const MenuSnapshot& snapshot, const RetailScenePlane& plane) {
  if (snapshot.popup) return std::nullopt;
  for (const ReplacedClass& c : kReplacedClasses) {
    if (c.class_name == snapshot.class_name) return c.build(snapshot, plane);
  }
  return std::nullopt;
}

// Works in three passes: drop markup, trim, then either join spaced-out letters or collapse runs
// of whitespace. "~12Gold" gives "Gold" and "$MENU_BACK Return" gives "Return".
std::string touch_menu_text(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const std::size_t left = n - i;
    if (text[i] == '~' && left >= 3 && digit(text[i + 1]) && digit(text[i + 2])) {
      i += 3;  // a colour code
      continue;
    }
    if (left >= 2 && text[i] == '~' && text[i + 1] == '~') {
      i += 2;
      continue;
    }
    if (left >= kGlyphToken.size() && text.substr(i, kGlyphToken.size()) == kGlyphToken) {
      i = token_end(text, i);  // a button glyph's token
      continue;
    }
    // A "$" outside a glyph token loses just itself; the text after it stays.
    if (text[i] != '$') kept += text[i];
    ++i;
  }
  std::size_t first = 0, last = kept.size();
  while (first < last && blank(kept[first])) ++first;
  while (last > first && blank(kept[last - 1])) --last;
  std::string_view trimmed(kept.data() + first, last - first);

  // Letter-spaced text has a space at every odd index, which is why trimming comes first: a
  // leading blank would shift the positions.
  bool spaced = trimmed.size() > 2;
  for (std::size_t i = 1; spaced && i < trimmed.size(); i += 2) spaced = trimmed[i] == ' ';
  std::string out;
  out.reserve(trimmed.size());
  if (spaced) {
    // "H E L L O   W O R L D" is "HELLO WORLD".
    int spaces = 0;
    for (char c : trimmed) {
      if (c == ' ') {
        ++spaces;
        continue;
      }
      // One space merely separates letters, while three mark a word break: the letter gap on
      // either side plus the space itself.
      if (spaces >= 3 && !out.empty()) out += ' ';
      out += c;
      spaces = 0;
    }
    return out;
  }
  bool gap = false;
  for (char c : trimmed) {
    if (blank(c)) {
      gap = true;
      continue;
    }
    // A gap is written when the next character arrives, so a run of tabs, newlines and spaces
    // becomes one space.
    if (gap) out += ' ';
    out += c;
    gap = false;
  }
  return out;
}

// Bit 0x08 must be set and bit 0x04 clear; other bits are ignored. Flags 0x09 count as shown, 0x0D
// do not.
bool menu_item_shown(const MenuItem& item) { return (item.flags & 0x0C) == 0x08; }

presentation::ClientPoint menu_item_centre(const menu::SceneRect& rect, const RetailScenePlane& plane) {
  // Summed in 64 bits: two extreme coordinates overflow 32.
  const float x = static_cast<float>(std::int64_t{rect.left} + rect.right) * 0.5f;
  const float y = static_cast<float>(std::int64_t{rect.top} + rect.bottom) * 0.5f;
  return plane.to_client({x, y});
}

// The pointer leads into the snapshot's items, so it must not outlive them.
const MenuItem* find_menu_item(const MenuSnapshot& snapshot, std::string_view name) {
  for (const MenuItem& item : snapshot.items) {
    if (item.name == name) return &item;
  }
  return nullptr;
}

// Prefers the item named "label_" plus the menu's name, then takes the first item whose name
// starts with "title". Hidden items and ones that clean to nothing are passed over in both
// searches.
std::string menu_title(const MenuSnapshot& snapshot) {
  const std::string key = "label_" + snapshot.name;
  for (const MenuItem& item : snapshot.items) {
    if (item.name != key || (item.flags & kHidden)) continue;
    if (std::string t = touch_menu_text(item.label); !t.empty()) return t;
  }
  for (const MenuItem& item : snapshot.items) {
    if (!std::string_view(item.name).starts_with("title") || (item.flags & kHidden)) continue;
    if (std::string t = touch_menu_text(item.label); !t.empty()) return t;
  }
  return {};
}

TouchMenuView start_menu_view(const MenuSnapshot& snapshot) {
  TouchMenuView view;
  view.address = snapshot.address;
  view.name = snapshot.name;
  view.class_name = snapshot.class_name;
  view.title = menu_title(snapshot);
  return view;
}

// The lines are views into text, which must outlive them. Empty lines are kept: "a\n" gives "a"
// and an empty line, and empty text gives one empty line.
std::vector<std::string_view> menu_raw_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(at));
      return lines;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
}

std::vector<std::string> menu_text_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view raw : menu_raw_lines(text)) {
    if (std::string line = touch_menu_text(raw); !line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

std::optional<TouchMenuFooter> menu_footer(const MenuItem& item, const RetailScenePlane& plane) {
  if (!menu_item_shown(item) || item.label.size() <= 5) return std::nullopt;
  const std::size_t at = item.label.find(kGlyphToken);
  if (at == std::string::npos) return std::nullopt;
  TouchMenuFooter footer;
  // Taken from the raw label, because touch_menu_text removes the token. "$MENU_BACK Return" gives
  // the token "$MENU_BACK" and the label "Return".
  footer.token = item.label.substr(at, token_end(item.label, at) - at);
  footer.label = touch_menu_text(item.label);
  footer.client = menu_item_centre(item.rect, plane);
  // Dropping an item is the pad's right shoulder, not a click.
  if (footer.token == "$MENU_DROP") footer.pad_action = TouchAction::menu_right_shoulder;
  return footer;
}

void append_menu_footers(const MenuSnapshot& snapshot, const RetailScenePlane& plane, TouchMenuView* view) {
  for (const MenuItem& item : snapshot.items) {
    if (!std::string_view(item.name).starts_with("desctext")) continue;
    std::optional<TouchMenuFooter> footer = menu_footer(item, plane);
    if (!footer) continue;
    bool seen = false;
    // Footers are unique by token and the first one wins, counting those already in the view.
    for (const TouchMenuFooter& f : view->footers) seen = seen || f.token == footer->token;
    if (!seen) view->footers.push_back(std::move(*footer));
  }
}

void append_menu_tabs(const MenuSnapshot& snapshot, const RetailScenePlane& plane,
                      std::span<const std::string_view> names, TouchMenuView* view) {
  for (std::string_view name : names) {
    const MenuItem* item = find_menu_item(snapshot, name);
    if (!item || !menu_item_shown(*item)) continue;
    std::string label = touch_menu_text(item->label);
    if (label.empty()) continue;
    // Bit 0x01 is the one the team builders read as the highlight; here it marks the current tab.
    view->tabs.push_back({std::move(label), (item->flags & 0x01) != 0, menu_item_centre(item->rect, plane)});
  }
}

// The item must have a list_box, which is dereferenced unchecked; shown_menu_list gives that
// guarantee.
void append_list_entries(const MenuItem& item, ListTap tap, TouchMenuView* view) {
  view->wrap = false;  // lists do not wrap
  const menu::ListBoxState& box = *item.list_box;
  for (std::size_t i = 0; i < box.entries.size(); ++i) {
    TouchMenuRow row;
    row.label = touch_menu_text(box.entries[i]);
    row.value = touch_menu_text(box.value(i));
    row.focused = static_cast<std::int64_t>(i) == box.selected;
    // With ListTap::select a tap confirms just the selected entry; with ListTap::confirm it does
    // so on every entry. A selection of -1 matches no entry.
    row.confirm = row.focused || tap == ListTap::confirm;
    row.slot = static_cast<std::int32_t>(item.slot);
    row.entry = static_cast<std::int32_t>(i);
    // Counted from the view's rows instead of i, since rows from an earlier call may come before
    // these.
    if (row.focused) view->focused_row = static_cast<std::int32_t>(view->rows.size());
    view->rows.push_back(std::move(row));
  }
}

}  // namespace tarn::input
