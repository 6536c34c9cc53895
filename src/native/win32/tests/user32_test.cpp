// USER32 on one SDL window (offscreen driver): the window and its longs,
// tokens and message boxes; the mouse model's queue and pointer mapping;
// the event pump fed with SDL_PushEvent and counting stand-ins for the host
// consumers. Every test is its own process.
#include "tarn/native/user32.h"

#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <cstring>
#include <string>
#include <vector>

#include "tarn/native/boundary_diag.h"
#include "user32_fixture.hpp"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::host;
using namespace tarn::native;
namespace zt = ziz::testing;

// Guest scratch addresses for the structures and strings the calls take, 0x100 bytes apart.
constexpr std::uint32_t kRect = kScratch + 0x30100, kWndClass = kScratch + 0x30200;
constexpr std::uint32_t kText = kScratch + 0x30300, kCaption = kScratch + 0x30400;

// A 1280 x 960 game in a 1920 x 1080 window scales by the smaller of 1.5 and 1.125. It becomes
// 1440 x 1080 with a margin of 240 on each side, so window columns 240 to 1679 belong to the game.
TEST(Win32Mouse, PointerMappingThroughTheLetterboxAndBack) {
  struct Case {
    const char* name;
    std::int32_t x, y, cx, cy;
  } maps[] = {
      {"top-left of the fit", 240, 0, 0, 0},
      {"bottom-right of the fit", 1679, 1079, 1279, 959},
      {"left margin clamps to the edge", 100, 500, 0, 444},
      {"right margin clamps", 1900, 1079, 1279, 959},
  };
  for (const Case& c : maps) {
    // Starts at -1, which is not a valid answer, so an output left unwritten fails the comparison.
    std::int32_t cx = -1, cy = -1;
    // Window x 1679 is 1439 into the fit, and 1439 / 1.125 is 1279.1, hence 1279. A point in a
    // margin is pulled to the nearest edge rather than rejected: x 100 gives 0.
    ASSERT_EQ(win32_mouse_map_point(c.x, c.y, 1920, 1080, 1280, 960, &cx, &cy), 1) << c.name;
    EXPECT_EQ(cx, c.cx) << c.name;
    EXPECT_EQ(cy, c.cy) << c.name;
  }
  struct Back {
    std::int32_t cx, cy, x, y;
  } backs[] = {{0, 0, 240, 0}, {1279, 959, 1679, 1079}, {-5, 2000, 240, 1079}};
  for (const Back& b : backs) {
    std::int32_t x = -1, y = -1;
    // 1279 * 1.125 is 1438.875, which has to come out as 1439 so that the last game column returns
    // to window x 1679. The point -5, 2000 is clamped to 0, 959 first.
    ASSERT_EQ(win32_mouse_unmap_point(b.cx, b.cy, 1920, 1080, 1280, 960, &x, &y), 1);
    EXPECT_EQ(x, b.x) << b.cx;
    EXPECT_EQ(y, b.y) << b.cy;
  }
  std::int32_t a = 0, b = 0;
  EXPECT_EQ(win32_mouse_map_point(0, 0, 1920, 1080, 0x8001, 960, &a, &b), 0) << "game too wide";
  EXPECT_EQ(win32_mouse_unmap_point(0, 0, -1, 1080, 1280, 960, &a, &b), 0) << "negative window";
  EXPECT_EQ(win32_mouse_map_point(0, 0, 0, 0, 1280, 960, &a, &b), 0) << "no fit";
}

