// The extraction revive: its prices and offer as tables, then the poll on
// the Continue stand-in's party of five standing on synthetic entity tables,
// for each setting with play active or not, the free and paid revives' calls
// and lines, the pad's reach, and the get-up end.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "continue_world.hpp"
#include "guest_world.hpp"
#include "tarn/config/settings_store.h"
#include "tarn/native/autosave.h"
#include "tarn/native/extraction.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/guest_view.h"
#include "tarn/native/revive_prompt.h"
#include "tarn/native/touch_layout.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::cont;
using Rule = tarn::config::ExtractionRevive;

// The price is twice the level's square, never under 200 and never over INT_MAX. Both ends of the
// range are tested as well as the ordinary levels.
TEST(ReviveCost, TwiceTheSquareOfTheLevelButAtLeast200) {
  struct Case {
    int level, cost;
  };
  // Level 10 gives 2 x 100 = 200, just the minimum, so 11 (2 x 121 = 242) is the first level to
  // cost more. The sign is lost in the square: -12 costs the same 288 as 12. 32767 gives
  // 2147352578, which still fits an int; 32768 gives 2^31, one past INT_MAX, and is held there.
  // INT_MIN has no positive int counterpart, so it must not be negated or squared as an int.
  const Case cases[] = {{0, 200}, {1, 200}, {5, 200}, {10, 200}, {11, 242}, {12, 288}, {100, 20000},
                        {-12, 288}, {32767, 2147352578}, {32768, INT_MAX}, {INT_MIN, INT_MAX}};
  for (const Case& c : cases) EXPECT_EQ(tarn::extraction::revive_cost(c.level), c.cost) << c.level;
}

TEST(RevivePlan, StatusTotalAndOffer) {
  struct Case {
    std::vector<int> levels;
    int money;
    std::uint32_t status, total;
    const char* offer;
  };
  // Status 0 means nobody has fallen, 1 that the money is short, 2 that it suffices. Levels 5 and
  // 12 cost 200 + 288 = 488: 487 is refused and 488 accepted, so having exactly the price is
  // enough. In the last row 2147352578 + 200 = 2147352778 stays under INT_MAX, so that total is
  // exact and can be paid, unlike the capped one before it.
  const Case cases[] = {
      {{}, 1000, 0, 0, ""},
      {{5, 12}, 487, 1, 488, "Revive 2 fallen heroes: 488 (not enough money, you have 487)"},
      {{5, 12}, 488, 2, 488, "Revive 2 fallen heroes: 488"},
      {{10}, 200, 2, 200, "Revive 1 fallen hero: 200"},
      {{10}, -5, 1, 200, "Revive 1 fallen hero: 200 (not enough money, you have -5)"},
      // Five levels of 32,768 cost 2^31 each: the total stops at INT32_MAX
      // and is never affordable, not even with INT32_MAX money.
      {{32768, 32768, 32768, 32768, 32768},
       INT_MAX,
       1,
       static_cast<std::uint32_t>(INT_MAX),
       "Revive 5 fallen heroes: 2147483647 (not enough money, you have 2147483647)"},
      {{32767, 1}, INT_MAX, 2, 2147352778u, "Revive 2 fallen heroes: 2147352778"},
  };
  for (const Case& c : cases) {
    // The offer text names the failing row; for the first row it is empty.
    SCOPED_TRACE(c.offer);
    tarn::extraction::RevivePlan plan = tarn::extraction::plan_revive(c.levels, c.money);
    EXPECT_EQ(plan.status, c.status);
    EXPECT_EQ(plan.fallen, c.levels.size());
    EXPECT_EQ(plan.total, c.total);
    EXPECT_EQ(plan.money, c.money);
    EXPECT_EQ(tarn::extraction::offer_text(plan), c.offer);
  }
}

