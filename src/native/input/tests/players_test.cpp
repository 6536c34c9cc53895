// Pad admission into the game's input manager and the players' ownership,
// on synthetic guest memory: the game's routine run again once per
// inventory change or emptied table, ownership published through the
// game's setter only on a change, seats, session assignments, the
// participation policy and the binding-table reasons and probes.
#include <gtest/gtest.h>

#include <string>

#include "pad_fixture.hpp"
#include "players_fixture.hpp"
#include "pellum/cvar.hpp"
#include "tarn/config/settings_store.h"
#include "tarn/native/dinput.h"
#include "tarn/native/player_input.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace tarn::native;
using namespace tarn::input;
using namespace ziz::host;

// Restarts one character past each hit, so overlapping matches count too: "aa" in "aaa" gives 2.
// The log checks rely on the exact number, since a message repeated on each read is the failure
// they look for.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The aliases below name this same class, so tests in all four suites start from a reset world and
// clean up alike; the alias used becomes the suite name in the test report.
class Players : public ::testing::Test {
 protected:
  void SetUp() override { players_world_reset(); }
  // Pads and the two virtual_pad arguments live outside the fixture object, so they would outlast
  // it. Without this cleanup the next test could begin with a pad already attached and its
  // generation counts would be off.
  void TearDown() override {
    dinput_pad_virtual_reset_for_test(nullptr);
    dinput_pad_reset_for_test();
    pellum::cvar::set_arg("virtual_pad", "");
    pellum::cvar::set_arg("virtual_pad_id", "");
  }
  // The virtual pad, named "test-pad", given to nobody yet; its slot.
  int virtual_pad() { return own_test_pad(-1); }
  // A reference into the live store: a test edits it in place and the next keyboard_read() picks
  // the change up, with no save or notification between.
  tarn::config::Settings& settings() { return *tarn::config::settings_store(); }
  // `slot` indexes the settings' controller entries, not the pad inventory. Two entries may name
  // the same pad, which the claiming test uses. A long id is cut to fit and stays terminated;
  // player -1 means nobody.
  void give_controller(const char* id, int player, int slot = 0) {
    std::snprintf(settings().controllers[slot].id, sizeof settings().controllers[slot].id, "%s", id);
    settings().controllers[slot].player = static_cast<std::int8_t>(player);
  }
};

using PadAdmission = Players;
using PlayerInput = Players;
using TransientAssign = Players;
using InputBindings = Players;

// Trace of the call count: the game's own enumeration makes it 1, the first read after the plug
// makes it 2, and five further reads leave it at 2. The admission counter stays at 1 because it
// leaves out the call the game made itself.
TEST_F(PadAdmission, APluggedPadIsAdmittedByOneCallOfTheGamesRoutine) {
  game_enumerates();
  ASSERT_EQ(routine_calls(), 1u);
  StandInPads pads;
  pads.attach();
  ziz::testing::CaptureLog log;
  keyboard_read();
  EXPECT_EQ(routine_calls(), 2u);
  // The host has to repeat the game's call exactly: the manager in ECX as the object and 1 as the
  // stack argument. The routine's cells record what arrived, so a wrong register or argument shows
  // here.
  EXPECT_EQ(guest_read32(kRoutineEcx), kManager);
  EXPECT_EQ(guest_read32(kRoutineArg), 1u);
  EXPECT_EQ(count_of(log.all(), "DINPUT8: HOTSWAP -- controller inventory generation 1 now has 1 connected pad(s). "
                                "Calling the game's own enumeration routine at 0x00628e20"),
            1u)
      << log.all();
  EXPECT_EQ(dinput8_controller_slot_for_host_pad(0), 0);
  EXPECT_EQ(dinput8_controller_host_pad_for_slot(0), 0);
  for (int i = 0; i < 5; ++i) keyboard_read();
  EXPECT_EQ(routine_calls(), 2u) << "the generation its EnumDevices saw stops further calls";
  EXPECT_EQ(dinput8_hotplug_admissions(), 1u);
}