TEST(Win32Mouse, QueueCoalescesMotionKeepsOneQuitAndFilters) {
  Win32Mouse m{};
  // Only the newest entry can absorb a motion. Twenty in a row leave one message, holding the last
  // position 19, 19.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(win32_mouse_motion(&m, kGameWindow, i, i, i, i, 0, 0, 0), 1);
  EXPECT_EQ(m.count, 1u);
  EXPECT_EQ(m.queue[0].lparam, win32_mouse_pack_point(19, 19));
  win32_mouse_button(&m, kGameWindow, WIN32_MOUSE_LEFT, 1, 5, 6, 5, 6, 0, 8);
  // This motion may not merge with the one before the press, or the guest would see the click at
  // the wrong place in the sequence.
  win32_mouse_motion(&m, kGameWindow, 7, 8, 7, 8, 0, m.buttons, 0);
  ASSERT_EQ(m.count, 3u) << "motion, press, motion";
  EXPECT_EQ(m.queue[1].message, kLButtonDown);
  // 8 is MK_CONTROL, passed in as the modifier, and 1 is the left button that has just gone down.
  EXPECT_EQ(m.queue[1].wparam, 9u) << "MK_CONTROL and the button after the change";
  EXPECT_EQ(m.queue[2].wparam, 1u);
  EXPECT_EQ(win32_mouse_button(&m, kGameWindow, 3, 1, 0, 0, 0, 0, 0, 0), 0) << "no fourth button";

  while (m.count < kWin32QueueSize) win32_mouse_button(&m, kGameWindow, WIN32_MOUSE_RIGHT, 0, 0, 0, 0, 0, 0, 0);
  // A full queue refuses with 0 and leaves its contents alone; it is up to the caller to act on
  // that.
  EXPECT_EQ(win32_mouse_button(&m, kGameWindow, WIN32_MOUSE_LEFT, 0, 0, 0, 0, 0, 0, 0), 0) << "full";
  EXPECT_EQ(win32_message_post_quit(&m), 0) << "no room for the quit";
  // Keeps the first motion and the press and cuts off the filler behind them.
  m.count = 2;
  EXPECT_EQ(win32_message_post_quit(&m), 1);
  // Also answers 1, because the quit that is already waiting serves for both.
  EXPECT_EQ(win32_message_post_quit(&m), 1);
  EXPECT_EQ(m.count, 3u) << "one WM_QUIT pending";
  // Fills up with copies of the press. No more quits are added, so the single pending one sits in
  // the middle of a full queue.
  for (std::uint64_t i = m.count; i < kWin32QueueSize; ++i) m.queue[m.count++] = m.queue[1];
  EXPECT_EQ(win32_message_post_quit(&m), 1) << "full, but a quit is already pending";

  Win32Message out{};
  // The filter asks for activation messages only, and none is queued. The quit comes out from
  // behind two older entries, and its pending flag is cleared with it.
  EXPECT_EQ(win32_message_take(&m, 0, kWmActivate, kWmActivate, 1, &out), 1);
  EXPECT_EQ(out.message, kWmQuit) << "WM_QUIT passes every filter";
  EXPECT_EQ(m.quit_posted, 0u);
  // The window value 0xFFFFFFFF selects messages posted without a window. Every remaining entry
  // carries the game window, so nothing matches.
  EXPECT_EQ(win32_message_take(&m, 0xFFFFFFFF, 0, 0, 0, &out), 0) << "only hwnd 0, and none is";
  // The remove argument is 0, so the message is copied out but stays in the queue.
  EXPECT_EQ(win32_message_take(&m, 0, kMouseFirst, kMouseLast, 0, &out), 1);
  EXPECT_EQ(out.message, kWmMouseMove) << "oldest match, left queued";
  // One below full: of the takes above, only the one that removed the quit shortened the queue.
  EXPECT_EQ(m.count, kWin32QueueSize - 1u);
}

// The cursor is hidden when the window has focus and the pointer with neither overlay nor message
// box up. A hidden window never needs it shown, and the last row proves that this wins over both
// overlay and box.
TEST(Win32Mouse, CursorVisibilityFollowsFocusNotTheGuestCounter) {
  Win32Mouse m{};
  struct Case {
    const char* name;
    int hidden, input, pointer, overlay, modal, visible;
  } cases[] = {
      {"game has the pointer", 0, 1, 1, 0, 0, 0}, {"no keyboard focus", 0, 0, 1, 0, 0, 1},
      {"pointer outside", 0, 1, 0, 0, 0, 1},     {"overlay open", 0, 1, 1, 1, 0, 1},
      {"message box up", 0, 1, 1, 0, 1, 1},      {"hidden window", 1, 0, 0, 1, 1, 0},
  };
  for (const Case& c : cases) {
    // All five inputs are set for each row, so the order of the rows does not matter.
    win32_mouse_window_state(&m, c.hidden, c.input, c.pointer);
    win32_mouse_overlay(&m, c.overlay);
    win32_mouse_modal(&m, c.modal);
    EXPECT_EQ(win32_mouse_os_cursor_visible(&m), c.visible) << c.name;
  }
  // As with ShowCursor, each hide lowers the counter by one and the new value is returned.
  EXPECT_EQ(win32_mouse_guest_show_cursor(&m, 0), -1);
  EXPECT_EQ(win32_mouse_guest_show_cursor(&m, 0), -2);
  EXPECT_EQ(win32_mouse_os_cursor_visible(nullptr), 0);
}

