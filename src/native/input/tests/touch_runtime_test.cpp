// The touch runtime: which consumer a finger reaches and what is let go on
// the way, the source switch, the menu request, touch-menu deliveries, hide
// and resize, the visuals, the touch source, the pad's preparation and claim,
// and the census report.
#include <SDL3/SDL.h>

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "guest_world.hpp"
#include "pellum/cvar.hpp"
#include "tarn/config/settings_store.h"
#include "tarn/native/dinput.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/player_input.h"
#include "tarn/native/revive_prompt.h"
#include "tarn/native/touch_runtime.h"
#include "touch_fixture.hpp"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace tarn::input;
using ziz::touch::g_calls;
using ziz::touch::take_calls;
using Calls = std::vector<std::string>;

// Positions are pixels in the 1280x720 window. kJump, kStick and kPortMenu lie on gameplay zones,
// while kMenuA lies on the menu pad that takes their place when the gameplay gate is not active,
// so a test must set the scene before it presses one.
constexpr float kW = 1280, kH = 720;
constexpr Point kJump{921.8f, 489.6f}, kStick{150, 600}, kPortMenu{734.5f, 48}, kMenuA{1049.6f, 617.4f},
    kOpen{500, 300};

SDL_Event finger(SDL_EventType type, std::uint64_t id, Point p) {
  SDL_Event e{};
  e.type = type;
  e.tfinger.fingerID = id;
  e.tfinger.x = p.x / kW;
  e.tfinger.y = p.y / kH;
  return e;
}

SDL_Event plain(SDL_EventType type) {
  SDL_Event e{};
  e.type = type;
  return e;
}

// These go straight to touch_runtime_event and skip touch_runtime_note_source, so they do not make
// touch the input source. That is enough with the setting at 0 or 2; under 1 a test has to note
// the event itself first. The result is 1 when the finger was consumed.
int send(SDL_Event e) { return touch_runtime_event(&e); }
int down(std::uint64_t id, Point p) { return send(finger(SDL_EVENT_FINGER_DOWN, id, p)); }
int up(std::uint64_t id, Point p) { return send(finger(SDL_EVENT_FINGER_UP, id, p)); }

// 0 turns touch off, 1 lets the input source decide and 2 keeps it on.
void setting(int s) { tarn::config::settings_store()->touch_controls = static_cast<std::uint8_t>(s); }
// The HUD counts as drawn for the next minute, so a test descheduled on a
// loaded machine does not see the gate's quarter of a second run out.
void gameplay_on() { tarn_gameplay_control_hud_drawn(tarn::native::guest_clock_now_s() + 60); }

std::uint64_t n(TouchCount c) { return touch_census_get(c); }

// The fixture starts with touch off, a recording pad and a hidden window the runtime has not been
// told about. A test names the window itself, through window_up or touch_runtime_window, because
// what happens before and at that moment is part of what is tested.
class TouchRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ziz::host::bring_up();
    ziz::host::bring_up_heap();
    ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
    tarn::native::dinput_pad_virtual_reset_for_test(nullptr);
    tarn::native::dinput_pad_reset_for_test();
    reset(&ziz::touch::kRecorder);
    window_ = SDL_CreateWindow("touch", 1280, 720, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
  }
  void TearDown() override {
    // The runtime is reset before the window goes, so it does not keep a pointer to a destroyed
    // window.
    touch_runtime_reset_for_test(nullptr);
    if (window_) SDL_DestroyWindow(window_);
    tarn::native::dinput_pad_virtual_reset_for_test(nullptr);
    tarn::native::dinput_pad_reset_for_test();
    setting(1);
  }
  // kRecorder logs pad calls as text for take_calls; nullptr selects the real pad, for the tests
  // that look at attaching and claiming. The setting is put to 0 first, so a test or table case
  // starts with touch off.
  static void reset(const PadCalls* calls) {
    setting(0);
    ziz::touch::reset_touch(calls);
  }
  // Named with touch off, so no pad is prepared; then touch always.
  void window_up() {
    touch_runtime_window(window_);
    setting(2);
  }
  SDL_Window* window_ = nullptr;
};

// The pad scene is touch in force with neither a touch menu nor active gameplay, which shows the
// menu pad; off has the setting at 0.
enum class Scene { menu, gameplay, pad, off };
// none means the runtime was not given a window; unusable means it was given one that has since
// been destroyed.
enum class Win { window, none, unusable };

