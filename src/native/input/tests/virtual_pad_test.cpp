// The virtual pad: attached now or between two frames, pressed and set by
// name with deadlines on a clock the test moves, releases held for the
// game's read of the button the press lands on, refusals with reasons.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "pad_fixture.hpp"
#include "pellum/cvar.hpp"
#include "tarn/native/quillon_controller_bridge.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace tarn::native;
using namespace ziz::host;

// A global because the reset hook takes a plain function pointer, which cannot carry a test's own
// state.
double g_now = 0;
double fake_now() { return g_now; }

// No pad is attached in SetUp; each test picks the moment, so the refusals without a pad can be
// tested from the same fixture.
class VirtualPad : public ::testing::Test {
 protected:
  void SetUp() override {
    bring_up();
    // The clock is set before the pad is handed fake_now, so deadlines count from 100: a press
    // held 0.3 s would end at 100.3.
    g_now = 100;
    dinput_pad_virtual_reset_for_test(fake_now);
    dinput_pad_reset_for_test();
    tarn::input::quillon_controller_reset_for_test(1);
    // TearDown does not touch this variable, so the id one test sets is overwritten here before
    // the next one attaches.
    pellum::cvar::set_arg("virtual_pad_id", "");
  }
  // Takes the test's clock back and rewrites the attach variable, so that a "1" or a frame window
  // does not carry over into the next test.
  void TearDown() override {
    dinput_pad_virtual_reset_for_test(nullptr);
    dinput_pad_reset_for_test();
    pellum::cvar::set_arg("virtual_pad", "");
  }
  // Attached from the variable; its slot.
  int attach() {
    pellum::cvar::set_arg("virtual_pad", "1");
    dinput_pad_virtual_from_env();
    return dinput_pad_virtual_slot();
  }
  // Checks the return code and hands back the message, whether the call was taken (want 1) or
  // refused (want 0). The tests pass a hold of 0 for a press that ends by its deadline and -1
  // where no deadline should step in.
  std::string set(const char* name, double value, double hold, int want = 1) {
    char msg[512];
    EXPECT_EQ(dinput_pad_virtual_set(name, msg, sizeof msg, value, hold), want) << name << ": " << msg;
    return msg;
  }
  // The keyboard read's tick at the given clock.
  void tick_at(double t) {
    // The order matters: the tick judges deadlines by the clock, and the refresh then brings the
    // result into the state the reads return. The frame number can stay 0, as the deadlines run on
    // seconds.
    g_now = t;
    dinput_pad_virtual_tick(0);
    dinput_pad_refresh_state();
  }
};

TEST_F(VirtualPad, AttachesMappedNamedAndSaysItIsSynthetic) {
  pellum::cvar::set_arg("virtual_pad_id", "test-pad");
  // The capture has to exist before attach(), since the lines checked below are written while the
  // pad connects.
  ziz::testing::CaptureLog log;
  int slot = attach();
  // An ASSERT, because the slot is used as an index in the calls that follow.
  ASSERT_EQ(slot, 0) << log.all();
  EXPECT_STREQ(dinput_pad_name(slot), "TARN Virtual Pad");
  EXPECT_STREQ(dinput_pad_persistent_id(slot), "test-pad");
  EXPECT_EQ(dinput_pad_for_persistent_id("test-pad"), slot);
  EXPECT_EQ(dinput_pad_uses_xbox_glyphs(slot), 1);
  std::string all = log.all();
  for (const char* line :
       {"DINPUT-PAD: TARN_VIRTUAL_PAD_ID -- the synthetic pad will report persistent id \"test-pad\".",
        "-> updated existing\n", "DINPUT-PAD: synthetic triggers set to their REST value -32768",
        "DINPUT-PAD: pad 0 connected -- \"TARN Virtual Pad\" (vendor 0x045e product 0x028e)",
        "DINPUT-PAD: SDL_IsGamepad=1; the mapping IN FORCE is: ",
        "DINPUT-PAD: TARN_VIRTUAL_PAD -- a SYNTHETIC gamepad is attached."}) {
    EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
  }
  // Idle: sticks and triggers centred, no dead zone needed to get there.
  dinput_pad_refresh_state();
  // 32767 is the middle of 0..65535. A trigger at rest reads 0 through SDL's gamepad view, which
  // lands in the middle just like a centred stick.
  for (int axis = 0; axis < 6; ++axis) EXPECT_EQ(dinput_pad_axis(slot, axis, 0, 65535), 32767) << axis;
  EXPECT_EQ(dinput_pad_pov(slot), -1);
  // A touch attach finds it there.
  EXPECT_EQ(dinput_pad_virtual_attach_for_touch(), 1);
  // Still one pad: the touch attach reported success without adding a second.
  EXPECT_EQ(dinput_pad_count(), 1);
}

