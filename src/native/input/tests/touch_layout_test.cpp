// The touch layout's golden tables, its scale and refusals, the port-menu
// button's placement against the HUD, the menu pad, and the gameplay gate.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "touch_internal.hpp"

namespace {

using namespace tarn::presentation;

// Checks the touch layout against worked-out rectangles, then the gate that says whether gameplay
// has control. A viewport and an optional HUD placement go into layout_scale for the sizes and
// into layout_build for the rectangles, and expect_rect compares the results within a thousandth
// of a pixel. The layout cases stand alone, while the gate keeps global state and is stepped
// through in order between two resets.
constexpr float kEps = 1e-3f;

// The numbers come as left, top, right, bottom. Failures do not stop the test, so a wrong
// rectangle reports each bad edge.
void expect_rect(const Rect& r, float l, float t, float rr, float b, const char* what) {
  EXPECT_NEAR(r.left, l, kEps) << what;
  EXPECT_NEAR(r.top, t, kEps) << what;
  EXPECT_NEAR(r.right, rr, kEps) << what;
  EXPECT_NEAR(r.bottom, b, kEps) << what;
}

// Width alone, which is enough for the square controls it is used on.
float side(const Rect& r) { return r.right - r.left; }

// Portraits, potions and vitals at given rectangles; the eighth unread.
HudPlacement placement(Rect vitals, Rect potions, Rect portraits) {
  HudPlacement p;
  p.vitals = vitals;
  p.potions[0] = p.potions[1] = potions;
  for (Rect& r : p.portraits) r = portraits;
  // Far outside any window, so a layout that did read this rectangle would stand out in the
  // results.
  p.party = {-1000, -1000, -1000, -1000};
  return p;
}

// At 720 the expected sizes are fixed shares: 43.2 is 0.06, 273.6 is 0.38, 118.8 is 0.165 and 18
// is 0.025. The stick runs from 43.2 to 43.2 + 273.6 = 316.8 and ends at 720 - 43.2 = 676.8.
TEST(TouchLayout, A1280By720WindowWithoutInsetsOrPlacement) {
  LayoutViewport v{1280, 720};
  LayoutScale s;
  ASSERT_EQ(layout_scale(v, nullptr, &s), 1);
  EXPECT_FLOAT_EQ(s.L, 720);
  EXPECT_NEAR(s.M, 43.2f, kEps);
  EXPECT_NEAR(s.B, 273.6f, kEps);
  EXPECT_NEAR(s.S, 118.8f, kEps);
  EXPECT_NEAR(s.G, 18, kEps);
  EXPECT_FLOAT_EQ(s.k, 1);
  Rect r[kLayoutSlots];
  ASSERT_EQ(layout_build(v, nullptr, r), 1);
  // Slots 0 to 2 mirror the HUD, so without a placement they are empty.
  for (int i = 0; i < 3; ++i) expect_rect(r[i], 0, 0, 0, 0, layout_slot_name(i));
  expect_rect(r[kSlotStick], 43.2f, 403.2f, 316.8f, 676.8f, "stick");
  // Cluster centre (1280 - 43.2 - 187.2, 720 - 43.2 - 187.2), d = 127.8.
  expect_rect(r[kSlotLightAttack], 990.2f, 558.0f, 1109.0f, 676.8f, "light-attack");
  // One d left of the cluster centre: 1049.6 - 127.8 = 921.8, and half a side of 59.4 each way
  // gives 862.4 to 981.2.
  expect_rect(r[kSlotJump], 862.4f, 430.2f, 981.2f, 549.0f, "jump");
  // The port-menu button: P = 60 right of the centre, G / 4 further.
  expect_rect(r[kSlotPortMenu], 704.5f, 18, 764.5f, 78, "port-menu");
  // The stick answers in the lower left quarter of the window, far beyond its drawn square.
  Rect reach = layout_stick_reach(v, r);
  expect_rect(reach, 0, 360, 640, 720, "reach");
}

TEST(TouchLayout, ANarrowAreaScalesEveryControlByOneFactorBelowOne) {
  LayoutViewport v{600, 720};
  LayoutScale s;
  ASSERT_EQ(layout_scale(v, nullptr, &s), 1);
  EXPECT_LT(s.k, 1);
  EXPECT_GT(s.k, 0);
  Rect r[kLayoutSlots];
  ASSERT_EQ(layout_build(v, nullptr, r), 1);
  EXPECT_NEAR(side(r[kSlotStick]), s.B * s.k, kEps);
  // Relies on the attack and power slots being numbered without a gap. The sides are compared with
  // the scale's own values, so one k must fit both the stick and the buttons.
  for (int i = kSlotLightAttack; i <= kSlotPower4; ++i) EXPECT_NEAR(side(r[i]), s.S * s.k, kEps) << layout_slot_name(i);
  // Everything inside the window.
  for (int i = kSlotStick; i <= kSlotPower4; ++i) {
    EXPECT_GE(r[i].left, -kEps) << layout_slot_name(i);
    EXPECT_LE(r[i].right, 600 + kEps) << layout_slot_name(i);
  }
}

// Portraits ending at 500 leave 220 pixels down to the window's bottom. A full-size cluster would
// reach up to 489.6 - 187.2 = 302.4, so k has to drop below 1.
TEST(TouchLayout, LowPortraitsKeepThePowerArcBelowThem) {
  LayoutViewport v{1280, 720};
  HudPlacement p = placement({20, 20, 300, 60}, {20, 70, 100, 110}, {900, 420, 1200, 500});
  LayoutScale s;
  ASSERT_EQ(layout_scale(v, &p, &s), 1);
  EXPECT_LT(s.k, 1);
  Rect r[kLayoutSlots];
  ASSERT_EQ(layout_build(v, &p, r), 1);
  expect_rect(r[kSlotPortraits], 900, 420, 1200, 500, "portraits");
  for (int i = kSlotPower1; i <= kSlotPower4; ++i) EXPECT_GE(r[i].top, 500 - kEps) << layout_slot_name(i);
}

// A caller may keep its previous rectangles when the result is 0, because a refused layout writes
// nothing. Left and right insets of 640 use up the 1280 width, and potions ending at 700 pass the
// usable bottom of 720 - 40 = 680.
TEST(TouchLayout, RefusalsLeaveTheOutputUntouched) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    LayoutViewport v;
    bool with_placement;
    HudPlacement p;
  } cases[] = {
      {"NaN width", {nan, 720}, false, {}},
      {"infinite inset", {1280, 720, 0, 0, 0, inf}, false, {}},
      {"empty usable area", {1280, 720, 640, 0, 640, 0}, false, {}},
      // k would be 0 or negative: every rectangle empty or inverted.
      {"portraits at the usable bottom", {1280, 720}, true, placement({}, {}, {900, 600, 1200, 720})},
      {"potions below the usable bottom", {1280, 720, 0, 0, 0, 40}, true, placement({}, {20, 650, 100, 700}, {})},
  };
  for (const Case& c : cases) {
    Rect r[kLayoutSlots];
    // A mark no layout here would produce, so any write shows up.
    for (Rect& x : r) x = {7, 7, 7, 7};
    EXPECT_EQ(layout_build(c.v, c.with_placement ? &c.p : nullptr, r), 0) << c.name;
    for (const Rect& x : r) expect_rect(x, 7, 7, 7, 7, c.name);
    // The menu pad takes no placement, so the cases that fail because of one do not apply to it.
    if (!c.with_placement) {
      Rect m[kMenuSlots];
      for (Rect& x : m) x = {7, 7, 7, 7};
      EXPECT_EQ(layout_build_menu(c.v, m), 0) << c.name;
      for (const Rect& x : m) expect_rect(x, 7, 7, 7, 7, c.name);
    }
  }
  EXPECT_EQ(layout_build({1280, 720}, nullptr, nullptr), 0);
  EXPECT_EQ(layout_build_menu({1280, 720}, nullptr), 0);
}

