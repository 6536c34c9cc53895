// The game's participation manager reconciled with the host's seats, on a
// stub manager in the players world: which of its methods each join and
// leave calls, the seat map its controller manager gives, eligibility, a
// Start press end to end, and the input probe's report of both sides.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "players_fixture.hpp"
#include "tarn/config/settings_store.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/player_input.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace tarn::native;
using namespace ziz::host;

// Joins the stub manager's call log into one string, so a single comparison checks which methods
// ran, their arguments and their order.
std::string calls() {
  std::string s;
  for (const std::string& c : players_world().manager) s += (s.empty() ? "" : ", ") + c;
  return s;
}

// The stub world is global, so it is reset before each test; tests that loop over cases reset it
// again for every case.
class PlayerParticipation : public ::testing::Test {
 protected:
  void SetUp() override { players_world_reset(); }
  VexmCpu cpu_ = fresh_cpu();
};

// Each requested player is asked about once with "active", and join or leave follows only if it
// changes something; one commit closes a pass that did. When both bits are set for a player, the
// current state decides: active leaves, inactive joins.
TEST_F(PlayerParticipation, JoinsAndLeavesCallOnlyWhatChangesTheGamesPlayers) {
  struct Case {
    const char* name;
    std::uint32_t joined;
    std::uint8_t joins, leaves;
    const char* calls;
    const char* logged;  // empty: nothing
    std::uint32_t after;
  } cases[] = {
      {"a join of an inactive player", 0x01, 0x02, 0, "active 1, join 1, commit",
       "game players join=0x02 leave=0x00; player->controller 0 1 2 3, local controllers 0xf.", 0x03},
      {"a join of an active player", 0x03, 0x02, 0, "active 1", "", 0x03},
      {"a leave of an inactive player", 0x01, 0, 0x04, "active 2", "", 0x01},
      {"a join and a leave of an active player: it leaves", 0x02, 0x02, 0x02, "active 1, leave 1, commit",
       "join=0x02 leave=0x02", 0x00},
      {"a join and a leave of an inactive player: it joins", 0x00, 0x02, 0x02, "active 1, join 1, commit",
       "join=0x02 leave=0x02", 0x02},
      {"nothing asked", 0x01, 0, 0, "", "", 0x01},
  };
  for (const Case& c : cases) {
    players_world_reset();
    // The controller manager's getter still answers 0 here, so seats map to the players of the
    // same number and all four count as local, which is the 0 1 2 3 and 0xf in the log.
    participation_manager_present();
    players_world().joined = c.joined;
    ziz::testing::CaptureLog log;
    player_participation_apply(&cpu_, c.joins, c.leaves);
    EXPECT_EQ(calls(), c.calls) << c.name;
    EXPECT_EQ(players_world().joined, c.after) << c.name;
    std::string text = log.all();
    if (*c.logged) {
      EXPECT_NE(text.find(std::string("PLAYER-PARTICIPATION: retail reconcile; ")), std::string::npos) << c.name;
      EXPECT_NE(text.find(c.logged), std::string::npos) << c.name << "\n" << text;
    } else {
      // A request that changes nothing must stay silent, even though the manager was asked.
      EXPECT_EQ(text.find("PLAYER-PARTICIPATION"), std::string::npos) << c.name << "\n" << text;
    }
  }
}