// The party of five (levels 10 to 14) with heroes 2 and 4 fallen, hero 1 on
// the one pad at (1000, 2000, 300); the roster holds the party and three
// more, of whom the seventh has fallen.
class Revive : public ::testing::Test {
 protected:
  // Besides running before each test, this is called again inside the table tests, so it must
  // rebuild everything a case could have changed, the test's own clock included.
  void SetUp() override {
    reset();
    // A step onto a pad leaves the autosave pending, which armed() reads; without this reset one
    // case's step would show in the next.
    tarn::native::autosave_runtime_reset_for_test();
    lay_out_entities(4095, {{1000, 2000, 300}});
    // All five are parked far from the pad first, then hero 0 alone is put on it, so a step can
    // only come from him.
    for (unsigned i = 0; i < CONTINUE_PARTY; ++i) place_hero(i, -5000, -5000, 0);
    place_hero(0, 1000, 2000, 300);
    // Indices count from 0, so these are heroes 2 and 4 with levels 11 and 13. Their prices are 2
    // x 121 = 242 and 2 x 169 = 338, the 580 that the paid tests expect.
    world().actors[1].fallen = world().actors[3].fallen = 1;
    world().money.value = 10000;
    std::uint8_t* roster = world().roster;
    // Eight records of 1272 bytes follow a 4-byte head. Each gets a zero-terminated name at + 336
    // and its actor's address at + 192, so record i belongs to actor i.
    for (unsigned i = 0; i < CONTINUE_PARTY + 3; ++i) {
      std::uint8_t* record = roster + 4 + 1272 * i;
      std::string name = "hero" + std::to_string(i);
      std::memcpy(record + 336, name.c_str(), name.size() + 1);
      std::uint32_t actor = ZIZ_WORLD_AT_I(actors, i);
      std::memcpy(record + 192, &actor, 4);
    }
    // Actors 6 and 7 are both down, but only 6 has no vitality left. The free revive is expected
    // to raise 6 and pass over 7, so being down is not enough to count as fallen.
    world().actors[6].vitality = 0;
    world().actors[6].down = 1;
    world().actors[7].vitality = 5;
    world().actors[7].down = 1;
    now_ = 10;
  }
  // The rule sits in the shared settings store, so every test that polls sets it first.
  void setting(Rule rule) { tarn::config::settings_store()->extraction_revive = rule; }
  // One keyboard poll 0.3 s after the one before, with play active or not.
  void poll(bool active = true, double step = 0.3) {
    // The poll's time is this invented clock, moved on by step. The mark that play is active uses
    // the guest clock instead, and must be made before the poll that looks for it.
    now_ += step;
    if (active) tarn_gameplay_control_hud_drawn(tarn::native::guest_clock_now_s());
    VexmCpu c = cpu();
    tarn::native::extraction_revive_poll(&c, now_);
  }
  // Stepping onto a pad asks for an autosave whatever the revive rule is, so this shows a step
  // even where nobody is revived.
  static bool armed() { return tarn::native::autosave_runtime_policy()->pending != 0; }
  // The receivers of every logged call to callee, in call order. Comparing the whole list checks
  // the number of calls, their targets and their order at once.
  static std::vector<std::uint32_t> ecx_of(std::uint32_t callee) {
    std::vector<std::uint32_t> out;
    for (const ContinueCall& c : calls_of(callee)) out.push_back(c.ecx);
    return out;
  }
  // Logged arguments are plain 32-bit words, so floats are compared by their exact bits.
  static std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
  static std::uint32_t entity(unsigned i) { return ZIZ_WORLD_AT_I(entities, i); }
  static std::uint32_t actor(unsigned i) { return ZIZ_WORLD_AT_I(actors, i); }
  double now_ = 0;
};

