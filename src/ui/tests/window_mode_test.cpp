/*
 * Runs window_settings_apply on a real SDL window on a private X server and checks what it
 * returns, the message it writes and the state the window ends up in. The fixture makes a
 * resizable 640x480 window and default settings for each test, and apply() sets mode and size
 * before the call. Tests that expect fullscreen use the derived fixture, which has SetUp start a
 * window manager before SDL opens its video driver. Geometry ownership lives outside the window,
 * so it is reset both before and after a test.
 */
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <string>

#include "tarn/config/settings.h"
#include "tarn/ui/presentation.h"
#include "ziz_testing/xvfb.hpp"

namespace {

using tarn::config::Settings;
using tarn::config::WindowMode;
using namespace tarn::presentation;

// A window on a private X server whose one screen is 1024x768; fullscreen
// states need a window manager to answer them, the bare server places
// windows exactly.
class WindowMode_ : public ziz::testing::XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked before going on without a server.
    if (IsSkipped() || HasFatalFailure()) return;
    if (managed_) {
      if (ziz::testing::find_in_path("evilwm").empty()) GTEST_SKIP() << "evilwm is not installed (package evilwm)";
      std::string error;
      ASSERT_TRUE(server().start_window_manager(&error)) << error;
    }
    ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
    // 640x480 is none of the sizes the tests ask for, so a window that was not resized cannot pass
    // for one that was.
    window_ = SDL_CreateWindow("window mode", 640, 480, SDL_WINDOW_RESIZABLE);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    SDL_SyncWindow(window_);
    window_settings_reset_for_test();
    tarn::config::settings_defaults(&settings_);
  }
  // Also runs after a skipped or failed SetUp, when window_ may still be null. The order is the
  // reverse of SetUp, with the base last.
  void TearDown() override {
    if (window_) SDL_DestroyWindow(window_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    window_settings_reset_for_test();
    XvfbTest::TearDown();
  }

  int apply(WindowMode mode, std::uint32_t w, std::uint32_t h) {
    settings_.window_mode = mode;
    settings_.width = w;
    settings_.height = h;
    // Emptied so that a message from an earlier call cannot satisfy a check.
    message_[0] = '\0';
    return window_settings_apply(window_, &settings_, message_, sizeof message_);
  }

  // The window manager confirms a fullscreen state after the request, late
  // on a loaded machine.
  bool fullscreen_confirmed() {
    // Polls every 10 ms for at most 30 s. Events must be pumped, since the flag follows the window
    // manager's answer and not the request.
    for (Uint64 until = SDL_GetTicks() + 30000; SDL_GetTicks() < until;) {
      SDL_PumpEvents();
      if (SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN) return true;
      SDL_Delay(10);
    }
    return false;
  }

  // Set in the derived constructor, so it is in place when SetUp reads it.
  bool managed_ = false;
  SDL_Window* window_ = nullptr;
  Settings settings_;
  char message_[256];
};

TEST_F(WindowMode_, WindowedSizesAndCentresTheWindowAndTakesItsGeometry) {
  EXPECT_EQ(window_settings_owns_geometry(), 0);
  ASSERT_EQ(apply(WindowMode::windowed, 800, 600), 1) << message_;
  EXPECT_STREQ(message_, "windowed 800x600");
  int w = 0, h = 0, x = 0, y = 0;
  SDL_GetWindowSize(window_, &w, &h);
  SDL_GetWindowPosition(window_, &x, &y);
  EXPECT_EQ(w, 800);
  EXPECT_EQ(h, 600);
  // (1024 - 800) / 2 = 112 and (768 - 600) / 2 = 84; with no window manager, nothing shifts the
  // window for a frame.
  EXPECT_EQ(x, (1024 - 800) / 2);
  EXPECT_EQ(y, (768 - 600) / 2);
  SDL_WindowFlags flags = SDL_GetWindowFlags(window_);
  EXPECT_FALSE(flags & SDL_WINDOW_BORDERLESS);
  EXPECT_TRUE(flags & SDL_WINDOW_RESIZABLE);
  EXPECT_EQ(window_settings_owns_geometry(), 1);
}

class ManagedWindowMode : public WindowMode_ {
 protected:
  ManagedWindowMode() { managed_ = true; }
};

TEST_F(ManagedWindowMode, BorderlessIsDesktopFullscreenWithoutAFrame) {
  // The request is larger than the 1024x768 screen: the message repeats the request while the
  // window takes the desktop's size.
  ASSERT_EQ(apply(WindowMode::borderless, 1280, 720), 1) << message_;
  EXPECT_STREQ(message_, "borderless 1280x720");
  EXPECT_TRUE(fullscreen_confirmed());
  int w = 0, h = 0;
  SDL_GetWindowSize(window_, &w, &h);
  EXPECT_EQ(w, 1024) << "the desktop's size";
  EXPECT_EQ(h, 768);
  SDL_WindowFlags flags = SDL_GetWindowFlags(window_);
  EXPECT_TRUE(flags & SDL_WINDOW_BORDERLESS);
  EXPECT_FALSE(flags & SDL_WINDOW_RESIZABLE);
  EXPECT_EQ(SDL_GetWindowFullscreenMode(window_), nullptr) << "no exclusive mode";
  EXPECT_EQ(window_settings_owns_geometry(), 1);
}

// A refusal must be complete: size, flags and geometry ownership are all compared with their state
// before the call.
TEST_F(WindowMode_, AnExclusiveModeTheDisplayLacksChangesNothing) {
  int w0 = 0, h0 = 0;
  SDL_GetWindowSize(window_, &w0, &h0);
  SDL_WindowFlags before = SDL_GetWindowFlags(window_);
  EXPECT_EQ(apply(WindowMode::fullscreen, 1234, 567), 0);
  EXPECT_STREQ(message_, "display has no 1234x567 exclusive mode");
  int w = 0, h = 0;
  SDL_GetWindowSize(window_, &w, &h);
  EXPECT_EQ(w, w0);
  EXPECT_EQ(h, h0);
  EXPECT_EQ(SDL_GetWindowFlags(window_), before);
  EXPECT_EQ(window_settings_owns_geometry(), 0);
}

TEST_F(ManagedWindowMode, TheScreensOwnModeIsAnExclusiveMode) {
  ASSERT_EQ(apply(WindowMode::fullscreen, 1024, 768), 1) << message_;
  EXPECT_STREQ(message_, "fullscreen 1024x768");
  // A non-null mode is what tells exclusive fullscreen from borderless, where the same query gives
  // null.
  const SDL_DisplayMode* mode = SDL_GetWindowFullscreenMode(window_);
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(mode->w, 1024);
  EXPECT_EQ(mode->h, 768);
  EXPECT_TRUE(fullscreen_confirmed());
  EXPECT_EQ(window_settings_owns_geometry(), 1);
}

TEST_F(WindowMode_, RefusesWhatItCannotApply) {
  // 7 lies outside the known modes, and the number has to come back in the message. Null arguments
  // are refused as well, and no refusal takes the geometry.
  settings_.window_mode = static_cast<WindowMode>(7);
  EXPECT_EQ(window_settings_apply(window_, &settings_, message_, sizeof message_), 0);
  EXPECT_STREQ(message_, "unknown window mode 7");
  EXPECT_EQ(window_settings_apply(nullptr, &settings_, message_, sizeof message_), 0);
  EXPECT_STREQ(message_, "window and settings are required");
  EXPECT_EQ(window_settings_apply(window_, nullptr, message_, sizeof message_), 0);
  EXPECT_EQ(window_settings_owns_geometry(), 0);
}

}  // namespace
