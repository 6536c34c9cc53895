// USER32's window, classes, geometry, cursors and message boxes: every
// guest window handle is the one SDL window; the other handles are tokens.
#include <SDL3/SDL.h>

#include <cstdarg>
#include <cstdlib>
#include <string>

#include "tarn/config.h"
#include "tarn/config/settings_store.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/host_imports.h"
#include "tarn/native/kernel32.h"
#include "tarn/native/user32.h"
#include "tarn/native/win32_body.hpp"
#include "tarn/ui/presentation.h"
#include "tarn/ui/window_icon.hpp"
#include "user32_internal.hpp"

namespace tarn::native {
namespace {

using win32::arg;
using win32::text;

// Answers the guest's USER32 calls by acting on one SDL window and handing back fixed or counted
// tokens for its other handles. RegisterClassA gives the guest's window procedure to the event
// layer, CreateWindowExA picks it up from there, so registration has to come first, and
// DestroyWindow takes the window away again. Calls that move, size, show or retitle the window
// check the handle with live() and do nothing to SDL when it does not match. The hidden flag is
// shared state: it shapes creation, overrides ShowWindow and makes dialogs answer themselves.
// MessageBoxA turns a style into buttons and leaves the rest to win32_sdl_dialog.
constexpr std::uint32_t kIconBase = 0xE10000, kCursorBase = 0xE20000;
// The two SetWindowPos flags are opt-outs: a set bit means that part of the request is ignored.
constexpr std::uint32_t kSwHide = 0, kSwpNoSize = 1, kSwpNoMove = 2;

// The window longs the guest reads back; X(index).
#define TARN_WINDOW_LONGS(X) X(-21) X(-4) X(-16) X(-20) X(-6) X(-8) X(-12)
// This index must stay in TARN_WINDOW_LONGS, because CreateWindowExA uses its slot without
// checking for -1.
constexpr int kWndProcLong = -4;
#define TARN_WINDOW_LONG_INDEX(index) index,
// The position in this list is the slot in g_longs, so index -4 lives in slot 1 and -16 in slot 2.
constexpr int kLongIndex[] = {TARN_WINDOW_LONGS(TARN_WINDOW_LONG_INDEX)};
#undef TARN_WINDOW_LONG_INDEX
constexpr int kLongs = sizeof kLongIndex / sizeof kLongIndex[0];

// Message-box styles: X(style, first label, first id, second label or null, second id, fallback id)
#define TARN_MESSAGE_BOX_STYLES(X) \
  X(0, "OK", 1, nullptr, 0, 1) X(1, "OK", 1, "Cancel", 2, 2) X(4, "Yes", 6, "No", 7, 7) X(5, "Retry", 4, "Cancel", 2, 2)
// One row per supported button set. A null second label means a one-button box, and fallback must
// equal one of the ids, or the dialog has no default button and no label to log for it.
struct BoxStyle {
  std::uint32_t style;
  const char* labels[2];
  int ids[2];
  int fallback;
};
#define TARN_MESSAGE_BOX_STYLE(style, a, ida, b, idb, fallback) {style, {a, b}, {ida, idb}, fallback},
constexpr BoxStyle kBoxStyles[] = {TARN_MESSAGE_BOX_STYLES(TARN_MESSAGE_BOX_STYLE)};
#undef TARN_MESSAGE_BOX_STYLE

// Null whenever no window exists, which is what makes kGameWindow a dead handle before creation
// and after destruction.
SDL_Window* g_window = nullptr;
// Set through win32_sdl_hide_windows. While it is true the guest cannot make the window visible.
bool g_hidden = false;
std::uint32_t g_longs[kLongs] = {};
// Counters that never go down, so repeated loads yield distinct tokens. Nothing is allocated
// behind them.
std::uint32_t g_icons = 0, g_cursors = 0;

// Returns -1 for an index outside the table, and callers taking an index from the guest must test
// for that before touching g_longs.
int long_slot(int index) {
  for (int i = 0; i < kLongs; ++i) {
    if (kLongIndex[i] == index) return i;
  }
  return -1;
}

// The null test matters because the handle value is a constant: after DestroyWindow the guest may
// still hold it.
bool live(std::uint32_t hwnd) { return g_window && hwnd == kGameWindow; }

// Writes a guest RECT as four consecutive 32-bit words at offsets 0, 4, 8 and 12. Negative edges
// keep their two's complement bits, so -8 is stored as 0xFFFFFFF8.
void put_rect(std::uint32_t rect, std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom) {
  const std::int32_t words[4] = {left, top, right, bottom};
  for (int i = 0; i < 4; ++i) guest_write32(rect + 4 * i, static_cast<std::uint32_t>(words[i]));
}

// A missing display is fatal here, unlike in GetSystemMetrics, which falls back to 800 by 600.
void desktop_size(int* w, int* h) {
  const SDL_DisplayMode* mode = SDL_GetDesktopDisplayMode(SDL_GetPrimaryDisplay());
  if (!mode) {
    tarn_log_fatal("win32_sdl: no display -- SDL cannot report a desktop size, and this layer will not invent one\n");
  }
  *w = mode->w;
  *h = mode->h;
}

// The hook is optional. Without it the guest's own moves and resizes are applied; when it answers
// true, MoveWindow and SetWindowPos report success and leave the window alone.
bool geometry_owned() {
  auto owns = win32_event_hooks()->owns_geometry;
  return owns && owns();
}

// Needs a non-null g_window. SDL goes first, and the event layer is told afterwards so that its
// idea of visibility follows the real window.
void show_or_hide(bool hide) {
  bool ok = hide ? SDL_HideWindow(g_window) : SDL_ShowWindow(g_window);
  if (!ok) tarn_log_fatal("win32_sdl: SDL could not %s the guest window: %s\n", hide ? "hide" : "show", SDL_GetError());
  win32_events_hide_window(hide);
}

}  // namespace

namespace user32 {

// Reports success and leaves the rectangle as it was, so a client size and a window size are the
// same to the guest. GetWindowRect and the zero frame metrics agree with that.
std::uint32_t AdjustWindowRect(VexmCpu*) { return 1; }

// The guest's rectangle is not read: a non-null pointer confines the mouse to the whole window,
// and null releases it.
std::uint32_t ClipCursor(VexmCpu* cpu) {
  if (g_window) SDL_SetWindowMouseGrab(g_window, arg(cpu, 0) != 0);
  return 1;
}

// Of the guest's arguments just the title is used; position, size and styles are not read. Returns
// 0 if SDL cannot start video or make the window, leaving g_window null so that a later call can
// try again.
std::uint32_t CreateWindowExA(VexmCpu* cpu) {
  if (g_window) {
    tarn_log_fatal("win32_sdl: a second window was requested; this layer backs the guest's HWNDs with exactly one\n");
  }
  const config::Settings* settings = config::settings_store();
  // The size comes from the user's settings, whatever the guest asked for.
  int w = static_cast<int>(settings->width), h = static_cast<int>(settings->height);
  const char* title = text(arg(cpu, 2));
  std::string shown = title ? cp1252_to_utf8(title) : "zizivorazu";
  // Set before video starts and the window is made, so that a device which rotates keeps to
  // landscape.
  SDL_SetHint("SDL_ORIENTATIONS", "LandscapeLeft LandscapeRight");
  if (!SDL_WasInit(SDL_INIT_VIDEO) && !SDL_InitSubSystem(SDL_INIT_VIDEO)) {
    tarn_log_error("win32_sdl: SDL_CreateWindow failed: %s\n", SDL_GetError());
    return 0;
  }
  // The two flags are alternatives: a window created hidden is not resizable.
  g_window = SDL_CreateWindow(shown.c_str(), w, h, g_hidden ? SDL_WINDOW_HIDDEN : SDL_WINDOW_RESIZABLE);
  if (!g_window) {
    tarn_log_error("win32_sdl: SDL_CreateWindow failed: %s\n", SDL_GetError());
    return 0;
  }
  // The window keeps its own copy of the icon.
  ui::WindowIcon().apply(g_window);
  // The procedure goes to two places: the window long, so that GetWindowLongA(-4) returns it for
  // chaining, and the event layer as the active procedure. SetWindowLongA keeps the same pair in
  // step.
  std::uint32_t proc = win32_events_registered_wndproc();
  g_longs[long_slot(kWndProcLong)] = proc;
  win32_events_set_wndproc(proc);
  win32_events_window(g_window, kGameWindow, g_hidden);
  char why[256] = "";
  // A hidden window skips the presentation mode. A failure here is logged and the call still
  // succeeds with the window as created.
  if (!g_hidden && !presentation::window_settings_apply(g_window, settings, why, sizeof why)) {
    tarn_log_error("SETTINGS: could not apply requested presentation mode (%s). The existing window remains active.\n",
                   why);
  }
  const char* driver = SDL_GetCurrentVideoDriver();
  const char* display = config::config_override_get(config::DISPLAY);
  tarn_log_info("win32_sdl: %swindow %dx%d (%s) on SDL video driver \"%s\"%s%s\n", g_hidden ? "HIDDEN " : "", w, h,
                config::window_mode_name(settings->window_mode), driver ? driver : "(none)",
                display ? "  DISPLAY=" : "", display ? display : "");
  return kGameWindow;
}

std::uint32_t DefWindowProcA(VexmCpu*) { return 0; }

// The order is a teardown from the users of the window down to the window itself: the GPU side
// shuts down and lets go of its pointer, the event layer forgets it, and then SDL frees it.
// Destroying it earlier would leave those layers holding a dead pointer.
std::uint32_t DestroyWindow(VexmCpu* cpu) {
  if (!live(arg(cpu, 0))) return 0;
  Win32EventHooks* hooks = win32_event_hooks();
  if (hooks->gpu_shutdown) hooks->gpu_shutdown();
  if (hooks->gpu_attach) hooks->gpu_attach(nullptr);
  win32_events_window(nullptr, 0, g_hidden);
  SDL_DestroyWindow(g_window);
  // Clearing this lets CreateWindowExA succeed again; it refuses while the pointer is set.
  g_window = nullptr;
  return 1;
}

std::uint32_t EnableWindow(VexmCpu*) { return 0; }

// The rectangle starts at 0,0, so right and bottom are the width and height. An unknown handle
// returns 0 and writes nothing.
std::uint32_t GetClientRect(VexmCpu* cpu) {
  std::uint32_t hwnd = arg(cpu, 0), rect = arg(cpu, 1);
  int w = 0, h = 0;
  if (hwnd == kDesktopWindow) {
    desktop_size(&w, &h);
  } else if (live(hwnd)) {
    SDL_GetWindowSize(g_window, &w, &h);
  } else {
    return 0;
  }
  put_rect(rect, 0, 0, w, h);
  return 1;
}

// Adds the position to the size to get the far edges: a 640 by 480 window at 100,50 gives 100, 50,
// 740, 530. The size is SDL's window size, without borders.
std::uint32_t GetWindowRect(VexmCpu* cpu) {
  std::uint32_t hwnd = arg(cpu, 0), rect = arg(cpu, 1);
  int x = 0, y = 0, w = 0, h = 0;
  if (hwnd == kDesktopWindow) {
    desktop_size(&w, &h);
  } else if (live(hwnd)) {
    SDL_GetWindowPosition(g_window, &x, &y);
    SDL_GetWindowSize(g_window, &w, &h);
  } else {
    return 0;
  }
  put_rect(rect, x, y, x + w, y + h);
  return 1;
}

// The desktop, the null handle and the game window all share one device-context token, which is
// why ReleaseDC has nothing to free.
std::uint32_t GetDC(VexmCpu* cpu) {
  std::uint32_t hwnd = arg(cpu, 0);
  if (hwnd == 0 || hwnd == kDesktopWindow || live(hwnd)) return kWindowDc;
  tarn_log_error("win32_sdl: GetDC for an HWND this layer does not know (0x%08x) -- returning NULL, as Win32 does\n",
                 hwnd);
  return 0;
}

std::uint32_t GetDesktopWindow(VexmCpu*) { return kDesktopWindow; }
std::uint32_t GetMenu(VexmCpu*) { return 0; }
std::uint32_t GetParent(VexmCpu*) { return 0; }

std::uint32_t GetSystemMetrics(VexmCpu* cpu) {
  std::uint32_t index = arg(cpu, 0);
  switch (index) {
    case 0:
    case 1:
    case 16:
    case 17: {
      const SDL_DisplayMode* mode = SDL_GetCurrentDisplayMode(SDL_GetPrimaryDisplay());
      // Indices 0 and 16 ask for a width, 1 and 17 for a height. Both pairs get the full display
      // mode, with no allowance for a taskbar or caption.
      bool across = index == 0 || index == 16;
      if (!mode) return across ? 800 : 600;
      return static_cast<std::uint32_t>(across ? mode->w : mode->h);
    }
    // Caption height and sizing-frame thickness are zero, in line with AdjustWindowRect adding
    // nothing.
    case 4:
    case 32:
    case 33:
      return 0;
    default:
      tarn_log_error("win32_sdl: GetSystemMetrics(%u) is not one this host answers -- returning 0, which may be "
                     "wrong\n",
                     index);
      return 0;
  }
}

std::uint32_t GetWindowLongA(VexmCpu* cpu) {
  int index = static_cast<int>(arg(cpu, 1));
  int slot = long_slot(index);
  if (slot < 0) {
    tarn_log_error("win32_sdl: GetWindowLongA index %d is not one this host tracks -- returning 0, which may be "
                   "wrong\n",
                   index);
    return 0;
  }
  return g_longs[slot];
}

// Returns the previous value, which a guest needs when it replaces the window procedure and wants
// to call the old one. An untracked index stores nothing and returns 0.
std::uint32_t SetWindowLongA(VexmCpu* cpu) {
  int index = static_cast<int>(arg(cpu, 1));
  std::uint32_t value = arg(cpu, 2);
  int slot = long_slot(index);
  if (slot < 0) return 0;
  std::uint32_t old = g_longs[slot];
  g_longs[slot] = value;
  // Takes effect at once, so messages after this call go to the new procedure.
  if (index == kWndProcLong) win32_events_set_wndproc(value);
  return old;
}

std::uint32_t IsWindow(VexmCpu* cpu) { return arg(cpu, 0) == kDesktopWindow || live(arg(cpu, 0)); }

std::uint32_t LoadCursorA(VexmCpu*) { return kCursorBase + ++g_cursors; }
std::uint32_t LoadIconA(VexmCpu*) { return kIconBase + ++g_icons; }

std::uint32_t MessageBoxA(VexmCpu* cpu) {
  // The return address identifies the guest code that raised the box, and the log adds its name
  // when one is known.
  std::uint32_t from = win32::return_address(cpu);
  const char* name = x86_native_name_at(from);
  tarn_log_error("    raised from 0x%08x%s%s -- that is the function that decided it, and\n    what it tested is the "
                 "thing to look at, not the message.\n",
                 from, name ? " " : "", name ? name : "");
  // The low four bits select the button set; icon and default-button bits are dropped. A type of
  // 0x34 becomes 4, which is Yes and No with No as the fallback.
  std::uint32_t style = arg(cpu, 3) & 0xF;
  for (const BoxStyle& b : kBoxStyles) {
    if (b.style != style) continue;
    const char* body = text(arg(cpu, 1));
    const char* caption = text(arg(cpu, 2));
    return static_cast<std::uint32_t>(win32_sdl_dialog(caption ? caption : "Brum Saga II", body ? body : "(no text)",
                                                       b.labels, b.ids, b.labels[1] ? 2 : 1, b.fallback));
  }
  tarn_log_fatal("win32_sdl: MessageBoxA button style 0x%x is not implemented -- the caller branches on which button, so "
       "answering one it did not offer would be a decision this host invented\n",
       style);
}

// Returns 1 even when the geometry hook owns the window and the request is ignored. The repaint
// argument is not read.
std::uint32_t MoveWindow(VexmCpu* cpu) {
  if (!live(arg(cpu, 0))) return 0;
  if (!geometry_owned()) {
    SDL_SetWindowPosition(g_window, static_cast<int>(arg(cpu, 1)), static_cast<int>(arg(cpu, 2)));
    SDL_SetWindowSize(g_window, static_cast<int>(arg(cpu, 3)), static_cast<int>(arg(cpu, 4)));
  }
  return 1;
}

// The point is passed by value, so x and y are separate arguments. Left and top are inside, right
// and bottom are outside: with edges 0 and 640, x = 639 hits and x = 640 misses.
std::uint32_t PtInRect(VexmCpu* cpu) {
  std::uint32_t rect = arg(cpu, 0);
  if (!rect) return 0;
  auto x = static_cast<std::int32_t>(arg(cpu, 1)), y = static_cast<std::int32_t>(arg(cpu, 2));
  auto word = [&](int i) { return static_cast<std::int32_t>(guest_read32(rect + 4 * i)); };
  return word(0) <= x && x < word(2) && word(1) <= y && y < word(3);
}

std::uint32_t RegisterClassA(VexmCpu* cpu) {
  // Offset 4 of WNDCLASSA is the window procedure. The class name is not read, so CreateWindowExA
  // takes whichever procedure the event layer has registered.
  win32_events_register_wndproc(guest_read32(arg(cpu, 0) + 4));
  return 1;
}

std::uint32_t ReleaseCapture(VexmCpu*) {
  SDL_CaptureMouse(false);
  return 1;
}

std::uint32_t ReleaseDC(VexmCpu*) { return 1; }

std::uint32_t SetCapture(VexmCpu*) {
  SDL_CaptureMouse(true);
  return 0;
}

std::uint32_t SetClassLongA(VexmCpu*) { return 0; }

// Unlike MoveWindow, an unknown handle also returns 1. The stacking argument is ignored, and flags
// of 3 change neither position nor size.
std::uint32_t SetWindowPos(VexmCpu* cpu) {
  if (!live(arg(cpu, 0)) || geometry_owned()) return 1;
  std::uint32_t flags = arg(cpu, 6);
  auto word = [cpu](int i) { return static_cast<int>(arg(cpu, i)); };
  if (!(flags & kSwpNoMove)) SDL_SetWindowPosition(g_window, word(2), word(3));
  if (!(flags & kSwpNoSize)) SDL_SetWindowSize(g_window, word(4), word(5));
  return 1;
}

std::uint32_t SetWindowTextA(VexmCpu* cpu) {
  const char* title = text(arg(cpu, 1));
  if (live(arg(cpu, 0)) && title) SDL_SetWindowTitle(g_window, cp1252_to_utf8(title).c_str());
  return 1;
}

std::uint32_t ShowWindow(VexmCpu* cpu) {
  if (!live(arg(cpu, 0))) return 0;
  // Command 0 hides and other values show, with no separate handling for minimise or maximise. The
  // hidden flag wins over both.
  show_or_hide(g_hidden || arg(cpu, 1) == kSwHide);
  return 1;
}

// Clears the registered and the active procedure together, so the event layer keeps no pointer to
// the guest's old one.
std::uint32_t UnregisterClassA(VexmCpu*) {
  win32_events_register_wndproc(0);
  win32_events_set_wndproc(0);
  return 1;
}

std::uint32_t UpdateWindow(VexmCpu*) { return 1; }

}  // namespace user32

namespace {
// The argument count must match the export's real signature: under stdcall the callee removes its
// arguments, so a wrong count would leave the guest's stack pointer off.
#define TARN_USER32_ROW(name, args) {#name, 0, win32::stdcall_row<user32::name, args>},
constexpr HostImport kRows[] = {TARN_USER32_ROWS(TARN_USER32_ROW)};
#undef TARN_USER32_ROW
}  // namespace

void host_imports_register_user32() { host_imports_register("USER32.dll", kRows, sizeof kRows / sizeof kRows[0]); }

SDL_Window* win32_sdl_window() { return g_window; }

// Records the choice and tells the event layer, but does not touch an existing SDL window. That
// window changes at the next ShowWindow, so this is best called before creation.
void win32_sdl_hide_windows(int hide) {
  g_hidden = hide != 0;
  win32_events_hide_window(g_hidden);
}

int win32_sdl_windows_hidden() { return g_hidden; }

// Labels and ids are parallel arrays of count entries. Returns the id of the chosen button, or
// fallback when the box is not or cannot be shown.
int win32_sdl_dialog(const char* title, const char* text, const char* const* labels, const int* ids, int count,
                     int fallback) {
  // The upper limit of 8 is the size of the local string and button arrays below.
  if (count < 1 || count > 8) {
    tarn_log_fatal("win32_sdl: a dialog with %d buttons is not something this layer can show; refusing rather than "
                 "dropping some\n",
                 count);
  }
  tarn_log_error("\n*** %s\n%s\n", title ? title : "(no title)", text ? text : "(no text)");
  const char* fallback_label = "(unnamed)";
  // Finds the fallback's label for the log. If no id matches, the placeholder stays.
  for (int i = 0; i < count; ++i) {
    if (ids[i] == fallback) fallback_label = labels[i];
  }
  if (g_hidden || !SDL_GetCurrentVideoDriver()) {
    tarn_log_error("    NOT SHOWN: %s. Answering \"%s\" -- nobody chose that, this host did.\n",
                   g_hidden ? "this run is --no-window"
                            : "SDL has no video driver, so there is no screen to show it on",
                   fallback_label);
    return fallback;
  }
  std::string title8 = cp1252_to_utf8(title ? title : "(no title)");
  std::string text8 = cp1252_to_utf8(text ? text : "(no text)");
  // SDL's button records hold bare pointers, so these strings must own the converted text until
  // the box has closed.
  std::string labels8[8];
  SDL_MessageBoxButtonData buttons[8] = {};
  for (int i = 0; i < count; ++i) {
    labels8[i] = cp1252_to_utf8(labels[i]);
    buttons[i].buttonID = ids[i];
    buttons[i].text = labels8[i].c_str();
    // Return and Escape both pick the fallback. In an OK and Cancel box, whose fallback is 2,
    // pressing Return therefore cancels.
    if (ids[i] == fallback) {
      buttons[i].flags = SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT | SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT;
    }
  }
  SDL_MessageBoxData box = {};
  box.flags = SDL_MESSAGEBOX_WARNING;
  box.window = g_window;
  box.title = title8.c_str();
  box.message = text8.c_str();
  box.numbuttons = count;
  box.buttons = buttons;
  int chosen = fallback;
  // The event layer is told that a modal box is up for exactly the span of SDL's blocking call,
  // and the flag is cleared before either return path.
  win32_events_modal(1);
  bool shown = SDL_ShowMessageBox(&box, &chosen);
  win32_events_modal(0);
  if (!shown) {
    tarn_log_error("    SDL could not show it (%s). Answering the fallback (%d) rather than blocking.\n",
                   SDL_GetError(), fallback);
    return fallback;
  }
  tarn_log_error("    -> answered %d\n", chosen);
  return chosen;
}

}  // namespace tarn::native
