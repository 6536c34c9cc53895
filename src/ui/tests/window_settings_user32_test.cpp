// The guest's window takes the settings' window mode when USER32 creates
// it, on a private X server; a mode it cannot take leaves the window as
// created and says why.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include "tarn/config/settings_store.h"
#include "tarn/ui/presentation.h"
#include "user32_fixture.hpp"
#include "ziz_testing/log_capture.hpp"
#include "ziz_testing/xvfb.hpp"

namespace {

using namespace ziz::host;
using tarn::config::WindowMode;

class CreatedWindowMode : public ziz::testing::XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tarn::presentation::window_settings_reset_for_test();
  }
  void TearDown() override {
    user32("DestroyWindow", {tarn::native::kGameWindow});
    tarn::presentation::window_settings_reset_for_test();
    XvfbTest::TearDown();
  }
};

TEST_F(CreatedWindowMode, TheWindowTakesTheSettingsModeAndItsGeometry) {
  bring_up_user32(800, 600);
  tarn::config::settings_store()->window_mode = WindowMode::windowed;
  ziz::testing::CaptureLog log;
  ASSERT_EQ(create_window(), tarn::native::kGameWindow);
  EXPECT_EQ(log.text().find("SETTINGS: could not apply"), std::string::npos) << log.text();
  SDL_Window* window = tarn::native::win32_sdl_window();
  int x = 0, y = 0;
  SDL_GetWindowPosition(window, &x, &y);
  EXPECT_EQ(x, (1024 - 800) / 2);
  EXPECT_EQ(y, (768 - 600) / 2);
  EXPECT_EQ(tarn::presentation::window_settings_owns_geometry(), 1);
}

TEST_F(CreatedWindowMode, AModeTheDisplayLacksKeepsTheWindowAsCreated) {
  bring_up_user32(1234, 567);
  tarn::config::settings_store()->window_mode = WindowMode::fullscreen;
  ziz::testing::CaptureLog log;
  ASSERT_EQ(create_window(), tarn::native::kGameWindow);
  EXPECT_NE(log.text().find("[tarn:error] SETTINGS: could not apply requested presentation mode (display has no "
                            "1234x567 exclusive mode). The existing window remains active.\n"),
            std::string::npos)
      << log.text();
  int w = 0, h = 0;
  SDL_GetWindowSize(tarn::native::win32_sdl_window(), &w, &h);
  EXPECT_EQ(w, 1234);
  EXPECT_EQ(h, 567);
  EXPECT_FALSE(SDL_GetWindowFlags(tarn::native::win32_sdl_window()) & SDL_WINDOW_FULLSCREEN);
  EXPECT_EQ(tarn::presentation::window_settings_owns_geometry(), 0);
}

}  // namespace
