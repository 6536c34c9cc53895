// The touch controls and the notice documents drawn by the overlay frame on
// lavapipe under a private X server, at 1280x720 with touch always on, read
// back over the stand-in game's colour.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "notice_documents.hpp"
#include "overlay_internal.hpp"
#include "ozb_writer.hpp"
#include "overlay_target.hpp"
#include "tarn/native/autosave.h"
#include "tarn/native/revive_prompt.h"
#include "tarn/native/touch_runtime.h"
#include "tarn/ui/overlay.h"
#include "tarn/ui/ozb.h"
#include "tarn/ui/ui.h"
#include "touch_document.hpp"
#include "touch_docs_fixture.hpp"
#include "touch_gpu_fixture.hpp"
#include "ziz_testing/lavapipe.hpp"
#include "ziz_testing/temp_dir.hpp"
#include "ziz_testing/xvfb.hpp"

namespace {

namespace ui = tarn::ui;
using namespace tarn::input;
using ui::testing::kGameColour;
using ui::testing::near;

using namespace tarn::ui::testing;
constexpr std::uint32_t kW = kTouchW, kH = kTouchH;

// rgba(r, g, b, a) over a 0xRRGGBB colour.
std::uint32_t over(int r, int g, int b, double a, std::uint32_t under = kGameColour) {
  auto mix = [&](int top, std::uint32_t bottom) { return std::uint32_t(top * a + double(bottom) * (1 - a) + 0.5); };
  return mix(r, under >> 16 & 255) << 16 | mix(g, under >> 8 & 255) << 8 | mix(b, under & 255);
}


class TouchDocsFrame : public ui::testing::TouchOverlayGpuTest {
 protected:
  void TearDown() override {
    ui::ui_overlay_reset_for_test();
    ui::autosave_document_set_notice_for_test(nullptr);
    ui::touch_document_set_icon_seam_for_test(nullptr);
    TouchOverlayGpuTest::TearDown();
  }
  // A pixel the test reads must lie outside every touch zone, so that only
  // the document under test decides it.
  std::uint32_t clear_of_zones(int x, int y) {
    for (const TouchVisual& v : visuals()) {
      EXPECT_FALSE(x >= v.left && x < v.right && y >= v.top && y < v.bottom) << x << "," << y << " in zone " << v.zone;
    }
    return target().rgb(x, y);
  }
  int white_pixels(int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        std::uint32_t c = target().rgb(x, y);
        n += (c >> 16 & 255) > 200 && (c >> 8 & 255) > 200 && (c & 255) > 200;
      }
    }
    return n;
  }
};

// The pill: its fill beside the label, the game's colour in its corner,
// the label near white; held by a finger, the lit fill.
TEST_F(TouchDocsFrame, TheSkipButton) {
  tarn_cutscene_skip_offer(1);
  tarn::presentation::Rect r;
  ASSERT_EQ(touch_runtime_skip_button(&r, nullptr), 1);
  target().frame();
  ASSERT_TRUE(ui::ui_overlay_initialized());
  const int h = int(r.bottom - r.top), cy = int((r.top + r.bottom) / 2);
  const int fill_x = int(r.left) + h / 2;  // the centre of the pill's left half-disc, beside the label
  EXPECT_TRUE(near(clear_of_zones(fill_x, cy), over(10, 18, 29, 0.55))) << std::hex << target().rgb(fill_x, cy);
  EXPECT_EQ(clear_of_zones(int(r.left) + 2, int(r.top) + 2), kGameColour) << "the pill's corner";
  EXPECT_EQ(clear_of_zones(int(r.right) - 3, int(r.bottom) - 3), kGameColour);
  EXPECT_GT(white_pixels(int(r.left), int(r.top), int(r.right), int(r.bottom)), 40) << "the label";
  ASSERT_EQ(finger(1, (r.left + r.right) / 2, float(cy), TouchPhase::down), 1);
  target().frame();
  EXPECT_TRUE(near(target().rgb(fill_x, cy), over(255, 255, 255, 0.30))) << std::hex << target().rgb(fill_x, cy);
  finger(1, (r.left + r.right) / 2, float(cy), TouchPhase::up);
  tarn_cutscene_skip_offer(0);
  target().frame();
  EXPECT_EQ(target().rgb(fill_x, cy), kGameColour) << "gone with the offer";
}

// The banner's box at 30/13/40/9 %: its fill inside, the game 3 px outside;
// an offer the party cannot afford has the warning border.
TEST_F(TouchDocsFrame, TheReviveBanner) {
  revive_prompt().offer("Revive the party for 50 gold", true);
  target().frame();
  const int left = int(0.30 * kW), top = int(0.13 * kH + 0.5), right = int(0.70 * kW), cy = int(0.175 * kH);
  EXPECT_TRUE(near(clear_of_zones(left + 16, cy), over(10, 18, 29, 0.70))) << std::hex << target().rgb(left + 16, cy);
  EXPECT_TRUE(near(clear_of_zones(right - 16, cy), over(10, 18, 29, 0.70)));
  EXPECT_EQ(clear_of_zones(left - 3, cy), kGameColour);
  EXPECT_EQ(clear_of_zones(right + 2, cy), kGameColour);
  EXPECT_EQ(clear_of_zones(640, top - 4), kGameColour);
  EXPECT_GT(white_pixels(left, top, right, int(0.22 * kH)), 40) << "the offer's text";
  EXPECT_TRUE(near(target().rgb(left, cy), over(220, 238, 255, 0.80))) << std::hex << target().rgb(left, cy);
  revive_prompt().offer("Revive the party for 500 gold", false);
  target().frame();
  EXPECT_TRUE(near(target().rgb(left, cy), over(255, 150, 140, 0.90))) << std::hex << target().rgb(left, cy);
  EXPECT_TRUE(near(target().rgb(left + 1, cy), over(255, 150, 140, 0.90)));
}

