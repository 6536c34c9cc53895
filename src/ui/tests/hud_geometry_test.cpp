// The HUD geometry: the potion cut-outs, the game's plane boxes, the fit of
// a group into a window rectangle and its application to points and
// matrices, the output squares, and the scene plane both ways.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarn/ui/hud_geometry.h"

namespace {

using namespace tarn::presentation;

// Comparisons with a NaN are false, so a plain less-than test or clamp picks its answer by operand
// order. The cases for hud_min, from_viewport and to_client use this value to fix the result
// instead.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Compares with exact equality, not a tolerance, so the expected literals must be the very floats
// the code computes. Reordering the arithmetic under test can fail here by a last-digit rounding.
void expect_rect(const Rect& got, Rect want, const char* what) {
  EXPECT_EQ(got.left, want.left) << what;
  EXPECT_EQ(got.top, want.top) << what;
  EXPECT_EQ(got.right, want.right) << what;
  EXPECT_EQ(got.bottom, want.bottom) << what;
}

TEST(HudGeometry, PotionCutOutsAndThePlaneBoxes) {
  expect_rect(hud_potion_icon({0, 0, 100, 100}), {16, 16, 84, 84}, "icon");
  expect_rect(hud_potion_count({0, 0, 100, 100}), {64, 64, 100, 100}, "count");
  // The count's corner sits 64% into the square: 10 + 0.64 * 50 = 42 and 20 + 0.64 * 50 = 52. The
  // right and bottom edges stay those of the square.
  expect_rect(hud_potion_count({10, 20, 60, 70}), {42, 52, 60, 70}, "count of a moved square");
  // The boxes stay centred on (256, 192), and y grows upwards, so top is the larger edge. At 16:9
  // the width is 384 * 16 / 9 = 682.67 and left is 256 - 341.33 = -85.33. With c = 1.5 the height
  // is 576 and top is 192 + 288 = 480.
  struct Case {
    const char* name;
    float a, b, c;
    HudSpace want;
  } cases[] = {{"4:3", 4.0f / 3, 1, 1, {0, 384, 512, 384}},
               {"16:9", 16.0f / 9, 1, 1, {-85.3333435f, 384, 682.666687f, 384}},
               {"a taller plane", 1, 1, 1.5f, {64, 480, 384, 576}}};
  for (const Case& c : cases) {
    HudSpace s = hud_space(c.a, c.b, c.c);
    EXPECT_EQ(s.left, c.want.left) << c.name;
    EXPECT_EQ(s.top, c.want.top) << c.name;
    EXPECT_EQ(s.width, c.want.width) << c.name;
    EXPECT_EQ(s.height, c.want.height) << c.name;
  }
}

TEST(HudGeometry, TheFitTakesTheSmallerScaleAndPinsTheTopLeftCorner) {
  // The window shows x from -50 to 550 and y from 400 down to 0. Target left 1500 becomes -50 +
  // 1500 * 600 / 1920 = 418.75, and taking off 1.2346 * 100 gives the offset 295.29. Target top 40
  // becomes 400 - 14.81 = 385.19, and taking off 1.2346 * 300 gives 14.81.
  const HudSpace output{-50, 400, 600, 400};
  struct Case {
    const char* name;
    HudSpace source;
    Rect target;
    HudTransform want;
  } cases[] = {
      // sx 1.302, sy 1.2346: the height limits it.
      {"the smaller scale", {100, 300, 48, 48}, {1500, 40, 1700, 200}, {1.23456788f, 295.293213f, 14.8148193f}},
      // A zero-sized target: scale 0, every point on the target's corner.
      {"a zero-sized target", {100, 300, 48, 48}, {-1000, -1000, -1000, -1000}, {0, -362.5f, 770.370361f}},
      // 0 * 600 / 1920 / 0 is not a number: the vertical scale holds.
      {"an empty source width", {100, 300, 0, 48}, {1500, 40, 1500, 200}, {1.23456788f, 295.293213f, 14.8148193f}},
  };
  for (const Case& c : cases) {
    HudTransform t = hud_fit(output, 1920, 1080, c.source, c.target);
    EXPECT_EQ(t.scale, c.want.scale) << c.name;
    EXPECT_EQ(t.offset_x, c.want.offset_x) << c.name;
    EXPECT_EQ(t.offset_y, c.want.offset_y) << c.name;
  }
  // Source and target both have zero height, so the vertical scale is 0 / 0 and the horizontal
  // one, about 1.302, must win. The expected value is computed here, so the check allows a few
  // units of rounding.
  HudTransform nan = hud_fit(output, 1920, 1080, {100, 300, 48, 0}, {1500, 40, 1700, 40});
  EXPECT_FLOAT_EQ(nan.scale, 200.0f * 600 / 1920 / 48) << "the horizontal scale when only the vertical is NaN";
}

TEST(HudGeometry, PointsAndMatricesMoveOnlyXAndTheirPlaneY) {
  // A point goes to p * scale + offset on the plane's two axes: 3 * 2 + 10 = 16 and 5 * 2 - 4 = 6.
  const HudTransform t{2, 10, -4};
  float p[3] = {3, 7, 5};
  hud_transform_point(t, p);
  EXPECT_EQ(p[0], 16);
  EXPECT_EQ(p[1], 7) << "the middle float is not the plane's";
  EXPECT_EQ(p[2], 6);
  // The matrix is rows of four with the translation in the last row. Elements 0 and 2 of each row
  // are scaled, but only the last row also takes the offsets: 10 * 2 + 10 = 30 and 12 * 2 - 4 =
  // 20.
  float m[16] = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 1};
  hud_transform_matrix(t, m);
  const float want[16] = {2, 2, 6, 0, 8, 5, 12, 0, 14, 8, 18, 0, 30, 11, 20, 1};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(m[i], want[i]) << "element " << i;
  // A NaN loses on either side, so swapping the operands must not change the answer.
  EXPECT_EQ(hud_min(1, kNan), 1);
  EXPECT_EQ(hud_min(kNan, 2), 2);
  EXPECT_EQ(hud_min(3, 2), 2);
}