TEST_F(Revive, EachSettingWithPlayActiveOrNot) {
  struct Case {
    Rule rule;
    bool active;
    bool stepped, revived;
    const char* offer;  // null: none
  };
  // With play active, off still steps onto the pad and arms the autosave but revives nobody and
  // offers nothing. With play inactive none of the rules does anything.
  const Case cases[] = {
      {Rule::off, true, true, false, nullptr},     {Rule::off, false, false, false, nullptr},
      {Rule::free, true, true, true, nullptr},     {Rule::free, false, false, false, nullptr},
      {Rule::paid, true, true, false, "Revive 2 fallen heroes: 580"},
      {Rule::paid, false, false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.rule)) + (c.active ? " active" : " not active"));
    // The framework runs SetUp once for the whole test; each row needs a fallen pair and an
    // untouched pad of its own.
    SetUp();
    setting(c.rule);
    // A stale offer is withdrawn whatever the setting.
    tarn::input::revive_prompt().offer("stale", true);
    ziz::testing::CaptureLog log;
    // Both polls are 0.3 s apart and so both check the pad. The second finds the hero still
    // standing there and must add nothing.
    poll(c.active);
    poll(c.active);
    EXPECT_EQ(log.all().find("hero 1 steps onto a pad at (1000, 2000, 300)") != std::string::npos, c.stepped)
        << log.all();
    EXPECT_EQ(armed(), c.stepped);
    // Three calls are the two party heroes and the roster's actor 6; six would mean that the
    // second poll had revived again.
    EXPECT_EQ(calls_of(CALLEE_LIFE).size(), c.revived ? 3u : 0u);
    tarn::input::RevivePromptView view = tarn::input::revive_prompt().view();
    EXPECT_EQ(view.offered, c.offer != nullptr);
    if (c.offer) {
      EXPECT_EQ(view.offer_text, c.offer);
      EXPECT_TRUE(view.affordable);
    }
    // Paid has only made its offer here: no money moves until the player accepts.
    EXPECT_EQ(calls_of(CALLEE_SET_MONEY).size(), 0u);
  }
}

TEST_F(Revive, FreeRevivesOnceOnStepping) {
  setting(Rule::free);
  ziz::testing::CaptureLog log;
  poll();
  // The fallen party heroes stand up at full health, everyone gets full
  // health and energy, the roster's other fallen hero lives again.
  EXPECT_EQ(ecx_of(CALLEE_LIFE), (std::vector<std::uint32_t>{actor(1), actor(3), actor(6)}));
  // Only the two party heroes get up. Actor 6 is given life above but has no get-up call.
  std::vector<ContinueCall> up = calls_of(CALLEE_GET_UP);
  ASSERT_EQ(up.size(), 2u);
  for (unsigned k = 0; k < 2; ++k) {
    EXPECT_EQ(up[k].ecx, entity(k == 0 ? 1 : 3));
    EXPECT_EQ(up[k].args[0], 0u);
    EXPECT_EQ(up[k].args[1], 0x4B1Du);
    // A free revive passes 1.0 here; the paid one passes 0.5 in the same place.
    EXPECT_EQ(up[k].args[2], bits(1.0f));
    EXPECT_EQ(up[k].args[3], 1u);
    EXPECT_EQ(up[k].args[4], 0u);
  }
  // Heroes are handled one after another, not in two passes. The fallen ones appear twice in a
  // row, once for the revive, as in the paid test, and once for the filling up that the standing
  // heroes get too.
  EXPECT_EQ(ecx_of(CALLEE_SET_HEALTH),
            (std::vector<std::uint32_t>{entity(0), entity(1), entity(1), entity(2), entity(3), entity(3), entity(4)}));
  EXPECT_EQ(ecx_of(CALLEE_SET_ENERGY), (std::vector<std::uint32_t>{entity(0), entity(1), entity(2), entity(3), entity(4)}));
  // Hero 3 had not fallen, so these values show that standing heroes are filled up as well.
  EXPECT_EQ(world().entities[2].health, bits(102.0f));
  EXPECT_EQ(world().entities[2].energy, bits(52.0f));
  // The 8 is the whole roster SetUp laid out, the party's five records included; the 1 is actor 6.
  EXPECT_NE(log.all().find("free: restored 5 party heroes (2 revived), revived 1 of 8 other characters"),
            std::string::npos)
      << log.all();
  tarn::native::ExtractionRevive& r = tarn::native::extraction_revive();
  EXPECT_TRUE(r.is_getting_up(entity(1)));
  EXPECT_TRUE(r.is_getting_up(entity(3)));
  EXPECT_FALSE(r.is_getting_up(entity(0)));
  // Still on the pad: nothing more.
  clear_log();
  // A third hero falls while hero 1 stays on the pad. The free revive hangs on the step, not on
  // standing there, so two more polls leave him down.
  world().actors[2].fallen = 1;
  poll();
  poll();
  EXPECT_EQ(calls_of(CALLEE_LIFE).size(), 0u);
  // Off the pad: said, and the getting-up list is emptied.
  log.clear();
  place_hero(0, -5000, -5000, 0);
  poll();
  // The line for leaving carries zeros for hero and place, whereas the lines for stepping count
  // heroes from 1: index 4 below is "hero 5".
  EXPECT_NE(log.all().find("hero 0 left a pad at (0, 0, 0)"), std::string::npos) << log.all();
  EXPECT_FALSE(r.is_getting_up(entity(1)));
  // Back on it: a revive again.
  place_hero(4, 1000, 2000, 300);
  poll();
  EXPECT_NE(log.all().find("hero 5 steps onto a pad at (1000, 2000, 300)"), std::string::npos) << log.all();
  // The log was cleared after the first revive, so this holds only the second one: entity 2, who
  // fell in between. Heroes 2 and 4 are up by now and are not raised again.
  EXPECT_EQ(ecx_of(CALLEE_GET_UP), (std::vector<std::uint32_t>{entity(2)}));
}

