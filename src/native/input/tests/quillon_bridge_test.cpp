// The controller-manager bridge: the engine-side manager's slots, the
// adapter's mapping of a DirectInput sample and its read-back comparison,
// the bridge's counters and once-per-kind mismatch line, and the write of
// a sample into a joystick state.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "guest_world.hpp"
#include "tarn/native/quillon_controller_bridge.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace quillon::input;
using brum2::input::CompareKind;
using brum2::input::OzControllerManagerAdapter;
using tarn::input::DirectInputControllerSample;

// A pad at rest: triggers are zero from the initializer and the POV is all ones, DirectInput's
// value for a centred hat. The default centre belongs to the range 0 to 65535, whose middle,
// 32767.5, is rounded down.
DirectInputControllerSample idle(std::uint32_t id, std::int32_t centre = 32767) {
  DirectInputControllerSample s{};
  s.device_id = id;
  for (std::int32_t& a : s.axes) a = centre;
  s.pov = 0xFFFFFFFFu;
  return s;
}

// Turns each connection change into a short string, so a test can compare the whole order at once:
// "+0:10" means device 10 connected in manager slot 0.
struct Events : brum2::input::GuestConnectionSink {
  std::vector<std::string> seen;
  void onConnection(ConnectionChange change, SlotId slot, DeviceId id) override {
    seen.push_back((change == ConnectionChange::Connected ? "+" : "-") + std::to_string(slot) + ":" +
                   std::to_string(id));
  }
};

TEST(QuillonBridge, TheManagerFillsFourSlotsAndRefusesAFifth) {
  ControllerManager m;
  EXPECT_EQ(m.connect({0, 0x107}), ConnectStatus::NoDevice);
  for (DeviceId id = 1; id <= 4; ++id) EXPECT_EQ(m.connect({id, 0x107}), ConnectStatus::Ok);
  // The manager is full at this point, yet a known id is reported as already connected, so that
  // check comes before the one for room.
  EXPECT_EQ(m.connect({2, 0x107}), ConnectStatus::AlreadyConnected);
  EXPECT_EQ(m.connect({5, 0x107}), ConnectStatus::Full);
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m.find(5), nullptr);
  EXPECT_TRUE(m.disconnect(2));
  EXPECT_FALSE(m.disconnect(2));
  // Removing device 2 leaves its slot empty and moves nobody. Lookup by slot therefore finds
  // nothing at 1, while lookup by position skips the gap and finds device 3.
  EXPECT_EQ(m.controllerInSlot(1), nullptr);
  EXPECT_EQ(m.controllerAt(1)->descriptor.id, 3u) << "the n-th connected, in slot order";
  EXPECT_EQ(m.controllerAt(3), nullptr);
  EXPECT_TRUE(m.updateDescriptor({3, 0x222}));
  EXPECT_FALSE(m.updateDescriptor({9, 0x222}));
  EXPECT_EQ(m.find(3)->descriptor.word, 0x222);
  m.disconnectAll();
  EXPECT_EQ(m.size(), 0u);
  // State setters clamp pressures and ignore indices past the table.
  ControllerState s;
  s.setPressure(3, 1.7f);
  s.setPressure(40, 1.0f);
  s.setPressed(32, true);
  EXPECT_FLOAT_EQ(s.pressure(3), 1.0f);
  // Zero here covers two things: index 32 set no bit, and a full pressure on input 3 does not by
  // itself press the button.
  EXPECT_EQ(s.buttons(), 0u);
  EXPECT_FALSE(s.pressed(40));
  EXPECT_EQ(s.stick(2).x, 0.0f);
}