TEST_F(VirtualPad, AFrameWindowConnectsOnceAndDisconnectsOnce) {
  pellum::cvar::set_arg("virtual_pad", "f120-600");
  ziz::testing::CaptureLog log;
  dinput_pad_virtual_from_env();
  EXPECT_NE(log.all().find("a SYNTHETIC gamepad will be attached at frame 120 and unplugged again later."),
            std::string::npos)
      << log.all();
  // Taken before the first tick, so the difference at the end counts just the changes the ticks
  // cause.
  std::uint64_t g = dinput_pad_generation();
  struct Step {
    unsigned long frame;
    int connected;
  } steps[] = {{0, 0}, {119, 0}, {121, 1}, {300, 1}, {599, 1}, {600, 0}, {900, 0}};
  // 119 and 599 are the last frames before each change. Frame 120 itself is not ticked, so the
  // attach has to happen on the first tick past it, here 121.
  for (const Step& s : steps) {
    dinput_pad_virtual_tick(s.frame);
    EXPECT_EQ(dinput_pad_count(), s.connected) << "frame " << s.frame;
  }
  // One step for the connect and one for the disconnect; the ticks at 300, 599 and 900 must not
  // add more.
  EXPECT_EQ(dinput_pad_generation(), g + 2);
  EXPECT_NE(log.all().find("UNPLUGGING the synthetic pad at frame 600."), std::string::npos);
}

TEST_F(VirtualPad, AShortPressIsReleasedAfterItsDeadlineEvenUnread) {
  int slot = attach();
  std::string msg = set("a", 1, 0);
  EXPECT_NE(msg.find("joystick button 0 set (joystick itself reads DOWN); gamepad \"TARN Virtual Pad\" (enum 0) now "
                     "reads DOWN"),
            std::string::npos)
      << msg;
  // The two ticks bracket the hold that a value of 0 stands for: still down 0.29 s after the
  // press, up by 0.31 s.
  tick_at(100.29);
  // The uncounted read looks at the button without passing for the game's own read, so the press
  // stays unread throughout this test.
  EXPECT_EQ(dinput_pad_button_uncounted(slot, 0), 1);
  tick_at(100.31);
  EXPECT_EQ(dinput_pad_button_uncounted(slot, 0), 0);
  std::uint64_t presses = 0, sets = 0, expired = 0;
  dinput_pad_virtual_counts(&presses, &sets, &expired);
  EXPECT_EQ(presses, 1u);
  EXPECT_EQ(expired, 1u);
}

TEST_F(VirtualPad, AReleaseWaitsForTheGameToReadTheButtonThePressLandsOn) {
  int slot = attach();
  // "back" is virtual button 4 and lands on DirectInput button 6.
  set("back", 1, -1);
  // Returns 1 although the button stays down: the release is accepted and put off, which the
  // deferred count shows.
  EXPECT_EQ(dinput_pad_virtual_release("back"), 1);
  EXPECT_EQ(dinput_pad_virtual_deferred_releases(), 1u);
  tick_at(100.1);
  EXPECT_EQ(dinput_pad_button_uncounted(slot, 6), 1) << "unread: still down";
  dinput_pad_button(slot, 4);  // a read of the same index is not a read of the press
  tick_at(100.15);
  EXPECT_EQ(dinput_pad_button_uncounted(slot, 6), 1);
  // This counted read is what frees the waiting release. It still returns 1, so the game sees the
  // press before the next tick lets it go.
  EXPECT_EQ(dinput_pad_button(slot, 6), 1) << "the game reads the press";
  tick_at(100.2);
  EXPECT_EQ(dinput_pad_button_uncounted(slot, 6), 0) << "let go at the read after";
  // Read already: released at once; release_now never waits.
  set("start", 1, -1);
  // "start" lands on DirectInput button 7. Reading it before the release means nothing is left to
  // wait for, so a refresh without a tick shows it up.
  dinput_pad_button(slot, 7);
  EXPECT_EQ(dinput_pad_virtual_release("start"), 1);
  dinput_pad_refresh_state();
  EXPECT_EQ(dinput_pad_button_uncounted(slot, 7), 0);
  set("x", 1, -1);
  EXPECT_EQ(dinput_pad_virtual_release_now("x"), 1);
  dinput_pad_refresh_state();
  EXPECT_EQ(dinput_pad_button_uncounted(slot, 2), 0);
  // A running count, not the number now waiting: "back" was let go long ago and still counts,
  // while "start" and "x" added nothing.
  EXPECT_EQ(dinput_pad_virtual_deferred_releases(), 1u);
}