TEST_F(Revive, TheChecksComeAQuarterSecondApart) {
  setting(Rule::free);
  poll(true, 0.3);
  // Reading the party list stands for a full check; a poll that comes too early makes no such
  // call.
  std::size_t reads = calls_of(CALLEE_PARTY_LIST).size();
  poll(true, 0.1);
  poll(true, 0.1);
  EXPECT_EQ(calls_of(CALLEE_PARTY_LIST).size(), reads);
  // The two polls before add up to 0.2 s and are skipped. This one makes 0.26 s since the last
  // check, clear of how a sum of exactly 0.25 would round.
  poll(true, 0.06);
  EXPECT_GT(calls_of(CALLEE_PARTY_LIST).size(), reads);
}

TEST_F(Revive, AFailedRosterReadIsSaidAndThePartyStillRevived) {
  setting(Rule::free);
  // The poll finds the character table through the word at 0x0071770C; aimed at 0x00001000 the
  // read fails. The party is reached another way, through the party list, and so does not depend
  // on it.
  guest_write32(0x0071770C, 0x00001000);
  ziz::testing::CaptureLog log;
  poll();
  EXPECT_NE(log.all().find("free: the character table read failed at 0x0000"), std::string::npos) << log.all();
  EXPECT_NE(log.all().find("free: restored 5 party heroes (2 revived), revived 0 of 0 other characters"),
            std::string::npos)
      << log.all();
  // Actor 6 is missing here, since he is known only through the roster.
  EXPECT_EQ(ecx_of(CALLEE_LIFE), (std::vector<std::uint32_t>{actor(1), actor(3)}));
}