// Each change moves the generation by one: attached 1, detached 2, attached again 3. The read
// compares 3 with the 1 last synchronized and makes one call for the whole gap, not one for each
// step.
TEST_F(PadAdmission, OutAndBackInBeforeTheNextReadIsOneCall) {
  game_enumerates();
  StandInPads pads;
  int p = pads.attach();
  keyboard_read();
  std::uint32_t calls = routine_calls();
  // The refresh after each step makes the inventory see the pad gone before it returns; otherwise
  // the two changes could not be counted separately.
  pads.detach(p);
  dinput_pad_refresh();
  pads.attach();
  dinput_pad_refresh();
  EXPECT_EQ(dinput_pad_generation(), 3u);
  keyboard_read();
  keyboard_read();
  EXPECT_EQ(routine_calls(), calls + 1);
  EXPECT_EQ(dinput8_controller_slot_for_host_pad(0), 0) << "the new connection admitted";
}

TEST_F(PadAdmission, AnEmptiedTableRerunsTheRoutineOncePerSpell) {
  game_enumerates();
  StandInPads pads;
  pads.attach();
  keyboard_read();
  keyboard_read();  // sees the admitted slot live
  std::uint32_t calls = routine_calls();
  // With admission off, the rerun leaves the table empty. The condition then still holds on the
  // second and third read, which is what shows that the limit is one call per spell and not one
  // per read.
  players_world().admit = false;
  guest_fill_bytes(kManager + 1252, 0, 10);  // a restored save's table
  ziz::testing::CaptureLog log;
  for (int i = 0; i < 3; ++i) keyboard_read();
  EXPECT_EQ(routine_calls(), calls + 1);
  const std::string line = "DINPUT8: the game's controller table names NO live pad while 1 pad(s) are connected";
  EXPECT_EQ(count_of(log.all(), line), 1u) << log.all();
  // A live slot ends the spell; emptied again, the routine runs again.
  players_world().admit = true;
  // From `calls`, the first spell adds one, this enumeration by the game adds the second, and the
  // spell after it adds the third, hence calls + 3 at the end. The read that follows is needed for
  // the host to see a live slot and end the first spell.
  game_enumerates();
  keyboard_read();
  players_world().admit = false;
  guest_fill_bytes(kManager + 1252, 0, 10);
  keyboard_read();
  EXPECT_EQ(count_of(log.all(), line), 2u);
  EXPECT_EQ(routine_calls(), calls + 3);
}

// A pad is waiting, but the manager's address is learned from the game's first enumeration, so
// there is nothing to call the routine on. The request stays pending over three reads while its
// message appears once.
TEST_F(PadAdmission, BeforeAnyGameEnumerationNothingIsCalled) {
  StandInPads pads;
  pads.attach();
  ziz::testing::CaptureLog log;
  for (int i = 0; i < 3; ++i) keyboard_read();
  EXPECT_EQ(routine_calls(), 0u);
  EXPECT_EQ(count_of(log.all(), "DINPUT8: a re-admission is pending but the game never enumerated controllers, so "
                                "there is no routine to call.\n"),
            1u)
      << log.all();
  EXPECT_EQ(dinput8_controller_slot_for_host_pad(0), -1) << "not admitted: no manager";
}

