// The HUD draw overrides on the HUD stand-in: what each submission receives
// in the mobile and the game's layout and that the game's values are back
// after it, the placement and the regions the touch side is handed, the
// inventory's and the vitals' edge cases, the portrait anchors with their
// verify mode, and the power slots.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "hud_internal.hpp"
#include "hud_world.hpp"
#include "log_text.hpp"
#include "pellum/cvar.hpp"
#include "tarn/config/settings_store.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/guest_paths.h"
#include "tarn/native/hud_draw.h"
#include "tarn/native/touch_layout.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace tarn::presentation;
using namespace ziz::hud;
using tarn::native::HudPortraitAnchor;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Floats are compared by their bit patterns here, so a difference of one unit in the last place
// shows, as does 0 against -0.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
float as_float(std::uint32_t b) { return std::bit_cast<float>(b); }

float guest_float(std::uint32_t at) { return as_float(guest_read32(at)); }

// Compares bytes, with no tolerance, so both rectangles have to come from the same arithmetic.
bool same_rect(const Rect& a, const Rect& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Fits a source box in plane units to a target rectangle in pixels of the 1280 x 720 window.
HudTransform in_window(HudSpace source, Rect target) { return hud_fit(window_plane(), 1280, 720, source, target); }

// std::round takes halves away from zero, as text_argument does. The cast has no clamp, so v has
// to fit in 32 bits, which the small coordinates used here do.
std::int32_t moved_int(float v) { return static_cast<std::int32_t>(std::round(v)); }

// One submission as the stand-in logged it.
struct Entry {
  std::uint32_t kind;
  std::vector<std::uint32_t> words;
};

// Words 0 to 2 are the position, 3 and 4 the size, 5 the tag and 6 the fourth argument. Tests
// below pick single words by these numbers.
Entry sprite(const float pos[3], const float size[2], std::uint32_t tag, std::uint32_t a4) {
  return {HUD_SPRITE, {bits(pos[0]), bits(pos[1]), bits(pos[2]), bits(size[0]), bits(size[1]), tag, a4}};
}
// The size is only scaled, while the position is scaled and shifted too. The fourth argument is
// passed separately because relaying can change it, as it does for the potion icons.
Entry moved_sprite(HudTransform t, float x, float y, float z, float w, float h, std::uint32_t tag, std::uint32_t a4) {
  float pos[3] = {x, y, z}, size[2] = {w * t.scale, h * t.scale};
  hud_transform_point(t, pos);
  return sprite(pos, size, tag, a4);
}
Entry text(std::int32_t x, std::int32_t y, std::int32_t e1, std::int32_t e2, float scale) {
  return {HUD_TEXT, {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(e1),
                     static_cast<std::uint32_t>(e2), bits(scale)}};
}
// Each integer is rounded by itself after the float arithmetic. The position takes scale and
// offset, the two extents the scale alone. With scale 1.5 an extent of 5 becomes 7.5 and rounds to
// 8.
Entry moved_text(HudTransform t, std::int32_t x, std::int32_t y, std::int32_t e1, std::int32_t e2, float scale) {
  return text(moved_int(static_cast<float>(x) * t.scale + t.offset_x),
              moved_int(static_cast<float>(y) * t.scale + t.offset_y), moved_int(static_cast<float>(e1) * t.scale),
              moved_int(static_cast<float>(e2) * t.scale), scale * t.scale);
}
// The translation sits in elements 12 to 14 of the matrix. With moved false the transform is
// ignored, so the caller may pass an empty one.
Entry scene(HudTransform t, float x, float z, bool moved) {
  float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, 0, z, 1};
  if (moved) hud_transform_matrix(t, m);
  Entry e{HUD_SCENE, {}};
  for (float v : m) e.words.push_back(bits(v));
  return e;
}

