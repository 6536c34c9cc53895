// The overlay frame on lavapipe under a private X server: what a frame
// draws and keeps, the document layer made at the first frame with
// something to show, each initialisation step failing, missing fonts, and
// the settings window driven by a stand-in pad's presses and a tap.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "overlay_internal.hpp"
#include "overlay_target.hpp"
#include "pad_fixture.hpp"
#include "settings_document.hpp"
#include "tarn/config/input_assign.h"
#include "tarn/config/settings_store.h"
#include "tarn/native/dinput.h"
#include "tarn/native/player_input.h"
#include "tarn/ui/guest_ui.h"
#include "tarn/ui/overlay.h"
#include "tarn/ui/ui.h"
#include "ziz_testing/env.hpp"
#include "ziz_testing/lavapipe.hpp"
#include "ziz_testing/log_capture.hpp"
#include "ziz_testing/temp_dir.hpp"
#include "ziz_testing/xvfb.hpp"

namespace {

namespace ui = tarn::ui;
using tarn::config::settings_store;
using ui::testing::kGameColour;
using ui::testing::near;
using ui::testing::panel_on_game;

// The overlay's own lines of a log, without the document layer's.
std::string overlay_lines(const ziz::testing::CaptureLog& log) {
  // A kept line needs both marks, "] [tarn" and "RMLUI: ". The match starts at the closing bracket
  // of the prefix, so at + 2 skips the bracket and the space: "12] [tarn:error] RMLUI: x" becomes
  // "[tarn:error] RMLUI: x". Tests can then compare the result as a whole, whatever prefix the log
  // puts in front.
  std::string out;
  for (const std::string& l : log.lines()) {
    std::size_t at = l.find("] [tarn");
    if (at != std::string::npos && l.find("RMLUI: ") != std::string::npos) out += l.substr(at + 2) + "\n";
  }
  return out;
}

class OverlayFrame : public ui::testing::OverlayGpuTest {
 protected:
  void TearDown() override {
    // A test may install a settings host that is a local of its own body. Dropping it here, before
    // the base class tears down, also covers a test that returns early from an ASSERT.
    ui::settings_host_set_for_test(nullptr);
    OverlayGpuTest::TearDown();
  }
  Rml::ElementDocument* settings() { return ui::settings_state().document; }
  // Every event SDL has, as the pump hands them over.
  void pump() {
    // The joystick state is refreshed first, so the events it raises are already queued when the
    // loop drains them.
    SDL_UpdateJoysticks();
    SDL_Event e;
    while (SDL_PollEvent(&e)) ui::ui_handle_event(&e);
  }
  // The ASSERT returns from this helper only, so the calling test carries on after a missing
  // element. The element must have been laid out by a frame, or its offset and size mean nothing.
  void tap(const std::string& id) {
    Rml::Element* e = settings()->GetElementById(id);
    ASSERT_NE(e, nullptr) << id;
    Rml::Vector2f at = e->GetAbsoluteOffset(Rml::BoxArea::Border);
    SDL_Event finger{};
    finger.tfinger.fingerID = 7;
    // SDL gives finger positions as fractions of the window, so the centre of the element's border
    // box is divided by the target's size. An element 80 wide at x = 100 on a 1280-wide target is
    // touched at 140 / 1280, about 0.109.
    finger.tfinger.x = (at.x + e->GetOffsetWidth() / 2) / float(target().width);
    finger.tfinger.y = (at.y + e->GetOffsetHeight() / 2) / float(target().height);
    for (SDL_EventType type : {SDL_EVENT_FINGER_DOWN, SDL_EVENT_FINGER_UP}) {
      finger.type = type;
      EXPECT_EQ(ui::ui_handle_event(&finger), 1);
    }
  }
};

// A frame with nothing to show makes nothing; F2 before the first draw only
// flips the flag, and the next frame makes the layer and draws the panel
// over the game's picture, which stays around it.
TEST_F(OverlayFrame, TheFirstFrameWithSomethingToShowMakesTheLayer) {
  ziz::testing::CaptureLog log;
  target().frame();
  EXPECT_FALSE(ui::ui_overlay_initialized());
  EXPECT_EQ(target().rgb(640, 360), kGameColour);
  SDL_Event f2{};
  f2.type = SDL_EVENT_KEY_DOWN;
  f2.key.key = SDLK_F2;
  f2.key.down = true;
  EXPECT_EQ(ui::ui_handle_event(&f2), 1);
  EXPECT_FALSE(ui::ui_overlay_initialized());
  target().frame();
  ASSERT_TRUE(ui::ui_overlay_initialized());
  EXPECT_NE(log.text().find("[tarn] RMLUI: Port Settings overlay initialized.\n"), std::string::npos) << log.text();
  EXPECT_FLOAT_EQ(ui::ui_overlay_context()->GetDensityIndependentPixelRatio(), 1.0f);
  // Two points near opposite corners, one left of the panel and one below it. With the next check
  // they place the panel's lower edge between y = 650 and y = 700 at the middle of the frame.
  for (auto [x, y] : {std::pair{4, 4}, {1275, 715}, {60, 360}, {640, 700}}) {
    EXPECT_EQ(target().rgb(x, y), kGameColour) << x << "," << y;
  }
  EXPECT_TRUE(near(target().rgb(640, 650), panel_on_game())) << std::hex << target().rgb(640, 650);
  // Both points lie on the same row, 140 pixels apart, one in each tab, so a difference in colour
  // can only come from the selection.
  EXPECT_NE(target().rgb(199, 66), target().rgb(339, 66)) << "General is selected, Video is not";
  ui::settings_overlay_hide();
  target().frame();
  EXPECT_EQ(target().rgb(640, 650), kGameColour) << "hidden again";
}

// Each step that fails takes the partial set-up down, is logged the first
// time only, and hides the settings window; F2 tries again.
TEST_F(OverlayFrame, EachFailedStepIsReportedOnceAndHides) {
  // These strings serve twice: they choose the step that is made to fail, and they appear word for
  // word in the expected log line below. Renaming a step in the overlay means renaming it here.
  const char* steps[] = {"Rml::Initialise",
                         "Rml::CreateContext",
                         "loading the settings document",
                         "loading the touch overlay document",
                         "loading the skip button document",
                         "loading the revive prompt document",
                         "loading the autosave notice document",
                         "loading the touch menu document"};
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    // The pass before this one ended with a working layer. Without the reset the set-up would not
    // run again and the chosen step would never be reached.
    ui::ui_overlay_reset_for_test();
    ui::ui_overlay_fail_step_for_test(step);
    ziz::testing::CaptureLog log;
    // The second attempt must fail just like the first but add no log line. The window has to be
    // shown again each time because the failure hid it, and a hidden window gives the frame no
    // reason to try.
    for (int attempt = 0; attempt < 2; ++attempt) {
      ui::settings_overlay_show();
      target().frame();
      EXPECT_FALSE(ui::ui_overlay_initialized());
      EXPECT_EQ(ui::settings_overlay_visible(), 0);
      EXPECT_EQ(ui::ui_captures_input(), 0);
      // The texture interface and the context must be gone even when a late step fails, such as
      // the touch menu document, by which time the earlier steps had succeeded.
      EXPECT_EQ(ui::ozb_texture_interface(), nullptr);
      EXPECT_EQ(ui::ui_overlay_context(), nullptr);
      EXPECT_EQ(target().rgb(640, 650), kGameColour);
    }
    // The whole filtered log is compared, so a second report from the second attempt would fail
    // here as well as a missing one.
    EXPECT_EQ(overlay_lines(log), std::string("[tarn:error] RMLUI: overlay unavailable, ") + step + " failed.\n");
    ui::ui_overlay_fail_step_for_test(nullptr);
    ui::settings_overlay_show();
    target().frame();
    EXPECT_TRUE(ui::ui_overlay_initialized()) << "the next try succeeds";
    EXPECT_NE(ui::ozb_texture_interface(), nullptr);
  }
}

