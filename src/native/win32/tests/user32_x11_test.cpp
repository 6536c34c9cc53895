// The guest's window on a private X server: a real window at the settings'
// size, and mouse events in it coming back as game-pixel messages.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <cstring>

#include "user32_fixture.hpp"
#include "ziz_testing/xvfb.hpp"

namespace {

using namespace ziz::host;
using namespace tarn::native;

class User32WindowX11 : public ziz::testing::XvfbTest {};

TEST_F(User32WindowX11, ARealWindowAtTheSettingsSizeAndMouseEventsInGamePixels) {
  bring_up_user32(640, 480);
  ASSERT_EQ(create_window(), kGameWindow);
  EXPECT_STREQ(SDL_GetCurrentVideoDriver(), "x11");
  SDL_Window* window = win32_sdl_window();
  EXPECT_EQ(user32("ShowWindow", {kGameWindow, 5}), 1u);
  SDL_SyncWindow(window);
  int w = 0, h = 0;
  SDL_GetWindowSize(window, &w, &h);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  EXPECT_EQ(SDL_GetWindowFlags(window) & SDL_WINDOW_HIDDEN, 0u);

  // Twice as wide as the game: the game sits in a 640 x 480 fit at x 320.
  SDL_SetWindowSize(window, 1280, 480);
  SDL_SyncWindow(window);
  SDL_GetWindowSize(window, &w, &h);
  ASSERT_EQ(w, 1280);
  // What the X server itself reports (the pointer entering, focus) goes first.
  for (int round = 0; round < 20; ++round) {
    while (user32("PeekMessageA", {kMsg, 0, 0, 0, 1})) {
    }
    SDL_Delay(5);
  }
  push_button(true, 330.0f, 20.0f);
  ASSERT_EQ(user32("GetMessageA", {kMsg, 0, kMouseFirst, kMouseLast}), 1u);
  EXPECT_EQ(read_msg().message, kLButtonDown);
  EXPECT_EQ(read_msg().lparam, win32_mouse_pack_point(10, 20));
  push_motion(1279.0f, 479.0f);
  ASSERT_EQ(user32("PeekMessageA", {kMsg, 0, kMouseFirst, kMouseLast, 1}), 1u);
  EXPECT_EQ(read_msg().message, 512u);
  EXPECT_EQ(read_msg().lparam, win32_mouse_pack_point(639, 479)) << "the right margin clamps to the game's edge";
  EXPECT_EQ(user32("DestroyWindow", {kGameWindow}), 1u);
}

}  // namespace