void expect_log(const std::vector<Entry>& want, const char* what) {
  const HudStandIn& w = stand_in();
  ASSERT_EQ(w.log_count, want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(w.log[i].kind, want[i].kind) << what << ", entry " << i;
    for (std::size_t k = 0; k < want[i].words.size(); ++k) {
      EXPECT_EQ(w.log[i].words[k], want[i].words[k])
          << what << ", entry " << i << " word " << k << ": " << as_float(w.log[i].words[k]) << " for "
          << as_float(want[i].words[k]);
    }
  }
  EXPECT_EQ(w.faults, 0u) << what << ": a submission left the game's values changed";
}

float anchor_of(int i, int axis) {
  const HudStandIn& w = stand_in();
  const HudPortrait& p = w.portraits[i];
  HudPortraitAnchor own{p.x, p.y, p.z, p.scale}, parent{w.parent.x, w.parent.y, w.parent.z, w.parent.scale};
  float out[3];
  tarn::native::hud_portrait_position(&parent, &own, out);
  return out[axis];
}

// The last argument of hud_output_rect is half the side. Button 0 is thus centred on (412, 358)
// and covers 400 to 424 across and 346 to 370 up the plane.
Rect menu_button(int i) {
  const float x[2] = {400, 440}, y = 370, d = 12;
  return hud_output_rect(window_plane(), 1280, 720, x[i] + d, y - d, d);
}

// The placement the mobile layout must hand over in this world.
HudPlacement expected_placement() {
  HudPlacement p;
  // Reads the settings store as it is now, so change settings before the call. The smaller of the
  // two button tops is the limit handed to the layout.
  EXPECT_EQ(hud_layout_build(letterboxed_viewport(), &tarn::config::settings_store()->hud,
                             hud_min(menu_button(0).top, menu_button(1).top), &p),
            1);
  return p;
}

// What one mobile frame's submissions must receive with the stand-in's
// defaults (potions at z 192 and 172, counts at y 180 and 165).
std::vector<Entry> mobile_frame(const HudPlacement& p) {
  std::vector<Entry> want;
  // The source box is given by its left and top edge, with the vertical axis pointing up. The
  // 48-unit sprite centred on (40, 360) therefore has the corner 40 - 24 = 16 and 360 + 24 = 384.
  want.push_back(moved_sprite(in_window({16, 384, 48, 48}, p.party), 40, 0, 360, 48, 48, 1, 1));
  // Sprite, text and scene share this one transform, so the vitals move as a unit. The box begins
  // at the sprite's own x and 11.8 above its z.
  HudTransform v = in_window({60, 350 + 11.8f, 131, 24}, p.vitals);
  want.push_back(moved_sprite(v, 60, 0, 350, 131, 24, 2, 1));
  want.push_back(moved_text(v, 64, 344, 40, 12, 1.0f));
  want.push_back(scene(v, 60, 350, true));
  const float z[2] = {192, 172};
  const std::int32_t y[2] = {180, 165};
  for (int k = 0; k < 2; ++k) {
    // Icon and count each get a transform of their own, with a separate target. The icon's box
    // takes x and z as its corner, not its centre, and its fourth argument is 0 where the game
    // passes 1.
    want.push_back(moved_sprite(in_window({60, z[k], 20, 20}, hud_potion_icon(p.potions[k])), 60, 0, z[k], 20, 20, 3,
                                0));
    want.push_back(moved_text(in_window({74, static_cast<float>(y[k]), 16, 16}, hud_potion_count(p.potions[k])), 74,
                              y[k], 8, 8, 0.5f));
  }
  for (int i = 0; i < 4; ++i) {
    float x = anchor_of(i, 0), yy = anchor_of(i, 1), zz = anchor_of(i, 2);
    // The 80-unit box is centred on the anchor, so its corner is 40 to the left and 40 up.
    HudTransform t = in_window({x - 40, zz + 40, 80, 80}, p.portraits[i]);
    want.push_back(moved_sprite(t, x, yy, zz, 80, 80, 4, 1));
    // The anchor is cut to an integer before the transform, as the text call takes integers: 12.7
    // enters as 12, and only the transformed value is rounded.
    want.push_back(moved_text(t, static_cast<std::int32_t>(x), static_cast<std::int32_t>(zz), 30, 10, 1.0f));
  }
  return want;
}