TEST(Win32Mouse, MapVirtualKeyAnswersFromTheScanCodeTable) {
  bring_up_user32();
  struct Case {
    std::uint32_t code, type, answer;
  } cases[] = {
      {0x1E, 1, 'A'}, {'A', 0, 0x1E}, {16, 0, 0x2A}, {27, 0, 1},    {0xC8, 1, 38}, {0xC8, 3, 38},
      {97, 2, '1'},   {'Q', 2, 'Q'},  {191, 2, '/'}, {0x54, 1, 0},  {0xC0, 1, 0},  {0x58, 1, 123},
  };
  for (const Case& c : cases) {
    // Type 0 turns a virtual key into a scan code, 1 and 3 go the other way, and 2 gives the
    // character. 'A' is 0x1E in one direction and back in the other; a scan code without a key
    // answers 0.
    EXPECT_EQ(user32("MapVirtualKeyA", {c.code, c.type}), c.answer) << c.code << " type " << c.type;
  }
  zt::CaptureLog log;
  // Type 4 is not supported. Asking twice shows that the answer stays 0 while the log line is not
  // repeated.
  EXPECT_EQ(user32("MapVirtualKeyA", {1, 4}), 0u);
  EXPECT_EQ(user32("MapVirtualKeyA", {1, 4}), 0u);
  EXPECT_EQ(log.lines().size(), 1u) << "logged when the type changes";
}

TEST(User32Window, TheWindowHasTheSettingsSizeAndOneHandle) {
  bring_up_user32(1280, 720);
  win32_sdl_hide_windows(1);
  EXPECT_EQ(user32("IsWindow", {kGameWindow}), 0u);
  ASSERT_EQ(create_window(), kGameWindow);
  int w = 0, h = 0;
  SDL_GetWindowSize(win32_sdl_window(), &w, &h);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
  EXPECT_EQ(user32("IsWindow", {kGameWindow}), 1u);
  EXPECT_EQ(user32("IsWindow", {kDesktopWindow}), 1u);
  EXPECT_EQ(user32("GetClientRect", {kGameWindow, kRect}), 1u);
  // A client rectangle starts at 0, 0, so its right and bottom fields, at offsets 8 and 12, are
  // the width and height.
  EXPECT_EQ(guest_read32(kRect + 8), 1280u);
  EXPECT_EQ(guest_read32(kRect + 12), 720u);
  EXPECT_EQ(user32("GetClientRect", {0x1234, kRect}), 0u);
  EXPECT_EQ(user32("GetDC", {kGameWindow}), kWindowDc);
  EXPECT_EQ(user32("GetDC", {0x1234}), 0u);

  SDL_SetWindowPosition(win32_sdl_window(), 10, 20);
  // SDL may apply a window change later; the sync waits for it, so the next step starts from a
  // settled position.
  SDL_SyncWindow(win32_sdl_window());
  // The flag 1 means the 99 x 99 in the same call must be ignored.
  EXPECT_EQ(user32("SetWindowPos", {kGameWindow, 0, 30, 40, 99, 99, 1}), 1u) << "SWP_NOSIZE";
  SDL_SyncWindow(win32_sdl_window());
  SDL_GetWindowSize(win32_sdl_window(), &w, &h);
  EXPECT_EQ(w, 1280) << "moved, not resized";
  win32_event_hooks()->owns_geometry = [] { return 1; };
  // The guest is told the call succeeded although the size stays as it was.
  EXPECT_EQ(user32("SetWindowPos", {kGameWindow, 0, 0, 0, 800, 600, 0}), 1u);
  SDL_GetWindowSize(win32_sdl_window(), &w, &h);
  EXPECT_EQ(w, 1280) << "the presentation layer owns the geometry";
  // The hook is cleared, so later calls in this test are again handled without it.
  win32_event_hooks()->owns_geometry = nullptr;

  // The death happens in a child process; the first window is still there for DestroyWindow below.
  EXPECT_DEATH(create_window(), "win32_sdl: a second window was requested");
  EXPECT_EQ(user32("DestroyWindow", {kGameWindow}), 1u);
  EXPECT_EQ(user32("IsWindow", {kGameWindow}), 0u);
  EXPECT_EQ(win32_sdl_window(), nullptr);
  EXPECT_EQ(create_window(), kGameWindow) << "a new window after the old one went";
}

