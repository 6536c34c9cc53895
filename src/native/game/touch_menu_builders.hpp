// The touch screens of the game's team and list menus, which the class
// table of touch_menu_view.cpp dispatches to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tarn/native/touch_menu_view.h"

namespace tarn::input {

using MenuBuilder = std::optional<TouchMenuView> (*)(const menu::MenuSnapshot&, const presentation::RetailScenePlane&);

// CMenuTeam: the party, the roster, then a hero's detail screens by mode.
std::optional<TouchMenuView> build_team_view(const menu::MenuSnapshot& snapshot,
                                             const presentation::RetailScenePlane& plane);
std::optional<TouchMenuView> build_team_details_view(const menu::MenuSnapshot& snapshot,
                                                     const presentation::RetailScenePlane& plane);
// "rank <filled>/<total>" of a text of rank pips; none for any other text.
std::optional<std::string> skill_rank_text(std::string_view text);

std::optional<TouchMenuView> build_shop_view(const menu::MenuSnapshot& snapshot,
                                             const presentation::RetailScenePlane& plane);
std::optional<TouchMenuView> build_codex_view(const menu::MenuSnapshot& snapshot,
                                              const presentation::RetailScenePlane& plane);
std::optional<TouchMenuView> build_worldmap_view(const menu::MenuSnapshot& snapshot,
                                                 const presentation::RetailScenePlane& plane);
std::optional<TouchMenuView> build_review_view(const menu::MenuSnapshot& snapshot,
                                               const presentation::RetailScenePlane& plane);
std::optional<TouchMenuView> build_region_view(const menu::MenuSnapshot& snapshot,
                                               const presentation::RetailScenePlane& plane);
std::optional<TouchMenuView> build_trial_vault_view(const menu::MenuSnapshot& snapshot,
                                                    const presentation::RetailScenePlane& plane);

// The named item (find_menu_item) when it is shown; with a list box too;
// its text, or empty when it is absent or hidden.
const menu::MenuItem* shown_menu_item(const menu::MenuSnapshot& snapshot, std::string_view name);
const menu::MenuItem* shown_menu_list(const menu::MenuSnapshot& snapshot, std::string_view name);
std::string shown_menu_text(const menu::MenuSnapshot& snapshot, std::string_view name);

// The item at index in the snapshot; null for an index naming nothing.
const menu::MenuItem* menu_item_at(const menu::MenuSnapshot& snapshot, std::int64_t index);

}  // namespace tarn::input