struct Counters {
  std::uint64_t menu, zones, pointer, dropped;
  bool operator==(const Counters&) const = default;
};
Counters counters() {
  return {n(TouchCount::touch_menu_events), n(TouchCount::zone_actions), n(TouchCount::pointer_contacts),
          n(TouchCount::dropped_no_window)};
}
// The census counts up from the reset, so a case compares the growth over its one event. Pass the
// later reading as a, since the fields are unsigned and would wrap.
Counters minus(Counters a, Counters b) { return {a.menu - b.menu, a.zones - b.zones, a.pointer - b.pointer, a.dropped - b.dropped}; }

// The 24 cases cross four scenes, finger or other event, and three window states. Without a window
// a finger is counted as dropped and 0 is returned. With an unusable one it is consumed but
// counted nowhere. With a usable or unusable window the event, finger or not, first lets go of
// what another consumer held. In "gameplay, finger, window", finger 1 holds menu-a, so the log
// reads release_now a and then set y for the jump.
TEST_F(TouchRuntimeTest, HandleDecidesTheConsumerAndLetsGoOfTheOthers) {
  struct Case {
    const char* name;
    Scene scene;
    bool is_finger;
    Win win;
    int result;
    Counters consumed;
    Calls calls;
  } cases[] = {
      {"menu, finger, window", Scene::menu, true, Win::window, 1, {1, 0, 0, 0}, {"release_now y"}},
      {"menu, other, window", Scene::menu, false, Win::window, 0, {}, {"release_now y"}},
      {"menu, finger, unusable", Scene::menu, true, Win::unusable, 1, {}, {"release_now y"}},
      {"menu, finger, none", Scene::menu, true, Win::none, 0, {0, 0, 0, 1}, {}},
      {"menu, other, unusable", Scene::menu, false, Win::unusable, 0, {}, {"release_now y"}},
      {"menu, other, none", Scene::menu, false, Win::none, 0, {}, {}},
      {"gameplay, finger, window", Scene::gameplay, true, Win::window, 1, {0, 1, 0, 0},
       {"release_now a", "set y 1.00 -1"}},
      {"gameplay, other, window", Scene::gameplay, false, Win::window, 0, {}, {"release_now a"}},
      {"gameplay, finger, unusable", Scene::gameplay, true, Win::unusable, 1, {}, {"release_now a"}},
      {"gameplay, other, none", Scene::gameplay, false, Win::none, 0, {}, {}},
      {"gameplay, other, unusable", Scene::gameplay, false, Win::unusable, 0, {}, {"release_now a"}},
      {"gameplay, finger, none", Scene::gameplay, true, Win::none, 0, {0, 0, 0, 1}, {}},
      {"pad, finger, window", Scene::pad, true, Win::window, 1, {0, 1, 0, 0}, {"release_now y", "set a 1.00 -1"}},
      {"pad, other, unusable", Scene::pad, false, Win::unusable, 0, {}, {"release_now y"}},
      {"pad, finger, unusable", Scene::pad, true, Win::unusable, 1, {}, {"release_now y"}},
      {"pad, finger, none", Scene::pad, true, Win::none, 0, {0, 0, 0, 1}, {}},
      {"pad, other, window", Scene::pad, false, Win::window, 0, {}, {"release_now y"}},
      {"pad, other, none", Scene::pad, false, Win::none, 0, {}, {}},
      {"off, finger, window", Scene::off, true, Win::window, 1, {0, 0, 1, 0}, {"release_now y"}},
      {"off, other, window", Scene::off, false, Win::window, 0, {}, {"release_now y"}},
      {"off, finger, unusable", Scene::off, true, Win::unusable, 1, {}, {"release_now y"}},
      {"off, other, none", Scene::off, false, Win::none, 0, {}, {}},
      {"off, other, unusable", Scene::off, false, Win::unusable, 0, {}, {"release_now y"}},
      {"off, finger, none", Scene::off, true, Win::none, 0, {0, 0, 0, 1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset(&ziz::touch::kRecorder);
    SDL_Window* w = c.win == Win::none ? nullptr : SDL_CreateWindow("case", 1280, 720, SDL_WINDOW_HIDDEN);
    if (w) {
      touch_runtime_window(w);
      setting(2);
      // Something held by another consumer, to be let go.
      if (c.scene == Scene::gameplay) {
        // The gameplay case must start from a hold on the menu pad, which is up because the gate
        // is not active yet; the other scenes start from a held jump.
        ASSERT_EQ(down(1, kMenuA), 1);
      } else {
        gameplay_on();
        ASSERT_EQ(down(1, kJump), 1);
      }
    }
    // The scene changes after the hold, with the finger still down, and the log is cleared after
    // that. The releases in the table therefore come from the event under test and not from the
    // change of scene.
    setting(c.scene == Scene::off ? 0 : 2);
    if (c.scene == Scene::menu) touch_runtime_set_menu(TouchMenuView{});
    if (c.scene == Scene::gameplay) gameplay_on();
    if (c.scene == Scene::pad) tarn_gameplay_control_reset();
    // Destroyed while the runtime still holds it; that is what makes it unusable.
    if (c.win == Win::unusable) SDL_DestroyWindow(w);
    g_calls.clear();
    Counters before = counters();
    Point target = c.scene == Scene::gameplay ? kJump : c.scene == Scene::pad ? kMenuA : kOpen;
    SDL_Event e = c.is_finger ? finger(SDL_EVENT_FINGER_DOWN, 2, target) : plain(SDL_EVENT_USER);
    EXPECT_EQ(touch_runtime_event(&e), c.result);
    EXPECT_EQ(minus(counters(), before), c.consumed);
    EXPECT_EQ(take_calls(), c.calls);
    // Reset comes before the destroy for the same reason as in TearDown. An unusable window is
    // already gone and must not be destroyed twice.
    touch_runtime_reset_for_test(&ziz::touch::kRecorder);
    if (w && c.win == Win::window) SDL_DestroyWindow(w);
  }
}

// With the setting at 1, touch is in force while the last input source was a finger. The key is
// noted but not routed, and that alone cancels the held jump and counts cancel_source.
TEST_F(TouchRuntimeTest, AKeyPressStopsTouchAndTheNextFingerIsRoutedWithTouchInForce) {
  touch_runtime_window(window_);
  setting(1);
  gameplay_on();
  SDL_Event f = finger(SDL_EVENT_FINGER_DOWN, 1, kJump);
  touch_runtime_note_source(&f);
  ASSERT_EQ(touch_runtime_event(&f), 1);
  EXPECT_EQ(take_calls(), (Calls{"set y 1.00 -1"}));
  SDL_Event key = plain(SDL_EVENT_KEY_DOWN);
  touch_runtime_note_source(&key);
  EXPECT_EQ(touch_runtime_active(), 0);
  EXPECT_EQ(n(TouchCount::cancel_source), 1u);
  EXPECT_EQ(take_calls(), (Calls{"release_now y"}));
  SDL_Event again = finger(SDL_EVENT_FINGER_DOWN, 2, kJump);
  // Noting must come before routing: it puts touch back in force, so this finger presses the zone.
  // Routed first, it would still meet touch off and become the mouse pointer.
  touch_runtime_note_source(&again);
  gameplay_on();
  EXPECT_EQ(touch_runtime_event(&again), 1);
  EXPECT_EQ(take_calls(), (Calls{"set y 1.00 -1"})) << "a zone press, not the mouse";
}

TEST_F(TouchRuntimeTest, EdgesOfGameplayRouting) {
  window_up();
  gameplay_on();
  EXPECT_EQ(up(99, kJump), 0) << "an unknown finger's up is not consumed";
  ASSERT_EQ(down(1, kStick), 1);
  std::uint64_t zones = n(TouchCount::zone_actions);
  ASSERT_EQ(down(2, kJump), 1);
  // The new contact makes the runtime send the held stick again. A jump adds one action, as in the
  // table above, so the other four are the stick's.
  EXPECT_EQ(n(TouchCount::zone_actions) - zones, 5u) << "the stick re-sent as moved, then the jump";
  ASSERT_EQ(down(3, kPortMenu), 1);
  EXPECT_EQ(touch_runtime_take_menu_request(), 1);
  send(finger(SDL_EVENT_FINGER_MOTION, 3, {kPortMenu.x + 2, kPortMenu.y}));
  EXPECT_EQ(touch_runtime_take_menu_request(), 0) << "once per press, at its down";
  up(3, kPortMenu);
  EXPECT_EQ(touch_runtime_take_menu_request(), 0);
}

TEST_F(TouchRuntimeTest, WithTouchOffEveryFingerIsTheMouseOrTheSkipButton) {
  touch_runtime_window(window_);
  gameplay_on();
  EXPECT_EQ(touch_runtime_overlay_visible(), 0);
  EXPECT_EQ(touch_runtime_has_visuals(), 0);
  EXPECT_EQ(down(1, kJump), 1);
  EXPECT_EQ(down(2, kJump), 1) << "refused by the pointer, still consumed";
  // One finger owns the pointer at a time: the first is counted as a contact and the second as
  // refused, though both return 1.
  EXPECT_EQ(n(TouchCount::pointer_contacts), 1u);
  EXPECT_EQ(n(TouchCount::pointer_refused), 1u);
  TouchPointer r;
  ASSERT_EQ(touch_runtime_take_pointer(&r), 1);
  EXPECT_EQ(r.button, 1);
  EXPECT_NEAR(r.x, kJump.x, 0.01f);
  up(1, kJump);
  tarn_cutscene_skip_offer(1);
  EXPECT_EQ(down(3, {1100, 60}), 1);
  EXPECT_EQ(tarn_cutscene_skip_take_request(), 1) << "the Skip area is live even with touch off";
  EXPECT_EQ(touch_runtime_skip_button(nullptr, nullptr), 0) << "but not drawn";
}

// A hand-built options screen at 1280x720: rows on an 84-pixel pitch from
// y 24 (centres at 60 + 84 i), x 160 to 1120; one footer per footers entry.
TouchMenuView options_view(int focus) {
  // Two views built with different focus share address, name and row labels, so setting the second
  // acts as a refresh of the same menu. Row 3 differs from the others: it is clicked at its client
  // position and not reached with the pad.
  TouchMenuView v;
  v.address = 0x0123'4000;
  v.name = "options";
  v.class_name = "CMenuOptions";
  for (int i = 0; i < 4; ++i) {
    TouchMenuRow r;
    r.label = "option " + std::to_string(i);
    r.slot = i;
    r.focused = i == focus;
    v.rows.push_back(r);
  }
  v.rows[3].clicks = true;
  v.rows[3].client = {320, 240};
  v.focused_row = focus;
  TouchMenuFooter details;
  details.token = "$MENU_DETAILS";
  details.label = "Details";
  details.pad_action = TouchAction::menu_left_trigger;
  details.hold = true;
  v.footers.push_back(details);
  return v;
}
Point option(int i) { return {640, 60.0f + 84 * i}; }
// Hits footer 0 of options_view, well below the last row, which ends at y 24 + 4 * 84 = 360.
constexpr Point kFooter{640, 648};

void tap_at(std::uint64_t finger, Point p) {
  down(finger, p);
  up(finger, p);
}

// A tap sends one step, and the walk waits for a refresh to show that the focus moved. From row 0
// to row 2 that is down, a refresh with focus 1, down, a refresh with focus 2, then a to confirm:
// three pad taps for one finger tap.
TEST_F(TouchRuntimeTest, RowTapsWalkTheFocusOneStepPerRefreshAndConfirm) {
  window_up();
  touch_runtime_set_menu(options_view(0));
  ASSERT_TRUE(touch_menu_state().visible);
  take_calls();
  tap_at(1, option(2));
  EXPECT_EQ(take_calls(), (Calls{"set down 1.00 -1", "release down"})) << "pressed and released in one publish";
  EXPECT_EQ(n(TouchCount::menu_pad_taps), 1u);
  touch_runtime_set_menu(options_view(1));
  EXPECT_EQ(take_calls(), (Calls{"set down 1.00 -1", "release down"})) << "the focus moved: the next step at once";
  touch_runtime_set_menu(options_view(2));
  EXPECT_EQ(take_calls(), (Calls{"set a 1.00 -1", "release a"})) << "arrived: menu-a";
  touch_runtime_set_menu(options_view(2));
  EXPECT_EQ(take_calls(), Calls{}) << "the walk is over";
  EXPECT_EQ(n(TouchCount::menu_pad_taps), 3u);
}

TEST_F(TouchRuntimeTest, AClicksRowQueuesAPointerMovePressAndRelease) {
  window_up();
  touch_runtime_set_menu(options_view(0));
  take_calls();
  tap_at(1, option(3));
  EXPECT_EQ(take_calls(), Calls{}) << "nothing pressed on the pad";
  EXPECT_EQ(n(TouchCount::retail_clicks), 1u);
  TouchPointer r;
  std::vector<int> buttons;
  std::vector<std::pair<float, float>> at;
  while (touch_runtime_take_pointer(&r)) {
    // Folds button and client into one number. Button is -1 for a move, 1 for a press and 0 for a
    // release, so with client 1 they give -9, 11 and 1.
    buttons.push_back(r.button * 10 + r.client);
    at.emplace_back(r.x, r.y);
  }
  EXPECT_EQ(buttons, (std::vector<int>{-9, 11, 1})) << "client move, press, release";
  ASSERT_FALSE(at.empty());
  // The click goes to the client position stored in the row, not to the finger, which was at 640
  // by 312.
  EXPECT_EQ(at[0], (std::pair<float, float>{320, 240}));
}

TEST_F(TouchRuntimeTest, AHoldFooterHoldsUntilTappedAgain) {
  window_up();
  touch_runtime_set_menu(options_view(0));
  take_calls();
  tap_at(1, kFooter);
  EXPECT_EQ(take_calls(), (Calls{"set lefttrigger 1.00 -1"}));
  EXPECT_EQ(touch_menu_state().held_footer, 0);
  touch_runtime_set_menu(options_view(1));
  EXPECT_EQ(take_calls(), Calls{}) << "a refresh of the same menu keeps it held";
  tap_at(2, kFooter);
  EXPECT_EQ(take_calls(), (Calls{"release lefttrigger"}));
  EXPECT_EQ(touch_menu_state().held_footer, -1);
  tap_at(3, kFooter);
  take_calls();
  touch_runtime_set_menu(std::nullopt);
  EXPECT_EQ(take_calls(), (Calls{"release lefttrigger"})) << "no menu, no hold";
}

TEST_F(TouchRuntimeTest, HidingCancelsEverythingAndResizingRelaysOut) {
  window_up();
  gameplay_on();
  ASSERT_EQ(down(1, kJump), 1);
  take_calls();
  SDL_Event hidden = plain(SDL_EVENT_WINDOW_HIDDEN);
  touch_runtime_lifecycle_event(&hidden);
  EXPECT_EQ(take_calls(), (Calls{"release_now y"}));
  EXPECT_EQ(n(TouchCount::cancel_window), 1u);
  gameplay_on();
  ASSERT_EQ(down(2, kJump), 1);
  take_calls();
  SDL_SetWindowSize(window_, 800, 600);
  // Nothing pumps SDL events in this test, so the resize is handed over directly. The event
  // carries no size, so the 800 by 600 checked below has to come from the window, which must be
  // resized first.
  SDL_Event resized = plain(SDL_EVENT_WINDOW_RESIZED);
  std::uint64_t host = n(TouchCount::cancel_host);
  touch_runtime_lifecycle_event(&resized);
  EXPECT_EQ(take_calls(), (Calls{"release_now y"}));
  EXPECT_EQ(n(TouchCount::cancel_host), host + 1);
  tarn::presentation::LayoutViewport v;
  ASSERT_EQ(touch_runtime_viewport(&v), 1);
  EXPECT_FLOAT_EQ(v.width, 800);
  EXPECT_FLOAT_EQ(v.height, 600);
}

TEST_F(TouchRuntimeTest, VisualsCapacityStickRingAndNothingWithoutTouch) {
  EXPECT_EQ(touch_runtime_visuals(nullptr, 0), 0u) << "no window";
  window_up();
  gameplay_on();
  // Stick, four buttons, port menu; the camera is never listed.
  std::uint64_t all = touch_runtime_visuals(nullptr, 0);
  EXPECT_EQ(all, 6u);
  TouchVisual v[6];
  v[1].zone = 12345;
  // The return value is the number of zones there are, not the number written, so a caller can
  // pass a null array with capacity 0 to learn how large a buffer it needs.
  EXPECT_EQ(touch_runtime_visuals(v, 1), 6u);
  EXPECT_EQ(v[0].zone, 1u);
  EXPECT_EQ(v[1].zone, 12345u) << "only the capacity is written";
  ASSERT_EQ(down(1, kStick), 1);
  // 130 pixels to the right is close to full travel, so the deflection passes 0.9, while the ring
  // keeps its centre where the finger came down.
  send(finger(SDL_EVENT_FINGER_MOTION, 1, {kStick.x + 130, kStick.y}));
  gameplay_on();
  touch_runtime_visuals(v, 6);
  EXPECT_EQ(v[0].stick, 1);
  EXPECT_EQ(v[0].pressed, 1);
  EXPECT_GT(v[0].deflection_x, 0.9f);
  EXPECT_FLOAT_EQ((v[0].left + v[0].right) / 2, kStick.x) << "the ring sits on the floating origin";
  up(1, {kStick.x + 130, kStick.y});
  gameplay_on();
  touch_runtime_visuals(v, 6);
  EXPECT_EQ(v[0].deflection_x, 0);
  EXPECT_EQ(v[0].pressed, 0);
  EXPECT_NEAR(v[0].left, 43.2f, 1e-3f) << "back on the stick rectangle";
  tarn_gameplay_control_reset();
  EXPECT_EQ(touch_runtime_visuals(nullptr, 0), 10u) << "the menu pad";
  setting(0);
  EXPECT_EQ(touch_runtime_visuals(nullptr, 0), 0u);
  EXPECT_EQ(touch_runtime_has_visuals(), 0);
}

TEST_F(TouchRuntimeTest, InjectionRefusesPositionsOffTheWindow) {
  window_up();
  gameplay_on();
  // Ordered comparisons with NaN are false, so a check that refuses just x < 0 or x > 1 would let
  // it through.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (auto [x, y] : {std::pair{nan, 0.5f}, std::pair{0.5f, -0.01f}, std::pair{1.01f, 0.5f},
                      std::pair{0.5f, std::numeric_limits<float>::infinity()}}) {
    EXPECT_EQ(touch_inject(1, x, y, TouchPhase::down), 0) << x << "," << y;
  }
  EXPECT_EQ(n(TouchCount::finger_down), 0u);
  EXPECT_EQ(touch_inject(1, kJump.x / kW, kJump.y / kH, TouchPhase::down), 1);
  EXPECT_EQ(take_calls(), (Calls{"set y 1.00 -1"}));
  revive_prompt().offer("Revive", true);
  EXPECT_EQ(touch_inject(2, 0.5f, 0.2f, TouchPhase::down), 1);
  EXPECT_TRUE(revive_prompt().take_request()) << "the prompt is offered the finger first";
}