TEST(User32Window, CursorAndPointConversionsAddTheWindowPosition) {
  bring_up_user32(640, 480);
  win32_sdl_hide_windows(1);
  constexpr std::uint32_t kPoint = kRect;
  // Fails because the position to add comes from the window, which does not exist yet.
  EXPECT_EQ(user32("ClientToScreen", {kGameWindow, kPoint}), 0u) << "no window yet";
  ASSERT_EQ(create_window(), kGameWindow);
  SDL_SetWindowPosition(win32_sdl_window(), 100, 50);
  SDL_SyncWindow(win32_sdl_window());
  int x = 0, y = 0;
  SDL_GetWindowPosition(win32_sdl_window(), &x, &y);
  // The sums below rest on this position, so the test ends here if the driver did not apply it.
  ASSERT_EQ(x, 100);
  guest_write32(kPoint, 10);
  guest_write32(kPoint + 4, 20);
  EXPECT_EQ(user32("ClientToScreen", {kGameWindow, kPoint}), 1u);
  EXPECT_EQ(guest_read32(kPoint), 110u);
  EXPECT_EQ(guest_read32(kPoint + 4), 70u);
  // Converts the same point in place, so 110 minus the window's 100 must give back the 10 it
  // started from.
  EXPECT_EQ(user32("ScreenToClient", {kGameWindow, kPoint}), 1u);
  EXPECT_EQ(guest_read32(kPoint), 10u);
  EXPECT_EQ(user32("ScreenToClient", {kDesktopWindow, kPoint}), 0u);
  EXPECT_EQ(user32("GetCursorPos", {kPoint}), 1u);
  EXPECT_EQ(guest_read32(kPoint), 100u) << "the mouse at window pixel 0 is client 0, screen 100";
  EXPECT_EQ(guest_read32(kPoint + 4), 50u);
  EXPECT_EQ(user32("GetCursorPos", {0}), 0u);
}