TEST_F(Revive, PaidOffersAndRevivesTheMomentThePlayerAccepts) {
  setting(Rule::paid);
  // The offer has to stand before the player can accept it, so one ordinary poll comes first.
  poll();
  tarn::input::RevivePromptView view = tarn::input::revive_prompt().view();
  ASSERT_TRUE(view.offered);
  EXPECT_EQ(view.offer_text, "Revive 2 fallen heroes: 580");
  ASSERT_TRUE(tarn::input::revive_prompt().request());
  clear_log();
  ziz::testing::CaptureLog log;
  // An accepted offer is acted on 0.01 s after the last check: it does not wait for the next
  // quarter second.
  poll(true, 0.01);  // inside the quarter second
  EXPECT_EQ(ecx_of(CALLEE_SET_MONEY), (std::vector<std::uint32_t>{ZIZ_WORLD_AT(money)}));
  // 10000 - 580 = 9420, paid in one call on the money object.
  EXPECT_EQ(calls_of(CALLEE_SET_MONEY)[0].args[0], 9420u);
  EXPECT_EQ(world().money.value, 9420);
  // Paying covers the party alone: the roster's fallen actor 6 stays down.
  EXPECT_EQ(ecx_of(CALLEE_LIFE), (std::vector<std::uint32_t>{actor(1), actor(3)}));
  std::vector<ContinueCall> up = calls_of(CALLEE_GET_UP);
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(up[0].args[2], bits(0.5f));
  // Only the two revived heroes have their health set, once each, and nobody's energy is touched.
  EXPECT_EQ(ecx_of(CALLEE_SET_HEALTH), (std::vector<std::uint32_t>{entity(1), entity(3)}));
  EXPECT_EQ(calls_of(CALLEE_SET_ENERGY).size(), 0u);
  EXPECT_EQ(tarn::input::revive_prompt().view().announcement, "Revived 2 for 580");
  EXPECT_NE(log.all().find("paid: revived 2 for 580, money 10000 -> 9420"), std::string::npos) << log.all();
  // A paid revive is not put on the getting-up list, so the end of the get-up keeps the value the
  // game passes.
  EXPECT_FALSE(tarn::native::extraction_revive().is_getting_up(entity(1)));
  // Nobody fallen now: the offer goes.
  poll();
  EXPECT_FALSE(tarn::input::revive_prompt().view().offered);
}

TEST_F(Revive, PaidWithTooLittleMoneyRefuses) {
  setting(Rule::paid);
  world().money.value = 500;
  poll();
  tarn::input::RevivePromptView view = tarn::input::revive_prompt().view();
  EXPECT_EQ(view.offer_text, "Revive 2 fallen heroes: 580 (not enough money, you have 500)");
  EXPECT_FALSE(view.affordable);
  // The prompt takes the request although the offer is not affordable; the refusal comes from the
  // next poll, which announces it and logs it.
  ASSERT_TRUE(tarn::input::revive_prompt().request());
  ziz::testing::CaptureLog log;
  poll(true, 0.01);
  EXPECT_EQ(tarn::input::revive_prompt().view().announcement, "Not enough money: reviving costs 580, you have 500");
  EXPECT_NE(log.all().find("paid: refused, cost 580 money 500"), std::string::npos) << log.all();
  EXPECT_EQ(calls_of(CALLEE_SET_MONEY).size(), 0u);
  EXPECT_EQ(calls_of(CALLEE_LIFE).size(), 0u);
  // No money object is no money.
  world().no_money = 1;
  // A full 0.3 s step, so that the offer is worked out again with the money read as 0.
  poll();
  EXPECT_EQ(tarn::input::revive_prompt().view().offer_text,
            "Revive 2 fallen heroes: 580 (not enough money, you have 0)");
}

TEST_F(Revive, TheLevelIsTheSignedLowHalfOfEAX) {
  setting(Rule::paid);
  world().characters[1].level = 1000;
  // 2 x 9 = 18 is raised to the minimum of 200. Read without its sign, -3 would be 65533 and push
  // the total to the INT_MAX cap.
  world().characters[3].level = -3;
  poll();
  // 2 x 1000^2, and 200 for -3: the stand-in's upper half 0xBEEF is not read.
  EXPECT_EQ(tarn::input::revive_prompt().view().offer_text,
            "Revive 2 fallen heroes: 2000200 (not enough money, you have 10000)");
}

