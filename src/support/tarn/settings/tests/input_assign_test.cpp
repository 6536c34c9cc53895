// Device ownership as one table of scenarios: each is a sequence of
// assignments from the defaults, each step either applied or refused, and
// the keyboards and controller slots it ends with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings_fixture.hpp"
#include "tarn/config/input_assign.h"

namespace {

using namespace tarn::config;
using settings_test::defaults;

// One assignment call and the result it must return. The pointer picks the call: null goes to the
// keyboard function, anything else to the controller function, so an empty id still tests the
// latter.
struct Step {
  const char* controller;  // null: assign keyboard `keyboard`
  unsigned keyboard;
  int player;
  int applied;
};

Step kb(unsigned keyboard, int player, int applied = 1) { return {nullptr, keyboard, player, applied}; }
Step pad(const char* id, int player, int applied = 1) { return {id, 0, player, applied}; }

struct Scenario {
  const char* name;
  // Run in order on one record, so each step starts from what the earlier ones left.
  std::vector<Step> steps;
  std::vector<int> keyboards;        // owners of keyboards 0 to 3
  std::vector<std::string> slots;    // "id:player" of slots 0 to 3
};

// One character more than the longest id that loads (63), so assigning it must be refused.
const std::string kLongId(64, 'i');
// What slots_of makes of a slot with no id and no owner.
const std::string kEmpty = ":-1";

// Player 0 may hold a keyboard and a controller together but must keep at least one device; the
// others hold one kind at a time. A taken device is paid for with the taker's own: with keyboard 1
// at player 3 and X at player 2, giving X to player 3 sends keyboard 1 to player 2, hence {0, 2,
// -1, -1} and "X:3". A new id goes into a free slot before the player's old slot is emptied, so B
// lands in slot 1 after A in slot 0. With no slot free, E replaces C in slot 2.
const Scenario kScenarios[] = {
    {"defaults", {}, {0, -1, -1, -1}, {kEmpty, kEmpty, kEmpty, kEmpty}},
    {"taking player 0's only keyboard is refused", {kb(0, 1, 0)}, {0, -1, -1, -1}, {kEmpty, kEmpty, kEmpty, kEmpty}},
    {"taking another's keyboard swaps keyboards", {kb(1, 1), kb(1, 0)}, {1, 0, -1, -1},
     {kEmpty, kEmpty, kEmpty, kEmpty}},
    {"player 1 taking player 0's keyboard hands over its own", {kb(1, 1), kb(0, 1)}, {1, 0, -1, -1},
     {kEmpty, kEmpty, kEmpty, kEmpty}},
    {"a keyboard empties player 1's controller slot", {pad("A", 1), kb(2, 1)}, {0, -1, 1, -1},
     {kEmpty, kEmpty, kEmpty, kEmpty}},
    {"a controller releases player 1's keyboard", {kb(1, 1), pad("A", 1)}, {0, -1, -1, -1},
     {"A:1", kEmpty, kEmpty, kEmpty}},
    {"player 0 keeps its controller beside a keyboard", {pad("A", 0), kb(2, 0)}, {-1, -1, 0, -1},
     {"A:0", kEmpty, kEmpty, kEmpty}},
    {"a held id moves and the loser gets the taker's keyboard", {kb(1, 3), pad("X", 2), pad("X", 3)},
     {0, 2, -1, -1}, {"X:3", kEmpty, kEmpty, kEmpty}},
    {"player 0 losing its keyboard receives the taker's controller", {pad("A", 1), kb(0, 1)}, {1, -1, -1, -1},
     {"A:0", kEmpty, kEmpty, kEmpty}},
    {"a new controller empties the player's former slot", {pad("A", 1), pad("B", 1)}, {0, -1, -1, -1},
     {kEmpty, "B:1", kEmpty, kEmpty}},
    {"player 0 changing controllers", {pad("A", 0), pad("B", 0)}, {0, -1, -1, -1}, {kEmpty, "B:0", kEmpty, kEmpty}},
    {"a full table makes room from the player's own slot",
     {pad("A", 0), pad("B", 1), pad("C", 2), pad("D", 3), pad("E", 2)}, {0, -1, -1, -1}, {"A:0", "B:1", "E:2", "D:3"}},
    {"unassigning a controller empties its slot", {pad("A", 1), pad("A", -1)}, {0, -1, -1, -1},
     {kEmpty, kEmpty, kEmpty, kEmpty}},
    {"player 0's only controller cannot be unassigned", {pad("A", 0), kb(0, -1), pad("A", -1, 0)}, {-1, -1, -1, -1},
     {"A:0", kEmpty, kEmpty, kEmpty}},
    {"unassigning an unknown id changes nothing", {pad("nobody", -1)}, {0, -1, -1, -1},
     {kEmpty, kEmpty, kEmpty, kEmpty}},
    {"bad arguments are refused",
     {kb(4, 0, 0), kb(1, 4, 0), kb(1, -2, 0), pad("", 1, 0), pad(kLongId.c_str(), 1, 0), pad("A", 4, 0)},
     {0, -1, -1, -1}, {kEmpty, kEmpty, kEmpty, kEmpty}},
};

std::vector<std::string> slots_of(const Settings& s) {
  std::vector<std::string> out;
  // An unused slot thus reads ":-1", the same text as kEmpty.
  for (const ControllerSlot& c : s.controllers) out.push_back(std::string(c.id) + ":" + std::to_string(c.player));
  return out;
}

TEST(InputAssign, Scenarios) {
  settings_test::TempDir dir;
  std::string path = settings_test::file_in(dir.string(), "zizivorazu.conf");
  for (const Scenario& sc : kScenarios) {
    SCOPED_TRACE(sc.name);
    Settings s = defaults();
    ASSERT_TRUE(input_assignments_valid(&s));
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
      const Step& st = sc.steps[i];
      // Taken before the call, because a refused step must leave every described field as it was.
      std::string before = settings_test::describe(s);
      int applied = st.controller ? settings_assign_controller(&s, st.controller, st.player)
                                  : settings_assign_keyboard(&s, st.keyboard, st.player);
      EXPECT_EQ(applied, st.applied) << "step " << i;
      if (!applied) {
        EXPECT_EQ(settings_test::describe(s), before) << "a refused step changed the record";
      }
      // Tested after every step, refused or applied, so a broken state in the middle of a sequence
      // shows up even if a later step would repair it.
      EXPECT_TRUE(input_assignments_valid(&s)) << "step " << i;
      char message[256];
      // Saving is tried on every intermediate state too; each save goes to the same path, so the
      // file of the step before is simply replaced.
      EXPECT_EQ(settings_save(&s, path.c_str(), message, sizeof message), 1) << "every state saves: " << message;
    }
    // Copied into ints so that the owners compare directly with the expected vector.
    std::vector<int> keyboards(s.keyboard_owner, s.keyboard_owner + kKeyboards);
    EXPECT_EQ(keyboards, sc.keyboards);
    EXPECT_EQ(slots_of(s), sc.slots);
  }
}

