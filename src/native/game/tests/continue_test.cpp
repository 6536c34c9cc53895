// Continue, the exact save load, the load-game page and the boot-time
// Continue: their plans and windows as tables, then the overrides on the
// Continue stand-in mapped as Brum2.exe, whose functions log what they were
// handed.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "continue_world.hpp"
#include "guest_world.hpp"
#include "tarn/lan/lan.h"
#include "tarn/native/boot_mode_runtime.h"
#include "tarn/native/continue_menu.h"
#include "tarn/native/exact_save_load.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/load_game_menu.h"
#include "tarn/native/save_catalog.h"
#include "tarn/native/save_trace.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace tarn::save;
using namespace ziz::cont;
using tarn::native::ExactSaveLoadOwner;

constexpr std::uint32_t kImage = 0x00400000;
// Guest addresses of the six item names in shipped row order. The tests compare them with the
// pointers handed to the game's calls, so a copy of the same text elsewhere would not pass.
constexpr std::uint32_t kRowNames[6] = {0x006A135C, 0x006A134C, 0x006A1290, 0x006A12D8, 0x006A133C, 0x006A1280};
// Three guest words the menu tests look at: the switch that greys out Play Online at value 2, the
// name pointer of the row below the trial vault, and the pointer that names the last row until a
// plan replaces that row.
constexpr std::uint32_t kOnlineSwitch = 0x007298A8, kRowBelowVault = 0x006E6628, kLastRow = 0x006E662C;

// --- tables -------------------------------------------------------------------

TEST(ContinueMenuPlan, RowsVaultPositionAndLastRowFlag) {
  // The numbers are ids. Text 0 is Continue, 1 to 6 are the shipped rows and 7 is Join; commands 0
  // to 5 are the shipped ones, 6 is continue and 7 is join. With both new rows, texts 4 and 6
  // (review and Play Online) drop out together with commands 3 and 5.
  struct Case {
    const char* name;
    bool continue_row, join_row;
    std::uint32_t text[6], command[6], vault, last_replaced;
  };
  const Case cases[] = {
      {"shipped", false, false, {1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 4, 5}, 3, 0},
      {"Continue first, Play Online gone", true, false, {0, 1, 2, 3, 4, 5}, {6, 0, 1, 2, 3, 4}, 4, 1},
      {"Join first, Play Online gone", false, true, {7, 1, 2, 3, 4, 5}, {7, 0, 1, 2, 3, 4}, 4, 1},
      {"Join, Continue, and review gone too", true, true, {7, 0, 1, 2, 3, 5}, {7, 6, 0, 1, 2, 4}, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContinueMenuPlan plan;
    // The 0xAB fill makes a field that the plan leaves unwritten fail the comparisons below
    // instead of passing on a lucky zero.
    std::memset(&plan, 0xAB, sizeof plan);
    continue_menu_plan(c.continue_row, c.join_row, &plan);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(plan.text[i], c.text[i]) << i;
      EXPECT_EQ(plan.command[i], c.command[i]) << i;
    }
    EXPECT_EQ(plan.armed, 1u);
    // The vault's row is counted from 1: in the shipped plan text 3 stands at index 2, so the
    // value is 3. Used as an index from 0, the same number gives the row below the vault.
    EXPECT_EQ(plan.trial_vault_row, c.vault);
    EXPECT_EQ(plan.last_row_replaced, c.last_replaced);
  }
  // A null plan has to be tolerated; the test passes here simply by returning.
  continue_menu_plan(true, true, nullptr);
}

TEST(ContinueLeafSlot, AutosavesAreSlotZeroAndManualSavesTheirNumber) {
  struct Case {
    const char* leaf;
    bool ok;
    std::uint32_t slot;
  };
  // A leaf has one digit, 0 to 9 for manual saves and 0 to 4 for autosaves, and the match is exact
  // in case and extension. So saveslot10.save, autosave5.save and Saveslot7.save are refused.
  const Case cases[] = {
      {"autosave0.save", true, 0}, {"autosave4.save", true, 0},  {"saveslot0.save", true, 0},
      {"saveslot7.save", true, 7}, {"saveslot10.save", false, 0}, {"autosave5.save", false, 0},
      {"", false, 0},              {"saveslotX.save", false, 0},  {"saveslot7.sav", false, 0},
      {"Saveslot7.save", false, 0}, {nullptr, false, 0},
  };
  for (const Case& c : cases) {
    // The 99 shows that a refused leaf leaves the caller's slot untouched, which a returned 0
    // could not, since 0 is a real slot.
    std::uint32_t slot = 99;
    EXPECT_EQ(continue_leaf_slot(c.leaf, &slot), c.ok) << (c.leaf ? c.leaf : "null");
    EXPECT_EQ(slot, c.ok ? c.slot : 99u) << (c.leaf ? c.leaf : "null");
  }
}

TEST(ContinueTransaction, OnlyABegunLoadIsAcknowledgedAndEveryUpdateEndsIt) {
  // An acknowledgement needs three things: a begun transaction, a good reader result, and the pair
  // 3 and 1, the mode and state the manager shows after a good load. Without a begin, the pair
  // alone is refused.
  ContinueTransaction t{};
  EXPECT_FALSE(continue_transaction_take_success_ack(&t, 3, 1));
  continue_transaction_begin(&t);
  continue_transaction_reader_result(&t, true);
  EXPECT_EQ(t.begun, 1u);
  EXPECT_TRUE(continue_transaction_take_success_ack(&t, 3, 1));
  // Taking the acknowledgement uses it up, so a second update in the same loaded state gets
  // nothing.
  EXPECT_FALSE(continue_transaction_take_success_ack(&t, 3, 1));
  continue_transaction_begin(&t);
  // 0x1D is the manager's state after a failed load. The call answers false and still clears
  // begun, so a later good state cannot be credited to this load.
  EXPECT_FALSE(continue_transaction_take_success_ack(&t, 3, 0x1D));
  EXPECT_EQ(t.begun, 0u);
  continue_transaction_begin(&t);
  // With a bad reader result, even the success pair 3 and 1 is not acknowledged.
  continue_transaction_reader_result(&t, false);
  EXPECT_FALSE(continue_transaction_take_success_ack(&t, 3, 1));
}