TEST(User32Window, LongsClassesTokensAndMetrics) {
  bring_up_user32();
  win32_sdl_hide_windows(1);
  EXPECT_EQ(user32("GetSystemMetrics", {0}), 800u) << "before video is up SDL reports no mode";
  EXPECT_EQ(user32("GetSystemMetrics", {1}), 600u);
  // Offset 4 of a WNDCLASS holds the window procedure, and RegisterClassA takes it from there.
  guest_write32(kWndClass + 4, 0x401234);
  EXPECT_EQ(user32("RegisterClassA", {kWndClass}), 1u);
  ASSERT_EQ(create_window(), kGameWindow);
  // Index -4 is GWL_WNDPROC. Setting it answers the old value and also changes the procedure the
  // event code uses, as the next checks show.
  EXPECT_EQ(user32("GetWindowLongA", {kGameWindow, static_cast<std::uint32_t>(-4)}), 0x401234u);
  EXPECT_EQ(user32("SetWindowLongA", {kGameWindow, static_cast<std::uint32_t>(-4), 0x405678}), 0x401234u);
  EXPECT_EQ(win32_events_wndproc(), 0x405678u);
  // Index -21 is GWL_USERDATA, a word the guest may use freely. Its previous value 0 is also what
  // a failed call would return.
  EXPECT_EQ(user32("SetWindowLongA", {kGameWindow, static_cast<std::uint32_t>(-21), 7}), 0u);
  EXPECT_EQ(user32("GetWindowLongA", {kGameWindow, static_cast<std::uint32_t>(-21)}), 7u);
  {
    zt::CaptureLog log;
    EXPECT_EQ(user32("GetWindowLongA", {kGameWindow, static_cast<std::uint32_t>(-1)}), 0u);
    EXPECT_NE(log.all().find("win32_sdl: GetWindowLongA index -1 is not one this host tracks"), std::string::npos);
    EXPECT_EQ(user32("SetWindowLongA", {kGameWindow, 5, 9}), 0u);
  }
  EXPECT_EQ(user32("UnregisterClassA", {0, 0}), 1u);
  EXPECT_EQ(win32_events_wndproc(), 0u);

  // Icons and cursors are tokens, not loaded images. Each kind counts from 1 in its own range, so
  // the first cursor ends in 1 although two icons came before it.
  EXPECT_EQ(user32("LoadIconA", {0, 1}), 0xE10001u);
  EXPECT_EQ(user32("LoadIconA", {0, 1}), 0xE10002u);
  EXPECT_EQ(user32("LoadCursorA", {0, 1}), 0xE20001u);

  zt::CaptureLog log;
  // The same query that answered 800 at the start: with the window up there is a display to ask.
  EXPECT_EQ(user32("GetSystemMetrics", {0}), 1024u) << "the offscreen display";
  EXPECT_EQ(user32("GetSystemMetrics", {17}), 768u);
  // A metric the host knows can also be 0. The empty log sets it apart from metric 99, which is
  // unknown.
  EXPECT_EQ(user32("GetSystemMetrics", {4}), 0u);
  EXPECT_TRUE(log.lines().empty()) << log.all();
  EXPECT_EQ(user32("GetSystemMetrics", {99}), 0u);
  EXPECT_NE(log.all().find("win32_sdl: GetSystemMetrics(99) is not one this host answers"), std::string::npos);
  guest_write32(kRect, 10);
  guest_write32(kRect + 4, 10);
  guest_write32(kRect + 8, 20);
  guest_write32(kRect + 12, 20);
  // Left and top edges are inside, right and bottom outside: with the rectangle 10, 10, 20, 20 the
  // y of 19 is the last that counts.
  EXPECT_EQ(user32("PtInRect", {kRect, 10, 19}), 1u);
  EXPECT_EQ(user32("PtInRect", {kRect, 20, 15}), 0u) << "right edge is outside";
  EXPECT_EQ(user32("PtInRect", {0, 10, 10}), 0u);
}

TEST(User32Window, MessageBoxesAnswerTheirFallbackWhenHidden) {
  bring_up_user32();
  win32_sdl_hide_windows(1);
  // Twelve bytes with the terminator. 0x96 is a dash in Windows code page 1252 and is not valid
  // UTF-8 on its own.
  std::memcpy(guest_host_ptr(kText), "Quit \x96 now?", 12);
  std::memcpy(guest_host_ptr(kCaption), "Brum", 5);
  struct Case {
    std::uint32_t style, answer;
    const char* label;
  } cases[] = {{0, 1, "OK"}, {1, 2, "Cancel"}, {4, 7, "No"}, {5, 2, "Cancel"}};
  for (const Case& c : cases) {
    zt::CaptureLog log;
    // A hidden run cannot ask anyone, so each style has a fixed answer: OK where it is the only
    // button, otherwise the declining one, Cancel or No.
    EXPECT_EQ(user32("MessageBoxA", {0, kText, kCaption, c.style}), c.answer) << c.style;
    EXPECT_NE(log.all().find("NOT SHOWN: this run is --no-window. Answering \"" + std::string(c.label) + "\""),
              std::string::npos)
        << log.all();
    EXPECT_NE(log.all().find("*** Brum"), std::string::npos);
  }
  EXPECT_DEATH(user32("MessageBoxA", {0, kText, 0, 3}), "MessageBoxA button style 0x3 is not implemented");
  const char* labels[9] = {};
  int ids[9] = {};
  EXPECT_DEATH(win32_sdl_dialog("t", "x", labels, ids, 9, 1), "a dialog with 9 buttons");
}

