// The host's pumps wired to their real consumers: the USER32 event pump's
// hooks are the touch-menu refresh, the overlay and the presentation
// layer's window rule, F2 through the pump reaches the overlay, a window
// mode applied leaves the guest's MoveWindow without effect, and the
// control pump runs the autosave, revive and LAN polls in that order.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarn/control/control.h"
#include "tarn/lan/lan.h"
#include "tarn/native/autosave.h"
#include "tarn/native/extraction.h"
#include "tarn/native/touch_menu_source.h"
#include "tarn/native/user32.h"
#include "tarn/ui/overlay.h"
#include "tarn/ui/presentation.h"
#include "tarn/ui/ui.h"
#include "user32_fixture.hpp"
#include "ziz_testing/log_capture.hpp"
#include "ziz_testing/xvfb.hpp"

namespace {

using namespace ziz::host;
using namespace tarn::native;

// The guest's window, hidden, for one test.
void window_up() {
  bring_up_user32(1280, 720);
  win32_sdl_hide_windows(1);
  // Creation has to yield kGameWindow itself, because the tests later pass that constant to
  // PeekMessageA and DestroyWindow instead of a returned handle.
  ASSERT_EQ(create_window(), kGameWindow);
  // Pumping first moves the events raised by creating the window into SDL's queue, and the flush
  // then drops them. Otherwise they could reach the guest as messages and upset a test that
  // expects an empty PeekMessageA.
  SDL_PumpEvents();
  SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
}

void push_key(SDL_Keycode key) {
  SDL_Event e{};
  e.type = SDL_EVENT_KEY_DOWN;
  e.key.key = key;
  // The event carries the ID of the guest's SDL window, so the pump sees it as a key pressed in
  // that window.
  e.key.windowID = SDL_GetWindowID(win32_sdl_window());
  ASSERT_TRUE(SDL_PushEvent(&e));
}

TEST(EventPump, ItsHooksAreTheRealConsumers) {
  const Win32EventHooks* h = win32_event_hooks();
  EXPECT_EQ(h->touch_menu_refresh, &refresh_touch_menu);
  EXPECT_EQ(h->overlay_captures_input, &tarn::ui::ui_captures_input);
  EXPECT_EQ(h->owns_geometry, &tarn::presentation::window_settings_owns_geometry);
  EXPECT_EQ(h->gpu_shutdown, &tarn::ui::ui_gpu_shutdown);
  // Only checked for being set; the F2 test below shows what the hook does with a key.
  EXPECT_NE(h->overlay_event, nullptr);
}

TEST(EventPump, F2ThroughThePumpShowsAndHidesTheSettingsOverlay) {
  window_up();
  // Starts from a hidden overlay, so the first F2 must show it and the second must hide it.
  tarn::ui::settings_overlay_hide();
  ziz::testing::CaptureLog log;
  push_key(SDLK_F2);
  // The final 1 is PM_REMOVE. A result of 0 means no message was left for the guest.
  EXPECT_EQ(user32("PeekMessageA", {kMsg, 0, 0, 0, 1}), 0u) << "the overlay took the key";
  EXPECT_EQ(tarn::ui::settings_overlay_visible(), 1);
  push_key(SDLK_F2);
  user32("PeekMessageA", {kMsg, 0, 0, 0, 1});
  EXPECT_EQ(tarn::ui::settings_overlay_visible(), 0);
  EXPECT_NE(log.all().find("RMLUI: F2 showed the Port Settings overlay."), std::string::npos) << log.all();
  EXPECT_NE(log.all().find("RMLUI: F2 hid the Port Settings overlay."), std::string::npos);
  EXPECT_EQ(user32("DestroyWindow", {kGameWindow}), 1u);
}

// A bare X server places windows exactly, as the offscreen driver cannot.
class EventPumpX11 : public ziz::testing::XvfbTest {};

TEST_F(EventPumpX11, AfterAWindowModeIsAppliedTheGuestsMoveWindowMovesNothing) {
  bring_up_user32(1280, 720);
  ASSERT_EQ(create_window(), kGameWindow);
  tarn::presentation::window_settings_reset_for_test();
  int w = 0, h = 0;
  ASSERT_EQ(user32("MoveWindow", {kGameWindow, 0, 0, 800, 600, 1}), 1u);
  // Window managers and servers may apply a resize late, so each size is read only after this
  // wait.
  SDL_SyncWindow(win32_sdl_window());
  SDL_GetWindowSize(win32_sdl_window(), &w, &h);
  ASSERT_EQ(w, 800) << "before, the guest's own size applies";
  char err[128] = "";
  ASSERT_EQ(tarn::presentation::window_settings_apply(win32_sdl_window(), tarn::config::settings_store(), err,
                                                      sizeof err),
            1)
      << err;
  SDL_SyncWindow(win32_sdl_window());
  SDL_GetWindowSize(win32_sdl_window(), &w, &h);
  ASSERT_EQ(w, 1280) << err;
  // The call still reports success to the guest. 640x480 differs from both 800x600 and 1280x720,
  // so a resize that got through would show in the checks below.
  EXPECT_EQ(user32("MoveWindow", {kGameWindow, 0, 0, 640, 480, 1}), 1u);
  SDL_SyncWindow(win32_sdl_window());
  SDL_GetWindowSize(win32_sdl_window(), &w, &h);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
  tarn::presentation::window_settings_reset_for_test();
  EXPECT_EQ(user32("DestroyWindow", {kGameWindow}), 1u);
}

// Global because the recording polls are plain function pointers, made from lambdas that cannot
// capture a local.
std::vector<std::string> g_polls;

TEST(ControlPump, RunsTheAutosaveReviveAndLanPollsInThatOrder) {
  const ControlPumpPolls& host = control_pump_host_polls();
  EXPECT_EQ(host.autosave, &autosave_runtime_poll);
  EXPECT_EQ(host.revive, &extraction_revive_poll);
  EXPECT_EQ(host.lan, &lan_session_poll);
  const ControlPumpPolls recording = {
      [](VexmCpu*) { g_polls.push_back("autosave"); },
      [](VexmCpu*, double now) { g_polls.push_back("revive " + std::to_string(now)); },
      [](VexmCpu*, double now) { g_polls.push_back("lan " + std::to_string(now)); },
  };
  // Takes the address of a local, so the nullptr call below must come before this test returns.
  control_pump_set_polls_for_test(&recording);
  VexmCpu cpu = fresh_cpu();
  control_pump(&cpu, 2.5);
  control_pump_set_polls_for_test(nullptr);
  // std::to_string prints six decimals, so the 2.5 given to control_pump arrives as "2.500000" in
  // both timed polls. Comparing the whole vector checks the order and that each poll ran once.
  EXPECT_EQ(g_polls, (std::vector<std::string>{"autosave", "revive 2.500000", "lan 2.500000"}));
}

}  // namespace