TEST(LoadGameMenuPlan, ManualSlotsInOrderThenAtMostFiveAutosaves) {
  LoadGameMenuPlan plan;
  // Bits 0, 3 and 9 give three manual entries, and the seven autosaves are cut to five, so the
  // plan holds 3 + 5 = 8.
  load_game_menu_plan((1u << 0) | (1u << 3) | (1u << 9), 7, &plan);
  ASSERT_EQ(plan.count, 8u);
  // Kind 0 is a manual save and kind 1 an autosave. The field that does not apply holds all ones:
  // autosave index -1 for a manual entry, slot 0xFFFFFFFF for an autosave.
  const LoadGameEntry expected[8] = {{0, 0, -1}, {0, 3, -1}, {0, 9, -1}, {1, 0xFFFFFFFFu, 0},
                                     {1, 0xFFFFFFFFu, 1}, {1, 0xFFFFFFFFu, 2}, {1, 0xFFFFFFFFu, 3},
                                     {1, 0xFFFFFFFFu, 4}};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(plan.entries[i].kind, expected[i].kind) << i;
    EXPECT_EQ(plan.entries[i].manual_slot, expected[i].manual_slot) << i;
    EXPECT_EQ(plan.entries[i].autosave_index, expected[i].autosave_index) << i;
  }
  load_game_menu_plan(0xFC00, 0, &plan);  // bits past slot 9 are no slots
  EXPECT_EQ(plan.count, 0u);
}

TEST(LoadGameMenuWindow, MovesScrollAndSelects) {
  LoadGameMenuPlan plan;
  // Ten manual slots and five autosaves make 15 entries, 0 to 14. The window shows ten of them, so
  // its first row can go no further than 5.
  load_game_menu_plan(0x3FF, 5, &plan);
  // Starting from 7 and 7 shows that init sets both fields and does not rely on what the caller
  // left in them.
  LoadGameMenuWindow w{7, 7};
  load_game_menu_window_init(&plan, &w);
  EXPECT_EQ(w.first, 0u);
  EXPECT_EQ(w.selected, 0u);
  struct Step {
    char op;  // 'm' move by arg, 's' select shown row arg
    int arg;
    bool changed;
    std::uint64_t first, selected;
    // The row inside the window, selected minus first: entry 14 with first 5 is row 9.
    long focus;
  };
  // The steps run on one window, so each starts where the last one ended. Moving by 1 from entry 9
  // scrolls first to 1; moving by 100 stops at entry 14 with first 5. Selecting row 0 then picks
  // entry 5, and row 10 is refused because the shown rows are 0 to 9. Moving up from there pulls
  // first along, down to 0.
  const Step steps[] = {
      {'m', 9, true, 0, 9, 9},      {'m', 1, true, 1, 10, 9},    {'m', 0, false, 1, 10, 9},
      {'m', 100, true, 5, 14, 9},   {'m', 1, false, 5, 14, 9},   {'s', 0, true, 5, 5, 0},
      {'s', 0, false, 5, 5, 0},     {'s', 10, false, 5, 5, 0},   {'m', -1, true, 4, 4, 0},
      {'m', -20, true, 0, 0, 0},    {'m', -1, false, 0, 0, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(1, s.op) + " " + std::to_string(s.arg));
    bool changed = s.op == 'm' ? load_game_menu_window_move(&plan, &w, s.arg)
                               : load_game_menu_window_select(&plan, &w, static_cast<std::size_t>(s.arg));
    EXPECT_EQ(changed, s.changed);
    EXPECT_EQ(w.first, s.first);
    EXPECT_EQ(w.selected, s.selected);
    EXPECT_EQ(load_game_menu_window_focus(&plan, &w), s.focus);
    EXPECT_EQ(load_game_menu_window_count(&plan, &w), 10u);
  }
  LoadGameEntry e{};
  ASSERT_TRUE(load_game_menu_window_entry(&plan, &w, 9, &e));
  EXPECT_EQ(e.manual_slot, 9u);
  // The plan has an entry 10, but the window shows ten rows, so row 10 is refused even though
  // first is 0.
  EXPECT_FALSE(load_game_menu_window_entry(&plan, &w, 10, &e));

  LoadGameMenuPlan empty;
  load_game_menu_plan(0, 0, &empty);
  load_game_menu_window_init(&empty, &w);
  // With no entries the selection is the largest 64-bit value, not 0, so it cannot be taken for
  // the first entry; the focus reports this as -1.
  EXPECT_EQ(w.selected, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(load_game_menu_window_focus(&empty, &w), -1);
  EXPECT_EQ(load_game_menu_window_count(&empty, &w), 0u);
  EXPECT_FALSE(load_game_menu_window_move(&empty, &w, 1));
  EXPECT_FALSE(load_game_menu_window_select(&empty, &w, 0));
  EXPECT_FALSE(load_game_menu_window_move(nullptr, &w, 1));
  EXPECT_FALSE(load_game_menu_window_select(&plan, nullptr, 0));
  EXPECT_EQ(load_game_menu_window_count(nullptr, &w), 0u);
  EXPECT_EQ(load_game_menu_window_focus(&plan, nullptr), -1);
  // A first row beyond the end shows nothing.
  LoadGameMenuWindow past{20, 3};
  EXPECT_EQ(load_game_menu_window_count(&plan, &past), 0u);
  EXPECT_EQ(load_game_menu_window_focus(&plan, &past), -1);
}

// --- the main menu in the guest world ---------------------------------------------

std::string label(int row) { return world().items[row].label; }
// Turns an interned command id back into its text. The top byte has to be pool 2 and the low 24
// bits are the index plus one, so 0x02000001 is the first interned text. Low bits of 0 wrap round
// to a huge index and fail the count check, giving a question mark.
std::string command_text(std::uint32_t id) {
  std::uint32_t i = (id & 0xFFFFFF) - 1;
  return (id >> 24) == 2 && i < world().interned_count ? world().interned[i] : "?";
}
std::vector<std::string> labels() {
  std::vector<std::string> out;
  for (int i = 0; i < 6; ++i) out.push_back(label(i));
  return out;
}
std::vector<std::string> commands() {
  std::vector<std::string> out;
  for (int i = 0; i < 6; ++i) out.push_back(command_text(world().items[i].command));
  return out;
}

class ContinueWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    clear_save_folder();
  }
  void TearDown() override { clear_save_folder(); }
};

