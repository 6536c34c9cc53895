// The gameplay zones and their translation, the thumb stick, the publisher
// against a recording pad, the menu pad, the retail pointer, the Skip button
// and the revive prompt.
#include <SDL3/SDL.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tarn/native/revive_prompt.h"
#include "tarn/native/touch_controls.h"
#include "touch_fixture.hpp"

namespace {

using namespace tarn::input;
using pellum::touch::Contact;
using tarn::presentation::HudPlacement;
using tarn::presentation::HudRegions;
using ziz::touch::g_calls;
using ziz::touch::g_refuse;
using ziz::touch::kRecorder;

// Drives the touch controls with hand-made contacts and SDL events, and checks the zones, action
// events, pad calls and pointer records that come out. Zone tests send contacts through a
// TouchControls, while publisher tests hand finished events to a PadPublisher that writes to a
// recording pad. The recorder, the census, the skip offer and the revive prompt are shared by the
// whole process, so the tests using them reset them before they start. Many cases run in sequence
// on one object, so a later expectation depends on the calls above it.
constexpr Viewport k720{1280, 720};

Contact at(std::int64_t id, float x, float y, Phase p) { return {id, {x, y}, p}; }

// The braced list becomes a vector that lives until the call returns. Contacts in one list reach
// the controls in a single call, which is how two fingers are shown acting in the same batch.
std::vector<ActionEvent> route(TouchControls& c, std::initializer_list<Contact> contacts) {
  std::vector<Contact> v(contacts);
  return c.route(v);
}

// Keeps the order of zones(), so comparing the result with a literal list checks the order as well
// as which zones exist.
std::vector<std::uint32_t> zone_ids(const TouchControls& c) {
  std::vector<std::uint32_t> ids;
  for (const auto& z : c.zones()) ids.push_back(z.id);
  return ids;
}

// Gives the first event with that action, or null when there is none. The pointer refers into the
// caller's vector, so it must not be used after that vector is reassigned.
const ActionEvent* find(const std::vector<ActionEvent>& events, TouchAction a) {
  auto it = std::find_if(events.begin(), events.end(), [a](const ActionEvent& e) { return e.action == a; });
  return it == events.end() ? nullptr : &*it;
}

Point centre(const Rect& r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

// A missing zone records a failure but does not stop the test; the caller goes on with an all-zero
// rectangle.
Rect zone_rect(const TouchControls& c, std::uint32_t id) {
  for (const auto& z : c.zones()) {
    if (z.id == id) return z.rect;
  }
  ADD_FAILURE() << "no zone " << id;
  return {};
}

// Two portraits, one potion and two menu buttons, with masks that match: bits 0 and 1 give 3, bit
// 0 alone gives 1. The menu buttons are 40 wide and 50 apart, which leaves room for a third at
// 1100 to 1140 on a 1280 wide window.
HudRegions some_regions() {
  HudRegions r;
  r.portraits[0] = {100, 100, 160, 160};
  r.portraits[1] = {170, 100, 230, 160};
  r.portrait_mask = 3;
  r.potions[0] = {20, 200, 60, 240};
  r.potion_mask = 1;
  r.menu_buttons[0] = {1000, 20, 1040, 60};
  r.menu_buttons[1] = {1050, 20, 1090, 60};
  r.menu_button_mask = 3;
  return r;
}

TEST(TouchZones, ZonesInOrderWithPowersOnlyWhereAnIconIs) {
  TouchControls c;
  c.set_viewport(k720);
  // Without icons no zone from 20 up to 23 exists. The camera, id 2, comes after the other
  // controls in the list, not in numeric order.
  EXPECT_EQ(zone_ids(c), (std::vector<std::uint32_t>{1, 10, 11, 12, 13, 40, 2}));
  c.set_power_icons({5, -1, 7, -1});
  EXPECT_EQ(zone_ids(c), (std::vector<std::uint32_t>{1, 10, 11, 12, 13, 20, 22, 40, 2}));
  // Zones 20 and 22 sit at indexes 5 and 6, after the stick and the four zones 10 to 13. An icon
  // of -1 leaves its power out, so 21 and 23 take no place in the list.
  EXPECT_EQ(c.zones()[5].icon, 5);
  EXPECT_EQ(c.zones()[6].icon, 7);
  EXPECT_FALSE(c.zones().back().drawn) << "the camera is never drawn";
  c.set_hud(some_regions());
  // HUD zones are appended after the camera, with ids counted from 50, 60 and 70 by bit number in
  // their masks.
  EXPECT_EQ(zone_ids(c), (std::vector<std::uint32_t>{1, 10, 11, 12, 13, 20, 22, 40, 2, 50, 51, 60, 70, 71}));
}

// The setter itself returns the releases. A caller that dropped them would leave the stick
// deflected, because the zone it was held in has been rebuilt.
TEST(TouchZones, ChangingAPowerIconReleasesAHeldStickFirst) {
  TouchControls c;
  c.set_viewport(k720);
  // One finger on the stick gives four events, one for each direction, even where a direction's
  // value is 0.
  ASSERT_EQ(route(c, {at(7, 150, 600, Phase::began)}).size(), 4u);
  std::vector<ActionEvent> out = c.set_power_icons({3, -1, -1, -1});
  ASSERT_EQ(out.size(), 4u);
  for (const ActionEvent& e : out) {
    EXPECT_EQ(e.phase, Phase::cancelled);
    EXPECT_EQ(e.zone, 1u);
    EXPECT_EQ(e.value, 0);
  }
}

// One bad rectangle or mask bit drops its whole group and leaves the other two alone. A portrait
// ending at 1281 on a 1280 wide window removes both portraits, and a mask of 17 removes them
// although bit 0 is valid. A bad rectangle whose mask bit is clear, such as the second potion at
// -5, does no harm.
TEST(TouchZones, HudRegionGroupsAreCheckedOneByOne) {
  struct Case {
    const char* name;
    void (*edit)(HudRegions&);
    // Expected zones as bit masks, so 3 means the first two of a group and 0 means the group was
    // dropped.
    std::uint32_t portraits, potions, menu;
  } cases[] = {
      {"all valid", [](HudRegions&) {}, 3, 1, 3},
      {"a portrait one pixel past the width", [](HudRegions& r) { r.portraits[1].right = 1281; }, 0, 1, 3},
      {"a portrait mask of 16", [](HudRegions& r) { r.portrait_mask = 16 | 1; }, 0, 1, 3},
      {"a NaN potion", [](HudRegions& r) { r.potions[0].top = std::numeric_limits<float>::quiet_NaN(); }, 3, 0, 3},
      {"an inverted menu button", [](HudRegions& r) { r.menu_buttons[0].left = 1041; }, 3, 1, 0},
      {"an unset rectangle is not checked", [](HudRegions& r) { r.potions[1].left = -5; }, 3, 1, 3},
  };
  for (const Case& c : cases) {
    TouchControls t;
    t.set_viewport(k720);
    HudRegions r = some_regions();
    c.edit(r);
    t.set_hud(r);
    std::uint32_t got[3] = {};
    for (const auto& z : t.zones()) {
      // Turns zone ids back into mask bits: ids 50 and 51 give 1 and 2, together 3. The upper
      // bounds keep the three groups from running into one another.
      if (z.id >= 50 && z.id < 54) got[0] |= 1u << (z.id - 50);
      if (z.id >= 60 && z.id < 62) got[1] |= 1u << (z.id - 60);
      if (z.id >= 70 && z.id < 72) got[2] |= 1u << (z.id - 70);
    }
    EXPECT_EQ(got[0], c.portraits) << c.name;
    EXPECT_EQ(got[1], c.potions) << c.name;
    EXPECT_EQ(got[2], c.menu) << c.name;
  }
}

// The HUD data is sent again and again during play, and a rebuild would cancel held fingers, so
// equal data has to change nothing.
TEST(TouchZones, IdenticalHudPlacementAndIconsRebuildNothing) {
  TouchControls c;
  c.set_viewport(k720);
  HudPlacement p;
  p.vitals = {20, 20, 300, 60};
  for (Rect& r : p.potions) r = {20, 70, 100, 110};
  for (Rect& r : p.portraits) r = {20, 70, 100, 110};
  c.set_hud(some_regions());
  c.set_hud_placement(&p);
  c.set_power_icons({1, 2, -1, -1});
  // Taken after the setup calls, which may rebuild, so that the later comparison covers just the
  // repeated ones.
  std::uint64_t rebuilds = c.rebuilds();
  ASSERT_EQ(route(c, {at(7, 150, 600, Phase::began)}).size(), 4u);
  EXPECT_TRUE(c.set_hud(some_regions()).empty());
  // The copy has another address, so the controls must compare the contents of the placement and
  // not its pointer.
  HudPlacement copy = p;
  EXPECT_TRUE(c.set_hud_placement(&copy).empty());
  EXPECT_TRUE(c.set_power_icons({1, 2, -1, -1}).empty());
  EXPECT_EQ(c.rebuilds(), rebuilds);
  EXPECT_TRUE(c.stick().active()) << "the held stick survives";
}

// A NaN is unequal even to itself, so a plain comparison with the previous placement would see a
// change on each frame and release the stick each time. Treating such a placement as none keeps it
// equal to the state before, and the loop repeats the call to show that it stays so.
TEST(TouchZones, APlacementWithANonFiniteCoordinateCountsAsNone) {
  TouchControls c;
  c.set_viewport(k720);
  std::uint64_t rebuilds = c.rebuilds();
  HudPlacement p;
  p.potions[1].left = std::numeric_limits<float>::quiet_NaN();
  ASSERT_EQ(route(c, {at(7, 150, 600, Phase::began)}).size(), 4u);
  for (int frame = 0; frame < 3; ++frame) EXPECT_TRUE(c.set_hud_placement(&p).empty()) << frame;
  EXPECT_EQ(c.rebuilds(), rebuilds);
  EXPECT_TRUE(c.stick().active());
}

// The portrait spans 100 to 160 both ways, so a touch at (105, 150) is reported at its centre,
// (130, 130). A single event comes out, where a camera touch would give four.
TEST(TouchZones, APortraitOverTheCameraClicksAtItsCentreAndMovesNoCamera) {
  TouchControls c;
  c.set_viewport(k720);
  c.set_hud(some_regions());
  std::vector<ActionEvent> out = route(c, {at(3, 105, 150, Phase::began)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].action, TouchAction::select_hero_1);
  EXPECT_EQ(out[0].zone, 50u);
  EXPECT_FLOAT_EQ(out[0].position.x, 130);
  EXPECT_FLOAT_EQ(out[0].position.y, 130);
  // (600, 300) lies far outside the portrait, yet the finger still belongs to it until it lifts,
  // so the drag must not turn into camera motion.
  out = route(c, {at(3, 600, 300, Phase::moved)});
  ASSERT_EQ(out.size(), 1u) << "captured by the portrait wherever it moves";
  EXPECT_EQ(out[0].action, TouchAction::select_hero_1);
}

TEST(TouchZones, ACameraDragSaturatesAndItsReleaseZeroesAllFour) {
  TouchControls c;
  c.set_viewport(k720);
  Rect cam = zone_rect(c, 2);
  // The drag length that gives full deflection: 0.22 of the camera zone's shorter side. A drag of
  // 3 * s to the right is capped at 1, and s / 2 upwards, towards smaller y, gives 0.5.
  float s = 0.22f * std::min(cam.right - cam.left, cam.bottom - cam.top);
  route(c, {at(4, 640, 200, Phase::began)});
  std::vector<ActionEvent> out = route(c, {at(4, 640 + 3 * s, 200 - s / 2, Phase::moved)});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_FLOAT_EQ(find(out, TouchAction::camera_right)->value, 1);
  EXPECT_NEAR(find(out, TouchAction::camera_up)->value, 0.5f, 1e-4f);
  EXPECT_FLOAT_EQ(find(out, TouchAction::camera_left)->value, 0);
  // The lift still lies 3 * s from the start, so the zeroes must come from the phase and not from
  // the position.
  out = route(c, {at(4, 640 + 3 * s, 200, Phase::ended)});
  ASSERT_EQ(out.size(), 4u);
  for (const ActionEvent& e : out) EXPECT_EQ(e.value, 0) << touch_action_name(e.action);
}

// With buttons at 1000 and 1050, both 40 wide, the third repeats the step of 50 and spans 1100 to
// 1140. Moving the second to 1210 makes the step 210, which would put a third at 1420, past the
// window's edge. With a single button there is no step to repeat, so the layout's own slot is
// used.
TEST(TouchZones, ThePortMenuButtonFollowsTheGamesMenuButtonsOnlyWhenAThirdFits) {
  struct Case {
    const char* name;
    float second_left;
    std::uint32_t mask;
    bool follows;
  } cases[] = {
      {"both present, room for a third", 1050, 3, true},
      {"only one present", 1050, 1, false},
      {"a third would leave the safe area", 1210, 3, false},
  };
  // Controls without any HUD data give the fallback rectangle that the two refusing cases must
  // match.
  TouchControls plain;
  plain.set_viewport(k720);
  Rect slot = zone_rect(plain, 40);
  for (const Case& c : cases) {
    TouchControls t;
    t.set_viewport(k720);
    HudRegions r = some_regions();
    r.menu_buttons[1] = {c.second_left, 20, c.second_left + 40, 60};
    r.menu_button_mask = c.mask;
    t.set_hud(r);
    Rect got = zone_rect(t, 40);
    if (c.follows) {
      EXPECT_FLOAT_EQ(got.left, 1100) << c.name;
      EXPECT_FLOAT_EQ(got.right, 1140) << c.name;
    } else {
      EXPECT_FLOAT_EQ(got.left, slot.left) << c.name;
      EXPECT_FLOAT_EQ(got.top, slot.top) << c.name;
    }
  }
}

// The stick has one state for both fingers: a new down takes it over, and either lift releases it.
TEST(TouchZones, TwoFingersShareTheOneStick) {
  TouchControls c;
  c.set_viewport(k720);
  route(c, {at(1, 100, 600, Phase::began)});
  std::vector<ActionEvent> out = route(c, {at(1, 100, 600, Phase::moved), at(2, 200, 500, Phase::began)});
  // Two contacts with four directions each.
  ASSERT_EQ(out.size(), 8u);
  EXPECT_FLOAT_EQ(c.stick().origin().x, 200) << "the second down restarts the stick at its start";
  out = route(c, {at(1, 100, 600, Phase::ended)});
  EXPECT_FALSE(c.stick().active()) << "either lift releases the stick";
  ASSERT_EQ(out.size(), 4u);
  for (const ActionEvent& e : out) EXPECT_EQ(e.value, 0);
  // Finger 2 is still down, so its next move starts the stick again. The origin is its down
  // position, x = 200, not the current 280, so the 80 pixels already covered deflect to the right
  // at once.
  out = route(c, {at(2, 280, 500, Phase::moved)});
  EXPECT_TRUE(c.stick().active());
  EXPECT_FLOAT_EQ(c.stick().origin().x, 200) << "restarted from where finger 2 went down";
  EXPECT_GT(find(out, TouchAction::move_right)->value, 0);
}

TEST(TouchZones, ActionNames) {
  EXPECT_STREQ(touch_action_name(TouchAction::forward), "forward");
  EXPECT_STREQ(touch_action_name(TouchAction::port_menu), "port-menu");
  EXPECT_STREQ(touch_action_name(TouchAction::menu_left_trigger), "menu-left-trigger");
  // The cast makes a value without a name, which has to give the fallback string.
  EXPECT_STREQ(touch_action_name(static_cast<TouchAction>(44)), "unknown-action");
}

// Both ids are 1 and the second point stays at (0, 0); just the position and the phase differ
// between drags.
pellum::touch::Event drag(float x, float y, Phase p = Phase::moved) { return {1, 1, {x, y}, {0, 0}, p}; }

// With a travel of 100 the dead zone ends at 8, where the output jumps to 0.33 and then rises in a
// straight line to 1 at 100. A drag of 54 is (54 - 8) / 92 = 0.5 of the way, giving 0.33 + 0.67 *
// 0.5 = 0.665. Past the travel the origin follows the finger: at 300 it has moved to 200, which
// keeps the distance at 100.
TEST(ThumbStick, DeflectionAroundAFloatingOrigin) {
  struct Case {
    const char* name;
    float x;  // travel 100, origin at 0, drag along x
    float want_x, want_origin;
  } cases[] = {
      {"inside the dead zone", 8, 0, 0},
      {"just outside it", 8.01f, 0.33f, 0},
      {"half way", 54, 0.33f + 0.67f * 0.5f, 0},
      {"full travel", 100, 1, 0},
      {"three travels away drags the origin", 300, 1, 200},
  };
  for (const Case& c : cases) {
    ThumbStick s;
    s.set_travel(100);
    s.track(drag(0, 0, Phase::began));
    ThumbStick::Deflection d = s.track(drag(c.x, 0));
    EXPECT_NEAR(d.x, c.want_x, 1e-3f) << c.name;
    EXPECT_NEAR(d.y, 0, 1e-6f) << c.name;
    EXPECT_NEAR(s.origin().x, c.want_origin, 1e-3f) << c.name;
  }
  ThumbStick s;
  s.set_travel(100);
  s.track(drag(0, 0, Phase::began));
  s.track(drag(300, 0));
  // The origin has followed to 200, so a finger at 150 is 50 to its left and the deflection turns
  // negative. With an origin fixed at 0 the same finger would still push fully to the right.
  EXPECT_LT(s.track(drag(150, 0)).x, -0.33f) << "dragging back deflects the other way at once";
  EXPECT_EQ(s.track(drag(150, 0, Phase::ended)).x, 0);
  EXPECT_FALSE(s.active());
  // A negative travel may be set, and tracking with it must then yield 0.
  s.set_travel(-4);
  EXPECT_EQ(s.track(drag(50, 0, Phase::began)).x, 0) << "no travel, no deflection";
}

// Value 0 for the two phases that let go and 1 for the others. The position stays at its default.
ActionEvent press_of(std::int64_t finger, std::uint32_t zone, TouchAction a, Phase p) {
  return {finger, zone, a, p == Phase::ended || p == Phase::cancelled ? 0.0f : 1.0f, {}, p};
}

// The recorder's list, its refusal switch and the census are global, so SetUp clears them before
// each test. The publisher is a member of the fixture, which googletest builds anew for each test,
// so no held zone carries over.
class PadPublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    g_refuse = false;
    touch_census_reset();
  }
  // Events in one list go through a single publish call, so their order within the batch counts.
  void publish(std::initializer_list<ActionEvent> events) {
    std::vector<ActionEvent> v(events);
    pub.publish(v);
  }
  // Empties the recorder as well as reading it, so each expectation sees just the calls since the
  // last take. The "prepare" lines are left out.
  std::vector<std::string> take() { return ziz::touch::take_calls(); }
  PadPublisher pub{&kRecorder};
};