// The same frame in the game's own layout.
std::vector<Entry> game_frame() {
  // Unlike in the mobile frame, every sprite keeps 1 as its fourth argument, the potion icons
  // included.
  auto plain = [](float x, float y, float z, float w, float h, std::uint32_t tag) {
    const float pos[3] = {x, y, z}, size[2] = {w, h};
    return sprite(pos, size, tag, 1);
  };
  std::vector<Entry> want = {plain(40, 0, 360, 48, 48, 1), plain(60, 0, 350, 131, 24, 2), text(64, 344, 40, 12, 1.0f),
                             scene({}, 60, 350, false)};
  const float z[2] = {192, 172};
  const std::int32_t y[2] = {180, 165};
  for (int k = 0; k < 2; ++k) {
    want.push_back(plain(60, 0, z[k], 20, 20, 3));
    want.push_back(text(74, y[k], 8, 8, 0.5f));
  }
  for (int i = 0; i < 4; ++i) {
    float x = anchor_of(i, 0), zz = anchor_of(i, 2);
    want.push_back(plain(x, anchor_of(i, 1), zz, 80, 80, 4));
    want.push_back(text(static_cast<std::int32_t>(x), static_cast<std::int32_t>(zz), 30, 10, 1.0f));
  }
  return want;
}

class HudDraw : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  // The touch side is process-wide state, so it is taken out again and doesn't carry over to tests
  // outside this fixture.
  void TearDown() override { tarn::native::hud_touch_set_for_test(nullptr); }
};

TEST_F(HudDraw, MobileGroupsDrawIntoThePlacementAndTheGamesValuesComeBack) {
  frame();
  HudPlacement p = expected_placement();
  const TouchSide& side = touch_side();
  ASSERT_EQ(side.placements.size(), 7u) << "party, vitals, inventory and four portraits";
  for (const auto& got : side.placements) {
    ASSERT_TRUE(got.has_value());
    // Every group must be handed the same placement, byte for byte, not one worked out anew with
    // small differences.
    EXPECT_EQ(std::memcmp(&*got, &p, sizeof p), 0);
  }
  EXPECT_EQ(p.vitals.top, hud_min(menu_button(0).top, menu_button(1).top)) << "the row starts at the menu buttons";
  expect_log(mobile_frame(p), "mobile frame");
  // The party is parked: scale 0 at the corner (-1000, -1000) pixels.
  const HudStandIn& w = stand_in();
  // Word 3 is the sprite's width, which scale 0 brings to 0.
  EXPECT_EQ(as_float(w.log[0].words[3]), 0.0f);
  // -1000 of 1280 pixels puts the party about 0.78 window widths left of the window's left edge.
  EXPECT_FLOAT_EQ(as_float(w.log[0].words[0]), window_plane().left + window_plane().width * -1000 / 1280);
  // The potion anchors and the portraits' global anchors moved with them.
  const std::uint32_t potion_at[2] = {0x00A0A0BC, 0x00A0A118};
  const float z[2] = {192, 172};
  for (int k = 0; k < 2; ++k) {
    float a[3] = {60, 0, z[k]};
    // The anchor is the centre of a 20-unit box, hence the corner 60 - 10 = 50 and z + 10. The
    // icon sprite used a box with its corner at (60, z), but both boxes are fitted to the same
    // icon rectangle.
    hud_transform_point(in_window({50, z[k] + 10, 20, 20}, hud_potion_icon(p.potions[k])), a);
    EXPECT_EQ(bits(guest_float(potion_at[k])), bits(a[0])) << "potion " << k;
    EXPECT_EQ(bits(guest_float(potion_at[k] + 8)), bits(a[2])) << "potion " << k;
  }
  for (int i = 0; i < 4; ++i) {
    float a[3] = {anchor_of(i, 0), anchor_of(i, 1), anchor_of(i, 2)};
    hud_transform_point(in_window({a[0] - 40, a[2] + 40, 80, 80}, p.portraits[i]), a);
    // The portraits' anchors are 12 bytes apart, three floats each, so portrait 2 is at
    // 0x00A0A0E4.
    EXPECT_EQ(bits(guest_float(0x00A0A0CC + 12 * i)), bits(a[0])) << "portrait " << i;
    EXPECT_EQ(bits(guest_float(0x00A0A0CC + 12 * i + 8)), bits(a[2])) << "portrait " << i;
  }
}