TEST_F(PadAdmission, AForeignCallSiteIsLoggedAndNeverAdopted) {
  // The creation call stores the new interface in kDi8Cell, and its EnumDevices is then called
  // directly through vtable slot 4. Device class 4 is the game controllers, so the call differs
  // from the routine's in where it returns, which is what the host checks.
  run_body(imp_DINPUT8_DirectInput8Create, {0, 0x0800, 0, kDi8Cell, 0});
  std::uint32_t di = guest_read32(kDi8Cell);
  ziz::testing::CaptureLog log;
  // EnumDevices(GAMECTRL) from scratch code, not from the routine.
  VexmCpu cpu = com_slot(di, 4, {4, 0x00628000, kManager, 1});
  (void)cpu;
  EXPECT_NE(log.all().find("DINPUT8: EnumDevices(GAMECTRL) returns to 0xdeadbeef (in NO mapped module), not to the "
                           "enumeration routine's call site 0x00628e57 -- this caller is not admitted as the hotswap "
                           "routine.\n"),
            std::string::npos)
      << log.all();
  StandInPads pads;
  pads.attach();
  keyboard_read();
  keyboard_read();
  EXPECT_EQ(routine_calls(), 0u);
  // Another message than in the test before: here an enumeration did happen, but from an unknown
  // place. Two reads log it once, and the routine count stays 0 because no manager was taken from
  // that call.
  EXPECT_EQ(count_of(log.all(), "this host never identified the game's enumeration routine, so generation 1 cannot "
                                "be synchronized.\n"),
            1u);
}

// The enumeration callback runs the pump again while the outer read is still inside the routine.
// The generation is not yet settled at that moment, so without a guard the inner read would call
// the routine again; a count of 2 means one game enumeration and one admission.
TEST_F(PadAdmission, TheRoutineRunsNestedInTheReadAndANestedReadCallsNothingMore) {
  game_enumerates();
  StandInPads pads;
  pads.attach();
  players_world().nested_read = true;
  keyboard_read();
  EXPECT_EQ(players_world().nested_reads, 1);
  EXPECT_EQ(routine_calls(), 2u);
  EXPECT_EQ(dinput8_controller_slot_for_host_pad(0), 0);
}

// The whole text is compared, so a change in wording or column spacing in the probe has to be made
// here as well.
TEST_F(PadAdmission, TheSlotsProbeReadsAsGoldenText) {
  char text[2048];
  std::size_t n = dinput8_controller_slots_probe(text, sizeof text);
  EXPECT_EQ(std::string(text, n), "  dinput8 poll side: the game's input manager has not been published to this host "
                                  "yet, so NOTHING below is a statement about the poll side.\n");
  game_enumerates();
  StandInPads pads;
  pads.attach();
  keyboard_read();
  // 76236 is the 0x129cc of the heading, and bit 0 marks slot 0 as read. The next write puts a
  // device into slot 3 of the array at +12 without naming it in the attached table, so the three
  // columns are shown to vary independently.
  guest_write32(kManager + 76236, 0x1);
  guest_write32(kManager + 12 + 4 * 3, 0x2000);
  n = dinput8_controller_slots_probe(text, sizeof text);
  char head[160];
  std::snprintf(head, sizeof head, "  dinput8 poll side (manager 0x%08x, FUN_006285c0's own array at +0xc and mask at "
                "+0x129cc):\n", kManager);
  std::string want = head;
  want += "    slot 0  device 0x00001000            attached-table yes  last frame READ\n";
  for (int s = 1; s < 10; ++s) {
    char line[128];
    std::snprintf(line, sizeof line, "    slot %d  device 0x%08x  %s  attached-table no   last frame not read\n", s,
                  s == 3 ? 0x2000u : 0u, s == 3 ? "        " : "NULL -- SKIPPED by the poll loop");
    want += line;
  }
  // The totals follow from the setup: slots 0 and 3 hold devices, slot 0 alone is in the attached
  // table, and mask 0x1 has one bit set.
  want += "    2 of 10 slot(s) hold a device interface, 1 named by the attached table, 1 read last frame (mask "
          "0x00000001). 1 host pad(s) are connected.\n";
  EXPECT_EQ(std::string(text, n), want);
  // Cut at the buffer's end.
  EXPECT_EQ(dinput8_controller_slots_probe(text, 10), 9u);
  EXPECT_EQ(std::string(text), want.substr(0, 9));
}