using Calls = std::vector<std::string>;

// The trigger is counted by the zones holding it: 1 after the first power, 2 after the second,
// back to 1 when the first lifts. The pad hears of it only on the steps from 0 to 1 and from 1 to
// 0.
TEST_F(PadPublisherTest, TwoPowersShareTheTriggerUntilBothLift) {
  publish({press_of(1, 20, TouchAction::power_1, Phase::began)});
  EXPECT_EQ(take(), (Calls{"set righttrigger 1.00 -1", "set a 1.00 -1"}));
  publish({press_of(2, 21, TouchAction::power_2, Phase::began), press_of(1, 20, TouchAction::power_1, Phase::moved)});
  EXPECT_EQ(take(), (Calls{"set b 1.00 -1"})) << "the trigger is held already; moves press nothing";
  EXPECT_EQ(pub.references("righttrigger"), 2);
  publish({press_of(1, 20, TouchAction::power_1, Phase::ended)});
  EXPECT_EQ(take(), (Calls{"release a"}));
  publish({press_of(2, 21, TouchAction::power_2, Phase::ended)});
  EXPECT_EQ(take(), (Calls{"release righttrigger", "release b"}));
  // Repeating the release must not take the count below zero, or the next press would no longer
  // reach the pad.
  publish({press_of(2, 21, TouchAction::power_2, Phase::ended)});
  EXPECT_TRUE(take().empty()) << "an unheld zone releases nothing";
  // Three presses (righttrigger, a, b) and three releases. The shared second hold of the trigger
  // and the repeated release add nothing.
  EXPECT_EQ(touch_census_get(TouchCount::button_changes), 6u);
}

