// The mobile HUD placement: when it is in force, its golden rectangles, the
// limits that size each group, the row's top edge and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "tarn/config/hud.h"
#include "tarn/native/touch_layout.h"

namespace {

using namespace tarn::presentation;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Percentages: the scales of the vitals, the potions and the portraits, then the inset as a share
// of the short side, so 2 gives 21.6 at 1080.
TarnHudSettings defaults() { return {TARN_HUD_LAYOUT_AUTO, 100, 100, 100, 2}; }

// Compares without tolerance, so even a reordering of the float arithmetic shows up. That is why
// the golden numbers carry up to nine significant digits, enough to name one float.
void expect_rect(const Rect& got, Rect want, const std::string& what) {
  EXPECT_EQ(got.left, want.left) << what;
  EXPECT_EQ(got.top, want.top) << what;
  EXPECT_EQ(got.right, want.right) << what;
  EXPECT_EQ(got.bottom, want.bottom) << what;
}

TEST(HudLayout, MobileIsChosenOrAutomaticWhileTouchIsActive) {
  struct Case {
    TarnHudLayout layout;
    int touch, want;
  } cases[] = {{TARN_HUD_LAYOUT_MOBILE, 0, 1}, {TARN_HUD_LAYOUT_MOBILE, 1, 1}, {TARN_HUD_LAYOUT_RETAIL, 1, 0},
               {TARN_HUD_LAYOUT_RETAIL, 0, 0}, {TARN_HUD_LAYOUT_AUTO, 1, 1},   {TARN_HUD_LAYOUT_AUTO, 0, 0}};
  for (const Case& c : cases) {
    TarnHudSettings s = defaults();
    s.layout = c.layout;
    EXPECT_EQ(hud_layout_mobile(&s, c.touch), c.want) << tarn_hud_layout_name(c.layout) << " touch " << c.touch;
  }
  // Null settings answer 0 even while touch is active.
  EXPECT_EQ(hud_layout_mobile(nullptr, 1), 0);
}

// 1920 x 1080 at the defaults: e 21.6, V 453.6 high 106.73, P 162, N 172.8.
TEST(HudLayout, TheGoldenPlacementOfA1080pWindow) {
  TarnHudSettings s = defaults();
  HudPlacement p;
  // The -1 asks for no particular top edge, so the row starts at the inset. The vitals end at
  // 128.33 and the potions begin one inset lower, at 149.93. The second potion starts one inset
  // after the first, at 183.6 + 21.6 = 205.2.
  ASSERT_EQ(hud_layout_build({1920, 1080}, &s, -1, &p), 1);
  expect_rect(p.vitals, {21.6000004f, 21.6000004f, 475.199982f, 128.329407f}, "vitals");
  expect_rect(p.potions[0], {21.6000004f, 149.929413f, 183.600006f, 311.929413f}, "health potion");
  expect_rect(p.potions[1], {205.200012f, 149.929413f, 367.200012f, 311.929413f}, "energy potion");
  // The portraits adjoin and are set from the right: the last ends at 1920 - 21.6 = 1898.4, and 4
  // * 172.8 to the left of that is 1207.2. Shared edges are separate floats and can differ in the
  // last place, as 1725.6001 and 1725.59998 do.
  const Rect portraits[4] = {{1207.19995f, 21.6000004f, 1380, 194.400009f},
                             {1380, 21.6000004f, 1552.80005f, 194.400009f},
                             {1552.80005f, 21.6000004f, 1725.6001f, 194.400009f},
                             {1725.59998f, 21.6000004f, 1898.40002f, 194.400009f}};
  for (int i = 0; i < 4; ++i) expect_rect(p.portraits[i], portraits[i], "portrait " + std::to_string(i));
  // An empty rectangle outside the window, so the party group takes no space in this layout.
  expect_rect(p.party, {-1000, -1000, -1000, -1000}, "party");
  EXPECT_NEAR(p.vitals.right - p.vitals.left, 453.6f, 1e-3f);
  EXPECT_NEAR(p.vitals.bottom - p.vitals.top, 106.73f, 1e-2f);
  EXPECT_NEAR(p.potions[0].right - p.potions[0].left, 162.0f, 1e-3f);
  EXPECT_NEAR(p.portraits[0].right - p.portraits[0].left, 172.8f, 1e-3f);
}

// Which limit sizes a group: the short side, or 40 % of the row.
TEST(HudLayout, EachGroupIsHeldToTheShortSideOrTheSpan) {
  struct Case {
    const char* name;
    LayoutViewport v;
    TarnHudSettings s;
    // At 100 % the short side gives 42 % to the vitals, 15 % to a potion and 16 % to a portrait.
    // In the 400 x 900 row that is 168, 60 and 64, and the span of 153.6 then cuts the vitals to
    // 153.6 and each of four portraits to 38.4, while the potions keep their 60.
    float vitals, potion, portrait;
  } cases[] = {
      {"wide: 16 % of 720 for the portraits", {3200, 720}, defaults(), 302.399994f, 108.000008f, 115.199951f},
      {"narrow: the span 0.4 * (400 - 16) for all three", {400, 900}, defaults(), 153.600006f, 60, 38.4000015f},
      {"150 % on a wide window", {3200, 720}, {TARN_HUD_LAYOUT_MOBILE, 150, 150, 150, 10}, 453.600006f, 162, 172.800049f},
      {"50 % on a narrow window", {400, 900}, {TARN_HUD_LAYOUT_MOBILE, 50, 50, 50, 0}, 84, 30, 32},
  };
  for (const Case& c : cases) {
    HudPlacement p;
    ASSERT_EQ(hud_layout_build(c.v, &c.s, -1, &p), 1) << c.name;
    EXPECT_FLOAT_EQ(p.vitals.right - p.vitals.left, c.vitals) << c.name;
    EXPECT_FLOAT_EQ(p.potions[1].right - p.potions[1].left, c.potion) << c.name;
    EXPECT_FLOAT_EQ(p.portraits[3].right - p.portraits[3].left, c.portrait) << c.name;
    // For 400 x 900 at 2 % the inset is 8, so the last portrait ends at 392.
    EXPECT_FLOAT_EQ(p.portraits[3].right, c.v.width - c.v.right - static_cast<float>(c.s.safe_inset_percent) *
                                                                           std::min(c.v.width, c.v.height) / 100)
        << c.name << ": the portraits end at the area's right edge";
  }
}

TEST(HudLayout, TheRowTopIsTheWantedEdgeOrTheInset) {
  struct Case {
    const char* name;
    // Zero and negative zero count as real edges; negative, infinite and NaN values fall back to
    // the inset of 21.6.
    float top, want;
  } cases[] = {{"zero is an edge", 0, 0},          {"negative zero is an edge", -0.0f, 0},
               {"a finite edge", 300, 300},        {"-1 wants none", -1, 21.6000004f},
               {"infinity wants none", kInf, 21.6000004f}, {"NaN wants none", kNan, 21.6000004f}};
  TarnHudSettings s = defaults();
  for (const Case& c : cases) {
    HudPlacement p;
    ASSERT_EQ(hud_layout_build({1920, 1080}, &s, c.top, &p), 1) << c.name;
    EXPECT_EQ(p.vitals.top, c.want) << c.name;
    EXPECT_EQ(p.portraits[2].top, c.want) << c.name;
    EXPECT_EQ(p.potions[0].top, p.vitals.bottom + 21.6f) << c.name;
  }
  HudPlacement p;
  // The 40 is taken off the top, so the short side is 1040 and the inset 2 % of that, 20.8, which
  // gives 60.8.
  ASSERT_EQ(hud_layout_build({1920, 1080, 0, 40, 0, 0}, &s, -1, &p), 1);
  EXPECT_FLOAT_EQ(p.vitals.top, 40 + 20.8f) << "the inset from the top of the safe area";
}

TEST(HudLayout, RefusalsLeaveTheOutputUntouched) {
  // The percentages lie one step outside the limits: scales of 50 and 150 and insets of 0 and 10
  // are accepted in the sizing test above. Side insets of 960 each use up the whole 1920.
  struct Case {
    const char* name;
    LayoutViewport v;
    TarnHudSettings s;
    bool null_out;
  } cases[] = {
      {"null output", {1920, 1080}, defaults(), true},
      {"vitals at 49 %", {1920, 1080}, {TARN_HUD_LAYOUT_MOBILE, 49, 100, 100, 2}, false},
      {"portraits at 151 %", {1920, 1080}, {TARN_HUD_LAYOUT_MOBILE, 100, 100, 151, 2}, false},
      {"an inset of 11 %", {1920, 1080}, {TARN_HUD_LAYOUT_MOBILE, 100, 100, 100, 11}, false},
      {"layout 3", {1920, 1080}, {static_cast<TarnHudLayout>(3), 100, 100, 100, 2}, false},
      {"no usable width", {1920, 1080, 960, 0, 960, 0}, defaults(), false},
      {"a NaN height", {1920, kNan}, defaults(), false},
      {"an infinite inset", {1920, 1080, 0, kInf, 0, 0}, defaults(), false},
  };
  for (const Case& c : cases) {
    HudPlacement p;
    // Recognisable values, so that a partial write before the refusal would show in the byte
    // comparison.
    p.vitals = {1, 2, 3, 4};
    HudPlacement before = p;
    EXPECT_EQ(hud_layout_build(c.v, &c.s, -1, c.null_out ? nullptr : &p), 0) << c.name;
    EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0) << c.name;
  }
  EXPECT_EQ(hud_layout_build({1920, 1080}, nullptr, -1, nullptr), 0);
}

}  // namespace