TEST_F(PlayerInput, PadBindingsGoToThreeControllersWithTheManagerSlotPlusThree) {
  for (unsigned c = 0; c < 16; ++c) construct_controller(c);
  game_enumerates();
  int slot = virtual_pad();
  ASSERT_EQ(slot, 0);
  give_controller("test-pad", 0);
  ziz::testing::CaptureLog log;
  keyboard_read();  // admits the pad: the routine runs
  keyboard_read();  // publishes with the manager slot
  EXPECT_EQ(player_input_resolved_pad(0), 0);
  EXPECT_NE(log.all().find("PLAYER-INPUT: published resolved ownership for four players (host pads 0,-1,-1,-1; guest "
                           "slots 0,-1,-1,-1); each physical pad is claimed by at most one player.\n"),
            std::string::npos)
      << log.all();
  // Entry 1 of a row is the pad binding and entry 0 the keyboard's. Player 0 is written to
  // controllers 0, 4 and 12. Its pad sits in manager slot 0, so the device number is 0 + 3 = 3.
  for (unsigned c = 0; c < 16; ++c) {
    std::uint32_t device = 0, code = 0;
    ASSERT_EQ(input_bindings_read(controller_table(c), 4, 1, &device, &code), 1);
    bool player0 = c == 0 || c == 4 || c == 12;
    EXPECT_EQ(device, player0 ? 3u : 0u) << c;
    EXPECT_EQ(code, player0 ? 21u : 0u) << c;
    ASSERT_EQ(input_bindings_read(controller_table(c), 11, 1, &device, &code), 1);
    EXPECT_EQ(device, 0u) << "a row without a pad default";
    ASSERT_EQ(input_bindings_read(controller_table(c), 4, 0, &device, &code), 1);
    // Controllers 8 to 11 belong to no player's set and keep the fixture's value, 0x10 + 4 = 0x14.
    // The other players' controllers are written too, but those players own no keyboard, so their
    // entry 0 becomes 0.
    bool unwritten = c >= 8 && c < 12;
    EXPECT_EQ(code, player0 || unwritten ? 0x14u : 0u) << "keyboard 0 has the game's own binding; " << c;
  }
  // Owning a pad and using it are separate states: the answer turns to 1 after activity on the pad
  // is noted, not when the pad is published.
  EXPECT_EQ(player_input_uses_gamepad(0), 0) << "player 0 owns the keyboard too and has not used the pad";
  player_input_note_gamepad_activity(0);
  EXPECT_EQ(player_input_uses_gamepad(0), 1);
  EXPECT_EQ(player_input_pad_is_active_source(0), 1);
  std::uint32_t device = 0, code = 0;
  EXPECT_EQ(player_input_game_keyboard_binding(4, &device, &code), 1);
  EXPECT_EQ(device, 1u);
  EXPECT_EQ(code, 0x14u);
}

// Publication is all or nothing: changing a single row sends the full 1008 calls again, giving
// 2016, while a thousand reads with equal state send none.
TEST_F(PlayerInput, OnlyAChangeRepublishes) {
  for (unsigned c = 0; c < 16; ++c) construct_controller(c);
  keyboard_read();
  EXPECT_EQ(players_world().setter.size(), 1008u) << "4 players x 42 rows x 2 entries x 3 controllers";
  for (int i = 0; i < 1000; ++i) keyboard_read();
  EXPECT_EQ(players_world().setter.size(), 1008u);
  // A customised row, set to no key: device 0, code 0.
  settings().keyboard_profiles[0].customised[6] = 1;
  // The customised flag is what makes 0 mean "no key"; row 6 would otherwise hold the game's own
  // key, 0x16.
  settings().keyboard_profiles[0].binding[6] = 0;
  keyboard_read();
  keyboard_read();
  EXPECT_EQ(players_world().setter.size(), 2016u);
  // Both start at 9 so that a read which fails and writes nothing cannot pass for the expected
  // zeros.
  std::uint32_t device = 9, code = 9;
  input_bindings_read(controller_table(0), 6, 0, &device, &code);
  EXPECT_EQ(device, 0u);
  EXPECT_EQ(code, 0u);
  // Read back from controller 4, another of player 0's three, to show that the new key reaches
  // more than controller 0. A keyboard binding carries device 1.
  settings().keyboard_profiles[0].binding[6] = 0x39;
  keyboard_read();
  input_bindings_read(controller_table(4), 6, 0, &device, &code);
  EXPECT_EQ(device, 1u);
  EXPECT_EQ(code, 0x39u);
}