TEST_F(PadPublisherTest, CancelledReleasesAtOnceEndedThroughTheReadAwareRelease) {
  publish({press_of(1, 10, TouchAction::light_attack, Phase::began), press_of(2, 11, TouchAction::heavy_attack, Phase::began)});
  // Drops the two presses from the record, so the next expectation holds the releases alone.
  take();
  publish({press_of(1, 10, TouchAction::light_attack, Phase::cancelled), press_of(2, 11, TouchAction::heavy_attack, Phase::ended)});
  EXPECT_EQ(take(), (Calls{"release_now a", "release b"}));
}

TEST_F(PadPublisherTest, AStickReleaseReleasesBothAxesInsteadOfZeroingThem) {
  // The four directions of one stick sample. The publisher joins them into two axes as backward
  // minus forward and right minus left, so forward 0.5 becomes lefty -0.50 and right 0.25 becomes
  // leftx 0.25.
  auto stick = [](Phase p, float fwd, float right) {
    return std::vector<ActionEvent>{{1, 1, TouchAction::forward, fwd, {}, p},
                                    {1, 1, TouchAction::backward, 0, {}, p},
                                    {1, 1, TouchAction::move_left, 0, {}, p},
                                    {1, 1, TouchAction::move_right, right, {}, p}};
  };
  pub.publish(stick(Phase::moved, 0.5f, 0.25f));
  EXPECT_EQ(take(), (Calls{"set lefty -0.50 0", "set leftx 0.25 0"}));
  // The zero values alone would look like a centred stick; it is the ended phase that has to turn
  // them into releases.
  pub.publish(stick(Phase::ended, 0, 0));
  EXPECT_EQ(take(), (Calls{"release lefty", "release leftx"}));
  // Two axis settings and two axis releases.
  EXPECT_EQ(touch_census_get(TouchCount::axis_changes), 4u);
}