TEST(TouchLayout, ThePortMenuCandidateMayTouchTheVitalsButNotOverlapThem) {
  // x0 = 704.5, P = 60: the candidate spans 704.5 .. 764.5 x 18 .. 78.
  struct Case {
    const char* name;
    Rect vitals;
    bool candidate;
  } cases[] = {
      {"touching on its right", {764.5f, 10, 900, 60}, true},
      {"touching below", {600, 78, 900, 120}, true},
      {"overlapping", {760, 10, 900, 60}, false},
  };
  for (const Case& c : cases) {
    HudPlacement p = placement(c.vitals, {20, 80, 100, 120}, {1000, 20, 1260, 140});
    Rect r[kLayoutSlots];
    ASSERT_EQ(layout_build({1280, 720}, &p, r), 1) << c.name;
    if (c.candidate) {
      expect_rect(r[kSlotPortMenu], 704.5f, 18, 764.5f, 78, c.name);
    } else {
      // The fallback keeps x and starts a quarter of G under the portraits: 140 + 18 / 4 = 144.5,
      // and 60 more gives 204.5.
      expect_rect(r[kSlotPortMenu], 704.5f, 144.5f, 764.5f, 204.5f, c.name);  // below the portraits
    }
  }
}

// The last two squares sit one side and one gap above the upper buttons: 361.8 - 118.8 - 18 = 225.
TEST(TouchLayout, TheMenuPadsTenSquares) {
  Rect m[kMenuSlots];
  ASSERT_EQ(layout_build_menu({1280, 720}, m), 1);
  // S = 118.8, d = 127.8, R = 187.2; clusters at x 230.4 and 1049.6, y 489.6.
  const float centres[kMenuSlots][2] = {{230.4f, 361.8f}, {230.4f, 617.4f}, {102.6f, 489.6f}, {358.2f, 489.6f},
                                        {1049.6f, 617.4f}, {1177.4f, 489.6f}, {921.8f, 489.6f}, {1049.6f, 361.8f},
                                        {230.4f, 225.0f}, {1049.6f, 225.0f}};
  for (int i = 0; i < kMenuSlots; ++i) {
    expect_rect(m[i], centres[i][0] - 59.4f, centres[i][1] - 59.4f, centres[i][0] + 59.4f, centres[i][1] + 59.4f,
                menu_slot_name(i));
  }
}