// Fonts that do not load are named once each, however often the layer is
// made again; the documents load all the same.
TEST_F(OverlayFrame, MissingFontsAreNamedOnce) {
  ziz::testing::TempDir empty;
  ziz::testing::ScopedEnv env;
  // The directory exists but holds nothing, so neither font file can be found in it.
  env.set("TARN_UI_RESOURCE_DIR", empty.path().string());
  ziz::testing::CaptureLog log;
  for (int i = 0; i < 2; ++i) {
    ui::settings_overlay_show();
    target().frame();
    EXPECT_TRUE(ui::ui_overlay_initialized());
    // Shutting the layer down makes the next pass build it again and ask for the fonts again. No
    // test reset is used between the passes, since the record of fonts already named has to
    // outlive the layer.
    ui::ui_gpu_shutdown();
    EXPECT_FALSE(ui::ui_overlay_initialized());
  }
  std::string text = log.text();
  for (const char* face : {"LatoLatin-Regular.ttf", "LatoLatin-Bold.ttf"}) {
    std::string line = "[tarn:error] RMLUI: could not load font " + (empty.path() / face).string() + "\n";
    std::size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos) << text;
    // The search resumes one character after the first match, so a hit means a repeat. If the line
    // was missing, at + 1 wraps to 0 and only the check above fails.
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "once";
  }
}