// A refused press still counts as held. Otherwise the lift would find nothing to release, and the
// release would not be tried.
TEST_F(PadPublisherTest, RefusalsAreCountedAndTheBookkeepingGoesOn) {
  g_refuse = true;
  publish({press_of(1, 13, TouchAction::jump, Phase::began)});
  publish({press_of(1, 13, TouchAction::jump, Phase::ended)});
  EXPECT_EQ(take(), (Calls{"set y 1.00 -1", "release y"})) << "the release is still tried exactly once";
  EXPECT_EQ(touch_census_get(TouchCount::button_refused), 2u);
  EXPECT_EQ(touch_census_get(TouchCount::button_changes), 0u);
  publish({});
  // Reads g_calls directly, because take() would filter out the very "prepare" line that must be
  // absent.
  EXPECT_TRUE(g_calls.empty()) << "an empty list does not even prepare the pad";
  EXPECT_TRUE(touch_action_buttons(TouchAction::port_menu).empty());
  EXPECT_TRUE(touch_action_buttons(TouchAction::camera_up).empty());
}

TEST(MenuPad, ZonesHitsAndTranslation) {
  MenuControls m;
  m.set_viewport(k720);
  ASSERT_EQ(m.zones().size(), 10u);
  EXPECT_EQ(m.zones()[4].id, 104u);
  EXPECT_EQ(m.zones()[4].action, TouchAction::menu_a);
  Point a = centre(m.zones()[4].rect);
  EXPECT_TRUE(m.hit(a));
  EXPECT_FALSE(m.hit({640, 360})) << "outside all ten";
  // The right edge belongs to the outside, so two zones sharing an edge cannot both claim a point
  // on it.
  EXPECT_FALSE(m.hit({m.zones()[4].rect.right, a.y})) << "half-open";
  std::vector<Contact> down = {at(9, a.x, a.y, Phase::began)};
  std::vector<ActionEvent> out = m.route(down);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].action, TouchAction::menu_a);
  EXPECT_EQ(out[0].value, 1);
  // Cancelling hands back the release of the held button, with value 0, for the caller to pass on.
  out = m.cancel();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].phase, Phase::cancelled);
  EXPECT_EQ(out[0].value, 0);
  // A width of 0 also clears the zones built before, so the point that hit a button earlier now
  // misses.
  m.set_viewport({0, 720});
  EXPECT_TRUE(m.zones().empty()) << "an empty viewport leaves no zones";
  EXPECT_FALSE(m.hit(a));
}

