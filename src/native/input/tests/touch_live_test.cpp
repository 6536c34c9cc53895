// The touch layer against the live host: the publisher pressing the real
// synthetic pad that a DirectInput pad read sees, and the event pump handing
// keys to the revive prompt before anything else.
#include <SDL3/SDL.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "pad_fixture.hpp"
#include "tarn/native/quillon_controller_bridge.h"
#include "tarn/native/revive_prompt.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/touch_controls.h"
#include "tarn/native/touch_runtime.h"
#include "tarn/ui/ui.h"
#include "user32_fixture.hpp"

namespace {

using namespace tarn::native;
using namespace ziz::host;
using tarn::input::ActionEvent;
using tarn::input::Phase;
using tarn::input::TouchAction;

// Guest addresses for three separate uses: kOut takes one returned pointer, kDevScratch is working
// space for pad_device, and kState, 0x300 bytes above it, receives the pad state.
constexpr std::uint32_t kOut = kScratch + 0x5000, kDevScratch = kScratch + 0x5100, kState = kScratch + 0x5400;

// Gives the guest address of a new DirectInput object. The result slot is zeroed first, so a
// create that writes nothing gives 0 and not a pointer left from an earlier call.
std::uint32_t di8() {
  guest_write32(kOut, 0);
  run_body(imp_DINPUT8_DirectInput8Create, {0, 0x0800, 0, kOut, 0});
  return guest_read32(kOut);
}

// One DirectInput read of the pad: button b down.
int button_down(std::uint32_t device, int b) {
  // The 80 bytes are a DIJOYSTATE, filled through slot 9, GetDeviceState. Its buttons start at
  // byte 48, one byte each with 0x80 set while down, so button 3 is at byte 51. The 32-bit read
  // also picks up the three bytes after it, which the mask drops. Keep b at 28 or below, or the
  // read runs past the state.
  guest_fill_bytes(kState, 0, 80);
  EXPECT_EQ(com_slot(device, 9, {80, kState}).gpr[VEXM_EAX], 0u);
  return (guest_read32(kState + 48 + b) & 0x80) != 0;
}
int a_down(std::uint32_t device) { return button_down(device, 0); }

// The first publish is what attaches the pad, so the slot and the device are asked for after it.
// The press and its release carry the same ids, 7 and 10, and differ in value and phase.
TEST(PadPublisherLive, ADirectInputReadSeesTheTouchPressAndALaterOneItsRelease) {
  bring_up();
  bring_up_heap();
  tarn::ui::ui_captures_input_set_for_test(0);
  dinput_pad_virtual_reset_for_test(nullptr);
  dinput_pad_reset_for_test();
  tarn::input::quillon_controller_reset_for_test(1);
  tarn::input::touch_pad::reset_for_test();
  tarn::input::touch_census_reset();
  tarn::input::PadPublisher pub;
  std::vector<ActionEvent> down = {{7, 10, TouchAction::light_attack, 1, {}, Phase::began}};
  pub.publish(down);
  EXPECT_EQ(tarn::input::touch_census_get(tarn::input::TouchCount::pad_attached), 1u);
  int slot = dinput_pad_virtual_slot();
  ASSERT_GE(slot, 0);
  std::uint32_t device = pad_device(di8(), slot, 80, kDevScratch);
  ASSERT_NE(device, 0u);
  EXPECT_EQ(a_down(device), 1);
  std::vector<ActionEvent> up = {{7, 10, TouchAction::light_attack, 0, {}, Phase::ended}};
  pub.publish(up);
  EXPECT_EQ(a_down(device), 0);
  EXPECT_EQ(tarn::input::touch_census_get(tarn::input::TouchCount::button_changes), 2u);
  dinput_pad_virtual_reset_for_test(nullptr);
  dinput_pad_reset_for_test();
}

int g_touch_offers = 0;

// Two F3 key-downs are pumped: the fresh press is taken by the prompt, and the repeat is refused
// and reaches the touch hook, hence a count of exactly 1.
TEST(RevivePromptPump, AnF3KeyDownWhileAnOfferIsUpRequestsTheReviveAndGoesNoFurther) {
  bring_up_user32(1280, 720);
  win32_sdl_hide_windows(1);
  ASSERT_EQ(create_window(), kGameWindow);
  SDL_PumpEvents();
  // Events left over from creating the window could also reach the counting hook and spoil the
  // exact count, so they are gathered and thrown away.
  SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
  win32_event_hooks()->touch_event = [](const SDL_Event*) {
    ++g_touch_offers;
    return 0;
  };
  tarn::input::RevivePrompt& prompt = tarn::input::revive_prompt();
  prompt.reset();
  prompt.offer("Revive for 200", true);
  for (bool repeat : {false, true}) {
    SDL_Event e{};
    e.type = SDL_EVENT_KEY_DOWN;
    e.key.key = SDLK_F3;
    e.key.repeat = repeat;
    ASSERT_TRUE(SDL_PushEvent(&e));
  }
  pump_sdl();
  EXPECT_TRUE(prompt.take_request());
  EXPECT_EQ(g_touch_offers, 1) << "only the repeat, which the prompt refused, went on";
  prompt.reset();
}

// The whole host's pump with touch in force or off: a hidden window, the
// gameplay gate fresh, pushed finger events.
class TouchRuntimePump : public ::testing::Test {
 protected:
  void up(int touch_controls) {
    bring_up_user32(1280, 720);
    bring_up_heap();
    tarn::ui::ui_captures_input_set_for_test(0);
    dinput_pad_virtual_reset_for_test(nullptr);
    dinput_pad_reset_for_test();
    tarn::input::quillon_controller_reset_for_test(1);
    // 0 is off, 1 automatic and 2 always. It must be stored before create_window, because with 2
    // the pad is attached while the window is set up.
    tarn::config::settings_store()->touch_controls = static_cast<std::uint8_t>(touch_controls);
    tarn::input::touch_census_reset();
    tarn::input::touch_source_reset();
    tarn::input::touch_pad::reset_for_test();
    tarn::input::touch_runtime_reset_for_test(nullptr);
    win32_sdl_hide_windows(1);
    ASSERT_EQ(create_window(), kGameWindow);
    SDL_PumpEvents();
    SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
    // Drawn for the next minute: the gate's quarter of a second can run out
    // before the finger arrives on a loaded machine.
    tarn_gameplay_control_hud_drawn(guest_clock_now_s() + 60);
  }
  // The setting, pad and gate outlive the fixture, so they are put back for the next test, with
  // the setting at 1, automatic.
  void TearDown() override {
    tarn::input::touch_runtime_reset_for_test(nullptr);
    tarn_gameplay_control_reset();
    tarn::config::settings_store()->touch_controls = 1;
    dinput_pad_virtual_reset_for_test(nullptr);
    dinput_pad_reset_for_test();
  }
  // The centre of a drawn zone, normalised.
  static tarn::presentation::Rect zone(std::uint32_t id) {
    tarn::input::TouchVisual v[16];
    // The result counts the zones there are, which can exceed the 16 entries written, so the loop
    // is bounded by both.
    std::uint64_t n = tarn::input::touch_runtime_visuals(v, 16);
    for (std::uint64_t i = 0; i < n && i < 16; ++i) {
      if (v[i].zone == id) return {v[i].left, v[i].top, v[i].right, v[i].bottom};
    }
    ADD_FAILURE() << "zone " << id << " not drawn";
    return {};
  }
  static void push_finger(SDL_EventType type, float px, float py) {
    int w = 0, h = 0;
    SDL_GetWindowSizeInPixels(win32_sdl_window(), &w, &h);
    SDL_Event e{};
    e.type = type;
    e.tfinger.fingerID = 11;
    // SDL finger positions run from 0 to 1 across the window, so pixels are divided by its size: x
    // 300 on a 1280-pixel width becomes 0.234.
    e.tfinger.x = px / static_cast<float>(w);
    e.tfinger.y = py / static_cast<float>(h);
    ASSERT_TRUE(SDL_PushEvent(&e));
  }
  static void push_jump(SDL_EventType type) {
    tarn::presentation::Rect r = zone(13);
    push_finger(type, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
  }
  std::uint32_t pad() {
    int slot = dinput_pad_virtual_slot();
    EXPECT_GE(slot, 0);
    return pad_device(di8(), slot, 80, kDevScratch);
  }
};

TEST_F(TouchRuntimePump, AFingerOnTheJumpZoneIsButtonThreeOfTheNextPadReadAndItsLiftLetsGo) {
  up(2);
  std::uint32_t device = pad();
  ASSERT_NE(device, 0u) << "the pad was attached at window set-up";
  push_jump(SDL_EVENT_FINGER_DOWN);
  pump_sdl();
  EXPECT_EQ(button_down(device, 3), 1);
  push_jump(SDL_EVENT_FINGER_UP);
  pump_sdl();
  // A press already read goes straight up: the first read after the lift
  // sees it, not the short hold kept for an unread press.
  EXPECT_EQ(button_down(device, 3), 0) << "the first read after the lift";
  EXPECT_EQ(button_down(device, 3), 0);
}

TEST_F(TouchRuntimePump, WithTouchOffAFingerIsAGuestMouseMovePressAndRelease) {
  up(0);
  push_finger(SDL_EVENT_FINGER_DOWN, 300, 200);
  push_finger(SDL_EVENT_FINGER_UP, 300, 200);
  // pump_sdl is not called here: the guest's own PeekMessageA brings the pushed fingers in. Its
  // last argument, 0, leaves the message queued for the loop.
  ASSERT_EQ(user32("PeekMessageA", {kMsg, 0, 0, 0, 0}), 1u);
  std::vector<std::uint32_t> got;
  // Peeking before GetMessageA keeps the test from blocking once the queue is empty, and 8 turns
  // bound it if messages keep coming.
  for (int i = 0; i < 8 && user32("PeekMessageA", {kMsg, 0, 0, 0, 0}); ++i) {
    ASSERT_EQ(user32("GetMessageA", {kMsg, 0, 0, 0}), 1u);
    got.push_back(read_msg().message);
  }
  ASSERT_GE(got.size(), 3u);
  // 512 is WM_MOUSEMOVE, which must come before the press so the guest's pointer is already at the
  // finger.
  EXPECT_EQ(got.front(), 512u) << "a move first";
  auto press = std::find(got.begin(), got.end(), kLButtonDown);
  auto release = std::find(got.begin(), got.end(), kLButtonUp);
  EXPECT_NE(press, got.end());
  EXPECT_NE(release, got.end());
  EXPECT_LT(press, release);
}

TEST_F(TouchRuntimePump, HidingTheWindowWhileAZoneIsHeldLeavesNoButtonPressed) {
  up(2);
  std::uint32_t device = pad();
  ASSERT_NE(device, 0u);
  push_jump(SDL_EVENT_FINGER_DOWN);
  pump_sdl();
  // Confirms the hold first; otherwise the zeros below would pass without a cancel.
  ASSERT_EQ(button_down(device, 3), 1);
  SDL_Event hide{};
  hide.type = SDL_EVENT_WINDOW_HIDDEN;
  hide.window.windowID = SDL_GetWindowID(win32_sdl_window());
  ASSERT_TRUE(SDL_PushEvent(&hide));
  pump_sdl();
  for (int b = 0; b < 10; ++b) EXPECT_EQ(button_down(device, b), 0) << b;
  EXPECT_EQ(tarn::input::touch_census_get(tarn::input::TouchCount::cancel_window), 1u);
}

}  // namespace
