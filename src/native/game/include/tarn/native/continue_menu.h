// The main menu's Continue row, which loads the newest save (manual or
// autosave) in one step, and its LAN Join row while a LAN game can be
// joined: the game's six shipped rows are rewritten in place (texts and
// commands). The same Continue runs from start-up in the "continue" boot
// mode. Guest thread only.
#pragma once

#include <cstdint>

#include "vexmill/cpu.h"

namespace tarn::save {

inline constexpr unsigned kMainMenuRows = 6;

// The texts a row can show, in text-index order: X(enumerator, text).
// Index 7 is the LAN join label, which is not a fixed text.
#define TARN_CONTINUE_MENU_TEXTS(X)                                                                    \
  X(continue_text, "Continue") X(new_game, "new game") X(load_game, "load game")                       \
  X(trial_vault, "trial vault") X(review, "review") X(options, "options") X(play_online, "Play Online")
enum ContinueMenuText : std::uint32_t {
#define TARN_CONTINUE_MENU_TEXT_ENUM(id, text) id,
  TARN_CONTINUE_MENU_TEXTS(TARN_CONTINUE_MENU_TEXT_ENUM)
#undef TARN_CONTINUE_MENU_TEXT_ENUM
  lan_join_label,
};
inline constexpr unsigned kContinueMenuFixedTexts = lan_join_label;

// Command sources 0 to 5 are the shipped commands of rows 1 to 6.
inline constexpr std::uint32_t kContinueCommand = 6, kLanJoinCommand = 7;

struct ContinueMenuPlan {
  std::uint32_t text[kMainMenuRows];
  std::uint32_t command[kMainMenuRows];
  std::uint32_t armed;
  std::uint32_t trial_vault_row;    // 1-based
  std::uint32_t last_row_replaced;  // row 6 is not the shipped sixth row
};

// The shipped rows, with the Continue row first when wanted and the Join row
// before it; Play Online, then review, make room.
void continue_menu_plan(bool continue_row, bool join_row, ContinueMenuPlan* out);

// The game's save slot of a leaf: 0 for an autosave, N for "saveslot" N
// ".save"; false for any other name.
bool continue_leaf_slot(const char* leaf, std::uint32_t* slot);

// A Continue load from its start to the save manager's next update.
struct ContinueTransaction {
  std::uint32_t begun;
};
void continue_transaction_begin(ContinueTransaction* t);
// A failed or abandoned load ends it.
void continue_transaction_reader_result(ContinueTransaction* t, bool ok);
// True when it was begun and the manager has loaded (mode 3, state 1);
// ends it in every case.
bool continue_transaction_take_success_ack(ContinueTransaction* t, std::uint32_t mode, std::uint32_t state);

}  // namespace tarn::save

namespace tarn::native {

// Has the game's pad manager take player 0..3 as the primary local player,
// as the title screen a shortened boot skips would; true when it did.
bool boot_player_select_primary(VexmCpu* cpu, unsigned player);
// Finds the newest save again and rewrites the main menu's rows; the LAN
// coordinator calls it when the join label changes.
void main_menu_refresh(VexmCpu* cpu, std::uint32_t menu);
// The start-up Continue: true when the game's save manager took the load.
bool continue_boot_dispatch(VexmCpu* cpu);

// Tests: the runtime as at start (its guest strings freed).
void continue_menu_reset_for_test();

}  // namespace tarn::native