// The game's layout is reached in two ways, by the setting or by automatic choice with touch off.
// Either way the submissions must match the game's own bit for bit, and the touch side is told of
// the absence of a placement.
TEST_F(HudDraw, TheGamesLayoutChangesNoSubmission) {
  struct Case {
    const char* name;
    TarnHudLayout layout;
    int touch;
  } cases[] = {{"original layout under touch", TARN_HUD_LAYOUT_RETAIL, 1},
               {"automatic without touch", TARN_HUD_LAYOUT_AUTO, 0}};
  for (const Case& c : cases) {
    reset();
    tarn::config::settings_store()->hud.layout = c.layout;
    touch_side().active = c.touch;
    frame();
    expect_log(game_frame(), c.name);
    // The first frame has been checked. The second is drawn because a frame's regions are handed
    // over at the party draw of the next one.
    stand_in().log_count = 0;
    frame();
    const TouchSide& side = touch_side();
    // Seven groups in each of the two frames, each reported without a placement.
    ASSERT_EQ(side.placements.size(), 14u) << c.name;
    for (const auto& got : side.placements) EXPECT_FALSE(got.has_value()) << c.name;
    ASSERT_EQ(side.regions.size(), 2u) << c.name;
    // Entry 0 was sent before any portrait was drawn; entry 1 describes the first frame.
    const HudRegions& r = side.regions[1];
    EXPECT_EQ(r.portrait_mask, 0xFu) << c.name;
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(same_rect(r.portraits[i],
                            hud_output_rect(window_plane(), 1280, 720, anchor_of(i, 0), anchor_of(i, 2), 20)))
          << c.name << ": 40 plane units around portrait " << i;
    }
    // In the game's layout the potions offer no touch regions, though the portraits do.
    EXPECT_EQ(r.potion_mask, 0u) << c.name;
    EXPECT_EQ(r.menu_button_mask, 3u) << c.name << ": the menu buttons whatever the layout";
  }
}

TEST_F(HudDraw, TheRegionsOfAFrameReachTheTouchSideAtTheNextPartyDraw) {
  frame();
  ASSERT_EQ(touch_side().regions.size(), 1u);
  EXPECT_EQ(touch_side().regions[0].portrait_mask | touch_side().regions[0].potion_mask, 0u)
      << "no HUD was drawn before the first frame";
  EXPECT_EQ(touch_side().regions[0].menu_button_mask, 3u) << "the mouse overlay drew first";
  frame();
  ASSERT_EQ(touch_side().regions.size(), 2u);
  const HudRegions& r = touch_side().regions[1];
  HudPlacement p = expected_placement();
  EXPECT_EQ(r.portrait_mask, 0xFu);
  // In the mobile layout the regions are the placement's own rectangles, so what is touched is
  // just where the group was fitted.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(same_rect(r.portraits[i], p.portraits[i])) << "portrait " << i;
  EXPECT_EQ(r.potion_mask, 3u);
  for (int k = 0; k < 2; ++k) EXPECT_TRUE(same_rect(r.potions[k], p.potions[k])) << "potion " << k;
  EXPECT_EQ(r.menu_button_mask, 3u);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(same_rect(r.menu_buttons[i], menu_button(i))) << "menu button " << i;
  // Without the team-menu button the overlay publishes none, and the row
  // keeps its top edge.
  reset();
  guest_write32(0x00A0A124, 0);
  frame();
  // The second frame hands over the regions gathered in the first.
  frame();
  // Losing one button clears both bits of the mask.
  EXPECT_EQ(touch_side().regions.back().menu_button_mask, 0u);
  EXPECT_EQ(touch_side().placements.back()->vitals.top, 14.4f) << "2 % of the 720-pixel short side";
}

