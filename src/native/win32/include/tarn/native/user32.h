// USER32 on one SDL window: the guest's window, classes and message boxes;
// the bounded message queue and the mouse model between SDL's window pixels
// and the game's own resolution; the SDL event pump behind GetMessageA and
// PeekMessageA.
#pragma once

#include <SDL3/SDL_events.h>
#include <SDL3/SDL_video.h>

#include <cstdint>

namespace tarn::input {
struct TouchPointer;
}

namespace tarn::native {

inline constexpr std::uint32_t kDesktopWindow = 0x10000, kGameWindow = 0x10004, kWindowDc = 0x10008;

void host_imports_register_user32();

// --- window and dialogs ----------------------------------------------------
SDL_Window* win32_sdl_window();
void win32_sdl_hide_windows(int hide);
int win32_sdl_windows_hidden();
// The one message-box primitive; the chosen button's id, or fallback when
// nothing can be shown.
int win32_sdl_dialog(const char* title, const char* text, const char* const* labels, const int* ids, int count,
                     int fallback);

// --- message queue and mouse model -----------------------------------------
inline constexpr std::uint32_t kWmActivate = 6, kWmQuit = 18, kWmMouseMove = 512;
inline constexpr int kWin32QueueSize = 64;

struct Win32Message {
  std::uint32_t hwnd, message, wparam, lparam, time;
  std::int32_t x, y;
};
static_assert(sizeof(Win32Message) == 28, "the guest's MSG record");

struct Win32Mouse {
  Win32Message queue[kWin32QueueSize];
  std::uint64_t count;
  std::uint32_t buttons;
  std::uint32_t quit_posted;
  std::uint32_t hidden;
  std::uint32_t input_focus;
  std::uint32_t mouse_focus;
  std::uint32_t overlay;
  std::uint32_t modal;
  std::int32_t guest_show_count;
};

enum Win32MouseButton : int { WIN32_MOUSE_LEFT = 0, WIN32_MOUSE_RIGHT = 1, WIN32_MOUSE_MIDDLE = 2 };

std::uint32_t win32_mouse_pack_point(std::int32_t x, std::int32_t y);
int win32_message_post(Win32Mouse* mouse, const Win32Message* message);
int win32_message_post_quit(Win32Mouse* mouse);
int win32_message_take(Win32Mouse* mouse, std::uint32_t hwnd_filter, std::uint32_t min, std::uint32_t max, int remove,
                       Win32Message* out);
int win32_mouse_motion(Win32Mouse* mouse, std::uint32_t hwnd, std::int32_t x, std::int32_t y, std::int32_t screen_x,
                       std::int32_t screen_y, std::uint32_t time, std::uint32_t buttons, std::uint32_t modifiers);
int win32_mouse_button(Win32Mouse* mouse, std::uint32_t hwnd, int button, int down, std::int32_t x, std::int32_t y,
                       std::int32_t screen_x, std::int32_t screen_y, std::uint32_t time, std::uint32_t modifiers);
void win32_mouse_window_state(Win32Mouse* mouse, int hidden, int input_focus, int mouse_focus);
void win32_mouse_overlay(Win32Mouse* mouse, int on);
void win32_mouse_modal(Win32Mouse* mouse, int on);
int win32_mouse_os_cursor_visible(const Win32Mouse* mouse);
int win32_mouse_guest_show_cursor(Win32Mouse* mouse, int show);

// Window pixel to game pixel through the letterboxed aspect-fit rectangle,
// and back to the window pixel at the centre of a game pixel.
int win32_mouse_map_point(std::int32_t x, std::int32_t y, std::int32_t window_w, std::int32_t window_h,
                          std::uint32_t game_w, std::uint32_t game_h, std::int32_t* cx, std::int32_t* cy);
int win32_mouse_unmap_point(std::int32_t cx, std::int32_t cy, std::int32_t window_w, std::int32_t window_h,
                            std::uint32_t game_w, std::uint32_t game_h, std::int32_t* x, std::int32_t* y);

void win32_pointer_window(SDL_Window* window);
int win32_pointer_get_cursor_pos(std::int32_t* x, std::int32_t* y);
int win32_pointer_client_to_screen(std::int32_t* x, std::int32_t* y);
int win32_pointer_screen_to_client(std::int32_t* x, std::int32_t* y);
int win32_pointer_set_cursor_pos(std::int32_t x, std::int32_t y);
void win32_pointer_translate_mouse(const SDL_Event* event, Win32Mouse* mouse, std::uint32_t hwnd);
// A queued touch pointer record as a guest mouse move and, for a button of
// 0 or 1, a left-button release or press.
void win32_pointer_translate_touch(const input::TouchPointer* record, Win32Mouse* mouse, std::uint32_t hwnd);

std::uint32_t win32_map_virtual_key(std::uint32_t code, std::uint32_t type);

// --- event layer -----------------------------------------------------------
// The host consumers an event is offered before the guest sees it, and the
// presentation calls around the window; a null entry consumes nothing.
struct Win32EventHooks {
  int (*overlay_event)(const SDL_Event* event);  // 1 when the overlay took it
  int (*overlay_captures_input)();
  int (*revive_prompt_event)(const SDL_Event* event);
  int (*touch_event)(const SDL_Event* event);
  void (*touch_cancel)();
  void (*frame_table_arm)();
  int (*gpu_attach)(SDL_Window* window);
  void (*gpu_shutdown)();
  int (*owns_geometry)();
  void (*touch_menu_refresh)();  // before a pass's first event
};
Win32EventHooks* win32_event_hooks();

Win32Mouse* win32_events_mouse();
void win32_events_window(SDL_Window* window, std::uint32_t hwnd, int hidden);
void win32_events_hide_window(int hidden);
void win32_events_modal(int on);
void win32_events_register_wndproc(std::uint32_t proc);
std::uint32_t win32_events_registered_wndproc();
void win32_events_set_wndproc(std::uint32_t proc);
std::uint32_t win32_events_wndproc();
int win32_events_guest_show_cursor(int show);
// The pointer conversions, for callers that reach them through the event layer.
int win32_events_client_to_screen(std::int32_t* x, std::int32_t* y);
int win32_events_screen_to_client(std::int32_t* x, std::int32_t* y);
int win32_events_get_cursor_pos(std::int32_t* x, std::int32_t* y);
int win32_events_set_cursor_pos(std::int32_t x, std::int32_t y);
// One pump: every pending SDL event to its consumer.
void pump_sdl();
// Writes the seven words of message to a guest MSG record; nothing at 0.
void put_msg(std::uint32_t address, const Win32Message& message);

}  // namespace tarn::native