TEST_F(Revive, ThePadsReach) {
  struct Case {
    const char* name;
    float dx, dy, dz;
    const char* definition;
    bool on;
  };
  // Each axis is tested by itself and its limit counts as on: 120 across in both x and y is about
  // 170 in a straight line and still on the pad. The definition must start with "xtraction_point";
  // anything may follow, but nothing may come before.
  const Case cases[] = {
      {"120 across and 72 above", 120, -120, 72, "xtraction_point_a", true},
      {"72 below", 0, 0, -72, "xtraction_point_a", true},
      {"120.5 across", 120.5f, 0, 0, "xtraction_point_a", false},
      {"72.5 above", 0, 0, 72.5f, "xtraction_point_a", false},
      {"a letter in front", 0, 0, 0, "extraction_point", false},
      {"exactly the prefix", 0, 0, 0, "xtraction_point", true},
      {"one letter short", 0, 0, 0, "xtraction_poin", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // With the rule off a step still arms the autosave, so the reach can be tested without any
    // revive.
    setting(Rule::off);
    lay_out_entities(4095, {{1000, 2000, 300, c.definition}});
    place_hero(0, 1000 + c.dx, 2000 + c.dy, 300 + c.dz);
    poll();
    EXPECT_EQ(armed(), c.on);
    EXPECT_EQ(calls_of(CALLEE_LIFE).size(), 0u);
  }
}

TEST_F(Revive, ThePadsAmongTheLiveEntitiesInOrder) {
  lay_out_entities(4095, {{1, 2, 3}, {4, 5, 6, "extraction_point"}, {7, 8, 9, "xtraction_point_b"}});
  std::vector<tarn::native::ExtractionPad> pads = tarn::native::extraction_pad_positions(tarn::native::LiveGuestMemory());
  // The entity without a definition of its own is a pad by default and the third has a suffix. The
  // middle one starts with the wrong letter and is left out without disturbing the order.
  ASSERT_EQ(pads.size(), 2u);
  EXPECT_EQ(pads[0].x, 1);
  EXPECT_EQ(pads[1].z, 9);
}

TEST_F(Revive, TheGetUpEndFinishesAFreeReviveAtFullHealth) {
  tarn::native::ExtractionRevive& r = tarn::native::extraction_revive();
  // The mark is set by hand here, in place of a free revive.
  r.set_getting_up(entity(1), true);
  world().entities[1].getting_up = 1;
  // The marked hero's 0.25 is replaced by 1.0; the unmarked one's goes through as it came.
  get_up_end(entity(1), 0.25f);
  get_up_end(entity(2), 0.25f);
  std::vector<ContinueCall> ends = calls_of(CALLEE_GET_UP_END);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].ecx, entity(1));
  EXPECT_EQ(ends[0].args[1], bits(1.0f));
  EXPECT_EQ(ends[1].args[1], bits(0.25f));
  // Marked while the get-up lasts; unmarked once + 0x60C reads 0.
  EXPECT_TRUE(r.is_getting_up(entity(1)));
  world().entities[1].getting_up = 0;
  // The flag is already 0, but this call still gets 1.0: the mark is dropped only after it has
  // been used, and the next call passes 0.25 again.
  get_up_end(entity(1), 0.25f);
  EXPECT_EQ(calls_of(CALLEE_GET_UP_END).back().args[1], bits(1.0f));
  EXPECT_FALSE(r.is_getting_up(entity(1)));
  get_up_end(entity(1), 0.25f);
  EXPECT_EQ(calls_of(CALLEE_GET_UP_END).back().args[1], bits(0.25f));
}

TEST_F(Revive, OffEmptiesTheGettingUpListAtEveryPoll) {
  tarn::native::ExtractionRevive& r = tarn::native::extraction_revive();
  r.set_getting_up(entity(1), true);
  setting(Rule::off);
  // Play is not active in this poll, so the list is emptied before anything that depends on play.
  poll(false);
  EXPECT_FALSE(r.is_getting_up(entity(1)));
}

}  // namespace