// Bit i of the mask stands for portrait i. Taking portrait 1 out of 1111 leaves 1101, which is
// 0xD; skip_anchor is itself a mask, and its 8 leaves portrait 3 without an anchor, giving 0x7.
TEST_F(HudDraw, PortraitsPublishOnlyWhatTheyDrewWithTheirAnchor) {
  struct Case {
    const char* name;
    void (*edit)(HudStandIn&);
    std::uint32_t mask;
  } cases[] = {
      {"all four", [](HudStandIn&) {}, 0xF},
      {"portrait 1 in slot 4", [](HudStandIn& w) { w.portraits[1].slot = 4; }, 0xD},
      {"portrait 2 not shown", [](HudStandIn& w) { w.portraits[2].shown = 0; }, 0xB},
      {"portrait 3 drawn without its anchor", [](HudStandIn& w) { w.skip_anchor = 8; }, 0x7},
  };
  for (const Case& c : cases) {
    reset();
    c.edit(stand_in());
    frame();
    frame();
    EXPECT_EQ(touch_side().regions.back().portrait_mask, c.mask) << c.name;
  }
}

// From x = 256 on the box ends at x instead of starting there: 256 - 131 = 125 and 300 - 131 =
// 169. At 255.9 the left edge is still x itself.
TEST_F(HudDraw, TheVitalsBoxHangsLeftOfItsXFromTheMiddleOn) {
  struct Case {
    float x, source_left;
  } cases[] = {{256, 125}, {255.9f, 255.9f}, {300, 169}};
  for (const Case& c : cases) {
    reset();
    stand_in().vitals_at[0] = c.x;
    frame();
    HudTransform t = in_window({c.source_left, 350 + 11.8f, 131, 24}, expected_placement().vitals);
    Entry want = moved_sprite(t, c.x, 0, 350, 131, 24, 2, 1);
    // Entry 1 is the vitals sprite. Its words 0 and 2, x and z, show which source box was used.
    EXPECT_EQ(stand_in().log[1].words[0], want.words[0]) << c.x;
    EXPECT_EQ(stand_in().log[1].words[2], want.words[2]) << c.x;
  }
}

// An element's height alone decides its potion, with different limits for icons and counts. Icons
// change over between 182.5 and 182.6, counts between 172 and 173, and the lower side belongs to
// potion 1.
TEST_F(HudDraw, InventoryElementsGoToThePotionOfTheirHeight) {
  struct Case {
    const char* name;
    float z;
    std::int32_t y;
    int potion;
  } cases[] = {{"an icon at 182.5 and a count at 172 are the energy potion's", 182.5f, 172, 1},
               {"an icon at 182.6 and a count at 173 are the health potion's", 182.6f, 173, 0}};
  for (const Case& c : cases) {
    reset();
    // The first icon and count are moved, so in two of the four checks they leave potion 0, the
    // place their order would suggest.
    stand_in().potion_z[0] = c.z;
    stand_in().count_y[0] = c.y;
    frame();
    HudPlacement p = expected_placement();
    Entry icon = moved_sprite(in_window({60, c.z, 20, 20}, hud_potion_icon(p.potions[c.potion])), 60, 0, c.z, 20, 20,
                              3, 0);
    Entry count =
        moved_text(in_window({74, static_cast<float>(c.y), 16, 16}, hud_potion_count(p.potions[c.potion])), 74, c.y,
                   8, 8, 0.5f);
    const HudStandIn& w = stand_in();
    // Entries 4 and 5 are the first icon and the first count.
    for (std::size_t k = 0; k < icon.words.size(); ++k) EXPECT_EQ(w.log[4].words[k], icon.words[k]) << c.name;
    for (std::size_t k = 0; k < count.words.size(); ++k) EXPECT_EQ(w.log[5].words[k], count.words[k]) << c.name;
  }
}