TEST_F(ContinueWorld, TheFourPlansRewriteTheRowsInPlace) {
  // The last two fields are guest pointers to item names. below_vault is the entry of kRowNames
  // under the vault's new place, and last_row changes from the sixth name to another address as
  // soon as Continue or Join takes a row.
  struct Case {
    const char* name;
    bool save;
    const char* join;
    std::vector<std::string> labels, commands;
    std::uint32_t below_vault, last_row;
  };
  const std::vector<std::string> shipped_labels = {"new game", "load game", "trial vault", "review", "options",
                                                   "Play Online"};
  const Case cases[] = {
      {"no save, no LAN game",
       false,
       nullptr,
       shipped_labels,
       {"startnewgame", "openmenu load", "openmenu trialvault", "openmenu review", "openmenu options",
        "openmenu online"},
       kRowNames[3],
       0x006A1280},
      {"a save",
       true,
       nullptr,
       {"Continue", "new game", "load game", "trial vault", "review", "options"},
       {"continue", "startnewgame", "openmenu load", "openmenu trialvault", "openmenu review", "openmenu options"},
       kRowNames[4],
       0x00681968},
      {"a LAN game",
       false,
       "Join Ann's game",
       {"Join Ann's game", "new game", "load game", "trial vault", "review", "options"},
       {"port_lan_join", "startnewgame", "openmenu load", "openmenu trialvault", "openmenu review",
        "openmenu options"},
       kRowNames[4],
       0x00681968},
      {"both",
       true,
       "Join Ann's game",
       {"Join Ann's game", "Continue", "new game", "load game", "trial vault", "options"},
       {"port_lan_join", "continue", "startnewgame", "openmenu load", "openmenu trialvault", "openmenu options"},
       kRowNames[5],
       0x00681968},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh world, because the call log and the interned texts counted below
    // would otherwise carry over from the case before.
    reset();
    clear_save_folder();
    if (c.save) save_file("saveslot4.save", "Ann at the docks", 10);
    // A null label means that there is no LAN game to join, which leaves the Join row out.
    tarn::native::lan_session_join_label_set_for_test(c.join);
    menu_show();
    EXPECT_EQ(labels(), c.labels);
    EXPECT_EQ(commands(), c.commands);
    EXPECT_EQ(guest_read32(kRowBelowVault), c.below_vault);
    EXPECT_EQ(guest_read32(kLastRow), c.last_row);
    // The game's show ran first; the items are found by name on the menu,
    // the labels set with (menu, item name, text), row 6 enabled.
    std::vector<ContinueCall> log = calls();
    ASSERT_FALSE(log.empty());
    std::vector<ContinueCall> found = calls_of(CALLEE_FIND_ITEM), set = calls_of(CALLEE_SET_LABEL),
                              enable = calls_of(CALLEE_ENABLE), interned = calls_of(CALLEE_INTERN);
    ASSERT_EQ(found.size(), 6u);
    ASSERT_EQ(set.size(), 6u);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(found[i].ecx, ZIZ_WORLD_AT(menu));
      EXPECT_EQ(found[i].args[0], kRowNames[i]);
      EXPECT_EQ(set[i].args[0], ZIZ_WORLD_AT(menu));
      EXPECT_EQ(set[i].args[1], kRowNames[i]);
      EXPECT_EQ(set[i].text, c.labels[i]);
    }
    ASSERT_EQ(enable.size(), 1u);
    EXPECT_EQ(enable[0].ecx, ZIZ_WORLD_AT(menu));
    EXPECT_EQ(enable[0].args[0], kRowNames[5]);
    EXPECT_EQ(enable[0].args[1], 1u);
    // Both commands are interned once, with their length and pool 2, from
    // the interner's object.
    ASSERT_EQ(interned.size(), 2u);
    EXPECT_STREQ(interned[0].text, "continue");
    EXPECT_EQ(interned[0].args[0], 0x006A385Cu);
    // The length counts the terminator: 8 characters and one for continue, 13 and one for
    // port_lan_join. Both texts are interned even in the case where neither row is shown.
    EXPECT_EQ(interned[0].args[1], 9u);
    EXPECT_EQ(interned[0].args[2], 2u);
    EXPECT_EQ(interned[0].ecx, ZIZ_WORLD_AT(interner));
    EXPECT_STREQ(interned[1].text, "port_lan_join");
    EXPECT_EQ(interned[1].args[1], 14u);
    // A second show has to be harmless. The log was not cleared, so a total that is still two
    // means the interned ids were kept, and the labels come out the same rather than shifted once
    // more.
    menu_show();
    EXPECT_EQ(calls_of(CALLEE_INTERN).size(), 2u);
    EXPECT_EQ(labels(), c.labels);
  }
}

TEST_F(ContinueWorld, TheOnlineSwitchGreysOutRowSixOnlyWhileItIsPlayOnline) {
  for (bool save : {false, true}) {
    SCOPED_TRACE(save ? "with Continue" : "shipped rows");
    reset();
    clear_save_folder();
    if (save) save_file("autosave1.save", "x", 5);
    guest_write32(kOnlineSwitch, 2);
    menu_show();
    std::vector<ContinueCall> enable = calls_of(CALLEE_ENABLE);
    ASSERT_EQ(enable.size(), 1u);
    // Row six is Play Online only in the shipped plan. With Continue on top it is options, which
    // has to stay enabled whatever the switch says.
    EXPECT_EQ(enable[0].args[1], save ? 1u : 0u);
    EXPECT_EQ(world().items[5].enabled, save ? 1u : 0u);
  }
  guest_write32(kOnlineSwitch, 0);
}

TEST_F(ContinueWorld, TheTextLookupsAnswerIsShownAndAnUnknownTextShowsItself) {
  std::strcpy(world().lookup_from, "load game");
  std::strcpy(world().lookup_to, "Load a Saved Game");
  menu_show();
  EXPECT_EQ(label(1), "Load a Saved Game");
  EXPECT_EQ(label(0), "new game");
  std::vector<ContinueCall> lookups = calls_of(CALLEE_TEXT_LOOKUP);
  ASSERT_EQ(lookups.size(), 6u);
  EXPECT_STREQ(lookups[5].text, "Play Online");
}

TEST_F(ContinueWorld, AMissingItemLeavesTheMenuAloneAndContinueRunsTheGamesHandler) {
  save_file("saveslot2.save", "x", 5);
  // One name that cannot be found is enough to stop the rewrite. The items before it could be
  // found, yet no label is set, so the menu does not end up half changed.
  std::strcpy(world().items[3].name, "renamed");
  const ContinueStandIn before = world();
  std::uint32_t below = guest_read32(kRowBelowVault), last = guest_read32(kLastRow);
  menu_show();
  EXPECT_EQ(std::memcmp(world().items, before.items, sizeof before.items), 0);
  EXPECT_EQ(calls_of(CALLEE_SET_LABEL).size(), 0u);
  EXPECT_EQ(calls_of(CALLEE_ENABLE).size(), 0u);
  EXPECT_EQ(guest_read32(kRowBelowVault), below);
  EXPECT_EQ(guest_read32(kLastRow), last);
  EXPECT_EQ(continue_handler(0), 0x600Du);
  EXPECT_EQ(calls_of(CALLEE_CONTINUE_HANDLER).size(), 1u);
  EXPECT_EQ(calls_of(CALLEE_SET_MODE).size(), 0u);
}

TEST_F(ContinueWorld, ContinueBeforeAnyPlanRunsTheGamesHandler) {
  EXPECT_EQ(continue_handler(0), 0x600Du);
  ASSERT_EQ(calls_of(CALLEE_CONTINUE_HANDLER).size(), 1u);
}