// Counting stand-ins for the host consumers of events.
int g_arms = 0, g_overlay_takes = 0, g_overlay_focus_offers = 0;
bool g_overlay_open = false;

// Resets every hook before installing three, so nothing a test put there lasts. The lambdas have
// to be plain function pointers, which is why the counters are globals.
void stand_ins() {
  Win32EventHooks* h = win32_event_hooks();
  *h = Win32EventHooks{};
  h->frame_table_arm = [] { ++g_arms; };
  h->overlay_event = [](const SDL_Event* e) {
    // Counted before the test for an open overlay, so a focus event offered at any time would
    // show.
    if (e->type == SDL_EVENT_WINDOW_FOCUS_LOST || e->type == SDL_EVENT_WINDOW_FOCUS_GAINED) ++g_overlay_focus_offers;
    // 0 passes the event on to the pump's other consumers. Only a mouse press while the overlay is
    // open is taken, with 1.
    if (!g_overlay_open || e->type != SDL_EVENT_MOUSE_BUTTON_DOWN) return 0;
    ++g_overlay_takes;
    return 1;
  };
  h->overlay_captures_input = [] { return g_overlay_open ? 1 : 0; };
}

void push_key(SDL_Keycode key, bool repeat) {
  SDL_Event e{};
  e.type = SDL_EVENT_KEY_DOWN;
  e.key.key = key;
  e.key.repeat = repeat;
  SDL_PushEvent(&e);
}

void push_quit() {
  SDL_Event e{};
  e.type = SDL_EVENT_QUIT;
  SDL_PushEvent(&e);
}

// Peeks for any window and any message; 1 is PM_REMOVE, 0 leaves the message queued.
std::uint32_t peek(std::uint32_t remove = 1) { return user32("PeekMessageA", {kMsg, 0, 0, 0, remove}); }

// A hidden 1280 x 720 window in a 1280 x 720 game: window and game pixels agree.
void window_up() {
  bring_up_user32(1280, 720);
  win32_sdl_hide_windows(1);
  stand_ins();
  ASSERT_EQ(create_window(), kGameWindow);
  // Creating the window makes SDL queue events of its own. They are pumped and flushed, and the
  // guest queue is emptied, so that a test sees only what it pushes.
  SDL_PumpEvents();
  SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
  win32_events_mouse()->count = 0;
}

TEST(Win32Events, MotionBurstsCoalesceAndAClickSplitsThem) {
  window_up();
  // Twenty SDL events reach the guest as one message at the last position, x 19.
  for (int i = 0; i < 20; ++i) push_motion(static_cast<float>(i), 7.0f);
  push_button(true, 19, 7);
  push_motion(300, 200, SDL_BUTTON_LMASK);
  struct Expect {
    std::uint32_t message, lparam;
  } expected[] = {{kWmMouseMove, win32_mouse_pack_point(19, 7)},
                  {kLButtonDown, win32_mouse_pack_point(19, 7)},
                  {kWmMouseMove, win32_mouse_pack_point(300, 200)}};
  for (const Expect& e : expected) {
    ASSERT_EQ(peek(), 1u);
    EXPECT_EQ(read_msg().message, e.message);
    EXPECT_EQ(read_msg().lparam, e.lparam);
    EXPECT_EQ(read_msg().hwnd, kGameWindow);
  }
  EXPECT_EQ(read_msg().wparam, 1u) << "left button held, from SDL's mask";
  EXPECT_EQ(peek(), 0u);

  push_button(false, 1, 1);
  // Looks without removing, so GetMessageA must return this release at once instead of waiting.
  ASSERT_EQ(peek(0), 1u) << "PM_NOREMOVE";
  ASSERT_EQ(user32("GetMessageA", {kMsg, 0, 0, 0}), 1u);
  EXPECT_EQ(read_msg().message, kLButtonUp) << "the same message";
}

// Order of hook calls in a pass; global because the hooks cannot capture.
std::vector<std::string> g_pass;