TEST(RetailPointer, OneFingerOwnsThePointer) {
  RetailPointer p;
  EXPECT_TRUE(p.contact(1, {10, 10}, Phase::began));
  EXPECT_FALSE(p.contact(2, {50, 50}, Phase::began)) << "a second finger is refused";
  EXPECT_FALSE(p.contact(2, {55, 55}, Phase::moved));
  EXPECT_TRUE(p.contact(1, {12, 12}, Phase::moved));
  // The press and the owner's move. The second finger's refused contacts left nothing in the
  // queue.
  EXPECT_EQ(p.queued(), 2u);
  EXPECT_TRUE(p.release_if_held());
  // The first call already queued the release and freed the pointer, so a second must not queue
  // another.
  EXPECT_FALSE(p.release_if_held());
  TouchPointer r;
  // Button 1 is a press, -1 a move and 0 a release.
  std::vector<int> buttons;
  while (p.take(r)) buttons.push_back(r.button);
  EXPECT_EQ(buttons, (std::vector<int>{1, -1, 0}));
  // r still holds the last record, so this also needs the failed take that ended the loop to leave
  // r unchanged.
  EXPECT_FLOAT_EQ(r.x, 12) << "released at the last position";
  EXPECT_TRUE(p.contact(2, {5, 5}, Phase::began)) << "free again";
}