// Each case starts with a finger as the source and 77 as the touch layer's own pad. Events that
// touch itself causes, such as mouse motion made from touch or input on pad 77, must not end
// touch, or a press on a zone would switch the overlay off. For another pad's stick the limit is
// half deflection: 16383 keeps touch and 16384 ends it.
TEST(TouchSource, WhichEventsSwitchTheSource) {
  struct Case {
    const char* name;
    SDL_Event event;
    bool touch_after;
  };
  auto ev = [](SDL_EventType type, auto&& fill) {
    SDL_Event e{};
    e.type = type;
    fill(e);
    return e;
  };
  auto none = [](SDL_Event&) {};
  const Case cases[] = {
      {"key up is ignored", ev(SDL_EVENT_KEY_UP, none), true},
      {"touch-synthesised mouse motion", ev(SDL_EVENT_MOUSE_MOTION, [](SDL_Event& e) { e.motion.which = SDL_TOUCH_MOUSEID; }), true},
      {"stick near the centre", ev(SDL_EVENT_GAMEPAD_AXIS_MOTION, [](SDL_Event& e) { e.gaxis.value = 16383; }), true},
      {"stick near the centre, negative", ev(SDL_EVENT_JOYSTICK_AXIS_MOTION, [](SDL_Event& e) { e.jaxis.value = -16383; }), true},
      {"own pad's full deflection", ev(SDL_EVENT_GAMEPAD_AXIS_MOTION, [](SDL_Event& e) { e.gaxis.which = 77; e.gaxis.value = 32767; }), true},
      {"own pad's button", ev(SDL_EVENT_GAMEPAD_BUTTON_DOWN, [](SDL_Event& e) { e.gbutton.which = 77; }), true},
      {"own pad's hat", ev(SDL_EVENT_JOYSTICK_HAT_MOTION, [](SDL_Event& e) { e.jhat.which = 77; }), true},
      {"mouse wheel", ev(SDL_EVENT_MOUSE_WHEEL, none), true},
      {"full deflection", ev(SDL_EVENT_GAMEPAD_AXIS_MOTION, [](SDL_Event& e) { e.gaxis.which = 5; e.gaxis.value = 16384; }), false},
      {"another pad's button", ev(SDL_EVENT_JOYSTICK_BUTTON_DOWN, [](SDL_Event& e) { e.jbutton.which = 5; }), false},
      {"a real mouse click", ev(SDL_EVENT_MOUSE_BUTTON_DOWN, [](SDL_Event& e) { e.button.which = 1; }), false},
      {"a key", ev(SDL_EVENT_KEY_DOWN, none), false},
  };
  for (const Case& c : cases) {
    touch_source_reset();
    touch_source_set_own_pad(77);
    SDL_Event f = ev(SDL_EVENT_FINGER_MOTION, none);
    touch_source_note(&f);
    ASSERT_EQ(touch_source_is_touch(), 1);
    touch_source_note(&c.event);
    EXPECT_EQ(touch_source_is_touch(), c.touch_after ? 1 : 0) << c.name;
  }
  touch_source_note(nullptr);
  touch_source_reset();
}