TEST_F(ContinueWorld, WhatCannotBePreparedIsSaidInOneLine) {
  {
    SCOPED_TRACE("the save folder cannot be scanned");
    // A plain file standing where the save folder belongs makes the scan fail, unlike a missing or
    // empty folder. The inner braces close the file before the menu is shown.
    std::filesystem::create_directories(save_folder().parent_path());
    { std::ofstream(save_folder()) << "not a folder"; }
    ziz::testing::CaptureLog log;
    menu_show();
    EXPECT_NE(log.all().find("continue: retail save directory is unavailable; showing the no-save menu"),
              std::string::npos)
        << log.all();
    EXPECT_EQ(label(0), "new game");
    // The file has to go before the next block, or the folder would still be impossible to scan
    // there.
    std::filesystem::remove(save_folder());
  }
  {
    SCOPED_TRACE("the Join command cannot be interned");
    reset();
    world().intern_refused = 2;
    tarn::native::lan_session_join_label_set_for_test("Join Bo");
    ziz::testing::CaptureLog log;
    menu_show();
    EXPECT_NE(log.all().find("main menu: the LAN Join row could not be prepared; leaving it out"), std::string::npos)
        << log.all();
    EXPECT_EQ(label(0), "new game");
    EXPECT_EQ(label(5), "Play Online");
  }
  {
    SCOPED_TRACE("the guest heap is full");
    reset();
    std::vector<std::uint32_t> held;
    // Uses up the guest heap by halving the block size from 16 MiB to 16 bytes and allocating at
    // each size until it fails. At the end not even a 16-byte block can be had.
    for (std::uint32_t size = 1u << 24; size >= 16; size /= 2) {
      while (std::uint32_t p = tarn::native::guest_malloc(size)) held.push_back(p);
    }
    ziz::testing::CaptureLog log;
    const ContinueStandIn before = world();
    menu_show();
    // The blocks are given back before the checks, so the heap is usable again whatever the
    // expectations below find.
    for (std::uint32_t p : held) tarn::native::guest_free(p);
    EXPECT_NE(log.all().find("continue: guest string allocation failed; preserving the shipped main menu"),
              std::string::npos)
        << log.all();
    EXPECT_EQ(std::memcmp(world().items, before.items, sizeof before.items), 0);
    EXPECT_EQ(continue_handler(0), 0x600Du);
  }
}

TEST_F(ContinueWorld, MainMenuRefreshFollowsTheJoinLabel) {
  menu_show();
  EXPECT_EQ(label(0), "new game");
  tarn::native::lan_session_join_label_set_for_test("Join Cy");
  VexmCpu c = cpu();
  // Refreshes the rows without the game's show function, for a LAN game that appears or goes away
  // while the menu is already open.
  tarn::native::main_menu_refresh(&c, ZIZ_WORLD_AT(menu));
  EXPECT_EQ(label(0), "Join Cy");
  EXPECT_EQ(command_text(world().items[0].command), "port_lan_join");
  tarn::native::lan_session_join_label_set_for_test("Join Dee");
  tarn::native::main_menu_refresh(&c, ZIZ_WORLD_AT(menu));
  EXPECT_EQ(label(0), "Join Dee");
  tarn::native::lan_session_join_label_set_for_test(nullptr);
  // Taking the label away has to bring back all six shipped rows, including the review and Play
  // Online positions, not just remove the first one.
  tarn::native::main_menu_refresh(&c, ZIZ_WORLD_AT(menu));
  EXPECT_EQ(labels(), (std::vector<std::string>{"new game", "load game", "trial vault", "review", "options",
                                                "Play Online"}));
  // The log covers the show and three refreshes, so two intern calls in all mean that the
  // refreshes reused the ids from the first show.
  EXPECT_EQ(calls_of(CALLEE_INTERN).size(), 2u);
}

// --- Continue and the exact load --------------------------------------------------

TEST_F(ContinueWorld, ContinueLoadsTheNewestSaveThroughTheGamesManager) {
  // The last argument is the file's age, so the larger number is the older save. The autosave wins
  // by its time, not by its name or kind.
  save_file("saveslot3.save", "older", 100);
  save_file("autosave2.save", "newest", 10);
  menu_show();
  ASSERT_EQ(label(0), "Continue");
  clear_log();
  // 0 is the host's answer; the game's own handler would have returned 0x600D.
  EXPECT_EQ(continue_handler(0), 0u);
  EXPECT_EQ(calls_of(CALLEE_CONTINUE_HANDLER).size(), 0u);
  ContinueManager& m = world().manager;
  // At this point the load is only started: mode 3 and state 0x1C are what the game's manager
  // needs to open a file at its next update.
  EXPECT_EQ(m.mode, 3u);
  EXPECT_EQ(m.state, 0x1Cu);
  // Set mode 3, the header of the leaf read into slot 0's entry, begin
  // loading, choose slot 0.
  std::vector<ContinueCall> log = calls();
  std::vector<std::uint32_t> order;
  for (const ContinueCall& c : log) {
    // Two callees are left out of the order, so the sequence below holds however often the host
    // calls them.
    if (c.callee != CALLEE_SAVE_MANAGER && c.callee != CALLEE_HEADER_READER) order.push_back(c.callee);
  }
  EXPECT_EQ(order, (std::vector<std::uint32_t>{CALLEE_SET_MODE, CALLEE_READ_HEADER, CALLEE_BEGIN_LOADING,
                                               CALLEE_CHOOSE_SLOT}));
  std::vector<ContinueCall> header = calls_of(CALLEE_READ_HEADER);
  ASSERT_EQ(header.size(), 1u);
  EXPECT_STREQ(header[0].text, "autosave2.save");
  EXPECT_EQ(header[0].args[0], 0u);
  EXPECT_EQ(header[0].args[2], ZIZ_WORLD_AT(manager.entries[0]));
  EXPECT_EQ(calls_of(CALLEE_CHOOSE_SLOT)[0].args[0], 0u);
  // The leaf stays pending between the start and the manager's update, which opens the file and
  // uses the leaf up.
  EXPECT_TRUE(tarn::native::exact_save_load_pending());
  clear_log();
  manager_update();
  // The game asked for its slot's file; the lower loader got the leaf.
  std::vector<ContinueCall> file = calls_of(CALLEE_FILE_LOADER), lower = calls_of(CALLEE_LOWER_LOADER);
  // The game's file loader, which would have opened the file of slot 0, is replaced for this one
  // load. Once nothing is pending, a file load passes through it again.
  EXPECT_EQ(file.size(), 0u);
  ASSERT_EQ(lower.size(), 1u);
  EXPECT_STREQ(lower[0].text, "autosave2.save");
  EXPECT_EQ(m.state, 1u);
  EXPECT_EQ(world().after_loads, 1u);
  // The manager still shows mode 3 and state 1 here, so a second update would run the after-load
  // work twice if the first had not used up the acknowledgement.
  manager_update();
  EXPECT_EQ(world().after_loads, 1u);
  EXPECT_FALSE(tarn::native::exact_save_load_pending());
  // With the save trace on, the set-mode and lower-loader calls passed its
  // observers, and the lower loader's mark names the leaf.
  const tarn::save::SaveTrace* trace = tarn::save::save_trace_runtime();
  ASSERT_NE(trace, nullptr);
  auto observed = [&](tarn::save::SaveTracePoint p) { return trace->points[static_cast<unsigned>(p)].observed; };
  EXPECT_GE(observed(tarn::save::SaveTracePoint::save_004aeb80), 1u);
  EXPECT_EQ(observed(tarn::save::SaveTracePoint::load_0055fcd0), 1u);
  bool named = false;
  // Looks through the recorded events for the lower loader's mark. The point was observed once, so
  // a later event cannot overwrite the answer.
  for (std::size_t i = 0; i < tarn::save::save_trace_event_count(trace); ++i) {
    tarn::save::SaveTraceEvent e{};
    if (tarn::save::save_trace_event_at(trace, i, &e) &&
        e.point == static_cast<std::uint32_t>(tarn::save::SaveTracePoint::load_0055fcd0)) {
      named = std::string(e.label).find("autosave2.save") != std::string::npos;
    }
  }
  EXPECT_TRUE(named);
}