TEST(Win32Events, EachPassRefreshesTheTouchMenuBeforeItsFirstEvent) {
  window_up();
  g_pass.clear();
  Win32EventHooks* h = win32_event_hooks();
  h->touch_menu_refresh = [] { g_pass.push_back("refresh"); };
  h->overlay_event = [](const SDL_Event*) {
    g_pass.push_back("event");
    return 0;
  };
  push_key(SDLK_A, false);
  push_key(SDLK_B, false);
  peek();
  EXPECT_EQ(g_pass, (std::vector<std::string>{"refresh", "event", "event"}));
  g_pass.clear();
  peek();
  EXPECT_EQ(g_pass, (std::vector<std::string>{"refresh"})) << "also a pass without events";
  stand_ins();
}

TEST(Win32Events, QuitsKeysAndTheOverlay) {
  window_up();
  push_quit();
  push_quit();
  // GetMessageA answers 0 for WM_QUIT, the value that ends a guest's message loop, but still fills
  // in the message.
  EXPECT_EQ(user32("GetMessageA", {kMsg, 0, 0, 0}), 0u);
  EXPECT_EQ(read_msg().message, kWmQuit);
  EXPECT_EQ(peek(), 0u) << "one WM_QUIT for two quit events";

  zt::CaptureLog log;
  push_key(SDLK_F9, false);
  push_key(SDLK_F9, true);
  push_key(SDLK_F9, true);
  push_key(SDLK_A, false);
  push_key(SDLK_F9, false);
  EXPECT_EQ(peek(), 0u) << "no key reaches the guest";
  // Five key events: F9 pressed, two repeats, A, F9 again. Repeats and other keys do not arm,
  // which leaves two.
  EXPECT_EQ(g_arms, 2) << "once per press";
  EXPECT_NE(log.all().find("win32 events: event loop receives keys (first 0x40000042)"), std::string::npos);

  g_overlay_open = true;
  push_button(true, 5, 5);
  EXPECT_EQ(peek(), 0u);
  EXPECT_EQ(g_overlay_takes, 1);
  // The pump copies the overlay's state into the mouse model, where it decides whether the OS
  // cursor shows.
  EXPECT_EQ(win32_events_mouse()->overlay, 1u);
  g_overlay_open = false;
  // The same click again, with the overlay closed, now has to reach the guest.
  push_button(true, 5, 5);
  ASSERT_EQ(peek(), 1u);
  EXPECT_EQ(read_msg().message, kLButtonDown);

  // Focus changes go to the window alone, also while the overlay is open.
  g_overlay_open = true;
  SDL_Event focus{};
  focus.type = SDL_EVENT_WINDOW_FOCUS_LOST;
  // A window event carries the id of the window it concerns, so it is filled in for the one live
  // window.
  focus.window.windowID = SDL_GetWindowID(win32_sdl_window());
  SDL_PushEvent(&focus);
  ASSERT_EQ(peek(), 1u);
  EXPECT_EQ(read_msg().message, kWmActivate);
  EXPECT_EQ(read_msg().wparam, 0u);
  EXPECT_EQ(g_overlay_focus_offers, 0);
  g_overlay_open = false;
}

void push_window_event(SDL_EventType type) {
  SDL_Event e{};
  e.type = type;
  e.window.windowID = SDL_GetWindowID(win32_sdl_window());
  SDL_PushEvent(&e);
}

