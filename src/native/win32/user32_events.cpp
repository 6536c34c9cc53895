// The SDL event pump behind GetMessageA and PeekMessageA: each pass first
// refreshes the touch menu from the game's current menu, then each pending
// event goes to the host's own consumers first, and what is left becomes
// guest mouse, activate and quit messages. Also the OS cursor policy and
// DispatchMessageA, the only caller of the guest's window procedure.
#include <SDL3/SDL.h>

#include "tarn/d3d8/d3d8.h"
#include "tarn/gpu/gpu.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/revive_prompt.h"
#include "tarn/native/touch_menu_source.h"
#include "tarn/native/touch_runtime.h"
#include "tarn/native/user32.h"
#include "tarn/native/win32_body.hpp"
#include "tarn/ui/overlay.h"
#include "tarn/ui/ui.h"
#include "user32_internal.hpp"

namespace tarn::native {
namespace {

using win32::arg;

// SDL forms the keycode of a key without a character from its scancode with bit 30 set: F9 is
// scancode 66 (0x42), hence 0x40000042.
constexpr SDL_Keycode kF9 = 0x40000042;

int revive_prompt_hook(const SDL_Event* e) { return e && input::revive_prompt_event(*e); }

// The overlay's handler takes a non-const event, so it gets a local copy and the consumers after
// it still read the event as SDL delivered it.
int overlay_event_hook(const SDL_Event* e) {
  if (!e) return 0;
  SDL_Event event = *e;
  return ui::ui_handle_event(&event);
}

// Filled by position, so the order must follow the fields of Win32EventHooks. The callers in this
// file test an entry for null first, so clearing one switches that step off.
Win32EventHooks g_hooks = {overlay_event_hook,
                           ui::ui_captures_input,
                           revive_prompt_hook,
                           input::touch_runtime_event,
                           input::touch_runtime_cancel,
                           d3d8_frame_table_arm,
                           gpu_device_attach_window,
                           ui::ui_gpu_shutdown,
                           presentation::window_settings_owns_geometry,
                           refresh_touch_menu};
Win32Mouse g_mouse{};
SDL_Window* g_window = nullptr;
std::uint32_t g_hwnd = 0;
// DispatchMessageA calls g_proc; the registered procedure is just stored and handed back.
std::uint32_t g_registered_proc = 0, g_proc = 0;
bool g_cursor_hidden = false;
std::uint64_t g_keys = 0;

int overlay_captures() { return g_hooks.overlay_captures_input ? g_hooks.overlay_captures_input() : 0; }

void set_cursor(bool hide) {
  bool ok = hide ? SDL_HideCursor() : SDL_ShowCursor();
  if (!ok) tarn_log_fatal("win32 events: SDL could not %s the OS cursor: %s\n", hide ? "hide" : "show", SDL_GetError());
  g_cursor_hidden = hide;
}

void apply_cursor_policy() {
  // The separate hidden test is needed because win32_mouse_os_cursor_visible also answers 0 for a
  // hidden window; without it, hiding the window would hide the OS cursor as well.
  bool want_hidden = g_window && !g_mouse.hidden && !win32_mouse_os_cursor_visible(&g_mouse);
  if (want_hidden != g_cursor_hidden) set_cursor(want_hidden);
}

// SDL timestamps are nanoseconds, so 1,500,000,000 becomes 1500 ms. The 32-bit result wraps after
// about 49.7 days, as the Win32 tick count does.
std::uint32_t event_ms(const SDL_Event& e) { return static_cast<std::uint32_t>(e.common.timestamp / 1000000); }

void post_activate(const SDL_Event& e, bool active) {
  const Win32Message m = {g_hwnd, kWmActivate, active ? 1u : 0u, 0, event_ms(e), 0, 0};
  if (!win32_message_post(&g_mouse, &m)) {
    tarn_log_fatal("win32 events: ordered queue filled while posting %s; refusing to discard input\n", "WM_ACTIVATE");
  }
}

// What reaches the guest of an event no host consumer took.
void to_guest(const SDL_Event& e) {
  win32_mouse_overlay(&g_mouse, overlay_captures());
  switch (e.type) {
    case SDL_EVENT_MOUSE_MOTION:
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_BUTTON_UP:
      win32_pointer_translate_mouse(&e, &g_mouse, g_hwnd);
      break;
    case SDL_EVENT_KEY_DOWN:
      // Skipping auto-repeat means holding F9 arms the frame table once. No key message is posted
      // to the guest queue from here.
      if (e.key.repeat) break;
      if (g_keys++ == 0) {
        tarn_log_info("win32 events: event loop receives keys (first 0x%08x); F9 arms the frame table\n", e.key.key);
      }
      if (e.key.key == kF9 && g_hooks.frame_table_arm) g_hooks.frame_table_arm();
      break;
    default:
      break;
  }
}

// Touch pointer records become guest mouse messages.
void drain_touch() {
  input::TouchPointer record;
  // Records are taken even with no window attached, so old touches are dropped rather than
  // delivered to a window attached later.
  while (input::touch_runtime_take_pointer(&record)) {
    if (g_window) win32_pointer_translate_touch(&record, &g_mouse, g_hwnd);
  }
}

// False when a consumer took the event and the cursor policy is not applied for it.
bool handle(const SDL_Event& e) {
  input::touch_runtime_note_source(&e);
  input::touch_runtime_lifecycle_event(&e);
  drain_touch();
  switch (e.type) {
    case SDL_EVENT_QUIT:
    case SDL_EVENT_WINDOW_CLOSE_REQUESTED:
      // A quit that is still queued counts as success without adding a second one, so zero here
      // means the queue is full.
      if (!win32_message_post_quit(&g_mouse)) {
        tarn_log_fatal("win32 events: ordered queue filled while posting WM_QUIT\n");
      }
      return true;
    case SDL_EVENT_WINDOW_MOUSE_ENTER:
    case SDL_EVENT_WINDOW_MOUSE_LEAVE:
      g_mouse.mouse_focus = e.type == SDL_EVENT_WINDOW_MOUSE_ENTER;
      break;
    case SDL_EVENT_WINDOW_FOCUS_GAINED:
    case SDL_EVENT_WINDOW_FOCUS_LOST: {
      bool gained = e.type == SDL_EVENT_WINDOW_FOCUS_GAINED;
      g_mouse.input_focus = gained;
      // Posted before the consumers below run, so none of them can keep a focus change from the
      // guest.
      post_activate(e, gained);
      break;
    }
    default:
      break;
  }
  // Focus changes are the window's, never the overlay's.
  bool focus = e.type == SDL_EVENT_WINDOW_FOCUS_GAINED || e.type == SDL_EVENT_WINDOW_FOCUS_LOST;
  if (!focus && g_hooks.overlay_event && g_hooks.overlay_event(&e)) {
    // The event may have just opened the overlay. Cancelling the touch and draining at once queues
    // whatever records the cancel produces ahead of later input.
    if (overlay_captures() && g_hooks.touch_cancel) {
      g_hooks.touch_cancel();
      drain_touch();
    }
    // The event may have opened or closed the overlay, so the flag is read again, and the true
    // result lets the caller update the cursor although the event was consumed.
    win32_mouse_overlay(&g_mouse, overlay_captures());
    return true;
  }
  if (g_hooks.revive_prompt_event && g_hooks.revive_prompt_event(&e)) return false;
  // The result is held until after the drain, so records this event produced are queued even when
  // it was consumed, and ahead of any mouse message from to_guest.
  bool touched = g_hooks.touch_event && g_hooks.touch_event(&e);
  drain_touch();
  if (touched) return false;
  to_guest(e);
  return true;
}

}  // namespace

Win32EventHooks* win32_event_hooks() { return &g_hooks; }
Win32Mouse* win32_events_mouse() { return &g_mouse; }

void win32_events_window(SDL_Window* window, std::uint32_t hwnd, int hidden) {
  if (window) {
    g_window = window;
    g_hwnd = hwnd;
    win32_pointer_window(window);
    SDL_WindowFlags flags = SDL_GetWindowFlags(window);
    // Focus is seeded from the window's flags because its focus events may have come before this
    // call; later changes arrive through handle.
    win32_mouse_window_state(&g_mouse, hidden, (flags & SDL_WINDOW_INPUT_FOCUS) != 0,
                             (flags & SDL_WINDOW_MOUSE_FOCUS) != 0);
    win32_mouse_overlay(&g_mouse, overlay_captures());
    apply_cursor_policy();
    input::touch_runtime_window(window);
    return;
  }
  // Detaching starts with the cancel, while the window is still set. Messages already in the guest
  // queue stay there with the old handle.
  if (g_hooks.touch_cancel) g_hooks.touch_cancel();
  win32_pointer_window(nullptr);
  win32_mouse_window_state(&g_mouse, 0, 0, 0);
  g_window = nullptr;
  // With g_window already null the policy wants the cursor visible, so a hidden cursor comes back
  // here.
  apply_cursor_policy();
  g_hwnd = 0;
}

void win32_events_hide_window(int hidden) {
  g_mouse.hidden = hidden != 0;
  apply_cursor_policy();
}

void win32_events_modal(int on) {
  win32_mouse_modal(&g_mouse, on);
  apply_cursor_policy();
}

void win32_events_register_wndproc(std::uint32_t proc) { g_registered_proc = proc; }
std::uint32_t win32_events_registered_wndproc() { return g_registered_proc; }
void win32_events_set_wndproc(std::uint32_t proc) { g_proc = proc; }
std::uint32_t win32_events_wndproc() { return g_proc; }
int win32_events_guest_show_cursor(int show) { return win32_mouse_guest_show_cursor(&g_mouse, show); }

int win32_events_client_to_screen(std::int32_t* x, std::int32_t* y) { return win32_pointer_client_to_screen(x, y); }
int win32_events_screen_to_client(std::int32_t* x, std::int32_t* y) { return win32_pointer_screen_to_client(x, y); }
int win32_events_get_cursor_pos(std::int32_t* x, std::int32_t* y) { return win32_pointer_get_cursor_pos(x, y); }
int win32_events_set_cursor_pos(std::int32_t x, std::int32_t y) { return win32_pointer_set_cursor_pos(x, y); }

void pump_sdl() {
  // The game's menu as this pass's touches will find it.
  if (g_hooks.touch_menu_refresh) g_hooks.touch_menu_refresh();
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    if (handle(e)) apply_cursor_policy();
  }
  // Repeated after the loop because some consumed events skip the policy, and the overlay's state
  // can change in a pass without events.
  win32_mouse_overlay(&g_mouse, overlay_captures());
  apply_cursor_policy();
}