TEST_F(TouchRuntimeTest, TheSettingDecidesWhenThePadIsAttached) {
  // The real pad is used here, since the test is about attaching it. The setting comes before the
  // window, the reverse of window_up, because 2 has to be in force when the window is named.
  reset(nullptr);
  setting(2);
  touch_runtime_window(window_);
  EXPECT_EQ(n(TouchCount::pad_attached), 1u) << "always: at window set-up, with or without a touch device";
  EXPECT_EQ(touch_pad::host_devices(), 0) << "offscreen's pen pseudo-device is not a touch screen";
  reset(nullptr);
  tarn::native::dinput_pad_virtual_reset_for_test(nullptr);
  tarn::native::dinput_pad_reset_for_test();
  setting(1);
  touch_runtime_window(window_);
  EXPECT_EQ(n(TouchCount::pad_attached), 0u) << "automatic on a host without touch: not yet";
  SDL_Event f = finger(SDL_EVENT_FINGER_DOWN, 1, kJump);
  touch_runtime_note_source(&f);
  gameplay_on();
  ASSERT_EQ(touch_runtime_event(&f), 1);
  EXPECT_EQ(n(TouchCount::pad_attached), 1u) << "at the first publish";
}

// The report's lines without their log tags.
std::string report(const char* heading) {
  ziz::testing::CaptureLog log;
  touch_runtime_report(heading);
  std::string out, text = log.text();
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    // The time and channel tags, not the heading.
    if (line.rfind("[20", 0) == 0) line = line.substr(line.find("] ") + 2);
    if (line.rfind("[touch", 0) == 0) line = line.substr(line.find("] ") + 2);
    out += line + "\n";
    // find gives npos when the last line has no newline, and adding 1 to that would wrap to 0 and
    // start over.
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

TEST_F(TouchRuntimeTest, TheClaimAsATableWithItsCensusLine) {
  struct Case {
    const char* name;
    int prepare;  // 0 no pad, 1 pad, 2 pad held by a run assignment, 3 pad reserved in the settings
    TouchCount counted;
    const char* line;
  } cases[] = {
      {"a stored reservation that is present", 3, TouchCount::claim_reservation,
       "a stored controller reservation holds player one (1 time(s) asked), so the touch pad was not claimed for it "
       "-- clear it in the settings to play by touch"},
      {"no inventory slot", 0, TouchCount::claim_no_slot,
       "the touch pad had no inventory slot when player one was asked for (1 time(s)), so nothing was claimed and "
       "touch cannot reach gameplay"},
      {"success", 1, TouchCount::claimed, "the touch pad was claimed for player one"},
      {"a session assignment", 2, TouchCount::claim_run_assignment,
       "a controller chosen in this run already holds player one (1 time(s) asked), so the touch pad was not claimed "
       "for it -- if nothing moves, THAT controller is what the guest is reading"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset(nullptr);
    tarn::native::dinput_pad_virtual_reset_for_test(nullptr);
    tarn::native::dinput_pad_reset_for_test();
    tarn::input::transient_controller_reset();
    tarn::config::settings_store()->controllers[0] = {};
    tarn::config::settings_store()->controllers[0].player = -1;
    if (c.prepare == 3) {
      // A pad with a stable identity, so that a reservation can name it.
      pellum::cvar::set_arg("virtual_pad", "1");
      pellum::cvar::set_arg("virtual_pad_id", "touch-test-pad");
      tarn::native::dinput_pad_virtual_from_env();
      pellum::cvar::set_arg("virtual_pad", "");
    }
    if (c.prepare >= 1) {
      touch_pad::ensure();
      tarn::native::dinput_pad_refresh();
    }
    int slot = tarn::native::dinput_pad_virtual_slot();
    if (c.prepare >= 1) {
      ASSERT_GE(slot, 0);
    }
    if (c.prepare == 2) {
      ASSERT_EQ(tarn::input::transient_controller_assign(slot, 0), 1);
    }
    if (c.prepare == 3) {
      // The reservation names the attached pad's own id, so it is both stored and present, which
      // is the state this case needs.
      std::snprintf(tarn::config::settings_store()->controllers[0].id, sizeof tarn::config::settings_store()->controllers[0].id,
                    "%s", tarn::native::dinput_pad_persistent_id(slot));
      tarn::config::settings_store()->controllers[0].player = 0;
    }
    if (c.prepare == 0) {
      // No pad: the attach was tried and failed, so ensure does not retry.
      tarn::native::dinput_pad_virtual_reset_for_test(nullptr);
    }
    touch_pad::claim_player_one();
    EXPECT_EQ(n(c.counted), 1u) << "slot " << slot << " id " << tarn::native::dinput_pad_persistent_id(slot) << " found "
                                << tarn::native::dinput_pad_for_persistent_id(tarn::native::dinput_pad_persistent_id(slot))
                                << " claimed " << n(TouchCount::claimed) << " run " << n(TouchCount::claim_run_assignment);
    down(1, kJump);  // one contact, so the full report is printed
    std::string text = report("");
    // The newline in the search makes the sentence end its line, so a longer variant would not
    // pass.
    EXPECT_NE(text.find(std::string(c.line) + "\n"), std::string::npos) << text;
    // Taken back inside the loop, so an assignment or reservation does not decide the next case.
    tarn::input::transient_controller_reset();
    tarn::config::settings_store()->controllers[0] = {};
    tarn::config::settings_store()->controllers[0].player = -1;
  }
  pellum::cvar::set_arg("virtual_pad_id", "");
}

TEST_F(TouchRuntimeTest, TheReportAsGoldenText) {
  touch_runtime_active();  // the guest thread reads the setting
  EXPECT_EQ(report("[HB] "),
            "[HB] no contact reached the port this run -- touch_controls=OFF, source says not touch, gate never-seen, "
            "there was NO window, and this host reports 0 touch device(s) and cannot produce touch. Nothing was "
            "dropped; nothing arrived\n");
  down(1, kJump);  // dropped: no window yet
  window_up();
  gameplay_on();
  // With the dropped finger this makes two downs, and the lift adds one up, hence 3 contact
  // events. The press and the lift are the 2 zone actions and 2 button changes. Touch is not the
  // source because down and up do not note it, and the recorder attaches no real pad, so none is
  // reported as asked for.
  down(2, kJump);
  up(2, kJump);
  touch_runtime_cancel();
  EXPECT_EQ(report(""),
            "3 contact event(s): 2 down, 0 moved, 1 up, 0 canceled\n"
            "1 of 3 contact(s) were dropped before routing: a window was present, so the no-window cause does not "
            "explain them (touch_controls=ALWAYS, source says not touch, gate active)\n"
            "0 contact(s) became the retail GUI pointer because no control was drawn (gate active); 0 refused, held by "
            "another finger\n"
            "0 contact event(s) went to the touch menu; it delivered 0 retail click(s) and 0 menu pad tap(s)\n"
            "2 zone action(s) routed; held zones let go 2 time(s): 0 with the overlay hidden, 0 with the window "
            "hidden, minimised or unfocused, 0 because the input source stopped being touch, 2 on a window or layout "
            "change or another host request\n"
            "the overlay has not asked for a pad yet -- nothing has been routed to one\n"
            "published to the pad: 2 button change(s) (0 refused), 0 axis change(s) (0 refused)\n"
            "player one was never asked for -- no contact reached the publish path, so this says nothing about who "
            "owns the player\n");
}

}  // namespace

namespace {

// The heartbeat reads the census, the window's presence, the source and the
// setting while the guest thread routes. Meant to run under ThreadSanitizer
// too; here it shows the report keeps up and counts stay whole.
TEST_F(TouchRuntimeTest, TheReportRunsOnASecondThreadWhileEventsAreRouted) {
  window_up();
  std::atomic<bool> done{false};
  std::thread beat([&done] {
    while (!done.load()) touch_runtime_report("[HB] ");
  });
  // Even turns press and odd turns lift the same finger, so 2000 turns give 1000 downs, 1000 ups
  // and 2000 button changes. The gate is renewed on each turn so the presses keep landing on the
  // jump zone.
  for (int i = 0; i < 2000; ++i) {
    gameplay_on();
    SDL_Event f = finger(i % 2 ? SDL_EVENT_FINGER_UP : SDL_EVENT_FINGER_DOWN, 1, kJump);
    touch_runtime_note_source(&f);
    touch_runtime_event(&f);
  }
  done.store(true);
  // The join comes before the checks and TearDown, as the second thread must not report on a
  // runtime that is being reset.
  beat.join();
  EXPECT_EQ(n(TouchCount::finger_down), 1000u);
  EXPECT_EQ(n(TouchCount::finger_up), 1000u);
  EXPECT_EQ(n(TouchCount::button_changes), 2000u);
}

}  // namespace
