// The touch layer against the live host: the publisher pressing the real
// synthetic pad that a DirectInput pad read sees, and the event pump handing
// keys to the revive prompt before anything else.
#include <SDL3/SDL.h>

#include <gtest/gtest.h>

#include <vector>

#include "pad_fixture.hpp"
#include "tarn/native/quillon_controller_bridge.h"
#include "tarn/native/revive_prompt.h"
#include "tarn/native/touch_controls.h"
#include "tarn/ui/ui.h"
#include "user32_fixture.hpp"

namespace {

using namespace tarn::native;
using namespace ziz::host;
using tarn::input::ActionEvent;
using tarn::input::Phase;
using tarn::input::TouchAction;

// Guest addresses carved out of one scratch block. kOut receives the interface pointer,
// kDevScratch is working room for pad_device, and kState takes the 80-byte pad read, 0x300 bytes
// further on so the areas keep apart.
constexpr std::uint32_t kOut = kScratch + 0x5000, kDevScratch = kScratch + 0x5100, kState = kScratch + 0x5400;

// Creates the DirectInput8 object and returns its guest address. The output word is zeroed first,
// so a create that wrote nothing yields 0 rather than a pointer left by an earlier call.
std::uint32_t di8() {
  guest_write32(kOut, 0);
  run_body(imp_DINPUT8_DirectInput8Create, {0, 0x0800, 0, kOut, 0});
  return guest_read32(kOut);
}

// Button 0 of one DirectInput read of the pad.
int a_down(std::uint32_t device) {
  // Without this clear, a read that wrote nothing would show the previous call's buttons.
  guest_fill_bytes(kState, 0, 80);
  // Slot 9 of the device's method table is GetDeviceState, which takes the buffer size and
  // address; 0 in EAX is success.
  EXPECT_EQ(com_slot(device, 9, {80, kState}).gpr[VEXM_EAX], 0u);
  // In the 80-byte joystick state, 32 bytes of axes and sliders and 16 bytes of hats come before
  // the buttons, so button 0 is the byte at 48. Its high bit means pressed.
  return (guest_read32(kState + 48) & 0x80) != 0;
}

TEST(PadPublisherLive, ADirectInputReadSeesTheTouchPressAndALaterOneItsRelease) {
  bring_up();
  bring_up_heap();
  tarn::ui::ui_captures_input_set_for_test(0);
  dinput_pad_virtual_reset_for_test(nullptr);
  dinput_pad_reset_for_test();
  tarn::input::quillon_controller_reset_for_test(1);
  // touch_pad::ensure returns early once it has tried to attach, so an earlier attempt in this
  // process would otherwise leave pad_attached at 0 after the census reset.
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
  // One change for the press and one for the release, counted from the census reset above.
  EXPECT_EQ(tarn::input::touch_census_get(tarn::input::TouchCount::button_changes), 2u);
  dinput_pad_virtual_reset_for_test(nullptr);
  dinput_pad_reset_for_test();
}

int g_touch_offers = 0;

TEST(RevivePromptPump, AnF3KeyDownWhileAnOfferIsUpRequestsTheReviveAndGoesNoFurther) {
  bring_up_user32(1280, 720);
  win32_sdl_hide_windows(1);
  ASSERT_EQ(create_window(), kGameWindow);
  SDL_PumpEvents();
  // Drops what creating the window queued, so the pump below meets the two pushed keys and not
  // start-up events.
  SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
  win32_event_hooks()->touch_event = [](const SDL_Event*) {
    ++g_touch_offers;
    return 0;
  };
  tarn::input::RevivePrompt& prompt = tarn::input::revive_prompt();
  prompt.reset();
  prompt.offer("Revive for 200", true);
  // The fresh press goes in first and the auto-repeat second, both before the single pump, so one
  // pass must tell them apart.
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

}  // namespace
