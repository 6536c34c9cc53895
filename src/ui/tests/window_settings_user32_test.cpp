// The guest's window takes the settings' window mode and wears the host's
// icon when USER32 creates it, on a private X server; a mode it cannot take
// leaves the window as created and says why, and so does a missing icon.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <cstdio>
#include <string>

#include "tarn/config/settings_store.h"
#include "tarn/ui/presentation.h"
#include "user32_fixture.hpp"
#include "ziz_testing/env.hpp"
#include "ziz_testing/log_capture.hpp"
#include "ziz_testing/temp_dir.hpp"
#include "ziz_testing/xvfb.hpp"

namespace {

using namespace ziz::host;
using tarn::config::WindowMode;

// Each test calls bring_up_user32 itself, because the size it needs differs; the fixture only
// resets the geometry ownership around it.
class CreatedWindowMode : public ziz::testing::XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tarn::presentation::window_settings_reset_for_test();
  }
  void TearDown() override {
    // Runs even when a test has already destroyed its window, as the icon test does.
    user32("DestroyWindow", {tarn::native::kGameWindow});
    tarn::presentation::window_settings_reset_for_test();
    XvfbTest::TearDown();
  }
};

TEST_F(CreatedWindowMode, TheWindowTakesTheSettingsModeAndItsGeometry) {
  bring_up_user32(800, 600);
  // Has to be set before create_window, because the mode is applied while the window is being
  // created.
  tarn::config::settings_store()->window_mode = WindowMode::windowed;
  ziz::testing::CaptureLog log;
  ASSERT_EQ(create_window(), tarn::native::kGameWindow);
  EXPECT_EQ(log.text().find("SETTINGS: could not apply"), std::string::npos) << log.text();
  SDL_Window* window = tarn::native::win32_sdl_window();
  int x = 0, y = 0;
  SDL_GetWindowPosition(window, &x, &y);
  // Centred on the 1024x768 screen: 112 across and 84 down.
  EXPECT_EQ(x, (1024 - 800) / 2);
  EXPECT_EQ(y, (768 - 600) / 2);
  EXPECT_EQ(tarn::presentation::window_settings_owns_geometry(), 1);
}

TEST_F(CreatedWindowMode, AModeTheDisplayLacksKeepsTheWindowAsCreated) {
  // This size serves as both the window's size and the requested mode. The display has no such
  // mode, so fullscreen must fail while a window of that size can still be made.
  bring_up_user32(1234, 567);
  tarn::config::settings_store()->window_mode = WindowMode::fullscreen;
  ziz::testing::CaptureLog log;
  ASSERT_EQ(create_window(), tarn::native::kGameWindow);
  EXPECT_NE(log.text().find("[tarn:error] SETTINGS: could not apply requested presentation mode (display has no "
                            "1234x567 exclusive mode). The existing window remains active.\n"),
            std::string::npos)
      << log.text();
  // After the refusal the window keeps its created size, is not fullscreen and leaves the geometry
  // unowned.
  int w = 0, h = 0;
  SDL_GetWindowSize(tarn::native::win32_sdl_window(), &w, &h);
  EXPECT_EQ(w, 1234);
  EXPECT_EQ(h, 567);
  EXPECT_FALSE(SDL_GetWindowFlags(tarn::native::win32_sdl_window()) & SDL_WINDOW_FULLSCREEN);
  EXPECT_EQ(tarn::presentation::window_settings_owns_geometry(), 0);
}

// What the window system holds as the window's icon, in xprop's words.
std::string icon_property(SDL_Window* window) {
  // xprop needs the X11 window id, which SDL keeps as a window property; 0 comes back if there is
  // none.
  const long id = static_cast<long>(
      SDL_GetNumberProperty(SDL_GetWindowProperties(window), SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0));
  // The length limit keeps the pixel data out of the output while leaving the icon's size
  // readable. Errors are merged into the text, and a failed popen gives an empty string, which
  // fails both kinds of check below.
  const std::string command = "xprop -id " + std::to_string(id) + " -len 8 _NET_WM_ICON 2>&1";
  std::string out;
  if (std::FILE* p = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
  }
  return out;
}

using CreatedWindowIcon = CreatedWindowMode;

TEST_F(CreatedWindowIcon, TheWindowWearsTheHostsIconOrSaysOncePerWindowWhyNot) {
  bring_up_user32(640, 480);
  ziz::testing::CaptureLog log;
  ASSERT_EQ(create_window(), tarn::native::kGameWindow);
  EXPECT_EQ(log.text().find("window icon:"), std::string::npos) << log.text();
  EXPECT_NE(icon_property(tarn::native::win32_sdl_window()).find("Icon (256 x 256)"), std::string::npos)
      << icon_property(tarn::native::win32_sdl_window());
  // The first window goes before the resource directory changes, so the next creation has to look
  // for the icon again.
  user32("DestroyWindow", {tarn::native::kGameWindow});

  ziz::testing::TempDir empty;
  ziz::testing::ScopedEnv env;
  env.set("TARN_UI_RESOURCE_DIR", empty.path().string());
  // Ends at the colon because the reason that follows is not fixed by this test.
  const std::string line = "[tarn:error] window icon: " + (empty / "app_icon.svg").string() + ": ";
  // Two rounds show that the failure is reported for each window and not just the first. With the
  // log cleared each time, equal first and last positions mean exactly one report.
  for (int window = 1; window <= 2; ++window) {
    log.clear();
    ASSERT_EQ(create_window(), tarn::native::kGameWindow);
    EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find(line), log.text().rfind(line)) << "once for window " << window;
    // This is xprop's answer when the window has no such property at all.
    EXPECT_NE(icon_property(tarn::native::win32_sdl_window()).find("not found"), std::string::npos)
        << "the window keeps the default icon";
    user32("DestroyWindow", {tarn::native::kGameWindow});
  }
}

}  // namespace