TEST(TouchLayout, NamesAndTheOverlapRule) {
  EXPECT_STREQ(layout_slot_name(0), "vitals");
  EXPECT_STREQ(layout_slot_name(12), "port-menu");
  // Slots run from 0 to 12, so 13 is the first index outside; the menu names below must handle a
  // negative index too.
  EXPECT_STREQ(layout_slot_name(13), "invalid-slot");
  EXPECT_STREQ(menu_slot_name(9), "right-shoulder");
  EXPECT_STREQ(menu_slot_name(-1), "invalid-slot");
  EXPECT_EQ(layout_slot_is_hud(2), 1);
  EXPECT_EQ(layout_slot_is_hud(3), 0);
  // A shared edge is no overlap, while a tenth of a pixel in both directions is.
  EXPECT_EQ(layout_rects_overlap({0, 0, 10, 10}, {10, 0, 20, 10}), 0);
  EXPECT_EQ(layout_rects_overlap({0, 0, 10, 10}, {9.9f, 9.9f, 20, 20}), 1);
}

TEST(GameplayGate, AnswersAndCountsEachOne) {
  tarn_gameplay_control_reset();
  struct Step {
    const char* name;
    double draw;  // < 0: no draw before the question
    int lock;     // -1: unchanged
    double now;
    int want;
  } steps[] = {
      {"never seen", -1, -1, 5, 0},
      {"drawn now", 10, -1, 10, 3},
      {"exactly 0.25 s later", -1, -1, 10.25, 3},
      {"just past 0.25 s", -1, -1, 10.2500001, 1},
      {"cutscene locked", 20, 1, 20.1, 2},
      {"lock cleared", -1, 0, 20.1, 3},
  };
  for (const Step& s : steps) {
    // The draw and the lock are applied before the question, and what they set carries over to the
    // steps that leave them out.
    if (s.draw >= 0) tarn_gameplay_control_hud_drawn(s.draw);
    if (s.lock >= 0) tarn_gameplay_control_set_cutscene_locked(s.lock);
    EXPECT_EQ(tarn_gameplay_control_state(s.now), s.want) << s.name;
  }
  EXPECT_EQ(tarn_gameplay_control_active(20.1), 1);
  EXPECT_EQ(tarn_gameplay_control_answers(0), 1u);
  EXPECT_EQ(tarn_gameplay_control_answers(1), 1u);
  EXPECT_EQ(tarn_gameplay_control_answers(2), 1u);
  // Three steps answered 3, and the question through tarn_gameplay_control_active above counts as
  // the fourth.
  EXPECT_EQ(tarn_gameplay_control_answers(3), 4u);
  EXPECT_EQ(tarn_gameplay_control_answers(4), 0u);
  EXPECT_STREQ(tarn_gameplay_control_name(2), "cutscene-locked");
  EXPECT_STREQ(tarn_gameplay_control_name(4), "invalid");
  tarn_gameplay_control_reset();
  // The reset forgets the draw at 20, so the same moment now gives 0, and the counts start again.
  EXPECT_EQ(tarn_gameplay_control_state(20.1), 0);
  EXPECT_EQ(tarn_gameplay_control_answers(3), 0u);
}

}  // namespace