TEST_F(VirtualPad, AxesHatAndRefusalsByName) {
  int slot = attach();
  struct Case {
    const char* name;
    const char* set;
    double value;
    int axis;
    std::int32_t want;  // in 0..65535
  } cases[] = {
      {"lefttrigger 0 is a released trigger", "lefttrigger", 0, 2, 32767},
      {"lefttrigger full", "lefttrigger", 1, 2, 65534},
      {"a negative trigger counts as 0", "lefttrigger", -3, 2, 32767},
      {"leftx full right, no dead zone", "leftx", 1, 0, 65534},
      {"leftx clamped", "leftx", -7, 0, 0},
      {"a small push passes undamped", "leftx", 0.2, 0, 32767 + 6553},
      {"righty", "righty", 0.5, 4, 32767 + 16383},
  };
  // The expected values are 32767 plus the pushed share of 32767 with the fraction dropped: 0.2
  // gives 6553.4, so 32767 + 6553. The order matters too, since the last leftx case leaves 0.2 in
  // place for the NaN check further down.
  for (const Case& c : cases) {
    set(c.set, c.value, -1);
    dinput_pad_refresh_state();
    EXPECT_EQ(dinput_pad_axis(slot, c.axis, 0, 65535), c.want) << c.name;
  }
  // rfind from position 0 tests that the message starts with this text. The raw axis rests at
  // -32768 while the gamepad view of the same trigger reads 0.
  std::string rest = set("lefttrigger", 0, -1);
  EXPECT_EQ(rest.rfind("axis 4 set to -32768; joystick reads -32768, gamepad \"TARN Virtual Pad\" reads 0", 0), 0u)
      << rest;
  dinput_pad_refresh_state();
  // The left trigger is axis 4 in SDL's numbering and axis 2 in the DirectInput reads above.
  EXPECT_EQ(dinput_pad_open_gamepad_axis(slot, 4), 0) << "SDL's trigger at rest";
  EXPECT_FLOAT_EQ(dinput_pad_trigger_pressure(slot, 0), 0.0f);
  // The d-pad holds one direction at a time.
  EXPECT_EQ(set("up", 1, -1), "virtual d-pad direction up is down");
  set("left", 1, -1);
  dinput_pad_refresh_state();
  // Hundredths of a degree, so 27000 is left. Had "up" stayed down as well, the hat would point at
  // the diagonal, 31500.
  EXPECT_EQ(dinput_pad_pov(slot), 27000);
  // Refusals change nothing.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::string guide = set("guide", 1, -1, 0);
  EXPECT_EQ(guide, "\"guide\" is not a button or axis on this pad. Buttons: a b x y back start leftstick rightstick "
                   "leftshoulder rightshoulder | axes: leftx lefty rightx righty lefttrigger righttrigger");
  std::string refused = set("leftx", nan, -1, 0);
  EXPECT_NE(refused.find("not a finite number"), std::string::npos) << refused;
  set("a", 1, std::numeric_limits<double>::infinity(), 0);
  dinput_pad_refresh_state();
  // leftx still holds the 0.2 from the table, so a refused value leaves the earlier one standing.
  EXPECT_EQ(dinput_pad_axis(slot, 0, 0, 65535), 32767 + 6553) << "the NaN did not land";
  // The press of "a" was refused for its infinite hold, so the button must not have gone down.
  EXPECT_EQ(dinput_pad_button_uncounted(slot, 0), 0);
  EXPECT_EQ(dinput_pad_virtual_release("guide"), 0);
  EXPECT_EQ(dinput_pad_virtual_release(nullptr), 0);
}

TEST_F(VirtualPad, WithoutAPadEveryPressIsRefusedWithTheReason) {
  char msg[512];
  EXPECT_EQ(dinput_pad_virtual_set("a", msg, sizeof msg, 1, 0), 0);
  EXPECT_EQ(std::string(msg), "this run has no synthetic pad to press (TARN_VIRTUAL_PAD is unset, or the pad attached "
                              "but could not be opened). A REAL controller is driven by the hardware, not from here.");
  EXPECT_EQ(dinput_pad_virtual_release("a"), 0);
  EXPECT_EQ(dinput_pad_virtual_slot(), -1);
  EXPECT_EQ(dinput_pad_virtual_joystick_id(), 0u);
  // A value of "0" goes through the same attach call and must leave the run without a pad.
  pellum::cvar::set_arg("virtual_pad", "0");
  dinput_pad_virtual_from_env();
  EXPECT_EQ(dinput_pad_virtual_joystick_id(), 0u);
}

TEST_F(VirtualPad, TheProbeRunsForTwoPressesAndClosesWhatItOpens) {
  attach();
  ziz::testing::CaptureLog log;
  // Three presses against two expected probes, so the third shows that the probing stops.
  for (int i = 0; i < 3; ++i) {
    set("y", 1, -1);
    // release_now, because nothing here reads the button and a plain release would wait for that
    // read.
    dinput_pad_virtual_release_now("y");
  }
  std::string all = log.all();
  std::size_t probes = 0;
  // Each search starts one character past the last match, so every probe line is counted once.
  for (std::size_t at = all.find("DINPUT-PAD: probe --"); at != std::string::npos;
       at = all.find("DINPUT-PAD: probe --", at + 1)) {
    ++probes;
  }
  EXPECT_EQ(probes, 2u) << all;
  EXPECT_NE(all.find("stored handle"), std::string::npos);
  EXPECT_NE(all.find("reads DOWN, a FRESH open of id"), std::string::npos) << all;
  // The first and the last match are at the same place, so later presses do not repeat the line.
  EXPECT_EQ(all.find("DINPUT-PAD: press handle"), all.rfind("DINPUT-PAD: press handle")) << "the facts once";
  // The stored handle still works after the probes closed theirs.
  set("y", 1, -1);
  dinput_pad_refresh_state();
  EXPECT_EQ(dinput_pad_button_uncounted(dinput_pad_virtual_slot(), 3), 1);
}

}  // namespace