// Controller 1 exists and could be written, yet publication waits for controller 0. Until then no
// pad resolves and the game's own keyboard bindings have not been taken down either.
TEST_F(PlayerInput, NothingIsWrittenBeforeControllerZeroExists) {
  construct_controller(1);
  for (int i = 0; i < 3; ++i) keyboard_read();
  EXPECT_TRUE(players_world().setter.empty());
  for (unsigned p = 0; p < 4; ++p) EXPECT_EQ(player_input_resolved_pad(p), -1);
  std::uint32_t device, code;
  EXPECT_EQ(player_input_game_keyboard_binding(0, &device, &code), 0);
}

TEST_F(PlayerInput, AnUnreadableTableIsSkippedSilently) {
  for (unsigned c = 0; c < 16; ++c) construct_controller(c);
  // The array holds 4-byte pointers, so this replaces controller 4's. Its 42 rows x 2 entries = 84
  // calls drop out and the other controllers are still written. The reason is kept for callers who
  // ask through input_bindings_object_at.
  guest_write32(kControllerArray + 4 * 4, 0x7FFF0000);  // not guest memory
  ziz::testing::CaptureLog log;
  keyboard_read();
  EXPECT_EQ(players_world().setter.size(), 1008u - 84u);
  EXPECT_EQ(log.all().find("not readable"), std::string::npos);
  char why[128];
  EXPECT_EQ(input_bindings_object_at(4, why, sizeof why), 0u);
  EXPECT_STREQ(why, "controller 4's binding object at 0x7fff0000 is not readable guest memory");
}