// A publication maps the sample to engine state, reads it back and compares the two. The POV is in
// hundredths of a degree, so 4500 is up and right together, bits 4 and 5. Sample button 0 becomes
// bit 14 and button 7 becomes bit 3. A trigger counts as pressed strictly above the threshold of
// 0.5.
TEST(QuillonBridge, SamplesMapToEngineButtonsAndCompareEqual) {
  OzControllerManagerAdapter a({true, 0.5f});
  struct Case {
    const char* name;
    std::uint32_t pov;
    std::uint16_t buttons;
    float left, right;
    std::uint32_t want_mask;
  } cases[] = {
      {"idle", 0xFFFFFFFFu, 0, 0, 0, 0},
      {"d-pad up-right", 4500, 0, 0, 0, 1u << 4 | 1u << 5},
      {"d-pad down-left", 22500, 0, 0, 0, 1u << 6 | 1u << 7},
      {"A and start", 0xFFFFFFFFu, 1u << 0 | 1u << 7, 0, 0, 1u << 14 | 1u << 3},
      {"a trigger at exactly the threshold", 0xFFFFFFFFu, 0, 0.5f, 0, 0},
      {"a trigger past it", 0xFFFFFFFFu, 0, 0.51f, 0, 1u << 8},
      {"both triggers", 0xFFFFFFFFu, 0, 1.0f, 1.0f, 1u << 8 | 1u << 9},
  };
  for (const Case& c : cases) {
    DirectInputControllerSample s = idle(7);
    s.pov = c.pov;
    s.buttons = c.buttons;
    s.triggers[0] = c.left;
    s.triggers[1] = c.right;
    // Z as the pad computes it: left minus right, into the range.
    s.axes[2] = 32767 + static_cast<std::int32_t>((c.left - c.right) * 32767.5f);
    EXPECT_EQ(a.publish(0, s, 0, 65535).kind, CompareKind::Match) << c.name;
    EXPECT_EQ(a.controllers().find(7)->state.buttons(), c.want_mask) << c.name;
  }
  // Full deflection in the default range reads back within one.
  DirectInputControllerSample s = idle(7);
  s.axes[0] = 65535;
  s.axes[4] = 0;
  EXPECT_EQ(a.publish(0, s, 0, 65535).kind, CompareKind::Match);
  EXPECT_FLOAT_EQ(a.controllers().find(7)->state.stick(0).x, 1.0f);
  EXPECT_NEAR(a.controllers().find(7)->state.stick(1).y, -1.0f, 1e-4) << "0 is 32767.5 below the centre";
  // The widest range in 64 bits: centre -1, half 2^31.
  DirectInputControllerSample wide = idle(8, -1);
  wide.axes[0] = INT32_MAX;
  wide.axes[1] = INT32_MIN;
  // The distance from lowest to highest is 2^32 - 1, which does not fit in 32 signed bits.
  EXPECT_EQ(a.publish(1, wide, INT32_MIN, INT32_MAX).kind, CompareKind::Match);
}

// A refusal is reported as kind Contract with the fixed pair 1 and 0, not with values from the
// sample. It must also happen before anything is connected, which the empty manager after the loop
// confirms.
TEST(QuillonBridge, PublicationsThatBreakTheContractAreRefused) {
  OzControllerManagerAdapter a({true, 0.5f});
  struct Case {
    const char* name;
    int slot;
    std::uint32_t id;
    std::int32_t min, max;
  } cases[] = {{"slot past 3", 4, 7, 0, 65535},
               {"no device", 0, 0, 0, 65535},
               {"an empty range", 0, 7, 5, 5},
               {"an inverted range", 0, 7, 10, -10}};
  for (const Case& c : cases) {
    brum2::input::ComparisonResult r = a.publish(c.slot, idle(c.id), c.min, c.max);
    EXPECT_EQ(r.kind, CompareKind::Contract) << c.name;
    EXPECT_EQ(r.retained, 1) << c.name;
    EXPECT_EQ(r.shared, 0) << c.name;
  }
  EXPECT_EQ(a.controllers().size(), 0u);
  // A value outside the named kinds still yields a printable name.
  EXPECT_STREQ(brum2::input::compare_kind_name(static_cast<CompareKind>(9)), "unknown");
}

// Host slots and manager slots are separate numbers. Dropping host slot 0 frees manager slot 0;
// when host slot 1 then shows device 12, device 11 is disconnected first and 12 takes the lowest
// free slot, 0. Code that assumes equal numbers would look in the wrong place.
TEST(QuillonBridge, AReplacedPadDisconnectsAndTheNewOneTakesTheFirstFreeSlot) {
  Events events;
  OzControllerManagerAdapter a({true, 0.5f}, &events);
  a.publish(0, idle(10), 0, 65535);
  a.publish(1, idle(11), 0, 65535);
  a.disconnectHostSlot(0);
  a.publish(1, idle(12), 0, 65535);
  EXPECT_EQ(events.seen, (std::vector<std::string>{"+0:10", "+1:11", "-0:10", "-1:11", "+0:12"}));
  EXPECT_EQ(a.controllers().find(12)->slot, 0) << "not host slot 1's manager slot";
  EXPECT_TRUE(a.synchronize(2, 13));
  // Device 0 on a host slot means no pad, so this takes device 13 out again and leaves device 12
  // alone.
  EXPECT_FALSE(a.synchronize(2, 0));
  EXPECT_EQ(a.controllers().size(), 1u);
}

