// The guest's message queue and mouse model, the mapping between SDL window
// pixels and game pixels, the cursor rows and MapVirtualKeyA.
#include <SDL3/SDL.h>

#include <cstring>
#include <initializer_list>

#include "tarn/config/settings_store.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/touch_controls.h"
#include "tarn/native/user32.h"
#include "tarn/native/win32_body.hpp"
#include "tarn/ui/ui.h"
#include "user32_internal.hpp"

namespace tarn::native {
namespace {

using win32::arg;

// The Win32 MK_ flags carried in a mouse message's wParam. The button bits match those in
// kButtons.
constexpr std::uint32_t kMkShift = 4, kMkControl = 8, kMkLeft = 1, kMkRight = 2, kMkMiddle = 16;
// Capping the game size at 32768 keeps mapped client coordinates at or below 32767, which fits the
// signed 16-bit halves win32_mouse_pack_point fills.
constexpr std::uint32_t kGameMax = 0x8000;

// X(button, down message, up message, key-state bit)
#define TARN_MOUSE_BUTTONS(X) \
  X(WIN32_MOUSE_LEFT, 513, 514, 1) X(WIN32_MOUSE_RIGHT, 516, 517, 2) X(WIN32_MOUSE_MIDDLE, 519, 520, 16)
// One row per supported button. The message numbers are the Win32 WM_ button messages, such as 513
// and 514 for left down and up, and bit is the button's MK_ flag.
struct ButtonRow {
  int button;
  std::uint32_t down, up, bit;
};
#define TARN_MOUSE_BUTTON(button, down, up, bit) {button, down, up, bit},
constexpr ButtonRow kButtons[] = {TARN_MOUSE_BUTTONS(TARN_MOUSE_BUTTON)};
#undef TARN_MOUSE_BUTTON

// Set-1 scan code to virtual key, US layout.
constexpr std::uint8_t kScanToVk[128] = {
    0,   27,  '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', 189, 187, 8,   9,    // 0x00
    'Q', 'W', 'E', 'R', 'T', 'Y', 'U', 'I', 'O', 'P', 219, 221, 13,  17,  'A', 'S',  // 0x10
    'D', 'F', 'G', 'H', 'J', 'K', 'L', 186, 222, 192, 16,  220, 'Z', 'X', 'C', 'V',  // 0x20
    'B', 'N', 'M', 188, 190, 191, 16,  106, 18,  32,  20,  112, 113, 114, 115, 116,  // 0x30
    117, 118, 119, 120, 121, 144, 145, 103, 104, 105, 109, 100, 101, 102, 107, 97,   // 0x40
    98,  99,  96,  110, 0,   0,   0,   122, 123,                                    // 0x50
};

// X(extended scan code, virtual key)
#define TARN_EXTENDED_SCANS(X)                                                                                 \
  X(0x9C, 13) X(0x9D, 17) X(0xB5, 111) X(0xB8, 18) X(0xC7, 36) X(0xC8, 38) X(0xC9, 33) X(0xCB, 37) X(0xCD, 39) \
  X(0xCF, 35) X(0xD0, 40) X(0xD1, 34) X(0xD2, 45) X(0xD3, 46) X(0xDB, 91) X(0xDC, 92) X(0xDD, 93)

// X(virtual key, character) beyond the keys that map to themselves
#define TARN_VK_CHARS(X)                                                                                       \
  X(106, '*') X(107, '+') X(109, '-') X(189, '-') X(110, '.') X(190, '.') X(111, '/') X(191, '/') X(186, ';') \
  X(187, '=') X(188, ',') X(192, '`') X(219, '[') X(220, '\\') X(221, ']') X(222, '\'')

// Remembers the last unsupported map type so a caller repeating it logs one error, while a change
// to another unsupported type logs again.
std::uint32_t g_last_bad_type = 0xFFFFFFFF;
SDL_Window* g_pointer_window = nullptr;

// Position and size are SDL window coordinates, while game_w and game_h are the game's resolution;
// the two scales differ whenever the window is not at game size.
struct MouseGeometry {
  int x, y, width, height;
  std::uint32_t game_w, game_h;
};

// Read afresh on each call, so a moved or resized window or a changed resolution takes effect with
// the next point. Window width and height are above zero past the checks.
MouseGeometry mouse_geometry() {
  if (!g_pointer_window) tarn_log_fatal("win32 pointer: cursor coordinates require an attached guest window\n");
  MouseGeometry g{};
  if (!SDL_GetWindowPosition(g_pointer_window, &g.x, &g.y) ||
      !SDL_GetWindowSize(g_pointer_window, &g.width, &g.height)) {
    tarn_log_fatal("win32 pointer: cannot read guest window geometry: %s\n", SDL_GetError());
  }
  if (g.width <= 0 || g.height <= 0) {
    tarn_log_fatal("win32 pointer: guest window has invalid size %dx%d\n", g.width, g.height);
  }
  const config::Settings* s = config::settings_store();
  g.game_w = s->width;
  g.game_h = s->height;
  return g;
}

// Callers add in 64 bits and narrow here, so a sum beyond 32 bits is reported instead of wrapping
// to a wrong position.
std::int32_t screen_coordinate(std::int64_t value, const char* axis) {
  if (value < INT32_MIN || value > INT32_MAX) {
    tarn_log_fatal("win32 pointer: %s cursor coordinate is outside the guest 32-bit range\n", axis);
  }
  return static_cast<std::int32_t>(value);
}

// Window point to client and screen point in the current geometry.
void map_point(float fx, float fy, std::int32_t* cx, std::int32_t* cy, std::int32_t* sx, std::int32_t* sy) {
  // The guest's screen point is the game pixel plus the window's position, not the real desktop
  // point. With a 1280x960 window at (100,50) filled by a 640x480 game, window point (640,480)
  // gives client (320,240) and screen (420,290).
  MouseGeometry g = mouse_geometry();
  auto x = static_cast<std::int32_t>(fx), y = static_cast<std::int32_t>(fy);
  if (!win32_mouse_map_point(x, y, g.width, g.height, g.game_w, g.game_h, cx, cy)) {
    tarn_log_fatal("win32 pointer: cannot map (%d,%d) from window %ux%u to game %ux%u\n", x, y,
                 static_cast<unsigned>(g.width), static_cast<unsigned>(g.height), g.game_w, g.game_h);
  }
  *sx = screen_coordinate(std::int64_t{*cx} + g.x, "horizontal");
  *sy = screen_coordinate(std::int64_t{*cy} + g.y, "vertical");
}

// Reads the modifier state at the time of translation, not a state stored in the event.
std::uint32_t modifiers() {
  SDL_Keymod mod = SDL_GetModState();
  return ((mod & SDL_KMOD_CTRL) ? kMkControl : 0) | ((mod & SDL_KMOD_SHIFT) ? kMkShift : 0);
}

// One axis of the fit: window pixel to game pixel.
std::int32_t map_axis(std::int32_t p, std::uint32_t origin, std::uint32_t extent, std::uint32_t game) {
  // Widened to 64 bits so a point left of or above the picture gives a negative distance instead
  // of an unsigned wrap.
  std::int64_t d = std::int64_t{p} - origin;
  if (d <= 0) return 0;
  // With origin 160, extent 960 and game 640, window pixel 640 is 480 into the picture and gives
  // 480 * 640 / 960 = 320. Pixel 1200 lies in the far bar and gives 639; pixel 100 lies in the
  // near bar and gives 0.
  if (d < extent) return static_cast<std::int32_t>(d * game / extent);
  return static_cast<std::int32_t>(game - 1);
}

std::int32_t unmap_axis(std::int32_t c, std::uint32_t origin, std::uint32_t extent, std::uint32_t game) {
  std::int64_t clamped = c < 0 ? 0 : c >= static_cast<std::int64_t>(game) ? game - 1 : c;
  // Aims at the middle of the game pixel so that truncation does not slip to its neighbour. With
  // extent 960 and game 640, pixel 1 gives 960 * 3 / 1280 = 2, which maps back to 1; its left
  // edge, 1.5, would truncate to 1 and map back to 0.
  std::int64_t offset = std::int64_t{extent} * (2 * clamped + 1) / (2 * std::int64_t{game});
  if (offset > extent - 1) offset = extent - 1;
  return static_cast<std::int32_t>(origin + offset);
}

bool fit(std::int32_t window_w, std::int32_t window_h, std::uint32_t game_w, std::uint32_t game_h,
         presentation::AspectRect* r) {
  // Negative window sizes must be refused before the casts below turn them into huge unsigned
  // ones.
  if (game_w > kGameMax || game_h > kGameMax || window_w < 0 || window_h < 0) return false;
  return presentation::aspect_fit(static_cast<std::uint32_t>(window_w), static_cast<std::uint32_t>(window_h), game_w,
                                  game_h, r) != 0;
}

// Shifts by the window's position without scaling, matching map_point, where screen is client plus
// position. The sign is 1 towards screen and -1 towards client; with no window attached the point
// is unchanged.
bool pointer_adjust(std::int32_t* x, std::int32_t* y, int sign) {
  if (!x || !y) return false;
  int wx = 0, wy = 0;
  if (g_pointer_window) SDL_GetWindowPosition(g_pointer_window, &wx, &wy);
  *x = screen_coordinate(std::int64_t{*x} + sign * wx, "horizontal");
  *y = screen_coordinate(std::int64_t{*y} + sign * wy, "vertical");
  return true;
}

void put_point(std::uint32_t point, std::int32_t x, std::int32_t y) {
  guest_write32(point, static_cast<std::uint32_t>(x));
  guest_write32(point + 4, static_cast<std::uint32_t>(y));
}

// Shared body of ClientToScreen and ScreenToClient: converts the guest's POINT in place. A handle
// other than the game window, no SDL window or a null point answers 0 and leaves guest memory
// alone.
std::uint32_t point_row(VexmCpu* cpu, int (*convert)(std::int32_t*, std::int32_t*)) {
  std::uint32_t point = arg(cpu, 1);
  if (arg(cpu, 0) != kGameWindow || !win32_sdl_window() || !point) return 0;
  auto x = static_cast<std::int32_t>(guest_read32(point)), y = static_cast<std::int32_t>(guest_read32(point + 4));
  // The result can be ignored because these converters return zero just for null pointers.
  convert(&x, &y);
  put_point(point, x, y);
  return 1;
}

}  // namespace

std::uint32_t win32_mouse_pack_point(std::int32_t x, std::int32_t y) {
  // Masking x stops the sign bits of a negative value from overwriting y: (-1, 2) packs to
  // 0x0002FFFF.
  return (static_cast<std::uint32_t>(y) << 16) | (static_cast<std::uint32_t>(x) & 0xFFFF);
}

int win32_message_post(Win32Mouse* mouse, const Win32Message* message) {
  // A full queue refuses the message and leaves the existing ones alone; the callers decide
  // whether that is fatal.
  if (!mouse || !message || mouse->count >= kWin32QueueSize) return 0;
  mouse->queue[mouse->count++] = *message;
  return 1;
}

int win32_message_post_quit(Win32Mouse* mouse) {
  if (!mouse) return 0;
  if (mouse->quit_posted) return 1;
  const Win32Message quit = {0, kWmQuit, 0, 0, 0, 0, 0};
  // The flag is set after the post succeeds, so a quit refused by a full queue can be tried again.
  if (!win32_message_post(mouse, &quit)) return 0;
  mouse->quit_posted = 1;
  return 1;
}

// Scans from the oldest message and returns the first match, so filtered reads can take messages
// out of arrival order while the rest keep theirs.
int win32_message_take(Win32Mouse* mouse, std::uint32_t hwnd_filter, std::uint32_t min, std::uint32_t max, int remove,
                       Win32Message* out) {
  if (!mouse || !out) return 0;
  for (std::uint64_t i = 0; i < mouse->count; ++i) {
    const Win32Message& m = mouse->queue[i];
    // Filter 0 accepts any window; 0xFFFFFFFF, the Win32 value -1, accepts just messages posted
    // without a window.
    bool hwnd_ok = hwnd_filter == 0 || (hwnd_filter == 0xFFFFFFFF ? m.hwnd == 0 : m.hwnd == hwnd_filter);
    bool range_ok = (min == 0 && max == 0) || (min <= m.message && m.message <= max);
    // WM_QUIT passes both filters, but from its own place in the queue: an earlier message that
    // matches is returned first.
    if (m.message != kWmQuit && !(hwnd_ok && range_ok)) continue;
    *out = m;
    if (remove) {
      // Closes the gap in order. This overwrites the slot m refers to, so the test after it must
      // read the copy in out. Clearing quit_posted then lets a later quit be queued.
      std::memmove(&mouse->queue[i], &mouse->queue[i + 1], (mouse->count - i - 1) * sizeof(Win32Message));
      --mouse->count;
      if (out->message == kWmQuit) mouse->quit_posted = 0;
    }
    return 1;
  }
  return 0;
}

int win32_mouse_motion(Win32Mouse* mouse, std::uint32_t hwnd, std::int32_t x, std::int32_t y, std::int32_t screen_x,
                       std::int32_t screen_y, std::uint32_t time, std::uint32_t buttons, std::uint32_t mods) {
  if (!mouse) return 0;
  // The caller's button set replaces the stored one; 0x13 keeps the left, right and middle bits
  // (1, 2 and 16).
  mouse->buttons = buttons & 0x13;
  const Win32Message move = {hwnd, kWmMouseMove, mods | mouse->buttons, win32_mouse_pack_point(x, y), time, screen_x,
                             screen_y};
  // Consecutive moves for one window collapse into the newest, which also works when the queue is
  // full. Looking at the last entry alone keeps a move from jumping ahead of a click queued after
  // an older move.
  if (mouse->count) {
    Win32Message& last = mouse->queue[mouse->count - 1];
    if (last.message == kWmMouseMove && last.hwnd == hwnd) {
      last = move;
      return 1;
    }
  }
  return win32_message_post(mouse, &move);
}

int win32_mouse_button(Win32Mouse* mouse, std::uint32_t hwnd, int button, int down, std::int32_t x, std::int32_t y,
                       std::int32_t screen_x, std::int32_t screen_y, std::uint32_t time, std::uint32_t mods) {
  if (!mouse) return 0;
  for (const ButtonRow& b : kButtons) {
    if (b.button != button) continue;
    // Checked before the held buttons change, so a refused message leaves that state as it was.
    if (mouse->count >= kWin32QueueSize) return 0;
    // Updated before the message is built, so a press includes its own bit and a release does not.
    // With right held, left down carries 3 and left up carries 2.
    mouse->buttons = down ? mouse->buttons | b.bit : mouse->buttons & ~b.bit;
    const Win32Message m = {hwnd, down ? b.down : b.up, mods | mouse->buttons, win32_mouse_pack_point(x, y), time,
                            screen_x, screen_y};
    return win32_message_post(mouse, &m);
  }
  return 0;
}

void win32_mouse_window_state(Win32Mouse* mouse, int hidden, int input_focus, int mouse_focus) {
  if (!mouse) return;
  mouse->hidden = hidden != 0;
  mouse->input_focus = input_focus != 0;
  mouse->mouse_focus = mouse_focus != 0;
}

void win32_mouse_overlay(Win32Mouse* mouse, int on) {
  if (mouse) mouse->overlay = on != 0;
}

void win32_mouse_modal(Win32Mouse* mouse, int on) {
  if (mouse) mouse->modal = on != 0;
}

int win32_mouse_os_cursor_visible(const Win32Mouse* m) {
  if (!m || m->hidden) return 0;
  // The guest's area hides the OS cursor when the window has both keyboard and mouse focus and
  // neither the overlay nor a modal is up. The guest's ShowCursor count plays no part.
  return !m->input_focus || !m->mouse_focus || m->overlay || m->modal;
}

int win32_mouse_guest_show_cursor(Win32Mouse* mouse, int show) {
  if (!mouse) return 0;
  // Win32 counts nested calls the same way: from 0, a hide returns -1 and a following show returns
  // 0.
  mouse->guest_show_count += show ? 1 : -1;
  return mouse->guest_show_count;
}

// Returns 0 with the outputs untouched when the sizes cannot be fitted. Points in the bars around
// the picture land on the nearest edge pixel.
int win32_mouse_map_point(std::int32_t x, std::int32_t y, std::int32_t window_w, std::int32_t window_h,
                          std::uint32_t game_w, std::uint32_t game_h, std::int32_t* cx, std::int32_t* cy) {
  presentation::AspectRect r{};
  if (!cx || !cy || !fit(window_w, window_h, game_w, game_h, &r)) return 0;
  *cx = map_axis(x, r.x, r.width, game_w);
  *cy = map_axis(y, r.y, r.height, game_h);
  return 1;
}

int win32_mouse_unmap_point(std::int32_t cx, std::int32_t cy, std::int32_t window_w, std::int32_t window_h,
                            std::uint32_t game_w, std::uint32_t game_h, std::int32_t* x, std::int32_t* y) {
  presentation::AspectRect r{};
  if (!x || !y || !fit(window_w, window_h, game_w, game_h, &r)) return 0;
  *x = unmap_axis(cx, r.x, r.width, game_w);
  *y = unmap_axis(cy, r.y, r.height, game_h);
  return 1;
}

void win32_pointer_window(SDL_Window* window) { g_pointer_window = window; }

int win32_pointer_get_cursor_pos(std::int32_t* x, std::int32_t* y) {
  if (!x || !y) return 0;
  float fx = 0, fy = 0;
  // Takes SDL's current pointer position, not that of the last message. The mapped client point is
  // dropped, as the caller gets screen coordinates.
  SDL_GetMouseState(&fx, &fy);
  std::int32_t cx = 0, cy = 0;
  map_point(fx, fy, &cx, &cy, x, y);
  return 1;
}

int win32_pointer_client_to_screen(std::int32_t* x, std::int32_t* y) { return pointer_adjust(x, y, 1); }
int win32_pointer_screen_to_client(std::int32_t* x, std::int32_t* y) { return pointer_adjust(x, y, -1); }

int win32_pointer_set_cursor_pos(std::int32_t x, std::int32_t y) {
  MouseGeometry g = mouse_geometry();
  std::int32_t wx = 0, wy = 0;
  // Undoes map_point: the window position comes off before unscaling and goes back on, unscaled,
  // for the global warp. With the 1280x960 window at (100,50), screen x 420 is client 320, window
  // x 641 and desktop x 741.
  if (!win32_mouse_unmap_point(x - g.x, y - g.y, g.width, g.height, g.game_w, g.game_h, &wx, &wy)) {
    tarn_log_fatal("win32 pointer: cannot map game cursor to window coordinates\n");
  }
  return SDL_WarpMouseGlobal(static_cast<float>(wx + g.x), static_cast<float>(wy + g.y));
}

void win32_pointer_translate_mouse(const SDL_Event* event, Win32Mouse* mouse, std::uint32_t hwnd) {
  std::int32_t cx = 0, cy = 0, sx = 0, sy = 0;
  std::uint32_t time = static_cast<std::uint32_t>(event->common.timestamp / 1000000);
  int ok = 1;
  if (event->type == SDL_EVENT_MOUSE_MOTION) {
    map_point(event->motion.x, event->motion.y, &cx, &cy, &sx, &sy);
    SDL_MouseButtonFlags held = event->motion.state;
    std::uint32_t buttons = ((held & SDL_BUTTON_LMASK) ? kMkLeft : 0) | ((held & SDL_BUTTON_RMASK) ? kMkRight : 0) |
                            ((held & SDL_BUTTON_MMASK) ? kMkMiddle : 0);
    ok = win32_mouse_motion(mouse, hwnd, cx, cy, sx, sy, time, buttons, modifiers());
  } else if (event->type == SDL_EVENT_MOUSE_BUTTON_DOWN || event->type == SDL_EVENT_MOUSE_BUTTON_UP) {
    int button = event->button.button == SDL_BUTTON_LEFT     ? WIN32_MOUSE_LEFT
                 : event->button.button == SDL_BUTTON_MIDDLE ? WIN32_MOUSE_MIDDLE
                 : event->button.button == SDL_BUTTON_RIGHT  ? WIN32_MOUSE_RIGHT
                                                             : -1;
    // Other buttons, such as the side buttons, are ignored here; passed on, they would return 0
    // and be taken for a full queue.
    if (button < 0) return;
    map_point(event->button.x, event->button.y, &cx, &cy, &sx, &sy);
    ok = win32_mouse_button(mouse, hwnd, button, event->type == SDL_EVENT_MOUSE_BUTTON_DOWN, cx, cy, sx, sy, time,
                            modifiers());
  }
  if (!ok) {
    tarn_log_fatal("win32 pointer: ordered queue filled while posting %s; refusing to discard it\n", "mouse event");
  }
}

void win32_pointer_translate_touch(const input::TouchPointer* record, Win32Mouse* mouse, std::uint32_t hwnd) {
  if (!record || !record->valid) return;
  std::int32_t cx = static_cast<std::int32_t>(record->x), cy = static_cast<std::int32_t>(record->y), sx = 0, sy = 0;
  // A client record already holds game pixels, so it just needs the window position added; scaling
  // it again would misplace it.
  if (record->client) {
    MouseGeometry g = mouse_geometry();
    sx = screen_coordinate(std::int64_t{cx} + g.x, "horizontal");
    sy = screen_coordinate(std::int64_t{cy} + g.y, "vertical");
  } else {
    // Touch positions are window pixels; the mouse map takes window points.
    int w = 0, h = 0, pw = 0, ph = 0;
    float fx = record->x, fy = record->y;
    if (SDL_GetWindowSize(g_pointer_window, &w, &h) && SDL_GetWindowSizeInPixels(g_pointer_window, &pw, &ph) &&
        pw > 0 && ph > 0) {
      // On a high-density display 500 pixels in a window 640 points and 1280 pixels wide become
      // 250 points. If either size cannot be read, the position is used unscaled.
      fx = fx * static_cast<float>(w) / static_cast<float>(pw);
      fy = fy * static_cast<float>(h) / static_cast<float>(ph);
    }
    map_point(fx, fy, &cx, &cy, &sx, &sy);
  }
  // The move goes first so the guest sees the pointer at the touch before the button changes
  // there.
  int ok = win32_mouse_motion(mouse, hwnd, cx, cy, sx, sy, record->time, 0, modifiers());
  // 1 is a press and 0 a release of the left button; other values send the move alone.
  if (ok && (record->button == 0 || record->button == 1)) {
    ok = win32_mouse_button(mouse, hwnd, WIN32_MOUSE_LEFT, record->button, cx, cy, sx, sy, record->time, modifiers());
  }
  if (!ok) tarn_log_fatal("win32 pointer: ordered queue filled while posting %s; refusing to discard it\n", "touch pointer");
}

std::uint32_t win32_map_virtual_key(std::uint32_t code, std::uint32_t type) {
  switch (type) {
    case 0:
      // Escape is handled apart because the search below starts at scan code 2.
      if (code == 27) return 1;
      for (std::uint32_t scan = 2; scan < 128; ++scan) {
        // The lowest scan code wins: 16 (shift) sits at 0x2A and 0x36 and answers 0x2A. The
        // extended table is not searched, so the left arrow, 37, answers 0.
        if (kScanToVk[scan] == code) return scan;
      }
      return 0;
    case 1:
    case 3:
      // Types 1 and 3 share this path, so left and right modifiers are not told apart: both shift
      // scan codes give 16.
      if (code < 128) return kScanToVk[code];
#define TARN_EXTENDED_SCAN(scan, vk) \
  if (code == (scan)) return vk;
      // Expands to one test per extended key; these codes have the high bit set, so left arrow is
      // 0xCB and gives 37.
      TARN_EXTENDED_SCANS(TARN_EXTENDED_SCAN)
#undef TARN_EXTENDED_SCAN
      return 0;
    case 2:
      if ((code >= 'A' && code <= 'Z') || (code >= '0' && code <= '9')) return code;
      for (std::uint32_t same : {8u, 9u, 10u, 13u, 27u, 32u}) {
        if (code == same) return code;
      }
      // Numeric keypad keys give their digit: 101 becomes '0' + 5, the character '5'.
      if (code >= 96 && code <= 105) return '0' + (code - 96);
#define TARN_VK_CHAR(vk, ch) \
  if (code == (vk)) return static_cast<std::uint32_t>(ch);
      TARN_VK_CHARS(TARN_VK_CHAR)
#undef TARN_VK_CHAR
      return 0;
    default:
      if (type != g_last_bad_type) {
        g_last_bad_type = type;
        tarn_log_error("win32_sdl: MapVirtualKeyA map type %u is not implemented; answering 0, which the caller will "
                       "read as 'no mapping'.\n",
                       type);
      }
      return 0;
  }
}

namespace user32 {

std::uint32_t ClientToScreen(VexmCpu* cpu) { return point_row(cpu, win32_events_client_to_screen); }
std::uint32_t ScreenToClient(VexmCpu* cpu) { return point_row(cpu, win32_events_screen_to_client); }

std::uint32_t GetCursorPos(VexmCpu* cpu) {
  std::uint32_t point = arg(cpu, 0);
  if (!point) return 0;
  std::int32_t x = 0, y = 0;
  win32_events_get_cursor_pos(&x, &y);
  put_point(point, x, y);
  return 1;
}

std::uint32_t SetCursorPos(VexmCpu* cpu) {
  // The unsigned guest arguments are read as signed, since screen coordinates can be negative on
  // monitors left of or above the main one.
  return static_cast<std::uint32_t>(
      win32_events_set_cursor_pos(static_cast<std::int32_t>(arg(cpu, 0)), static_cast<std::int32_t>(arg(cpu, 1))));
}

std::uint32_t MapVirtualKeyA(VexmCpu* cpu) { return win32_map_virtual_key(arg(cpu, 0), arg(cpu, 1)); }

}  // namespace user32
}  // namespace tarn::native