TEST_F(PlayerInput, PadsAreClaimedOnceAndSessionAssignmentsWin) {
  for (unsigned c = 0; c < 16; ++c) construct_controller(c);
  game_enumerates();
  int slot = virtual_pad();
  ASSERT_EQ(slot, 0);
  // In the first case two settings entries name the same pad, for player 2 and then player 1;
  // player 1 gets it, because players are served in number order and not in entry order. In the
  // second, the session gives player 2 the pad over player 0's setting, and player 0 is left
  // without one.
  struct Case {
    const char* name;
    int settings_player_a, settings_player_b;  // two slots naming test-pad
    int session_player;                        // -1 none
    int want[4];
  } cases[] = {
      {"the first player in order", 2, 1, -1, {-1, 0, -1, -1}},
      {"a session assignment wins", 0, -1, 2, {-1, -1, 0, -1}},
  };
  for (const Case& c : cases) {
    // Both sources of ownership are cleared for each case, or the earlier claim would decide the
    // later one. The world itself is kept, so the pad stays admitted in slot 0.
    transient_controller_reset();
    tarn::config::settings_defaults(&settings());
    give_controller("test-pad", c.settings_player_a, 0);
    if (c.settings_player_b >= 0) give_controller("test-pad", c.settings_player_b, 1);
    if (c.session_player >= 0) {
      ASSERT_EQ(transient_controller_assign(slot, static_cast<unsigned>(c.session_player)), 1);
    }
    keyboard_read();
    keyboard_read();
    for (unsigned p = 0; p < 4; ++p) EXPECT_EQ(player_input_resolved_pad(p), c.want[p]) << c.name << " player " << p;
  }
  // This describes the state the last case left. The report numbers players from 1, so player 2
  // appears as P3, and the generation is still 1 because assignments do not touch the inventory.
  char text[1024];
  std::size_t n = input_probe_lifecycle_report(text, sizeof text);
  std::string report(text, n);
  EXPECT_EQ(report.rfind("controller inventory generation 1: 1 connected\n  slot 0 live-guid ", 0), 0u) << report;
  EXPECT_NE(report.find(" identity test-pad (stable) name TARN Virtual Pad\n  resolved players: P1=keyboard/none "
                        "P2=keyboard/none P3=test-pad P4=keyboard/none\n\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(input_probe_lifecycle_report(text, 12), 11u);
}

TEST_F(PlayerInput, StartJoinsOncePerPressAndOnlyOnAKeyOfItsOwn) {
  for (unsigned c = 0; c < 16; ++c) construct_controller(c);
  settings().keyboard_owner[1] = 1;  // player 1 on keyboard 1
  keyboard_read();
  // Discards whatever the first publication queued, so that the checks below see joins caused by
  // key presses alone.
  player_participation_policy_consume();
  constexpr std::uint32_t kKeys = kScratch + 0x2D000;
  auto press = [&](std::uint32_t dik, bool down) {
    // Each call supplies a full 256-byte state with at most one key down; the high bit marks a key
    // as held, as in DirectInput keyboard data.
    guest_fill_bytes(kKeys, 0, 256);
    if (down) *static_cast<std::uint8_t*>(guest_host_ptr(kKeys + dik)) = 0x80;
    player_input_note_keyboard_state(kKeys, 256);
  };
  // Both keyboards' Start is the game's own (0x10 + 17): shared, no join.
  press(0x21, true);
  // The low byte of the result holds the joins, one bit per player; the mask drops the leaves in
  // the byte above.
  EXPECT_EQ(player_participation_policy_consume() & 0xFF, 0u);
  // Released before the rebinding so that the old key does not count as held when the new one is
  // tested.
  press(0x21, false);
  settings().keyboard_profiles[1].customised[17] = 1;
  settings().keyboard_profiles[1].binding[17] = 0x30;
  keyboard_read();
  player_participation_policy_consume();
  // The second state has the key still down without a release between, so it is the same press and
  // sets bit 1 once.
  press(0x30, true);
  press(0x30, true);
  EXPECT_EQ(player_participation_policy_consume() & 0xFF, 0x02u) << "player 1 joins once";
  press(0x30, false);
  press(0x30, true);
  EXPECT_EQ(player_participation_policy_consume() & 0xFF, 0x02u) << "a new press";
}

TEST_F(PlayerInput, StartHeldOnAPadAcrossTwoReadsJoinsOnce) {
  for (unsigned c = 0; c < 16; ++c) construct_controller(c);
  game_enumerates();
  int slot = virtual_pad();
  give_controller("test-pad", 2);
  keyboard_read();
  keyboard_read();
  player_participation_policy_consume();
  constexpr std::uint32_t kPadState = kScratch + 0x2D100;
  // 272 bytes is the size of DIJOYSTATE2, whose button bytes begin at offset 48; offset 55 is
  // therefore button 7.
  guest_fill_bytes(kPadState, 0, 272);
  *static_cast<std::uint8_t*>(guest_host_ptr(kPadState + 55)) = 0x80;
  player_input_note_gamepad_state(slot, kPadState, 272);
  player_input_note_gamepad_state(slot, kPadState, 272);
  // Bit 2 stands for player 2. The state repeated after this consume gives 0, so taking the result
  // does not re-arm a button that is still held.
  EXPECT_EQ(player_participation_policy_consume(), 0x04u);
  player_input_note_gamepad_state(slot, kPadState, 272);
  EXPECT_EQ(player_participation_policy_consume(), 0u);
}

TEST(PlayerSeats, SeatMasksMapThroughTheGamesSeatMap) {
  // The array is indexed by player and holds that player's seat: player 0 in seat 2, player 1 in
  // seat 0, player 3 in seat 1. The second member is the mask of governed seats, 0 to 2.
  const PlayerSeatMap map{{2, 0, 7, 1}, 0x07};  // player 2 has no seat; seat 2 is governed
  struct Case {
    const char* name;
    std::uint8_t seats, want_players;
  } cases[] = {{"seat 0 is player 1", 0x01, 0x02}, {"seat 2 is player 0", 0x04, 0x01}, {"seat 1 is player 3", 0x02, 0x08},
               {"an ungoverned seat", 0x08, 0x00}, {"all seats", 0x0F, 0x0B}};
  for (const Case& c : cases) EXPECT_EQ(player_seats_to_players(&map, c.seats), c.want_players) << c.name;
  // The answer is in players, not seats: players 0, 1 and 3 give 1 + 2 + 8 = 0x0B.
  EXPECT_EQ(player_seats_governed(&map), 0x0Bu);
  EXPECT_EQ(player_seats_to_players(nullptr, 0x0F), 0u);
}

TEST(PlayerSeats, ThePolicyJoinsSeatZeroAtOnceAndOthersByStart) {
  // The steps share one policy state and depend on their order. A consumed value has joins in the
  // low byte and leaves in the high byte: 0x0C01 is seat 0 joining while seats 2 and 3 leave.
  // Configuring 0x01 later gives 0x0E00, since seat 1 now leaves with them and seat 0 is not
  // joined twice.
  struct Step {
    const char* name;
    char op;  // 'c' configure, 's' start pressed, 'r' start released, 'x' consume
    int value;
    unsigned want;  // of a consume
  } steps[] = {
      {"first configure: seat 0 joins, the rest leave", 'c', 0x03, 0},
      {"", 'x', 0, 0x0C01},
      {"seat 0 never joins by Start", 's', 0, 0},
      {"seat 1 joins by Start", 's', 1, 0},
      {"", 'x', 0, 0x0002},
      {"held: no second join", 's', 1, 0},
      {"", 'x', 0, 0},
      {"an ineligible seat does not join", 's', 2, 0},
      {"", 'x', 0, 0},
      {"seat 1 made ineligible leaves", 'c', 0x01, 0},
      {"", 'x', 0, 0x0E00},
      {"eligible again, its Start was cleared", 'c', 0x03, 0},
      {"", 's', 1, 0},
      {"", 'x', 0, 0x0C02},
      {"the same mask changes nothing", 'c', 0x03, 0},
      {"", 'x', 0, 0},
  };
  // These tests use no fixture, so the policy's shared state has to be initialized here; the first
  // configure would otherwise be compared with an earlier test's mask.
  player_participation_policy_init();
  for (const Step& s : steps) {
    switch (s.op) {
      case 'c': player_participation_policy_configure(static_cast<std::uint8_t>(s.value)); break;
      case 's': player_participation_policy_note_start(static_cast<unsigned>(s.value), 1); break;
      case 'r': player_participation_policy_note_start(static_cast<unsigned>(s.value), 0); break;
      case 'x': EXPECT_EQ(player_participation_policy_consume(), s.want) << s.name; break;
    }
  }
}

TEST_F(TransientAssign, AssignmentsSwapMoveAndRefuse) {
  StandInPads pads;
  pads.attach();
  pads.attach();
  dinput_pad_refresh();
  EXPECT_EQ(transient_controller_assign(5, 0), 0) << "an empty slot";
  EXPECT_EQ(transient_controller_assign(0, 4), 0) << "no fifth player";
  // A refused assignment must leave no trace, not even for the valid player 0 named in the first
  // attempt.
  EXPECT_EQ(transient_controller_has_assignment(0), 0);
  ASSERT_EQ(transient_controller_assign(0, 3), 1);
  ASSERT_EQ(transient_controller_assign(1, 2), 1);
  // Pad 0, held by player 3, goes to player 2, who held pad 1: they swap.
  ASSERT_EQ(transient_controller_assign(0, 2), 1);
  EXPECT_EQ(transient_controller_resolve(2), 0);
  EXPECT_EQ(transient_controller_resolve(3), 1);
  EXPECT_EQ(transient_controller_player_for_pad(1), 3);
  EXPECT_STREQ(transient_controller_id(2), dinput_pad_persistent_id(0));
  // Unlike assign, a move does not swap: it needs a source that holds a pad and an existing target
  // that holds none, and otherwise returns 0 and changes nothing.
  EXPECT_EQ(transient_controller_move(2, 3), 0) << "the target holds one";
  EXPECT_EQ(transient_controller_move(2, 0), 1);
  EXPECT_EQ(transient_controller_move(2, 1), 0) << "the source is empty";
  EXPECT_EQ(transient_controller_move(0, 4), 0);
  EXPECT_EQ(transient_controller_resolve(0), 0);
  transient_controller_clear_player(0);
  EXPECT_EQ(transient_controller_id(0), nullptr);
  EXPECT_EQ(transient_controller_player_for_pad(0), -1) << "only active assignments match";
  // A pad that reconnects is a new instance: the assignment no longer resolves.
  pads.detach(1);
  dinput_pad_refresh();
  EXPECT_EQ(transient_controller_resolve(3), -1);
  // The record outlives the pad: player 3 still has an assignment although it resolves to -1, so
  // callers have to test the two separately.
  EXPECT_EQ(transient_controller_has_assignment(3), 1);
}

// An address of 0 is explained in `why`, which tells a controller that cannot exist from one not
// built yet. The cell named for controller 2 is 0x00a68f40 + 4 x 2 = 0x00a68f48.
TEST_F(InputBindings, TablesRowsAndActionsAnswerWithReasons) {
  char why[160];
  struct Case {
    const char* name;
    unsigned controller;
    const char* want;
  } cases[] = {
      {"past the last controller", 16, "controller 16 does not exist: the game keeps 16"},
      {"not constructed", 2, "the game has not constructed controller 2 yet ([0x00a68f48] is 0) -- too early, not "
                             "unbound"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(input_bindings_object_at(c.controller, why, sizeof why), 0u) << c.name;
    EXPECT_STREQ(why, c.want) << c.name;
  }
  construct_controller(0);
  EXPECT_EQ(input_bindings_object(why, sizeof why), controller_table(0));
  std::uint32_t device = 0, code = 0;
  // Rows run from 0 to 41, so 42 is the first one refused; the storage key lookup below has the
  // same limit.
  EXPECT_EQ(input_bindings_read(controller_table(0), 42, 0, &device, &code), 0);
  EXPECT_EQ(input_bindings_read(0x7FFF0000, 0, 0, &device, &code), 0);
  EXPECT_EQ(input_bindings_write_player(nullptr, 4, 0, 0, 0, 0), 0);
  EXPECT_STREQ(input_binding_row_storage_key(23), "SreenGrab");
  EXPECT_STREQ(input_binding_row_display_label(17), "Start / Pause");
  EXPECT_EQ(input_binding_row_storage_key(42), nullptr);
  unsigned n = 0;
  const PadDefault* d = xbox_default_bindings(&n);
  EXPECT_EQ(n, 22u);
  // The defaults are a packed list of 22 entries for 42 rows, so the index is not the row: entry
  // 16 describes row 17. Look rows up by the `row` member.
  EXPECT_EQ(d[16].row, 17);
  EXPECT_EQ(d[16].code, 28);
  VexmCpu cpu = fresh_cpu();
  // The mapping comes from running the game's function on the given CPU, so a null CPU gives -1
  // even for action 7, which otherwise maps to row 14.
  EXPECT_EQ(input_binding_row_of_action(&cpu, 7), 14) << "the game's function answers";
  EXPECT_EQ(input_binding_row_of_action(&cpu, 52), -1);
  EXPECT_EQ(input_binding_row_of_action(nullptr, 7), -1);
}

}  // namespace