TEST(Win32Events, TheOsCursorHidesOnlyWhileTheGameHasThePointer) {
  bring_up_user32();
  stand_ins();
  ASSERT_EQ(create_window(), kGameWindow) << "shown, not hidden";
  struct Step {
    const char* name;
    SDL_EventType event;
    bool visible;
  } steps[] = {
      {"focus lost (the offscreen driver focuses a new window)", SDL_EVENT_WINDOW_FOCUS_LOST, true},
      {"pointer over the window without focus", SDL_EVENT_WINDOW_MOUSE_ENTER, true},
      {"focus gained", SDL_EVENT_WINDOW_FOCUS_GAINED, false},
      {"focus lost", SDL_EVENT_WINDOW_FOCUS_LOST, true},
      {"focus back", SDL_EVENT_WINDOW_FOCUS_GAINED, false},
      {"pointer left", SDL_EVENT_WINDOW_MOUSE_LEAVE, true},
      {"pointer back", SDL_EVENT_WINDOW_MOUSE_ENTER, false},
  };
  // The steps build on each other. After the first two the pointer is inside without focus, so
  // gaining focus completes the pair and hides the cursor.
  for (const Step& s : steps) {
    push_window_event(s.event);
    // Each peek pumps first, so the pushed event is handled here; the loop then empties the queue
    // for the next step.
    while (user32("PeekMessageA", {kMsg, 0, 0, 0, 1})) {
    }
    EXPECT_EQ(SDL_CursorVisible(), s.visible) << s.name;
  }
  // The last step was a pointer event, yet the last message read is still an activation: enter and
  // leave post nothing to the guest.
  EXPECT_EQ(read_msg().message, 0u + kWmActivate);
  win32_events_modal(1);
  EXPECT_TRUE(SDL_CursorVisible()) << "a host message box shows it";
  win32_events_modal(0);
  EXPECT_FALSE(SDL_CursorVisible());
  EXPECT_EQ(user32("DestroyWindow", {kGameWindow}), 1u);
  EXPECT_TRUE(SDL_CursorVisible()) << "no window, nothing hidden";
}

TEST(Win32Events, AFullQueueStopsRatherThanDroppingInput) {
  window_up();
  Win32Mouse* m = win32_events_mouse();
  // Presses do not coalesce, so as many calls as the queue has entries fill it.
  for (int i = 0; i < kWin32QueueSize; ++i) win32_mouse_button(m, kGameWindow, WIN32_MOUSE_LEFT, 1, 0, 0, 0, 0, 0, 0);
  struct Case {
    const char* name;
    void (*push)();
    const char* says;
  } cases[] = {
      {"a click", [] { push_button(true, 1, 1); },
       "win32 pointer: ordered queue filled while posting mouse event; refusing to discard it"},
      {"a quit", push_quit, "win32 events: ordered queue filled while posting WM_QUIT"},
      {"a focus change", [] { push_window_event(SDL_EVENT_WINDOW_FOCUS_LOST); },
       "win32 events: ordered queue filled while posting WM_ACTIVATE; refusing to discard input"},
  };
  for (const Case& c : cases) {
    c.push();
    // The filter matches none of the queued presses, but the pump runs before the filter is
    // applied and has to stop there with the message.
    EXPECT_DEATH(user32("PeekMessageA", {kMsg, 0, kWmQuit, kWmQuit, 0}), c.says) << c.name;
    // The child died with its own copy of the event. The parent never pumped, so its copy is
    // removed here, or the next row would meet it first.
    SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
  }
}

TEST(Win32Events, DispatchCallsTheWindowProcedureWithTheFourWords) {
  bring_up();
  host_imports_register_user32();
  std::uint32_t cells = kScratch + 0x31000;
  EXPECT_EQ(user32("DispatchMessageA", {kMsg}), 0u) << "no window procedure";
  Asm a(kScratch + 0x32000);
  for (int i = 0; i < 4; ++i) {
    // Guest code: load the dword at ESP + 4 + 4 * i, which is argument i above the return address,
    // and store it in the matching cell.
    a.bytes({0x8B, 0x44, 0x24, static_cast<std::uint8_t>(4 + 4 * i)}).bytes({0xA3}).imm32(cells + 4 * i);
  }
  // The window procedure is stdcall, so it pops its four arguments, 16 bytes, and leaves the
  // result 0x77 in EAX.
  std::uint32_t proc = a.mov_eax(0x77).ret_n(16).place();
  win32_events_set_wndproc(proc);
  const std::uint32_t words[4] = {kGameWindow, kLButtonDown, 1, 0x00050006};
  // The first four words of a message are window, message, wParam and lParam, in the order the
  // procedure takes them.
  for (int i = 0; i < 4; ++i) guest_write32(kMsg + 4 * i, words[i]);
  EXPECT_EQ(user32("DispatchMessageA", {kMsg}), 0x77u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(guest_read32(cells + 4 * i), words[i]) << i;
  EXPECT_EQ(user32("DispatchMessageA", {0}), 0u);
}

}  // namespace
