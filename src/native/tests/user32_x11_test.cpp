// The guest's window on a private X server: a real window at the settings'
// size, and mouse events in it coming back as game-pixel messages.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <cstring>

#include "guest_world.hpp"
#include "host_rows.hpp"
#include "tarn/config/settings_store.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/user32.h"
#include "ziz_testing/xvfb.hpp"

namespace {

using namespace ziz::host;
using namespace tarn::native;

// Guest address where PeekMessageA and GetMessageA write their message, and from which read_msg
// copies it.
constexpr std::uint32_t kMsg = kScratch + 0x30000;
// The message range passed as a filter below, so that paint, focus or other window messages cannot
// be returned in place of the mouse message under test.
constexpr std::uint32_t kMouseFirst = 512, kMouseLast = 521, kLButtonDown = 513;

class User32WindowX11 : public ziz::testing::XvfbTest {};

std::uint32_t user32(const char* row, std::initializer_list<std::uint32_t> args) {
  return call_row("USER32.dll", row, args);
}

// Copies out whatever the last successful peek or get left at kMsg, so call it after one of those
// and before the next.
Win32Message read_msg() {
  Win32Message m;
  std::memcpy(&m, guest_host_ptr(kMsg), sizeof m);
  return m;
}

// Queues a mouse event in window coordinates, not game pixels. Motion and button events use
// different members of the SDL_Event union, so each branch fills in its own window id and
// position.
void push_mouse(SDL_EventType type, float x, float y) {
  SDL_Event e{};
  e.type = type;
  if (type == SDL_EVENT_MOUSE_MOTION) {
    e.motion.windowID = SDL_GetWindowID(win32_sdl_window());
    e.motion.x = x;
    e.motion.y = y;
  } else {
    e.button.windowID = SDL_GetWindowID(win32_sdl_window());
    e.button.button = SDL_BUTTON_LEFT;
    e.button.down = true;
    e.button.x = x;
    e.button.y = y;
  }
  SDL_PushEvent(&e);
}

TEST_F(User32WindowX11, ARealWindowAtTheSettingsSizeAndMouseEventsInGamePixels) {
  bring_up_memory();
  host_imports_register_user32();
  // The settings differ from the 320 x 200 passed to CreateWindowExA, so the size check below
  // proves that the settings decide.
  tarn::config::settings_store()->width = 640;
  tarn::config::settings_store()->height = 480;
  ASSERT_EQ(user32("CreateWindowExA", {0, 0, 0, 0, 0, 0, 320, 200, 0, 0, 0, 0}), kGameWindow);
  EXPECT_STREQ(SDL_GetCurrentVideoDriver(), "x11");
  SDL_Window* window = win32_sdl_window();
  EXPECT_EQ(user32("ShowWindow", {kGameWindow, 5}), 1u);
  // The X server applies window changes asynchronously; without this wait the size could be read
  // too early.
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
    // The final 1 removes each message as it is peeked. Twenty rounds with a 5 ms pause give late
    // server events about 100 ms to arrive and be drained.
    while (user32("PeekMessageA", {kMsg, 0, 0, 0, 1})) {
    }
    SDL_Delay(5);
  }
  // At this size the game is drawn at scale 1 from x 320, so 330 - 320 gives game x 10, and y
  // stays 20.
  push_mouse(SDL_EVENT_MOUSE_BUTTON_DOWN, 330.0f, 20.0f);
  ASSERT_EQ(user32("GetMessageA", {kMsg, 0, kMouseFirst, kMouseLast}), 1u);
  EXPECT_EQ(read_msg().message, kLButtonDown);
  EXPECT_EQ(read_msg().lparam, win32_mouse_pack_point(10, 20));
  // 1279 - 320 is 959, past the last game column, so x must come back as 639; y 479 is already the
  // last row.
  push_mouse(SDL_EVENT_MOUSE_MOTION, 1279.0f, 479.0f);
  ASSERT_EQ(user32("PeekMessageA", {kMsg, 0, kMouseFirst, kMouseLast, 1}), 1u);
  EXPECT_EQ(read_msg().message, 512u);
  EXPECT_EQ(read_msg().lparam, win32_mouse_pack_point(639, 479)) << "the right margin clamps to the game's edge";
  EXPECT_EQ(user32("DestroyWindow", {kGameWindow}), 1u);
}

}  // namespace