// The join bits name seats, not players. With seats 0 and 1 swapped, seat bit 0x01 joins player 1,
// giving 0x02. A seat at or above the controller count, or one marked taken, is not governed and
// its bit is dropped; a count of 9 is held to 4, so seat 3 still joins.
TEST_F(PlayerParticipation, SeatsBecomePlayersThroughTheControllerManager) {
  struct Case {
    const char* name;
    std::int32_t seats[4];
    std::uint8_t taken[4];
    std::uint32_t count;
    std::uint8_t join_seats;
    std::uint32_t joined_after;
    const char* logged;
  } cases[] = {
      {"seat 0 is player 1's", {1, 0, 2, 3}, {0, 0, 0, 0}, 4, 0x01, 0x02,
       "join=0x02 leave=0x00; player->controller 1 0 2 3, local controllers 0xf."},
      {"two local controllers govern seats 0 and 1 only", {0, 1, 2, 3}, {0, 0, 0, 0}, 2, 0x04, 0x00, ""},
      {"a taken controller is not governed", {0, 1, 2, 3}, {0, 1, 0, 0}, 4, 0x02, 0x00, ""},
      {"a count above four governs four", {0, 1, 2, 3}, {0, 0, 0, 0}, 9, 0x08, 0x08,
       "player->controller 0 1 2 3, local controllers 0xf."},
  };
  for (const Case& c : cases) {
    players_world_reset();
    participation_manager_present();
    pad_manager_present(c.seats, c.taken, c.count);
    ziz::testing::CaptureLog log;
    player_participation_apply(&cpu_, c.join_seats, 0);
    EXPECT_EQ(players_world().joined, c.joined_after) << c.name;
    if (*c.logged) {
      EXPECT_NE(log.all().find(c.logged), std::string::npos) << c.name << "\n" << log.all();
    }
  }
}

TEST_F(PlayerParticipation, GovernedPlayersOffAnEligibleSeatLeave) {
  participation_manager_present();
  // 0x0B puts players 0, 1 and 3 in the game. With only seat 0 eligible, the leave mask is 0x0F
  // without 0x01, or 0x0E: player 2 is in the mask and is asked about, but has nothing to leave.
  players_world().joined = 0x0B;
  ziz::testing::CaptureLog log;
  player_participation_enforce_eligibility(&cpu_, 0x01);
  EXPECT_EQ(players_world().joined, 0x01u);
  EXPECT_EQ(calls(), "active 1, leave 1, active 2, active 3, leave 3, commit");
  EXPECT_NE(log.all().find("join=0x00 leave=0x0e"), std::string::npos) << log.all();
  // The log is emptied so that the next check sees the second pass alone. With all four seats
  // eligible the leave mask is 0, and not even "active" is called.
  players_world().manager.clear();
  player_participation_enforce_eligibility(&cpu_, 0x0F);
  EXPECT_EQ(calls(), "") << "every player on an eligible seat";
}

TEST_F(PlayerParticipation, WithoutAManagerNothingIsCalled) {
  const std::int32_t seats[4] = {0, 1, 2, 3};
  const std::uint8_t taken[4] = {};
  // The controller manager is present and governs four seats, so the missing participation manager
  // is what stops the first two calls.
  pad_manager_present(seats, taken, 4);
  ziz::testing::CaptureLog log;
  player_participation_apply(&cpu_, 0x0F, 0);
  player_participation_enforce_eligibility(&cpu_, 0);
  player_participation_apply(nullptr, 0x0F, 0);
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(log.all().find("PLAYER-PARTICIPATION"), std::string::npos);
  // A manager whose vtable is 0 is not usable either.
  participation_manager_present();
  // The getter still answers the object's address; only its first word, the vtable pointer, is
  // cleared.
  guest_write32(kParticipation, 0);
  player_participation_apply(&cpu_, 0x0F, 0);
  EXPECT_EQ(calls(), "");
}

