// The load-game page that lists the autosaves beside the game's own slots:
// the game's ten-row load list becomes a scrolling window over the manual
// saves and up to five "AUTOSAVE %u - %s" rows. Guest thread only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::save {

inline constexpr std::size_t kLoadGameEntries = 15;
inline constexpr std::size_t kLoadGameRowsShown = 10;
// The choose-file command's argument of autosave k is k + this.
inline constexpr std::uint32_t kLoadGameAutosaveCommandBase = 10;

struct LoadGameEntry {
  std::uint32_t kind;         // 0 manual, 1 autosave
  std::uint32_t manual_slot;  // 0..9; 0xFFFFFFFF for an autosave
  std::int32_t autosave_index;  // -1 for a manual save
};

struct LoadGameMenuPlan {
  LoadGameEntry entries[kLoadGameEntries];
  std::uint64_t count;
};

// The rows shown start at first; selected is the u64 maximum when there is
// nothing to select.
struct LoadGameMenuWindow {
  std::uint64_t first;
  std::uint64_t selected;
};

// The manual slots of the mask in slot order, then min(autosaves, 5)
// autosave entries.
void load_game_menu_plan(std::uint16_t manual_mask, std::uint32_t autosave_count, LoadGameMenuPlan* out);

// Each answers false, 0 or -1 for a null plan or window.
void load_game_menu_window_init(const LoadGameMenuPlan* plan, LoadGameMenuWindow* window);
// Moves the selection by step, clamped to the plan, scrolling so it stays
// shown; false when it did not change.
bool load_game_menu_window_move(const LoadGameMenuPlan* plan, LoadGameMenuWindow* window, int step);
// Selects shown row `row`; false past the rows shown or when it already is.
bool load_game_menu_window_select(const LoadGameMenuPlan* plan, LoadGameMenuWindow* window, std::size_t row);
std::size_t load_game_menu_window_count(const LoadGameMenuPlan* plan, const LoadGameMenuWindow* window);
// The selection's row among those shown, -1 when it is not shown.
long load_game_menu_window_focus(const LoadGameMenuPlan* plan, const LoadGameMenuWindow* window);
bool load_game_menu_window_entry(const LoadGameMenuPlan* plan, const LoadGameMenuWindow* window, std::size_t row,
                                 LoadGameEntry* out);

}  // namespace tarn::save

namespace tarn::native {

// The page's one report line; 0 when it does not fit with its NUL.
std::size_t load_game_menu_runtime_report(char* buffer, std::size_t size);

// Tests: inactive, counters 0.
void load_game_menu_reset_for_test();

}  // namespace tarn::native