TEST(HudGeometry, OutputSquaresAreInWindowPixels) {
  HudSpace s = hud_space(16.0f / 9, 1, 1);
  // The last argument is half the square's side, in plane units. One unit is 1920 / 682.67 =
  // 2.8125 pixels, so the centre lands at x (300 + 85.33) * 2.8125 = 1083.75 and y (384 - 200) *
  // 2.8125 = 517.5, with 56.25 pixels to each side.
  expect_rect(hud_output_rect(s, 1920, 1080, 300, 200, 20), {1027.5f, 461.25f, 1140, 573.75f}, "16:9 at 1080p");
  expect_rect(hud_output_rect({0, 384, 512, 384}, 512, 384, 256, 192, 10), {246, 182, 266, 202}, "unit pixels");
}

TEST(HudScenePlane, ValidOnlyForAUsablePlaneAndClient) {
  RetailScenePlane p = RetailScenePlane::from_viewport(4.0f / 3, 1, 1, 640, 480);
  ASSERT_TRUE(p.valid);
  EXPECT_EQ(p.left, 0);
  EXPECT_EQ(p.width, 512);
  EXPECT_EQ(p.height, 384);
  EXPECT_EQ(p.client_width, 640u);
  EXPECT_EQ(p.client_height, 480u);
  // Each row spoils one condition. A factor of 0.001 gives a plane 0.384 units wide, and 5592405.5
  // * 384 is just over 2^31, too large for a signed 32-bit size.
  struct Case {
    const char* name;
    float a, b, c;
    std::uint32_t w, h;
  } cases[] = {{"c = 0", 4.0f / 3, 1, 0, 640, 480},          {"client width 0", 4.0f / 3, 1, 1, 0, 480},
               {"client height 0", 4.0f / 3, 1, 1, 640, 0},   {"an infinite factor", kInf, 1, 1, 640, 480},
               {"a NaN factor", 1, kNan, 1, 640, 480},          {"under one unit wide", 0.001f, 1, 1, 640, 480},
               {"2^31 units wide", 5592405.5f, 1, 1, 640, 480}, {"2^31 units high", 1, 1, 5592405.5f, 640, 480}};
  for (const Case& c : cases) {
    EXPECT_FALSE(RetailScenePlane::from_viewport(c.a, c.b, c.c, c.w, c.h).valid) << c.name;
  }
  // The next float down from the refused factor is 5592405.0, and 5592405 * 384 = 2147483520 still
  // fits, so the two cases pin the limit from both sides.
  EXPECT_TRUE(RetailScenePlane::from_viewport(5592405.0f, 1, 1, 640, 480).valid) << "just under 2^31";
}

TEST(HudScenePlane, ClientPointsClampIntoTheClient) {
  // One plane unit is 640 / 512 = 1.25 pixels, and rows count down from the plane's top at 384. A
  // tenth of a unit is 0.125 pixels and rounds up to 1; x = 600 gives 750 and is held to the last
  // column, 639.
  RetailScenePlane p = RetailScenePlane::from_viewport(4.0f / 3, 1, 1, 640, 480);
  struct Case {
    const char* name;
    ScenePoint in;
    ClientPoint want;
  } cases[] = {
      {"the centre", {256, 192}, {320, 240}},
      {"the plane's top is row 0", {0, 384}, {0, 0}},
      {"a fraction rounds up", {0.1f, 383.9f}, {1, 1}},
      {"left of the plane", {-40, 192}, {0, 240}},
      {"below the plane: the bottom row", {256, -10}, {320, 479}},
      {"past the right edge", {600, 192}, {639, 240}},
      {"infinitely far", {kInf, -kInf}, {639, 479}},
      {"not a number", {kNan, kNan}, {0, 0}},
  };
  for (const Case& c : cases) {
    ClientPoint got = p.to_client(c.in);
    EXPECT_EQ(got.x, c.want.x) << c.name;
    EXPECT_EQ(got.y, c.want.y) << c.name;
  }
}

TEST(HudScenePlane, ScenePointsDivideInIntegers) {
  // Only the plane's size is cut to whole units, 682 by 384; its left edge keeps the fraction. The
  // last pixel gives 682 * 1279 / 1280 = 681 and 384 * 719 / 720 = 383 after truncation, and y is
  // taken down from the top.
  RetailScenePlane p = RetailScenePlane::from_viewport(16.0f / 9, 1, 1, 1280, 720);
  ASSERT_TRUE(p.valid);
  struct Case {
    const char* name;
    ClientPoint in;
    ScenePoint want;
  } cases[] = {
      // trunc(682.67) = 682: 682 * 640 / 1280 = 341.
      {"the centre", {640, 360}, {-85.3333435f + 341, 192}},
      {"the origin", {0, 0}, {-85.3333435f, 384}},
      // 682 * 1 / 1280 truncates to 0; -1 * 682 / 1280 to 0 as well.
      {"one pixel in", {1, 1}, {-85.3333435f, 384}},
      {"a negative point truncates toward zero", {-2, -2}, {-85.3333435f - 1, 385}},
      {"the last pixel", {1279, 719}, {-85.3333435f + 681, 384 - 383}},
  };
  for (const Case& c : cases) {
    ScenePoint got = p.to_scene(c.in);
    EXPECT_EQ(got.x, c.want.x) << c.name;
    EXPECT_EQ(got.y, c.want.y) << c.name;
  }
}

}  // namespace