// Out-of-range values and infinity clamp to the ends of the 32-bit range, and NaN falls back to
// the game's own argument. The 9 passed for that appears as a result in the NaN case alone, so a
// wrong fallback would be noticed.
TEST(HudText, ArgumentsRoundHalfAwayFromZeroAndSaturate) {
  struct Case {
    float v;
    std::int32_t game, want;
  } cases[] = {{2.5f, 9, 3},       {-2.5f, 9, -3},      {2.4999998f, 9, 2},      {-0.5f, 9, -1},
               {3e9f, 9, INT32_MAX}, {-3e9f, 9, INT32_MIN}, {INFINITY, 9, INT32_MAX}, {kNan, 9, 9}};
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<std::int32_t>(tarn::native::hud::text_argument(c.v, static_cast<std::uint32_t>(c.game))),
              c.want)
        << c.v;
  }
}

TEST_F(HudDraw, ATransformThatIsNotFiniteLeavesItsGroupAsTheGameDrewIt) {
  // The NaN enters through a value the transform is computed from, so the check has to be on the
  // finished transform. A group that fails it is drawn with nothing replaced, neither position,
  // fourth argument nor anchors.
  guest_write32(0x00A0A190, bits(kNan));  // the inventory's shift
  root();
  const HudStandIn& w = stand_in();
  const float z[2] = {192, 172};
  for (int k = 0; k < 2; ++k) {
    // Icons are at entries 4 and 6, with their counts between them.
    EXPECT_EQ(as_float(w.log[4 + 2 * k].words[2]), z[k]) << "potion " << k << " stays";
    EXPECT_EQ(w.log[4 + 2 * k].words[6], 1u) << "potion " << k << ": its fourth argument too";
  }
  EXPECT_EQ(guest_float(0x00A0A0BC), 60.0f) << "the anchors stay";
}

// In verify mode the game's body runs beside the native formula for each portrait and the results
// are compared. Random positions and scales spread the comparison over many roundings.
TEST_F(HudDraw, PortraitAnchorsMatchTheGamesBodyBitForBit) {
  pellum::cvar::set_arg("hud.verify", "1");
  // A fixed seed gives the same numbers on each run, so a mismatch can be repeated.
  std::uint32_t seed = 12345;
  auto next = [&seed](float lo, float hi) {
    seed = seed * 1103515245u + 12345u;
    // The upper 24 bits fit a float exactly, and dividing by 2^24 gives a fraction from 0 to just
    // under 1.
    return lo + (hi - lo) * static_cast<float>(seed >> 8) / 16777216.0f;
  };
  ziz::testing::CaptureLog log;
  for (int round = 0; round < 40; ++round) {
    HudStandIn& w = stand_in();
    // Values in braces are evaluated from left to right, which keeps the random sequence fixed.
    // The scales start at 0.01, so they stay positive.
    w.parent = {0, 0, next(-500, 500), next(-5, 5), next(-500, 500), next(0.01f, 3)};
    for (HudPortrait& p : w.portraits) {
      p.x = next(-300, 300);
      p.y = next(-3, 3);
      p.z = next(-300, 300);
      p.scale = next(0.01f, 3);
    }
    // Empties the submission log before each round so that it doesn't grow over the 40 rounds.
    w.log_count = 0;
    root();
  }
  tarn::native::hud_portrait_position_report();
  // 40 rounds with four portraits each make 160 calls, and all of them must have taken the native
  // path and been compared.
  EXPECT_NE(log.all().find("portrait positions: 160 native of 160 calls; 160 original comparisons, 0 mismatches"),
            std::string::npos)
      << log.all();
}

