// The touch screens of the game's list menus: the shop, the codex, the
// world map, the path review, the region and the trial vault. Each is one
// list of entries with tabs, facts and a description around it; a tap on
// an entry walks the game's selection there.
#include <string_view>

#include "touch_menu_builders.hpp"

namespace tarn::input {
namespace {

using menu::MenuItem;
using menu::MenuSnapshot;
using presentation::RetailScenePlane;

constexpr std::string_view kShopTabs[] = {"shop_option01", "shop_option02", "shop_option03"};
constexpr std::string_view kStashTabs[] = {"stash_option01", "stash_option02", "stash_option03"};
constexpr std::string_view kActTabs[] = {"option01_text", "option02_text", "option03_text", "option04_text",
                                         "option05_text"};
constexpr std::string_view kPointRows[] = {"list01_01", "list01_02", "list01_03", "list01_04",
                                           "list01_05", "list01_06", "list01_07"};
constexpr std::string_view kReviewTabs[] = {"option01_text", "option02_text", "option03_text", "option04_text",
                                            "option05_text"};
constexpr std::string_view kTrialVaultTabs[] = {"option_text1", "option_text2", "option_text3"};

// A shop fact: the item labelling it (or a fixed label), and its value.
struct ShopFact {
  std::string_view label_item, value_item, fixed_label;
};
constexpr ShopFact kFacts[] = {{"label_cost", "item_cost_value", ""},
                               {"", "money_value", "money"},
                               {"label_inventory_count", "inventory_count", ""},
                               {"", "label_owner", ""}};

// The game's colour code 06 marks a price the player cannot pay.
constexpr std::string_view kWarnColour = "~06";

void set_detail(const MenuSnapshot& snapshot, std::string_view name, TouchMenuView* view) {
  if (const MenuItem* item = shown_menu_item(snapshot, name)) view->detail = menu_text_lines(item->label);
}

// A list screen that always has a view, so that its tabs and footers stay
// usable while the game fills the list; none without its list item.
std::optional<TouchMenuView> list_screen(const MenuSnapshot& snapshot, const RetailScenePlane& plane,
                                         std::string_view list_name, std::span<const std::string_view> tabs,
                                         std::string_view title_item, std::string_view detail_item) {
  const MenuItem* list = shown_menu_list(snapshot, list_name);
  if (!list) return std::nullopt;
  TouchMenuView view = start_menu_view(snapshot);
  if (const MenuItem* title = title_item.empty() ? nullptr : shown_menu_item(snapshot, title_item)) {
    view.title = touch_menu_text(title->label);
  }
  append_menu_tabs(snapshot, plane, tabs, &view);
  append_list_entries(*list, ListTap::select, &view);
  if (!detail_item.empty()) set_detail(snapshot, detail_item, &view);
  append_menu_footers(snapshot, plane, &view);
  return view;
}

}  // namespace

std::optional<TouchMenuView> build_shop_view(const MenuSnapshot& snapshot, const RetailScenePlane& plane) {
  const MenuItem* list = shown_menu_list(snapshot, "list");
  if (!snapshot.mode || !list) return std::nullopt;
  TouchMenuView view = start_menu_view(snapshot);
  append_menu_tabs(snapshot, plane, *snapshot.mode % 2 ? std::span(kStashTabs) : std::span(kShopTabs), &view);
  append_list_entries(*list, ListTap::select, &view);
  for (const ShopFact& f : kFacts) {
    const MenuItem* value = shown_menu_item(snapshot, f.value_item);
    if (!value) continue;
    std::string text = touch_menu_text(value->label);
    if (text.empty()) continue;
    std::string label(f.fixed_label);
    if (!f.label_item.empty()) {
      // The label item need not be shown.
      const MenuItem* item = find_menu_item(snapshot, f.label_item);
      label = item ? touch_menu_text(item->label) : std::string();
    }
    view.facts.push_back({std::move(label), std::move(text), value->label.starts_with(kWarnColour)});
  }
  set_detail(snapshot, "item_desc", &view);
  // The price is shown on the selected entry.
  const MenuItem* cost = shown_menu_item(snapshot, "item_cost_value");
  if (cost && view.focused_row >= 0) view.rows[view.focused_row].value = touch_menu_text(cost->label);
  append_menu_footers(snapshot, plane, &view);
  return view;
}

std::optional<TouchMenuView> build_codex_view(const MenuSnapshot& snapshot, const RetailScenePlane& plane) {
  if (!snapshot.mode) return std::nullopt;
  if (*snapshot.mode == 0) {
    const MenuItem* list = shown_menu_list(snapshot, "list");
    if (!list) return std::nullopt;
    TouchMenuView view = start_menu_view(snapshot);
    append_list_entries(*list, ListTap::confirm, &view);
    if (view.rows.empty()) return std::nullopt;
    append_menu_footers(snapshot, plane, &view);
    return view;
  }
  const MenuItem* desc = shown_menu_item(snapshot, "desc");
  if (*snapshot.mode != 1 || !desc) return std::nullopt;
  // An entry's page: a full-height scrolling text without rows.
  TouchMenuView view = start_menu_view(snapshot);
  if (const MenuItem* name = shown_menu_item(snapshot, "name")) view.title = touch_menu_text(name->label);
  view.detail = menu_text_lines(desc->label);
  if (view.detail.empty()) return std::nullopt;
  append_menu_footers(snapshot, plane, &view);
  return view;
}

std::optional<TouchMenuView> build_worldmap_view(const MenuSnapshot& snapshot, const RetailScenePlane& plane) {
  TouchMenuView view = start_menu_view(snapshot);
  append_menu_tabs(snapshot, plane, kActTabs, &view);
  for (std::string_view name : kPointRows) {
    const MenuItem* item = shown_menu_item(snapshot, name);
    if (!item) continue;
    TouchMenuRow row;
    row.label = touch_menu_text(item->label);
    row.focused = row.confirm = item - snapshot.items.data() == snapshot.focus_index;
    row.slot = static_cast<std::int32_t>(item->slot);
    if (row.focused) view.focused_row = static_cast<std::int32_t>(view.rows.size());
    view.rows.push_back(std::move(row));
  }
  if (view.rows.empty()) return std::nullopt;
  view.wrap = false;  // the game's point list does not wrap
  if (std::string title = shown_menu_text(snapshot, "map_title"); !title.empty()) {
    view.facts.push_back({"", std::move(title), false});
  }
  set_detail(snapshot, "extract_description", &view);
  append_menu_footers(snapshot, plane, &view);
  return view;
}

std::optional<TouchMenuView> build_review_view(const MenuSnapshot& snapshot, const RetailScenePlane& plane) {
  return list_screen(snapshot, plane, "list", kReviewTabs, "", "");
}

std::optional<TouchMenuView> build_region_view(const MenuSnapshot& snapshot, const RetailScenePlane& plane) {
  return list_screen(snapshot, plane, "text_list", {}, "text_title", "");
}

std::optional<TouchMenuView> build_trial_vault_view(const MenuSnapshot& snapshot, const RetailScenePlane& plane) {
  return list_screen(snapshot, plane, "list", kTrialVaultTabs, "", "desc");
}

}  // namespace tarn::input