TEST(InputAssign, Queries) {
  Settings s = defaults();
  ASSERT_EQ(settings_assign_controller(&s, "A", 0), 1);
  ASSERT_EQ(settings_assign_controller(&s, "B", 2), 1);
  // Player 0 still has keyboard 0 from the defaults, so it now owns both kinds of device while
  // player 1 has only keyboard 3.
  ASSERT_EQ(settings_assign_keyboard(&s, 3, 1), 1);
  // Written straight into the record, since unassigning a controller through the call empties its
  // slot and would lose the id. A and B fill slots 0 and 1, so slot 2 is free.
  std::strcpy(s.controllers[2].id, "spare");  // remembered, nobody's

  EXPECT_EQ(settings_controller_player(&s, "B"), 2);
  // A stored id without an owner gives the same -1 as an id found nowhere, so this query cannot
  // tell the two apart.
  EXPECT_EQ(settings_controller_player(&s, "spare"), -1);
  EXPECT_EQ(settings_controller_player(&s, "C"), -1);
  EXPECT_EQ(settings_controller_player(&s, ""), -1);
  EXPECT_EQ(settings_controller_player(&s, nullptr), -1);
  EXPECT_EQ(settings_controller_player(nullptr, "A"), -1);

  EXPECT_STREQ(settings_player_controller(&s, 0), "A");
  EXPECT_STREQ(settings_player_controller(&s, 2), "B");
  // Having no controller and being out of range (4 is one past the last player) both come back as
  // null.
  EXPECT_EQ(settings_player_controller(&s, 1), nullptr);
  EXPECT_EQ(settings_player_controller(&s, 4), nullptr);
  EXPECT_EQ(settings_player_controller(nullptr, 0), nullptr);

  EXPECT_EQ(settings_player_keyboard(&s, 0), 0);
  EXPECT_EQ(settings_player_keyboard(&s, 1), 3);
  EXPECT_EQ(settings_player_keyboard(&s, 2), -1);
  // A player number out of range is answered like a player without a keyboard.
  EXPECT_EQ(settings_player_keyboard(&s, 9), -1);

  EXPECT_TRUE(input_owner_valid(-1));
  EXPECT_TRUE(input_owner_valid(3));
  EXPECT_FALSE(input_owner_valid(4));
  EXPECT_FALSE(input_owner_valid(-2));
  EXPECT_FALSE(input_assignments_valid(nullptr));
  // A null record is refused with 0 even though the other arguments are good.
  EXPECT_EQ(settings_assign_keyboard(nullptr, 0, 0), 0);
  EXPECT_EQ(settings_assign_controller(nullptr, "A", 0), 0);
}

}  // namespace