// The death test runs its block in a child process, so neither the skew nor the setting reaches
// the tests after it. It also shows that the comparison above can fail at all.
TEST_F(HudDraw, AGameBodyOneUlpOffStopsTheRun) {
  EXPECT_DEATH(
      {
        reset();
        pellum::cvar::set_arg("hud.verify", "1");
        stand_in().anchor_skew = 1;
        root();
      },
      "portrait position mismatch at ");
}

TEST_F(HudDraw, CoOpPortraitsTakeTheGamesBodyAndAreStillRelaid) {
  // With a second participant the native formula steps aside, yet the relaying of the groups goes
  // on. The expected frame still uses the native anchors, so the game's body has to give the same
  // bits.
  stand_in().participants = 2;
  ziz::testing::CaptureLog log;
  frame();
  expect_log(mobile_frame(expected_placement()), "co-op frame");
  tarn::native::hud_draw_report();
  // The totals follow from the frame: sprites are 1 party + 1 vitals + 2 potions + 4 portraits =
  // 8, texts 1 + 2 + 4 = 7, and there is one scene.
  EXPECT_NE(log.all().find("mobile groups party 1/1, vitals 1/1, inventory 1/1, portraits 4/4; transformed sprite "
                           "8/8, text 7/7, scene 1/1 submissions"),
            std::string::npos)
      << log.all();
  EXPECT_NE(log.all().find("portrait positions: 0 native of 4 calls; 0 original comparisons, 0 mismatches"),
            std::string::npos)
      << log.all();
}

TEST_F(HudDraw, TheTraceNamesEachGroupOnce) {
  pellum::cvar::set_arg("hud.trace", "1");
  ziz::testing::CaptureLog log;
  frame();
  frame();
  std::string text = log.all();
  for (int g = 0; g < 4; ++g) {
    std::string head = "group " + std::to_string(g) + " source=";
    EXPECT_NE(text.find(head), std::string::npos) << text;
    // The first and the last place found are the same, so two frames produced one line for the
    // group.
    EXPECT_EQ(text.find(head), text.rfind(head)) << head << " once";
  }
  // 361.8 is the vitals' z of 350 plus the 11.8 up to the top of the box.
  EXPECT_NE(text.find("group 1 source=(60,361.8 131x24) affine=("), std::string::npos) << text;
}

// --- power slots ----------------------------------------------------------------

std::string stem_of(std::size_t n) { return std::string(n, 'a') + ".dds"; }

void put_name(std::uint32_t at, const std::string& name) {
  // The length includes the NUL, so a shorter name ends properly over a longer one.
  guest_write_bytes(at, name.c_str(), static_cast<std::uint32_t>(name.size() + 1));
}

