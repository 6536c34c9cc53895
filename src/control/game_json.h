// The JSON texts of /menu, /party and /entities, written on the guest
// thread from what the readers found; apart from the routes so that tests
// give them hand-built snapshots and synthetic guest memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarn/native/extraction.h"
#include "tarn/native/game_entities.h"
#include "tarn/native/menu_snapshot.h"
#include "tarn/native/revive_prompt.h"
#include "tarn/ui/touch_menu.h"

namespace tarn::control {

// One object and a line end.
std::string menu_json(const menu::MenuSnapshot& snapshot, bool all_items);
// One object without a line end.
std::string touch_menu_json(const input::TouchMenuState& state);
// What the guest thread answers for a menu read: the menu, or for no menu
// manager or no menu the reason and the popup flag; nothing when unreadable.
std::string menu_reply(menu::ReadStatus status, const menu::MenuSnapshot& snapshot, bool all_items);
// The query's items is exactly "all".
bool menu_all_items(const char* query);

// The text of /party: money, party heroes, pads, the revive offer and
// whether a conversation runs, read relative to the image base.
std::string party_json(const native::GuestMemoryView& view, std::uint32_t image, const native::EntityTables& tables,
                       const std::vector<native::ExtractionPad>& pads, const input::RevivePromptView& prompt);
// The text of /entities: the entities whose definition, lower-cased,
// contains match (already lower-case; empty matches all).
std::string entities_json(const native::GuestMemoryView& view, const native::EntityTables& tables,
                          const std::string& match);

// Where /party and /entities read instead of the live guest.
struct GameSource {
  const native::GuestMemoryView* view;
  std::uint32_t image;
  native::EntityTables tables;
};
// Tests: null puts the live guest back.
void game_source_for_test(const GameSource* source);

}  // namespace tarn::control