TEST(RetailPointer, AClientClickIsMovePressReleaseAtOnePointAndTime) {
  RetailPointer p;
  p.click_client(320, 240);
  TouchPointer r[3];
  for (TouchPointer& x : r) ASSERT_TRUE(p.take(x));
  // Nothing follows the release. The call reuses r[0], which the checks below still read, so a
  // take that fails must not overwrite it.
  EXPECT_FALSE(p.take(r[0]));
  const int want[3] = {-1, 1, 0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r[i].valid, 1);
    EXPECT_EQ(r[i].button, want[i]);
    EXPECT_EQ(r[i].client, 1);
    EXPECT_FLOAT_EQ(r[i].x, 320);
    EXPECT_FLOAT_EQ(r[i].y, 240);
    // The same time on all three records makes the click one instant for the reader.
    EXPECT_EQ(r[i].time, r[0].time);
  }
}

// A thousand moves leave one move record with the newest position, so the queue is 2 long after
// the drag. Lift, press and lift are then kept one by one, which makes 5.
TEST(RetailPointer, MotionFoldsIntoTheMoveBeforeItButPressesNever) {
  RetailPointer p;
  p.contact(1, {0, 0}, Phase::began);
  for (int i = 1; i <= 1000; ++i) p.contact(1, {float(i), 0}, Phase::moved);
  EXPECT_EQ(p.queued(), 2u);
  p.contact(1, {1000, 0}, Phase::ended);
  p.contact(1, {5, 5}, Phase::began);
  p.contact(1, {5, 5}, Phase::ended);
  EXPECT_EQ(p.queued(), 5u);
  TouchPointer r;
  p.take(r);
  p.take(r);
  EXPECT_EQ(r.button, -1);
  EXPECT_FLOAT_EQ(r.x, 1000) << "the later position wins";
}