// "Autosaved" in the box at 40 %, 24 % until 3 s have passed.
TEST_F(TouchDocsFrame, TheAutosaveNotice) {
  tarn::save::AutosaveNotice notice(test_now);
  ui::autosave_document_set_notice_for_test(&notice);
  notice.saved();
  target().frame();
  const int x0 = int(0.40 * kW), x1 = int(0.60 * kW), y0 = int(0.24 * kH), y1 = y0 + 40;
  clear_of_zones(x0, y0);
  clear_of_zones(x1, y1);
  EXPECT_GT(white_pixels(x0, y0, x1, y1), 40);
  EXPECT_TRUE(near(target().rgb(x0 + 6, y0 + 14), over(10, 18, 29, 0.70))) << std::hex << target().rgb(x0 + 6, y0 + 14);
  advance(3);
  target().frame();
  EXPECT_EQ(white_pixels(x0, y0, x1, y1), 0);
  EXPECT_EQ(target().rgb(x0 + 6, y0 + 14), kGameColour);
}

// The knob at the ring's right edge at full deflection; a held button in
// the style sheet's active colour.
TEST_F(TouchDocsFrame, TheKnobAndAHeldZone) {
  gameplay_on();
  const TouchVisual rest = visual_of(TouchAction::move_left);
  ASSERT_EQ(rest.stick, 1);
  const float sx = (rest.left + rest.right) / 2, sy = (rest.top + rest.bottom) / 2;
  ASSERT_EQ(finger(1, sx, sy, TouchPhase::down), 1);
  ASSERT_EQ(finger(1, sx + 400, sy, TouchPhase::motion), 1);
  const TouchVisual jump = visual_of(TouchAction::jump);
  ASSERT_EQ(finger(2, (jump.left + jump.right) / 2, (jump.top + jump.bottom) / 2, TouchPhase::down), 1);
  gameplay_on();
  target().frame();
  gameplay_on();
  target().frame();  // the knob is placed from the ring's laid-out box
  const TouchVisual ring = visual_of(TouchAction::move_left);
  ASSERT_FLOAT_EQ(ring.deflection_x, 1);
  const int border = 3, cy = int((ring.top + ring.bottom) / 2);
  const float content = ring.right - ring.left - 2 * border, knob = 0.42f * content;
  const std::uint32_t ring_fill = over(10, 18, 29, 0.35), knob_fill = over(220, 238, 255, 0.70, ring_fill);
  const int inner_right = int(ring.right) - border;
  EXPECT_TRUE(near(target().rgb(inner_right - 3, cy), knob_fill)) << std::hex << target().rgb(inner_right - 3, cy);
  EXPECT_TRUE(near(target().rgb(inner_right - int(knob) + 3, cy), knob_fill));
  EXPECT_TRUE(near(target().rgb(inner_right - int(knob) - 4, cy), ring_fill))
      << std::hex << target().rgb(inner_right - int(knob) - 4, cy);
  EXPECT_TRUE(near(target().rgb(int((ring.left + ring.right) / 2), cy), ring_fill)) << "the centre is bare";
  const int jx = int((jump.left + jump.right) / 2), jy = int(jump.top + 0.1f * (jump.bottom - jump.top));
  EXPECT_TRUE(near(target().rgb(jx, jy), over(120, 190, 255, 0.45))) << std::hex << target().rgb(jx, jy);
  finger(2, float(jx), float(jy), TouchPhase::up);
  gameplay_on();
  target().frame();
  EXPECT_TRUE(near(target().rgb(jx, jy), over(10, 18, 29, 0.40))) << "let go";
}

// A power button shows its cell of the power atlas: a synthetic OZB file of
// red icons with cell 6 (second row, third column as seen) green, its rows
// stored bottom-up.
TEST_F(TouchDocsFrame, APowerButtonShowsItsAtlasCell) {
  ziz::ozb::Bytes rgba(256 * 256 * 4);
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      const bool cell6 = x >= 128 && x < 192 && y >= 128 && y < 192;
      std::uint8_t* p = rgba.data() + (y * 256 + x) * 4;
      p[0] = cell6 ? 40 : 255, p[1] = cell6 ? 200 : 0, p[2] = cell6 ? 90 : 0, p[3] = 255;
    }
  }
  ziz::ozb::Writer w;
  w.image(256, 256, OZB_FORMAT_RGBA8888, rgba);
  ziz::testing::TempDir dir;
  static std::string atlas;
  atlas = (dir / "powers.ozb").string();
  ziz::testing::write_file(atlas, w.build());
  const ui::TouchIconSeam seam = {ui::ozb_texture_interface, [] { return atlas.c_str(); }};
  ui::touch_document_set_icon_seam_for_test(&seam);
  const int icons[4] = {6, -1, -1, -1};
  gameplay_on();
  touch_runtime_power_slots(icons);
  gameplay_on();
  target().frame();
  const TouchVisual power = visual_of(TouchAction::power_1);
  ASSERT_EQ(power.icon, 6);
  const int x = int((power.left + power.right) / 2), y = int((power.top + power.bottom) / 2);
  EXPECT_TRUE(near(target().rgb(x, y), 0x28C85A)) << std::hex << target().rgb(x, y);
  EXPECT_TRUE(near(target().rgb(x, int(power.top) + 6), over(10, 18, 29, 0.40))) << "the disc around the icon";
}

}  // namespace