// The atlas path comes from the first power that has a name, with .ozb in place of its ending.
// Without an atlas the four icons are -1, even if the hero has powers.
TEST_F(HudDraw, PowerSlotsFollowTheLeadingHero) {
  const std::string icons_atlas = tarn::native::win_path("Data\\UI\\PowerIcons.ozb");
  struct Case {
    const char* name;
    void (*edit)(HudStandIn&);
    // One icon index per slot, with -1 for a slot that shows nothing; the hero has three powers by
    // default.
    std::array<int, 4> icons;
    // A short key, turned into the full path in the loop.
    const char* atlas;
  } cases[] = {
      {"the hero's powers", [](HudStandIn&) {}, {10, 11, 12, -1}, "icons"},
      {"no hero", [](HudStandIn&) { guest_write32(0x0070B814, 0); }, {-1, -1, -1, -1}, ""},
      {"no power yields a name",
       [](HudStandIn&) {
         // The two names lie 0x40 bytes apart, and both must be emptied, since the second would
         // otherwise supply the atlas. The stem cases differ: 251 characters and .ozb make 255,
         // while 252 gives no atlas, and the named second power isn't tried instead.
         put_name(0x00A30448, "");
         put_name(0x00A30448 + 0x40, "");
       },
       {-1, -1, -1, -1},
       ""},
      {"the first nameless power is passed over", [](HudStandIn&) { put_name(0x00A30448, ""); }, {10, 11, 12, -1},
       "second"},
      {"a 252-character stem", [](HudStandIn&) { put_name(0x00A30448, stem_of(252)); }, {-1, -1, -1, -1}, ""},
      {"a 251-character stem", [](HudStandIn&) { put_name(0x00A30448, stem_of(251)); }, {10, 11, 12, -1}, "long"},
      {"a name without a dot", [](HudStandIn&) { put_name(0x00A30448, "Data\\Plain"); }, {10, 11, 12, -1}, "plain"},
  };
  for (const Case& c : cases) {
    reset();
    c.edit(stand_in());
    ziz::testing::CaptureLog log;
    input_map_update();
    std::string atlas = std::string(c.atlas) == "icons"    ? icons_atlas
                        : std::string(c.atlas) == "second" ? tarn::native::win_path("Data\\UI\\Second.ozb")
                        : std::string(c.atlas) == "long"   ? tarn::native::win_path((std::string(251, 'a') + ".ozb").c_str())
                        : std::string(c.atlas) == "plain"  ? tarn::native::win_path("Data\\Plain.ozb")
                                                           : "";
    ASSERT_EQ(touch_side().icons.size(), 1u) << c.name;
    // The icons are handed over even if there is no hero or atlas, so the touch side hears that
    // the slots are empty.
    EXPECT_EQ(touch_side().icons[0], c.icons) << c.name;
    EXPECT_EQ(std::string(tarn::native::power_slots_atlas()), atlas) << c.name;
    if (std::string(c.name) != "no hero") {
      EXPECT_NE(log.all().find("power slots: atlas \""), std::string::npos) << c.name;
      EXPECT_NE(log.all().find(atlas.empty() ? "-> (none); icons -1 -1 -1 -1" : "-> " + atlas + "; icons 10 11 12 -1"),
                std::string::npos)
          << c.name << "\n"
          << log.all();
    }
  }
  // This looks at the last case, as reset starts the count again each time.
  EXPECT_EQ(stand_in().input_map_updates, 1u) << "the game's own body ran";
}

// The hero's power ids are part of a key that decides on a rebuild. While it is unchanged the
// stored icons are sent again without reading the names anew, but the touch side still gets them
// on each update.
TEST_F(HudDraw, AnUnchangedHeroRebuildsNothingButHandsTheIconsOnAgain) {
  ziz::testing::CaptureLog log;
  input_map_update();
  input_map_update();
  ASSERT_EQ(touch_side().icons.size(), 2u);
  EXPECT_EQ(touch_side().icons[1], touch_side().icons[0]);
  std::string text = log.all();
  EXPECT_EQ(text.find("power slots:"), text.rfind("power slots:")) << "one rebuild";
  stand_in().hero.ids[3] = 1;  // the key changes
  input_map_update();
  // Id 1 in the fourth slot repeats the power with icon 10; the other slots keep theirs.
  EXPECT_EQ(touch_side().icons.back(), (std::array<int, 4>{10, 11, 12, 10}));
}

// Each condition is tried alone, first a busy input map with touch active, then an idle one with
// touch off. Either holds the icons back, but the game's own update still runs both times.
TEST_F(HudDraw, PowerSlotsWaitForTouchAndAnIdleInputMap) {
  stand_in().input_map.busy = 1;
  input_map_update();
  touch_side().active = 0;
  stand_in().input_map.busy = 0;
  input_map_update();
  EXPECT_TRUE(touch_side().icons.empty());
  EXPECT_EQ(stand_in().input_map_updates, 2u);
}

}  // namespace
