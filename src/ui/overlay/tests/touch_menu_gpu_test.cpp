// The touch menu in the overlay frame on lavapipe under a private X
// server, with touch controls always on: an options screen at 1280x720
// read back, a press injected, and the settings window hiding and bringing
// it back.
#include <gtest/gtest.h>

#include "overlay_internal.hpp"
#include "overlay_target.hpp"
#include "tarn/native/dinput.h"
#include "tarn/native/touch_runtime.h"
#include "tarn/ui/overlay.h"
#include "tarn/ui/ui.h"
#include "touch_gpu_fixture.hpp"
#include "ziz_testing/lavapipe.hpp"
#include "ziz_testing/xvfb.hpp"

namespace {

namespace ui = tarn::ui;
using namespace tarn::input;
using ui::testing::kGameColour;

// touch_menu.rcss's colours.
constexpr std::uint32_t kPanel = 0x0e1420, kRow = 0x1b2438, kFocused = 0x2f6fd0, kPressed = 0xd08a2a;

// A title, twenty rows with the game's focus on row 10, three footers with
// long labels. The list runs from y 108 to 588 and follows the focus to a
// scroll of 432, so row k spans -324 + 84 k to -252 + 84 k: row 5 reaches
// above the list, row 7 is at 264..336, row 10 at 516..588.
TouchMenuView options() {
  TouchMenuView v;
  v.address = 0x0066'0000;
  v.name = "options";
  v.class_name = "CMenuOptions";
  v.title = "Options";
  for (int i = 0; i < 20; ++i) {
    TouchMenuRow r;
    r.label = "Option " + std::to_string(i);
    r.slot = i;
    r.focused = i == 10;
    v.rows.push_back(r);
  }
  v.focused_row = 10;
  for (const char* label : {"Return to the previous menu screen", "Accept these settings now", "Details"}) {
    TouchMenuFooter f;
    f.label = label;
    v.footers.push_back(f);
  }
  return v;
}

Rml::ElementDocument* touch_menu_document() {
  Rml::Context* c = ui::ui_overlay_context();
  for (int i = 0; c && i < c->GetNumDocuments(); ++i) {
    if (c->GetDocument(i)->GetTitle() == "Touch Menu") return c->GetDocument(i);
  }
  return nullptr;
}

class TouchMenuFrame : public ui::testing::TouchOverlayGpuTest {
 protected:
  void TearDown() override {
    tarn::native::dinput_pad_virtual_reset_for_test(nullptr);
    tarn::native::dinput_pad_reset_for_test();
    TouchOverlayGpuTest::TearDown();
  }
  void f2() {
    SDL_Event e{};
    e.type = SDL_EVENT_KEY_DOWN;
    e.key.key = SDLK_F2;
    e.key.down = true;
    ASSERT_EQ(ui::ui_handle_event(&e), 1);
  }
};

TEST_F(TouchMenuFrame, TheMenuIsDrawnPressedHiddenByTheSettingsAndRebuilt) {
  target().frame();
  EXPECT_EQ(target().rgb(640, 18), kGameColour) << "no menu yet";
  touch_runtime_set_menu(options());
  ASSERT_TRUE(touch_menu_state().visible);
  ASSERT_FLOAT_EQ(touch_menu_state().layout.scroll, 432);
  target().frame();
  ASSERT_TRUE(ui::ui_overlay_initialized());
  EXPECT_EQ(target().rgb(640, 18), kPanel) << "the panel";
  EXPECT_EQ(target().rgb(154, 300), kPanel) << "the panel beside the list";
  EXPECT_EQ(target().rgb(4, 300), kGameColour) << "the game beside the panel";
  EXPECT_EQ(target().rgb(1100, 552), kFocused) << "the focused row";
  EXPECT_EQ(target().rgb(1100, 300), kRow) << "another row";
  EXPECT_EQ(target().rgb(1100, 102), kPanel) << "row 5 above the list, under the cover";
  EXPECT_EQ(target().rgb(1100, 150), kRow) << "row 5 inside the list";

  ASSERT_EQ(touch_inject(1, 640 / 1280.0f, 300 / 720.0f, TouchPhase::down), 1);
  target().frame();
  EXPECT_EQ(target().rgb(1100, 300), kPressed) << "the pressed row";
  EXPECT_EQ(target().rgb(1100, 552), kFocused);
  ASSERT_EQ(touch_inject(1, 640 / 1280.0f, 300 / 720.0f, TouchPhase::cancel), 1);
  target().frame();
  EXPECT_EQ(target().rgb(1100, 300), kRow) << "let go without a tap";

  // The long footer labels were shrunk inside their buttons: nothing of
  // them reaches the gaps between the footers, and each span fits its box.
  Rml::ElementDocument* doc = touch_menu_document();
  ASSERT_NE(doc, nullptr);
  std::vector<Rml::Element*> footers;
  doc->GetElementsByClassName(footers, "tm-footer");
  ASSERT_EQ(footers.size(), 3u);
  const char* const upper[] = {"RETURN TO THE PREVIOUS MENU SCREEN", "ACCEPT THESE SETTINGS NOW", "DETAILS"};
  for (int i = 0; i < 3; ++i) {
    Rml::Element* f = footers[i];
    Rml::Element* label = f->GetFirstChild();
    const float left = f->GetAbsoluteOffset(Rml::BoxArea::Content).x;
    const float right = left + f->GetBox().GetSize(Rml::BoxArea::Content).x;
    const float text = static_cast<float>(Rml::ElementUtilities::GetStringWidth(label, upper[i]));
    EXPECT_LT(label->GetComputedValues().font_size(), 0.8f * 26) << i << ": shrunk";
    EXPECT_GE(label->GetAbsoluteOffset().x, left - 0.5f) << i;
    EXPECT_LE(label->GetAbsoluteOffset().x + label->GetBox().GetSize(Rml::BoxArea::Border).x, right + 0.5f) << i;
    EXPECT_LE(text, right - left + 1) << i;
  }
  for (int y = 620; y < 680; y += 4) {
    for (int x : {484, 796}) EXPECT_EQ(target().rgb(x, y), kPanel) << x << "," << y;
  }

  f2();
  target().frame();
  EXPECT_EQ(target().rgb(640, 18), kGameColour) << "the settings window hides the menu";
  f2();
  target().frame();
  EXPECT_EQ(target().rgb(640, 18), kPanel) << "and closing it brings it back";
  EXPECT_EQ(target().rgb(1100, 552), kFocused);
  EXPECT_EQ(target().rgb(1100, 102), kPanel);

  // Without a title the top cover is 6 pixels deep; row 4, scrolled to
  // 12..84, shows only inside the list from 24.
  TouchMenuView untitled = options();
  untitled.title.clear();
  touch_runtime_set_menu(untitled);
  ASSERT_FLOAT_EQ(touch_menu_state().layout.scroll, 348);
  target().frame();
  EXPECT_EQ(target().rgb(1100, 14), kPanel) << "above the cover";
  EXPECT_EQ(target().rgb(1100, 21), kPanel) << "under the cover";
  EXPECT_EQ(target().rgb(1100, 40), kRow) << "inside the list";

  touch_runtime_set_menu(std::nullopt);
  target().frame();
  EXPECT_EQ(target().rgb(640, 18), kGameColour) << "no menu";
}

}  // namespace