TEST(QuillonBridge, MismatchesAreCountedAlwaysAndLoggedOncePerPadKindAndIndex) {
  ziz::host::bring_up_runtime();
  // The argument 1 turns comparison on; the next test passes 0 to turn it off.
  tarn::input::quillon_controller_reset_for_test(1);
  ziz::testing::CaptureLog log;
  DirectInputControllerSample bad_pov = idle(7);
  bad_pov.pov = 1000;  // no d-pad direction gives this
  DirectInputControllerSample bad_z = idle(7);
  bad_z.axes[2] = 0;  // Z far from what the triggers say
  for (int i = 0; i < 3; ++i) tarn::input::quillon_controller_observe(0, &bad_pov, 0, 65535);
  tarn::input::quillon_controller_observe(0, &bad_z, 0, 65535);
  // Device 7 already belongs to pad 0, so pad 1 is refused as a contract mismatch and its bad Z is
  // not what gets logged.
  tarn::input::quillon_controller_observe(1, &bad_z, 0, 65535);
  DirectInputControllerSample ok = idle(7);
  tarn::input::quillon_controller_observe(0, &ok, 0, 65535);
  tarn::input::quillon_controller_observe(4, &ok, 0, 65535);
  tarn::input::quillon_controller_observe(0, nullptr, 0, 65535);
  tarn::input::QuillonBridgeCounts c = tarn::input::quillon_controller_counts();
  // Three bad POVs, two bad Zs and one good sample make six. The calls with slot 4 and with a null
  // sample are dropped before they are counted.
  EXPECT_EQ(c.observations, 6u);
  EXPECT_EQ(c.comparisons, 6u);
  EXPECT_EQ(c.mismatches, 5u);
  EXPECT_EQ(c.matches, 1u);
  std::string all = log.all();
  EXPECT_NE(all.find("DirectInput A/B mismatch on pad 0 pov[0]: retained=1000 shared=4294967295"), std::string::npos)
      << all;
  // Three equal mismatches were counted, but one line was written for them.
  EXPECT_EQ(all.find("pad 0 pov[0]"), all.rfind("pad 0 pov[0]"));
  EXPECT_NE(all.find("DirectInput A/B mismatch on pad 0 axis[2]: retained=0 shared=32767"), std::string::npos);
  EXPECT_NE(all.find("DirectInput A/B mismatch on pad 1 contract[0]: retained=1 shared=0"), std::string::npos)
      << "the device is connected on pad 0 already";
  log.clear();
  tarn::input::quillon_controller_report();
  EXPECT_NE(log.all().find("[quillon.input] shared ozControllerManager adapter: 6 observation(s), A/B enabled, 6 "
                           "comparison(s), 1 match, 5 mismatch, 0 connect transition(s), 0 disconnect transition(s)"),
            std::string::npos)
      << log.all();
}

// The same bad POV as above is still counted as an observation, but with comparison off it adds to
// no other count and logs no mismatch.
TEST(QuillonBridge, WithVerifyOffNothingIsCompared) {
  ziz::host::bring_up_runtime();
  tarn::input::quillon_controller_reset_for_test(0);
  ziz::testing::CaptureLog log;
  DirectInputControllerSample bad = idle(7);
  bad.pov = 1000;
  tarn::input::quillon_controller_observe(0, &bad, 0, 65535);
  tarn::input::quillon_controller_report();
  EXPECT_EQ(log.all().find("mismatch on pad"), std::string::npos);
  EXPECT_NE(log.all().find("1 observation(s), A/B disabled, 0 comparison(s), 0 match, 0 mismatch"), std::string::npos)
      << log.all();
}

// In this layout the six axes start at 0, the sliders at 24, the four POVs at 32 and the button
// bytes at 48. The length limits the buttons: 52 leaves room for 4 of the 10 pressed ones, and 48
// for none. The shortest length, 36, ends right after the first POV.
TEST(QuillonBridge, ASampleIsWrittenIntoTheDijoystateLayoutAtItsLength) {
  DirectInputControllerSample s = idle(7);
  s.axes[0] = 1;
  s.axes[5] = 6;
  s.pov = 9000;
  s.buttons = 0x3FF;
  struct Case {
    const char* name;
    std::uint32_t length;
    int button_bytes;
  } cases[] = {{"DIJOYSTATE2", 272, 10}, {"DIJOYSTATE", 80, 10}, {"52 bytes", 52, 4}, {"48 bytes", 48, 0},
               {"36 bytes", 36, 0}};
  for (const Case& c : cases) {
    std::uint8_t state[300];
    // The fill is neither 0 nor 0x80, so a byte the writer cleared or set can be told from one it
    // left alone.
    std::memset(state, 0x11, sizeof state);
    tarn::input::directinput_controller_write(s, state, c.length);
    std::int32_t x, rz;
    std::uint32_t pov;
    std::memcpy(&x, state, 4);
    std::memcpy(&rz, state + 20, 4);
    std::memcpy(&pov, state + 32, 4);
    EXPECT_EQ(x, 1) << c.name;
    EXPECT_EQ(rz, 6) << c.name;
    EXPECT_EQ(pov, 9000u) << c.name;
    EXPECT_EQ(state[24], 0x11) << c.name << ": sliders as the caller wrote them";
    int written = 0;
    // The scan runs to the end of the array and not just to the length, so a button byte written
    // past the caller's length would raise the count.
    for (int i = 48; i < 300; ++i) written += state[i] == 0x80;
    EXPECT_EQ(written, c.button_bytes) << c.name;
    EXPECT_EQ(state[36], 0x11) << c.name << ": the other POVs untouched";
  }
}

}  // namespace
