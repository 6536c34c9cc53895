// What the USER32 tests share: the rows called as the dispatcher calls
// them, the guest MSG record they read back, and SDL mouse events pushed
// into the guest's window.
#pragma once

#include <SDL3/SDL.h>

#include <cstring>
#include <initializer_list>

#include "guest_world.hpp"
#include "host_rows.hpp"
#include "tarn/config/settings_store.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/user32.h"

namespace ziz::host {

inline constexpr std::uint32_t kMsg = kScratch + 0x30000;
inline constexpr std::uint32_t kLButtonDown = 513, kLButtonUp = 514, kMouseFirst = 512, kMouseLast = 521;

inline std::uint32_t user32(const char* row, std::initializer_list<std::uint32_t> args) {
  return call_row("USER32.dll", row, args);
}

// The host's memory, the USER32 table and a game of w x h.
inline void bring_up_user32(std::uint32_t w = 1280, std::uint32_t h = 720) {
  bring_up_memory();
  tarn::native::host_imports_register_user32();
  tarn::config::settings_store()->width = w;
  tarn::config::settings_store()->height = h;
}

inline std::uint32_t create_window() { return user32("CreateWindowExA", {0, 0, 0, 0, 0, 0, 640, 480, 0, 0, 0, 0}); }

inline tarn::native::Win32Message read_msg() {
  tarn::native::Win32Message m;
  std::memcpy(&m, guest_host_ptr(kMsg), sizeof m);
  return m;
}

inline void push_motion(float x, float y, SDL_MouseButtonFlags held = 0) {
  SDL_Event e{};
  e.type = SDL_EVENT_MOUSE_MOTION;
  e.motion.windowID = SDL_GetWindowID(tarn::native::win32_sdl_window());
  e.motion.state = held;
  e.motion.x = x;
  e.motion.y = y;
  SDL_PushEvent(&e);
}

inline void push_button(bool down, float x, float y) {
  SDL_Event e{};
  e.type = down ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
  e.button.windowID = SDL_GetWindowID(tarn::native::win32_sdl_window());
  e.button.button = SDL_BUTTON_LEFT;
  e.button.down = down;
  e.button.x = x;
  e.button.y = y;
  SDL_PushEvent(&e);
}

}  // namespace ziz::host