TEST_F(OverlayFrame, ATapOnATabSwitchesIt) {
  ui::settings_overlay_show();
  target().frame();
  tap("tab-video");
  EXPECT_EQ(ui::settings_state().active_tab, ui::kTabVideo);
  // The tap rebuilt the content for the Video tab. This frame lays the new controls out, so that
  // the next tap can read a valid position for hud-inset.
  target().frame();
  EXPECT_NE(settings()->GetElementById("hud-inset"), nullptr);
  tap("hud-inset");
  EXPECT_EQ(settings_store()->hud.safe_inset_percent, 4u);
  EXPECT_EQ(ui::settings_overlay_visible(), 1);
}

// A player with a pad alone: the d-pad walks the focus through every
// control of a tab in document order (scrolling the content to it), A acts
// on the focused one, B cancels a key capture and then closes the window.
TEST_F(OverlayFrame, AStandInPadDrivesTheSettingsWindow) {
  ui::SettingsHost host = ui::settings_host();
  host.window_apply = [](SDL_Window*, const tarn::config::Settings*, char* err, int size) {
    std::snprintf(err, std::size_t(size), "applied");
    return 1;
  };
  host.shadow_configure = [](int, unsigned) {};
  ui::settings_host_set_for_test(&host);
  // The resolution change also runs on steps that report success. Saving is the exception: it goes
  // through the real settings store.
  tarn::presentation::LiveResolutionSteps steps = {
      [](std::uint32_t, std::uint32_t, char*, int) { return 1; },
      [](std::uint32_t, std::uint32_t, char*, int) { return 1; },
      [](SDL_Window*, const tarn::config::Settings*, char*, int) { return 1; },
      tarn::config::settings_store_save,
      [] {},
  };
  tarn::presentation::live_resolution_set_steps_for_test(&steps);
  tarn::input::transient_controller_reset();
  ziz::host::StandInPads pads;
  ASSERT_GE(pads.attach(), 0);
  tarn::native::dinput_pad_refresh();
  // Press and release are synced and pumped separately. Set and cleared within one sync, the input
  // would leave no change for SDL to report.
  auto press = [&](auto set) {
    set(true);
    pads.sync();
    pump();
    set(false);
    pads.sync();
    pump();
  };
  auto down = [&] { press([&](bool on) { pads.hat(0, on ? SDL_HAT_DOWN : SDL_HAT_CENTERED); }); };
  auto up = [&] { press([&](bool on) { pads.hat(0, on ? SDL_HAT_UP : SDL_HAT_CENTERED); }); };
  auto a = [&] { press([&](bool on) { pads.button(0, 0, on); }); };
  auto b = [&] { press([&](bool on) { pads.button(0, 1, on); }); };
  auto focused = [&]() -> std::string {
    Rml::Element* f = ui::ui_overlay_context()->GetFocusElement();
    return f ? f->GetId() : "";
  };

  ui::settings_overlay_show();
  target().frame();
  const std::vector<std::string> bar = {"tab-general", "tab-video", "tab-input", "close"};
  // The focus order of each tab, and what A changes on its select-buttons.
  struct Step {
    const char* id;
    std::function<std::uint32_t()> field;
    std::uint32_t after;
  };
  // A reference, not a copy: the field readers below must see each change as soon as A has made
  // it.
  const tarn::config::Settings& s = *settings_store();
  std::uint32_t dw = 0, dh = 0;
  tarn::presentation::display_pixel_size(&dw, &dh);
  // The expected resolution depends on the display the test runs on, so it is worked out with the
  // same functions instead of being written down. Width and height are packed into one number for
  // the table: 1280x720 becomes 12800720.
  const std::uint32_t next_height = tarn::presentation::resolution_next_height(720, dh);
  const std::uint32_t next_resolution =
      tarn::presentation::resolution_settings_width(next_height, dw, dh) * 10000 + next_height;
  const std::vector<Step> general = {
      {"boot-mode", [&] { return std::uint32_t(s.boot_mode); }, 1},
      {"gameplay-extraction-revive", [&] { return std::uint32_t(s.extraction_revive); }, 2},
  };
  const std::vector<Step> video = {
      {"resolution", [&] { return s.width * 10000 + s.height; }, next_resolution},
      {"window-mode", [&] { return std::uint32_t(s.window_mode); }, 1},
      {"dynamic-shadows", [&] { return std::uint32_t(s.dynamic_shadows); }, 0},
      {"shadow-resolution", [&] { return std::uint32_t(s.shadow_resolution); }, 4096},
      {"hud-layout", [&] { return std::uint32_t(s.hud.layout); }, 1},
      {"hud-vitals", [&] { return s.hud.vitals_scale_percent; }, 125},
      {"hud-potions", [&] { return s.hud.potions_scale_percent; }, 125},
      {"hud-portraits", [&] { return s.hud.portraits_scale_percent; }, 125},
      {"hud-inset", [&] { return s.hud.safe_inset_percent; }, 4},
  };
  for (const auto& [tab, controls] : {std::pair{1u, general}, std::pair{2u, video}}) {
    SCOPED_TRACE(bar[tab - 1]);
    // With nothing focused, the first press down lands on the first tab of the bar. Focus left
    // over from the previous tab would start the walk in the middle.
    if (Rml::Element* f = ui::ui_overlay_context()->GetFocusElement()) f->Blur();
    for (std::size_t i = 0; i < bar.size(); ++i) {
      down();
      EXPECT_EQ(focused(), bar[i]);
      // A is pressed while the walk stands on the wanted tab, then the walk goes on. Tab 2 is
      // bar[1], so Video is opened at i = 1 and the next press must still reach tab-input.
      if (i == tab - 1) a();
    }
    for (const Step& c : controls) {
      down();
      ASSERT_EQ(focused(), c.id);
      a();
      EXPECT_EQ(c.field(), c.after) << c.id;
      EXPECT_EQ(focused(), c.id) << "the rebuilt control keeps the focus";
      // The control was rebuilt by the change, so a frame is drawn before the next press moves on
      // from it.
      target().frame();
    }
    down();
    EXPECT_EQ(focused(), "tab-general") << "the order wraps";
    up();
    EXPECT_EQ(focused(), controls.back().id);
  }
  // Input: the bar, the touch controls mode, the grid, the profile, the
  // restore button and the 42 bindings.
  ui::settings_state().document->GetElementById("tab-input")->Click();
  target().frame();
  // The walk above ended on hud-inset, which belongs to the Video tab. Once it is gone nothing
  // holds the focus, and the walk below begins at the bar again.
  ASSERT_EQ(ui::ui_overlay_context()->GetFocusElement(), nullptr) << "the focused control left with its tab";
  std::vector<std::string> order = bar;
  order.push_back("touch-controls");
  for (const char* kind : {"kb", "pad"}) {
    // Four keyboard rows and one pad row of five cells give 25 ids, from assign-kb-0-0 to
    // assign-pad-0-4. With the bar, the other three controls and the bindings, the walk has 74
    // stops.
    for (int r = 0; r < (kind[0] == 'k' ? 4 : 1); ++r) {
      for (int c = 0; c < 5; ++c)
        order.push_back("assign-" + std::string(kind) + "-" + std::to_string(r) + "-" + std::to_string(c));
    }
  }
  order.push_back("profile");
  order.push_back("binding-reset-all");
  for (int r = 0; r < 42; ++r) order.push_back("kb-" + std::to_string(r));
  Rml::Element* content = settings()->GetElementById("content");
  for (const std::string& id : order) {
    down();
    ASSERT_EQ(focused(), id);
    target().frame(false);
    Rml::Element* e = settings()->GetElementById(id);
    float top = e->GetAbsoluteOffset().y, client_top = content->GetAbsoluteOffset(Rml::BoxArea::Padding).y;
    // This matches ids that begin with "kb-", so the grid's "assign-kb-" cells are left out. A
    // binding must lie wholly inside the visible part of the content, with half a pixel allowed
    // for rounding.
    if (id.rfind("kb-", 0) == 0) {
      EXPECT_GE(top, client_top - 0.5f) << id << " scrolled into view";
      EXPECT_LE(top + e->GetOffsetHeight(), client_top + content->GetClientHeight() + 0.5f) << id;
    }
  }
  EXPECT_GT(content->GetScrollTop(), 0.0f);
  a();
  EXPECT_EQ(ui::settings_state().capture_row, 41) << "A on a binding starts a capture";
  b();
  EXPECT_EQ(ui::settings_state().capture_row, -1) << "B cancels it";
  EXPECT_EQ(ui::settings_overlay_visible(), 1);
  EXPECT_EQ(focused(), "kb-41");
  up();
  up();
  up();
  ASSERT_EQ(focused(), "kb-38");
  // A starts a capture on this row and B cancels it, so the window stays open and the focus stays
  // on kb-38 for the count below.
  a();
  b();
  // From kb-38, 38 presses reach kb-0. The next four pass binding-reset-all, profile and
  // assign-pad-0-4 and stop on assign-pad-0-3.
  for (int i = 0; i < 42; ++i) up();
  ASSERT_EQ(focused(), "assign-pad-0-3");
  a();
  const char* id = tarn::native::dinput_pad_persistent_id(pads.slot(0));
  // Column 3 of the grid assigns the pad to player index 2. A pad whose id is stable is written to
  // the settings, while any other is held only in the transient table, so the place to look
  // depends on the pad.
  if (tarn::native::dinput_pad_persistent_id_is_stable(pads.slot(0))) {
    EXPECT_STREQ(tarn::config::settings_player_controller(settings_store(), 2), id);
  } else {
    EXPECT_STREQ(tarn::input::transient_controller_id(2), id);
  }
  b();
  EXPECT_EQ(ui::settings_overlay_visible(), 0) << "B closes the window";
  // The steps are a local of this test, so the pointer to them is dropped before they go out of
  // scope.
  tarn::presentation::live_resolution_set_steps_for_test(nullptr);
  tarn::input::transient_controller_reset();
  tarn::native::dinput_pad_reset_for_test();
}

}  // namespace