// The margin is 25.2, or 0.035 of 720, so the right edge is 1280 - 25.2 = 1254.8. Insets move the
// button without changing the margin: 40 on the right gives 1280 - 40 - 25.2 = 1214.8, and 30 at
// the top gives 55.2.
TEST(SkipButton, PlacedInTheTopRightOfTheSafeArea) {
  Rect r = SkipButton::place(k720);
  EXPECT_NEAR(r.left, 1064.72f, 1e-3f);
  EXPECT_NEAR(r.right, 1254.8f, 1e-3f);
  EXPECT_NEAR(r.top, 25.2f, 1e-3f);
  EXPECT_NEAR(r.bottom, 104.4f, 1e-3f);
  Rect inset = SkipButton::place({1280, 720, 10, 30, 40, 0});
  EXPECT_NEAR(inset.right, 1214.8f, 1e-3f);
  EXPECT_NEAR(inset.top, 55.2f, 1e-3f);
}

// The steps share one button and run in order. Consumed says whether this contact belongs to the
// button, pressed whether its owner is still down, so another finger is not consumed while pressed
// stays true.
TEST(SkipButton, PressesOnlyWhileOfferedAndOwnsItsFinger) {
  // The skip offer and its counts are global, so they are reset here and again at the end.
  tarn_cutscene_skip_reset();
  struct Step {
    const char* name;
    int offer;  // -1 unchanged
    std::int64_t finger;
    float x, y;
    Phase phase;
    bool consumed, pressed;
  } steps[] = {
      {"no offer", 0, 1, 1100, 50, Phase::began, false, false},
      {"offered, right edge excluded", 1, 1, 1254.8f, 50, Phase::began, false, false},
      {"offered, inside", -1, 1, 1100, 50, Phase::began, true, true},
      {"another finger", -1, 2, 1100, 50, Phase::began, false, true},
      {"the owner moves out", -1, 1, 10, 700, Phase::moved, true, true},
      {"the owner lifts", -1, 1, 10, 700, Phase::ended, true, false},
      {"a move without a down", -1, 3, 1100, 50, Phase::moved, false, false},
  };
  SkipButton b;
  for (const Step& s : steps) {
    if (s.offer >= 0) tarn_cutscene_skip_offer(s.offer);
    EXPECT_EQ(b.press(s.finger, s.x, s.y, s.phase, k720), s.consumed) << s.name;
    EXPECT_EQ(b.pressed(), s.pressed) << s.name;
  }
  EXPECT_EQ(tarn_cutscene_skip_take_request(), 1) << "the press asked for the skip";
  // One press by the owner counts once; its later move and lift ask for nothing more.
  EXPECT_EQ(tarn_cutscene_skip_counts().accepted, 1u);
  tarn_cutscene_skip_reset();
}

// SDL gives finger positions as fractions of the window from 0 to 1, not in pixels.
SDL_Event finger(SDL_EventType type, std::uint64_t id, float x, float y) {
  SDL_Event e{};
  e.type = type;
  e.tfinger.fingerID = id;
  e.tfinger.x = x;
  e.tfinger.y = y;
  return e;
}

SDL_Event key(SDL_Keycode k, bool repeat) {
  SDL_Event e{};
  e.type = SDL_EVENT_KEY_DOWN;
  e.key.key = k;
  e.key.repeat = repeat;
  return e;
}

SDL_Event shoulder() {
  SDL_Event e{};
  e.type = SDL_EVENT_GAMEPAD_BUTTON_DOWN;
  e.gbutton.button = SDL_GAMEPAD_BUTTON_LEFT_SHOULDER;
  return e;
}

// The prompt is a single object shared by these tests. TearDown puts the real clock back, so that
// a later test does not run on a stopped one.
class RevivePromptTest : public ::testing::Test {
 protected:
  void SetUp() override { revive_prompt().reset(); }
  void TearDown() override {
    revive_prompt().set_clock_for_test(nullptr);
    revive_prompt().reset();
  }
};