// Player 2 owns keyboard 1 with a Start key of its own: the press joins
// them through the manager once.
TEST_F(PlayerParticipation, PlayerTwosStartJoinsThemOnce) {
  for (unsigned c = 0; c < 16; ++c) construct_controller(c);
  participation_manager_present();
  players_world().joined = 0x01;
  tarn::config::Settings& s = *tarn::config::settings_store();
  s.keyboard_owner[1] = 1;
  s.keyboard_profiles[1].customised[17] = 1;
  s.keyboard_profiles[1].binding[17] = 0x30;
  // One pump with no key down runs before the first press, after the owner and the binding have
  // been written.
  keyboard_read();
  constexpr std::uint32_t kKeys = kScratch + 0x2D000;
  // Writes a whole 256-byte key state into guest memory, all up or with only key 0x30 down, and
  // hands it over. Each call is followed by keyboard_read(), which runs the pump on that state.
  auto press = [&](bool down) {
    guest_fill_bytes(kKeys, 0, 256);
    if (down) *static_cast<std::uint8_t*>(guest_host_ptr(kKeys + 0x30)) = 0x80;
    tarn::input::player_input_note_keyboard_state(kKeys, 256);
  };
  ziz::testing::CaptureLog log;
  press(true);
  keyboard_read();
  // The release between the two makes the second press a new one instead of the same key still
  // held.
  press(false);
  keyboard_read();
  press(true);
  keyboard_read();
  std::string text = log.all();
  const std::string line = "PLAYER-PARTICIPATION: retail reconcile; game players join=0x02";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  // The first and last occurrence coincide only if the line was logged exactly once.
  EXPECT_EQ(text.find(line), text.rfind(line)) << "the second press finds player 2 in the game\n" << text;
  EXPECT_EQ(players_world().joined, 0x03u);
}

TEST_F(PlayerParticipation, TheProbeReportsBothSides) {
  char text[2048];
  struct Case {
    const char* name;
    void (*arrange)();
    const char* want;
  } cases[] = {
      {"neither manager constructed", [] {},
       "\nretail participation manager: not constructed; joined state unreadable\n"
       "pad manager: not constructed; no player input state read\n"},
      {"a controller manager without a vtable",
       [] {
         // No objects are passed, so pad_manager_present() leaves the vtable word at 0 and the
         // player count cannot be asked for. Joined 0x05 is bits 0 and 2, reported as P1 and P3.
         participation_manager_present();
         players_world().joined = 0x05;
         const std::int32_t seats[4] = {0, 1, 2, 3};
         const std::uint8_t taken[4] = {};
         pad_manager_present(seats, taken, 4);
       },
       "\nretail participation manager 0x2632e000: joined mask 0x5 (2 active); P1 active, P2 inactive, P3 active, P4 "
       "inactive\npad manager 0x2632e100: player count unreadable\n"},
      {"input objects with zero and NaN floats, and a null one",
       [] {
         // The 30 floats start 764 bytes into an object. Only the first object gets values: NaN
         // compares unequal to 0, so it is listed beside 0.5. The stub derives each mask from the
         // object's address, so offset 0x800 gives 0x10 + 2 = 0x12.
         const std::int32_t seats[4] = {0, 1, 2, 3};
         const std::uint8_t taken[4] = {};
         const std::uint32_t objects[3] = {kInputObjects, 0, kInputObjects + 0x800};
         pad_manager_present(seats, taken, 4, objects, 3);
         float physical[30] = {};
         physical[3] = 0.5f;
         physical[29] = std::numeric_limits<float>::quiet_NaN();
         guest_write_bytes(kInputObjects + 764, physical, sizeof physical);
       },
       "\nretail participation manager: not constructed; joined state unreadable\n"
       "pad manager 0x2632e100: 3 player input object(s)\n"
       "  player 0 object 0x2632f000 logical mask 0x00000010 physical: [3]=0.500 [29]=nan\n"
       "  player 1: no input object\n"
       "  player 2 object 0x2632f800 logical mask 0x00000012 physical: 0 of 30 floats non-zero\n"},
  };
  for (const Case& c : cases) {
    players_world_reset();
    c.arrange();
    std::size_t n = player_participation_probe_report(&cpu_, text, sizeof text);
    EXPECT_EQ(std::string(text, n), c.want) << c.name;
  }
  EXPECT_EQ(player_participation_probe_report(&cpu_, text, 0), 0u);
  EXPECT_EQ(player_participation_probe_report(nullptr, text, sizeof text), 0u);
  // A 20-byte buffer takes 19 characters and the terminator, which the string built from the bare
  // pointer below relies on.
  std::size_t n = player_participation_probe_report(&cpu_, text, 20);
  EXPECT_EQ(n, 19u) << "cut at the buffer's end";
  EXPECT_EQ(std::string(text), std::string("\nretail participati"));
}

}  // namespace