TEST_F(ContinueWorld, AFailedLoadIsNotAcknowledged) {
  save_file("saveslot6.save", "x", 10);
  menu_show();
  world().loader_result = 0;
  continue_handler(0);
  // A manual save goes through its own slot number, 6 for saveslot6.save, while an autosave goes
  // through slot 0.
  ASSERT_EQ(calls_of(CALLEE_CHOOSE_SLOT)[0].args[0], 6u);
  manager_update();
  EXPECT_EQ(world().manager.state, 0x1Du);
  EXPECT_EQ(world().after_loads, 0u);
}

TEST_F(ContinueWorld, AnUpdateInLoadedStateWithoutAContinueDoesNothing) {
  // Sets by hand the mode and state of a good load. They must not count as a finished Continue
  // when none was begun.
  world().manager.mode = 3;
  world().manager.state = 1;
  manager_update();
  EXPECT_EQ(world().after_loads, 0u);
}

TEST_F(ContinueWorld, TheExactLoadRefusesAndLeavesTheManagerAsItWas) {
  VexmCpu c = cpu();
  ContinueManager& m = world().manager;
  // Fills entry 2, the slot used by most cases, with 168 differing bytes. A header read that
  // zeroed or changed the entry and did not put it back would then show up in the comparison.
  for (int i = 0; i < 168; ++i) m.entries[2][i] = static_cast<std::uint8_t>(i * 7 + 1);
  const ContinueManager before = m;
  struct Case {
    const char* name;
    const char* leaf;
    std::uint32_t slot;
    std::uint32_t owner;
    std::uint32_t mode;  // the manager's mode before
    const char* switch_on;
  };
  // Owner 1 is Continue and needs an idle manager in mode 0; owner 2 is the load page and needs
  // one already in mode 3. A leaf of 16 bytes is refused, while the 14 of saveslot2.save fit. The
  // last cases pass these checks and fail later, in one of the game's own calls.
  const Case cases[] = {
      {"slot 10", "autosave0.save", 10, 1, 0, nullptr},
      {"owner 3", "autosave0.save", 2, 3, 0, nullptr},
      {"owner 0", "autosave0.save", 2, 0, 0, nullptr},
      {"an empty leaf", "", 2, 1, 0, nullptr},
      {"a 16-byte leaf", "saveslot2.save.x", 2, 1, 0, nullptr},
      {"Continue with the manager loading", "saveslot2.save", 2, 1, 3, nullptr},
      {"the load page with the manager idle", "saveslot2.save", 2, 2, 0, nullptr},
      {"set mode refused", "saveslot2.save", 2, 1, 0, "mode"},
      {"the header read fails", "saveslot2.save", 2, 1, 0, "header"},
      {"the dispatch is refused", "saveslot2.save", 2, 1, 0, "dispatch"},
      {"the load page's header read fails", "saveslot2.save", 2, 2, 3, "header"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    m = before;
    m.mode = cs.mode;
    world().mode_refused = cs.switch_on && std::strcmp(cs.switch_on, "mode") == 0;
    // The star makes the header read fail for whichever leaf is asked for; a digit would pick out
    // a single autosave.
    world().header_fails = cs.switch_on && std::strcmp(cs.switch_on, "header") == 0 ? '*' : 0;
    world().dispatch_refused = cs.switch_on && std::strcmp(cs.switch_on, "dispatch") == 0;
    ziz::testing::CaptureLog log;
    EXPECT_FALSE(tarn::native::exact_save_load_start(&c, kImage, cs.leaf, cs.slot,
                                                     static_cast<ExactSaveLoadOwner>(cs.owner), nullptr));
    // For the cases that fail after the header read, this means the old entry was written back and
    // not merely left alone.
    EXPECT_EQ(std::memcmp(m.entries, before.entries, sizeof m.entries), 0);
    EXPECT_EQ(m.mode, cs.mode);
    EXPECT_FALSE(tarn::native::exact_save_load_pending());
    bool dispatch = cs.switch_on && std::strcmp(cs.switch_on, "dispatch") == 0;
    EXPECT_EQ(log.all().find("exact-save-load: retail manager refused mode3/state1c dispatch (mode=3 state=0)") !=
                  std::string::npos,
              dispatch)
        << log.all();
  }
  world().mode_refused = world().header_fails = world().dispatch_refused = 0;
  // Owner 1 went back to mode 0 through the game's set-mode.
  std::vector<ContinueCall> modes = calls_of(CALLEE_SET_MODE);
  ASSERT_GE(modes.size(), 2u);
  EXPECT_EQ(modes.back().args[0], 0u);
  EXPECT_FALSE(tarn::native::exact_save_load_start(nullptr, kImage, "saveslot2.save", 2,
                                                   ExactSaveLoadOwner::continue_load, nullptr));
  EXPECT_FALSE(tarn::native::exact_save_load_start(&c, 0, "saveslot2.save", 2, ExactSaveLoadOwner::continue_load,
                                                   nullptr));
  EXPECT_FALSE(tarn::native::exact_save_load_start(&c, kImage, nullptr, 2, ExactSaveLoadOwner::continue_load,
                                                   nullptr));
  // While one is pending, no other start or header read.
  m = before;
  ASSERT_TRUE(tarn::native::exact_save_load_start(&c, kImage, "saveslot2.save", 2, ExactSaveLoadOwner::continue_load,
                                                  nullptr));
  // The mode is set back to 0 so that a busy manager cannot be the reason for the refusal; what is
  // left is the pending load.
  m.mode = 0;
  EXPECT_FALSE(tarn::native::exact_save_load_start(&c, kImage, "saveslot5.save", 5,
                                                   ExactSaveLoadOwner::continue_load, nullptr));
  EXPECT_FALSE(tarn::native::exact_save_load_read_header(&c, kImage, "autosave0.save", ZIZ_WORLD_AT(pad_entities)));
}

TEST_F(ContinueWorld, TheHeaderReadZeroesItsDestinationAndAnswersTheGamesAL) {
  VexmCpu c = cpu();
  std::uint32_t to = ZIZ_WORLD_AT(pad_entities);
  // The fill is longer than the 168 bytes of an entry, so both the zeroing and its end can be
  // seen: byte 167 becomes 0 and byte 168 keeps 0x5A.
  std::memset(guest_host_ptr(to), 0x5A, 200);
  world().header_unnamed = 1;
  ASSERT_TRUE(tarn::native::exact_save_load_read_header(&c, kImage, "autosave3.save", to));
  const std::uint8_t* bytes = static_cast<const std::uint8_t*>(guest_host_ptr(to));
  for (int i = 0; i < 168; ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[168], 0x5A);
  // The stand-in answers 0xFFFFFF00 for a failure: only AL counts.
  world().header_fails = '*';
  EXPECT_FALSE(tarn::native::exact_save_load_read_header(&c, kImage, "autosave3.save", to));
  EXPECT_FALSE(tarn::native::exact_save_load_read_header(&c, kImage, "", to));
  EXPECT_FALSE(tarn::native::exact_save_load_read_header(&c, 0, "autosave3.save", to));
}

// A Continue the game never opened, dropped at each of the three places:
// the next file load is the game's own, and a new Continue starts.
TEST_F(ContinueWorld, AStaleLoadIsDroppedAndNeverReplacesTheNextSave) {
  struct Trigger {
    const char* name;
    // A plain function pointer is enough, because the lambdas below capture nothing.
    void (*fire)();
  };
  const Trigger triggers[] = {
      {"the main menu shows", [] { menu_show(); }},
      {"a load page is built", [] { page_built(); }},
      {"the manager update finds mode 0",
       [] {
         world().update_idles = 1;
         manager_update();
         world().update_idles = 0;
       }},
  };
  for (const Trigger& t : triggers) {
    SCOPED_TRACE(t.name);
    reset();
    clear_save_folder();
    save_file("autosave1.save", "x", 10);
    menu_show();
    ASSERT_EQ(continue_handler(0), 0u);
    ASSERT_TRUE(tarn::native::exact_save_load_pending());
    ziz::testing::CaptureLog log;
    t.fire();
    EXPECT_FALSE(tarn::native::exact_save_load_pending());
    EXPECT_NE(log.all().find("exact-save-load: dropped the pending load of autosave1.save; the game never opened it"),
              std::string::npos)
        << log.all();
    clear_log();
    std::uint32_t name = ZIZ_WORLD_AT(pad_entities[14]);
    std::strcpy(static_cast<char*>(guest_host_ptr(name)), "saveslot4.save");
    // Calls the game's file loader directly, as the game would for its next save. A leaf that was
    // still pending would replace saveslot4.save here.
    call_method(0x0055FF00, ZIZ_WORLD_AT(manager), {0, name});
    std::vector<ContinueCall> lower = calls_of(CALLEE_LOWER_LOADER);
    ASSERT_EQ(lower.size(), 1u);
    EXPECT_STREQ(lower[0].text, "saveslot4.save");
    EXPECT_EQ(calls_of(CALLEE_FILE_LOADER).size(), 1u);
    // The game went back to idle; the player picks Continue again.
    world().manager.mode = world().manager.state = 0;
    menu_show();
    EXPECT_EQ(continue_handler(0), 0u);
    EXPECT_TRUE(tarn::native::exact_save_load_pending());
    manager_update();
    // The count is still one after both loads: the direct file load above was not acknowledged as
    // a Continue.
    EXPECT_EQ(world().after_loads, 1u);
  }
}

// --- the load page -------------------------------------------------------------------

class LoadPage : public ContinueWorld {
 protected:
  // Manual saves in slots 0..manual-1, autosaves 0..n-1 (autosave0 newest).
  void lay_out(unsigned manual, unsigned autosaves) {
    // A zero at byte 164 makes the entry count as a used slot.
    for (unsigned k = 0; k < manual; ++k) world().manager.entries[k][164] = 0;
    for (unsigned k = 0; k < autosaves; ++k) save_file("autosave" + std::to_string(k) + ".save", "", 10 + 10 * k);
    // The load page is extended only while the manager is in mode 3; in mode 0 the game's page
    // stays as it is.
    world().manager.mode = 3;
  }
  static std::string report() {
    char text[256];
    tarn::native::load_game_menu_runtime_report(text, sizeof text);
    return text;
  }
  // Reads a byte of the page's record. Offset 0x1558 holds the number of rows shown and 0x155B the
  // row the player is on.
  static std::uint8_t counter(std::uint32_t offset) { return *static_cast<std::uint8_t*>(guest_host_ptr(page() + offset)); }
  // One word per column, with bit i standing for row i.
  static std::uint32_t mask(unsigned column) { return guest_read32(page() + 0x1304 + 4 * column); }
};

TEST_F(LoadPage, ManualRowsAndAutosavesShareTheTenRows) {
  for (unsigned manual : {0u, 5u, 10u}) {
    for (unsigned n = 1; n <= 5; ++n) {
      SCOPED_TRACE(std::to_string(manual) + " manual rows, " + std::to_string(n) + " autosaves");
      reset();
      clear_save_folder();
      lay_out(manual, n);
      world().manager.file_count = manual;
      file_count();
      EXPECT_EQ(world().manager.file_count, manual + n);
      EXPECT_EQ(calls_of(CALLEE_FILE_COUNT)[0].args[0], manual + n);
      page_built();
      // Five manual rows and five autosaves just fill the page. With ten manual rows the autosaves
      // exist in the plan but start below the window.
      unsigned shown = std::min(manual + n, 10u);
      for (unsigned i = 0; i < 10; ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        if (i >= shown) {
          EXPECT_EQ(page_text(0, i), "");
          EXPECT_EQ(page_text(1, i), "");
        } else if (i < manual) {
          EXPECT_EQ(page_text(0, i), "SAVE SLOT " + std::to_string(i));
          EXPECT_EQ(page_text(1, i), "saveloadChooseFile(" + std::to_string(i) + ")");
        } else {
          unsigned k = i - manual;
          EXPECT_EQ(page_text(0, i), "AUTOSAVE " + std::to_string(k + 1) + " - autosave" + std::to_string(k) + ".save");
          // Autosave commands use 10 and up, above the manual slots 0 to 9, so the number alone
          // tells the two kinds apart when a row is chosen.
          EXPECT_EQ(page_text(1, i), "saveloadChooseFile(" + std::to_string(10 + k) + ")");
        }
      }
      // Sets the lowest shown bits: 5 rows give 0x1F and 10 rows give 0x3FF.
      std::uint32_t all = (1u << shown) - 1;
      EXPECT_EQ(mask(0), all);
      EXPECT_EQ(mask(1), 0u);
      EXPECT_EQ(mask(2), all);
      EXPECT_EQ(counter(0x1558), shown);
      EXPECT_EQ(counter(0x1559), 10);
      EXPECT_EQ(counter(0x155A), 0);
      EXPECT_EQ(counter(0x155B), 0);
      std::string first_leaf = manual ? "saveslot0.save" : "autosave0.save";
      EXPECT_EQ(report(), "load-menu logical=" + std::to_string(manual + n) + " resident=" + std::to_string(shown) +
                              " first=0 selected=0 leaf=" + first_leaf +
                              " manager-selected=0 refresh=1 manual=0 autosave=0\n");
    }
  }
}

TEST_F(LoadPage, WithoutAutosavesOrOutOfStepTheGamesPageStays) {
  lay_out(3, 0);
  page_built();
  EXPECT_EQ(counter(0x1558), 3);
  // logical=0 and selected=-1 mean that the host holds no plan for this page, so its rows are the
  // game's.
  EXPECT_EQ(report(), "load-menu logical=0 resident=0 first=0 selected=-1 leaf=none manager-selected=0 refresh=0 "
                      "manual=0 autosave=0\n");
  // The page says it shows one row more than the slots hold.
  lay_out(3, 2);
  world().rows_skew = 1;
  page_built();
  EXPECT_EQ(counter(0x1558), 4);
  EXPECT_EQ(page_text(0, 3), "");
  EXPECT_EQ(report().substr(0, 20), "load-menu logical=0 ");
  // Not loading: the game's page.
  world().rows_skew = 0;
  world().manager.mode = 0;
  page_built();
  EXPECT_EQ(counter(0x1558), 3);
  EXPECT_EQ(report().substr(0, 20), "load-menu logical=0 ");
}

TEST_F(LoadPage, AnUnnamedAutosaveShowsItsNumberAlone) {
  world().header_unnamed = 1;
  lay_out(0, 2);
  page_built();
  EXPECT_EQ(page_text(0, 0), "AUTOSAVE 1");
  EXPECT_EQ(page_text(0, 1), "AUTOSAVE 2");
}

TEST_F(LoadPage, AnAutosaveWhoseHeaderFailsIsLeftOut) {
  lay_out(1, 3);
  world().header_fails = '1';  // autosave1.save
  page_built();
  EXPECT_EQ(page_text(0, 1), "AUTOSAVE 1 - autosave0.save");
  // The gap is closed: autosave2.save becomes AUTOSAVE 2 with command 11, because both numbers
  // follow the place in the plan and not the digit in the file name.
  EXPECT_EQ(page_text(0, 2), "AUTOSAVE 2 - autosave2.save");
  EXPECT_EQ(page_text(1, 2), "saveloadChooseFile(11)");
  EXPECT_EQ(counter(0x1558), 3);
}

TEST_F(LoadPage, PageInputMovesTheWindowInsteadOfTheGamesHandler) {
  lay_out(10, 5);
  page_built();
  // The player is on the page's last row and steps down.
  *static_cast<std::uint8_t*>(guest_host_ptr(page() + 0x155B)) = 9;
  // The host takes row 9 from the page as the current entry, then steps to entry 10. That lies
  // below the window, so first moves from 0 to 1.
  world().step = 1;
  clear_log();
  page_input();
  EXPECT_EQ(calls_of(CALLEE_PAGE_INPUT).size(), 0u);
  std::vector<ContinueCall> input = calls_of(CALLEE_INPUT_RECORD);
  ASSERT_EQ(input.size(), 1u);
  EXPECT_EQ(input[0].ecx, ZIZ_WORLD_AT(front_end));
  EXPECT_EQ(input[0].args[1], 0u);
  EXPECT_EQ(input[0].args[2], 0u);  // the record's bytes before the call
  EXPECT_EQ(calls_of(CALLEE_PAGE_REDRAW).size(), 1u);
  EXPECT_EQ(calls_of(CALLEE_PAGE_REDRAW)[0].ecx, ZIZ_WORLD_AT(popup));
  ASSERT_EQ(calls_of(CALLEE_ACKNOWLEDGE).size(), 1u);
  EXPECT_EQ(calls_of(CALLEE_ACKNOWLEDGE)[0].args[0], 0u);
  // With first at 1, row 0 shows manual slot 1 and row 9 shows entry 10, the first autosave. The
  // player's row stays 9 while the contents move.
  EXPECT_EQ(page_text(0, 0), "SAVE SLOT 1");
  EXPECT_EQ(page_text(0, 9), "AUTOSAVE 1 - autosave0.save");
  EXPECT_EQ(counter(0x155B), 9);
  EXPECT_EQ(report(), "load-menu logical=15 resident=10 first=1 selected=10 leaf=autosave0.save manager-selected=0 "
                      "refresh=2 manual=0 autosave=0\n");
  // No step: the handler is still the host's, nothing redrawn.
  clear_log();
  page_input();
  EXPECT_EQ(calls_of(CALLEE_PAGE_INPUT).size(), 0u);
  EXPECT_EQ(calls_of(CALLEE_PAGE_REDRAW).size(), 0u);
  // A step far past the top stops at entry 0 and brings the window back with it.
  world().step = -20;
  page_input();
  EXPECT_EQ(page_text(0, 0), "SAVE SLOT 0");
  EXPECT_EQ(counter(0x155B), 0);
  // Another popup's input is the game's.
  clear_log();
  call_method(0x005E9D30, ZIZ_WORLD_AT(front_end), {0});
  EXPECT_EQ(calls_of(CALLEE_PAGE_INPUT).size(), 1u);
}

TEST_F(LoadPage, ChoosingAnAutosaveStartsItsLoadThroughSlotZero) {
  lay_out(3, 5);
  page_built();
  for (unsigned k = 0; k < 5; ++k) {
    SCOPED_TRACE("autosave row " + std::to_string(k));
    clear_log();
    choose_file(static_cast<std::int32_t>(10 + k));
    EXPECT_EQ(calls_of(CALLEE_CHOOSE_FILE).size(), 0u);
    std::vector<ContinueCall> header = calls_of(CALLEE_READ_HEADER);
    ASSERT_EQ(header.size(), 1u);
    EXPECT_EQ(header[0].text, "autosave" + std::to_string(k) + ".save");
    EXPECT_EQ(header[0].args[2], ZIZ_WORLD_AT(manager.entries[0]));
    // The manager is already in mode 3 on the load page, so the start skips the set-mode call that
    // Continue makes.
    EXPECT_EQ(calls_of(CALLEE_SET_MODE).size(), 0u);
    ASSERT_EQ(calls_of(CALLEE_CHOOSE_SLOT).size(), 1u);
    EXPECT_EQ(calls_of(CALLEE_CHOOSE_SLOT)[0].args[0], 0u);
    // The update opens the file and ends the pending load. Without it the next row's choice would
    // be refused.
    manager_update();
    ASSERT_EQ(calls_of(CALLEE_LOWER_LOADER).size(), 1u);
    EXPECT_EQ(calls_of(CALLEE_LOWER_LOADER)[0].text, "autosave" + std::to_string(k) + ".save");
  }
  EXPECT_EQ(world().after_loads, 0u);  // no Continue
  // A manual row and an index past the autosaves are the game's.
  world().game_choice = 2;
  clear_log();
  // Index 2 is a manual row, and 15 lies just past the five autosaves at 10 to 14. Both go to the
  // game's handler, which is why the report counts two manual choices beside the five autosaves.
  choose_file(2);
  choose_file(15);
  EXPECT_EQ(calls_of(CALLEE_CHOOSE_FILE).size(), 2u);
  EXPECT_EQ(report().substr(report().find("manager-selected")), "manager-selected=2 refresh=1 manual=2 autosave=5\n");
  // A refused start says so and leaves the game's handler out.
  world().header_fails = '*';
  ziz::testing::CaptureLog log;
  clear_log();
  choose_file(11);
  EXPECT_NE(log.all().find("load-menu: exact autosave transaction refused; the retail manager state was not changed"),
            std::string::npos)
      << log.all();
  // After a refusal the game's handler is not tried as a fallback, since index 11 is a row that
  // the host added.
  EXPECT_EQ(calls_of(CALLEE_CHOOSE_FILE).size(), 0u);
}

TEST_F(LoadPage, TheReportNeedsRoomForItsWholeLine) {
  char small[16];
  // A line that does not fit is not cut short: the result is 0 and the buffer holds an empty
  // string.
  EXPECT_EQ(tarn::native::load_game_menu_runtime_report(small, sizeof small), 0u);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(tarn::native::load_game_menu_runtime_report(nullptr, 100), 0u);
}

// --- the boot-time Continue -------------------------------------------------------------

TEST_F(ContinueWorld, TheBootContinueLoadsAndSelectsThePrimaryPlayer) {
  save_file("saveslot3.save", "older", 100);
  save_file("autosave2.save", "newest", 10);
  // The files have to exist before this call, because it looks for the newest save and keeps its
  // leaf for the dispatch.
  tarn::native::boot_mode_runtime_prepare(tarn::config::BootMode::continue_save, save_folder().c_str());
  ASSERT_STREQ(tarn::native::boot_mode_runtime_continue_leaf(), "autosave2.save");
  VexmCpu c = cpu();
  ASSERT_TRUE(tarn::native::continue_boot_dispatch(&c));
  // The dispatch uses up the leaf, so the same boot request cannot start a second load.
  EXPECT_EQ(tarn::native::boot_mode_runtime_continue_leaf(), nullptr);
  EXPECT_STREQ(calls_of(CALLEE_READ_HEADER)[0].text, "autosave2.save");
  ziz::testing::CaptureLog log;
  manager_update();
  EXPECT_NE(log.all().find("BOOT PLAYER: title/menu presentation was bypassed; CPadManager selected primary local "
                           "player 1 through its retail setter."),
            std::string::npos)
      << log.all();
  std::vector<ContinueCall> select = calls_of(CALLEE_SELECT_PRIMARY);
  ASSERT_EQ(select.size(), 1u);
  EXPECT_EQ(select[0].ecx, ZIZ_WORLD_AT(pads));
  // The setter counts players from 0, so index 0 is the player 1 named in the log line.
  EXPECT_EQ(select[0].args[0], 0u);
  EXPECT_EQ(world().after_loads, 1u);
  // A further update neither selects a player again nor repeats the after-load work.
  manager_update();
  EXPECT_EQ(world().after_loads, 1u);
}

TEST_F(ContinueWorld, TheBootContinueIsRefusedWithoutASaveOrWithABusyManager) {
  VexmCpu c = cpu();
  tarn::native::boot_mode_runtime_prepare(tarn::config::BootMode::continue_save, save_folder().c_str());
  // The folder was empty when the boot mode was prepared, so there is no leaf to load.
  EXPECT_FALSE(tarn::native::continue_boot_dispatch(&c));
  save_file("saveslot1.save", "x", 10);
  world().manager.mode = 3;
  EXPECT_FALSE(tarn::native::continue_boot_dispatch(&c));
  EXPECT_EQ(world().manager.state, 0u);
  EXPECT_FALSE(tarn::native::exact_save_load_pending());
  EXPECT_FALSE(tarn::native::continue_boot_dispatch(nullptr));
}

TEST_F(ContinueWorld, ABootContinuePendingAtTheMenuSelectsFirstThenEntersTheHandler) {
  save_file("autosave2.save", "newest", 10);
  tarn::native::boot_mode_runtime_prepare(tarn::config::BootMode::continue_save, save_folder().c_str());
  // The test does not call the Continue handler itself: showing the menu with a boot leaf waiting
  // enters it.
  menu_show();
  std::vector<std::uint32_t> order;
  for (const ContinueCall& c : calls()) {
    // Keeps the five callees whose order matters here; the log also holds the calls that rewrite
    // the rows.
    if (c.callee == CALLEE_SELECT_PRIMARY || c.callee == CALLEE_MENU_SHOW || c.callee == CALLEE_BEFORE_CONTINUE ||
        c.callee == CALLEE_CONTINUE_HANDLER || c.callee == CALLEE_SET_MODE) {
      order.push_back(c.callee);
    }
  }
  // The handler's address is the host's: the game's own handler never ran,
  // the exact load did.
  EXPECT_EQ(order, (std::vector<std::uint32_t>{CALLEE_SELECT_PRIMARY, CALLEE_MENU_SHOW, CALLEE_BEFORE_CONTINUE,
                                               CALLEE_SET_MODE}));
  EXPECT_EQ(calls_of(CALLEE_BEFORE_CONTINUE)[0].ecx, ZIZ_WORLD_AT(menu));
  EXPECT_EQ(tarn::native::boot_mode_runtime_continue_leaf(), nullptr);
  EXPECT_TRUE(tarn::native::exact_save_load_pending());
  manager_update();
  // The player is selected twice, first before the menu is shown and again when the finished load
  // is acknowledged.
  EXPECT_EQ(calls_of(CALLEE_SELECT_PRIMARY).size(), 2u);
  EXPECT_EQ(world().after_loads, 1u);
}

TEST_F(ContinueWorld, APadManagerThatKeepsItsPlayerIsReported) {
  world().pads_refuse = 1;
  VexmCpu c = cpu();
  ziz::testing::CaptureLog log;
  EXPECT_FALSE(tarn::native::boot_player_select_primary(&c, 0));
  EXPECT_NE(log.all().find("BOOT PLAYER: CPadManager rejected primary local player 1."), std::string::npos)
      << log.all();
  // A player index of 4 is refused before the game is called.
  EXPECT_FALSE(tarn::native::boot_player_select_primary(&c, 4));
  EXPECT_FALSE(tarn::native::boot_player_select_primary(nullptr, 0));
  // The setter is reached through entry 26 of the pad manager's vtable; an empty entry has to be
  // refused and not called.
  world().pads_vtable[26] = 0;
  EXPECT_FALSE(tarn::native::boot_player_select_primary(&c, 1));
  // Of the four attempts, the first is the one that reached the game's setter.
  EXPECT_EQ(calls_of(CALLEE_SELECT_PRIMARY).size(), 1u);
}

}  // namespace