// The banner spans 0.30 to 0.70 across and 0.13 to 0.22 down, and its edges count as inside,
// unlike the half-open zones of the touch controls.
TEST_F(RevivePromptTest, TheBannerStrokeAndItsBounds) {
  struct Case {
    const char* name;
    float x, y;
    bool taken;
  } cases[] = {
      {"bottom edge", 0.5f, 0.22f, true},   {"below the bottom edge", 0.5f, 0.221f, false},
      {"top edge", 0.5f, 0.13f, true},      {"left edge", 0.30f, 0.15f, true},
      {"right edge", 0.70f, 0.15f, true},   {"right of it", 0.7001f, 0.15f, false},
  };
  for (const Case& c : cases) {
    RevivePrompt& p = revive_prompt();
    p.reset();
    p.offer("Revive for 200", true);
    EXPECT_EQ(p.handle_event(finger(SDL_EVENT_FINGER_DOWN, 5, c.x, c.y)), c.taken) << c.name;
    // A taken touch must also leave a request, and a refused one must not.
    EXPECT_EQ(p.take_request(), c.taken) << c.name;
  }
  RevivePrompt& p = revive_prompt();
  // The last case above was refused, so its offer still stands and no finger owns the prompt.
  ASSERT_TRUE(p.handle_event(finger(SDL_EVENT_FINGER_DOWN, 5, 0.5f, 0.2f)));
  EXPECT_TRUE(p.handle_event(finger(SDL_EVENT_FINGER_MOTION, 5, 0.9f, 0.9f))) << "the owner's stroke stays";
  EXPECT_FALSE(p.handle_event(finger(SDL_EVENT_FINGER_UP, 6, 0.5f, 0.2f)));
  EXPECT_TRUE(p.handle_event(finger(SDL_EVENT_FINGER_UP, 5, 0.9f, 0.9f)));
  EXPECT_FALSE(p.handle_event(finger(SDL_EVENT_FINGER_UP, 5, 0.9f, 0.9f))) << "ownership ended";
  p.withdraw();
  EXPECT_FALSE(p.handle_event(finger(SDL_EVENT_FINGER_DOWN, 5, 0.5f, 0.2f))) << "nothing offered";
}

// The offer is marked as not affordable, yet F3 and the shoulder still make a request:
// affordability does not block them here.
TEST_F(RevivePromptTest, KeysAndTheShoulder) {
  RevivePrompt& p = revive_prompt();
  EXPECT_FALSE(p.handle_event(shoulder())) << "without an offer it reaches the game";
  EXPECT_FALSE(p.handle_event(key(SDLK_F3, false)));
  EXPECT_FALSE(p.take_request());
  p.offer("Revive", false);
  EXPECT_TRUE(p.handle_event(key(SDLK_F3, false)));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(p.handle_event(key(SDLK_F3, true))) << "repeats are not consumed";
  EXPECT_FALSE(p.handle_event(key(SDLK_F4, false)));
  // Repeats and F4 neither consumed nor cleared the request. Taking it clears it, which is why the
  // next take fails.
  EXPECT_TRUE(p.take_request());
  EXPECT_FALSE(p.take_request());
  // Taking a request does not end the offer, so the shoulder can ask again.
  EXPECT_TRUE(p.handle_event(shoulder()));
  EXPECT_TRUE(p.take_request());
}

// The prompt takes a plain function as its clock, which cannot carry state, so the fake time is
// kept in a global.
std::chrono::steady_clock::time_point g_clock{};
std::chrono::steady_clock::time_point fake_clock() { return g_clock; }

TEST_F(RevivePromptTest, AnnouncementsLastFourSecondsAndWithdrawDropsTheRequest) {
  RevivePrompt& p = revive_prompt();
  // Set before the announcement, so that its start and the later views are measured on the same
  // clock.
  p.set_clock_for_test(fake_clock);
  g_clock = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
  p.announce("Revived");
  g_clock += std::chrono::milliseconds(3999);
  EXPECT_EQ(p.view().announcement, "Revived");
  // Reaches exactly 4000 ms, the first moment at which the text is gone; at 3999 ms it still
  // shows.
  g_clock += std::chrono::milliseconds(1);
  EXPECT_EQ(p.view().announcement, "") << "empty at 4.0 s";
  p.offer("Revive for 200", true);
  RevivePromptView v = p.view();
  EXPECT_TRUE(v.offered);
  EXPECT_TRUE(v.affordable);
  EXPECT_EQ(v.offer_text, "Revive for 200");
  EXPECT_TRUE(p.request());
  // Withdrawing drops the pending request with the offer. If it survived, the next offer would
  // seem accepted without any input.
  p.withdraw();
  EXPECT_FALSE(p.view().offered);
  EXPECT_EQ(p.view().offer_text, "");
  p.offer("Revive for 200", true);
  EXPECT_FALSE(p.take_request()) << "a new offer does not bring the request back";
  p.withdraw();
  EXPECT_FALSE(p.request());
}

}  // namespace