// Writes the 28 bytes of a Win32 MSG: handle, message, wParam, lParam, time, then the point. A
// null address skips the write, though the message may already have left the queue.
void put_msg(std::uint32_t address, const Win32Message& m) {
  if (!address) return;
  const std::uint32_t words[7] = {m.hwnd, m.message, m.wparam, m.lparam, m.time, static_cast<std::uint32_t>(m.x),
                                  static_cast<std::uint32_t>(m.y)};
  for (int i = 0; i < 7; ++i) guest_write32(address + 4 * i, words[i]);
}

namespace user32 {

std::uint32_t PeekMessageA(VexmCpu* cpu) {
  pump_sdl();
  Win32Message m{};
  // Bit 0 of the last argument is PM_REMOVE; without it the message is copied out and stays
  // queued.
  if (!win32_message_take(&g_mouse, arg(cpu, 1), arg(cpu, 2), arg(cpu, 3), arg(cpu, 4) & 1, &m)) return 0;
  put_msg(arg(cpu, 0), m);
  return 1;
}

std::uint32_t GetMessageA(VexmCpu* cpu) {
  Win32Message m{};
  for (;;) {
    pump_sdl();
    if (win32_message_take(&g_mouse, arg(cpu, 1), arg(cpu, 2), arg(cpu, 3), 1, &m)) break;
    // Nothing matched the filters, so yield for a millisecond before pumping again instead of
    // spinning.
    SDL_Delay(1);
  }
  put_msg(arg(cpu, 0), m);
  // Zero for WM_QUIT ends the guest's usual message loop; the quit message itself has still been
  // written out.
  return m.message != kWmQuit;
}

std::uint32_t TranslateMessage(VexmCpu*) { return 0; }

std::uint32_t DispatchMessageA(VexmCpu* cpu) {
  std::uint32_t msg = arg(cpu, 0);
  if (!msg || !g_proc) return 0;
  // The window procedure takes the first four words of the MSG; time and point are not passed. The
  // handle does not select a procedure, as g_proc serves them all.
  std::initializer_list<std::uint32_t> args = {guest_read32(msg), guest_read32(msg + 4), guest_read32(msg + 8),
                                                guest_read32(msg + 12)};
  return x86_guest_call_copy(*cpu, g_proc, args, 16).gpr[VEXM_EAX];
}

std::uint32_t ShowCursor(VexmCpu* cpu) {
  return static_cast<std::uint32_t>(win32_events_guest_show_cursor(arg(cpu, 0) != 0));
}

}  // namespace user32
}  // namespace tarn::native
