// Gamepads as Xbox 360 DirectInput pads, with SDL virtual joysticks the
// test attaches and maps standing in for hardware: the eight slots and the
// ninth pad, reconnection, identities, axes with dead zones over three
// ranges, the POV, EnumObjects, short states and the reports.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "pad_fixture.hpp"
#include "tarn/native/quillon_controller_bridge.h"
#include "tarn/ui/ui.h"
#include "log_text.hpp"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace tarn::native;
using namespace ziz::host;

// Guest addresses within one scratch area, spaced so that no use runs into the next. The
// callback's log at kLog has 0x1F0 bytes before kState, room for 124 offsets where the longest
// enumeration here records 17. kState has 0x400 bytes before the capabilities block at 0x5800,
// more than the 300 that the short-state test fills.
constexpr std::uint32_t kOut = kScratch + 0x5000;
constexpr std::uint32_t kDevScratch = kScratch + 0x5100;
constexpr std::uint32_t kCalls = kScratch + 0x5200, kStopAt = kScratch + 0x5204;
constexpr std::uint32_t kLast = kScratch + 0x5208, kLog = kScratch + 0x5210;
constexpr std::uint32_t kState = kScratch + 0x5400;
constexpr std::uint32_t kCode = kScratch + 0x6000;

// Calls one entry of a guest object's method table and hands back EAX, which holds the HRESULT. On
// the devices used here slot 3 is GetCapabilities, 4 is EnumObjects and 9 is GetDeviceState,
// counted after IUnknown's three entries.
std::uint32_t com(std::uint32_t object, int slot, std::initializer_list<std::uint32_t> args) {
  return com_slot(object, slot, args).gpr[VEXM_EAX];
}

// Creates a version 8 object (0x0800) through the import and returns its guest address. The output
// word is cleared first, so a call that writes nothing gives 0 and not the pointer an earlier call
// left there.
std::uint32_t di8() {
  guest_write32(kOut, 0);
  run_body(imp_DINPUT8_DirectInput8Create, {0, 0x0800, 0, kOut, 0});
  return guest_read32(kOut);
}

class DinputPad : public ::testing::Test {
 protected:
  // The tests assert absolute numbers, such as 8 generations or 2 opens, so the pad state and the
  // bridge counts have to start afresh for each of them.
  void SetUp() override {
    bring_up();
    bring_up_heap();
    tarn::ui::ui_captures_input_set_for_test(0);
    dinput_pad_virtual_reset_for_test(nullptr);
    dinput_pad_reset_for_test();
    tarn::input::quillon_controller_reset_for_test(1);
  }
  // StandInPads is a local of the test body and is destroyed before this runs, so the reset comes
  // after the owner of the joysticks is gone.
  void TearDown() override { dinput_pad_reset_for_test(); }
};

// The generation counts both openings and closings, and the refused ninth pad adds nothing: eight
// pads give 8, then closing slot 3 and opening the waiting pad there give 10.
TEST_F(DinputPad, NinePadsFillTheEightSlotsAndTheNinthIsToldOnce) {
  StandInPads pads;
  for (int i = 0; i < 9; ++i) ASSERT_GE(pads.attach(), 0) << SDL_GetError();
  ziz::testing::CaptureLog log;
  dinput_pad_refresh();
  // The second refresh meets the same unplaced pad again, which gives a repeated message the
  // chance to appear.
  dinput_pad_refresh();
  EXPECT_EQ(dinput_pad_count(), 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(pads.slot(i), i) << "lowest free slot first";
  EXPECT_EQ(pads.slot(8), -1);
  std::string all = log.all();
  const std::string ninth = "DINPUT-PAD: a 9-th pad appeared and there is no slot for it.";
  EXPECT_NE(all.find(ninth), std::string::npos) << all;
  // Equal first and last positions mean one occurrence. Both would also be npos for absent text,
  // so presence is checked before.
  EXPECT_EQ(all.find(ninth), all.rfind(ninth)) << "once per joystick id";
  EXPECT_EQ(dinput_pad_generation(), 8u);
  // A freed slot takes the waiting pad at the refresh after the one that
  // sees it freed: new pads are opened before gone ones are closed.
  pads.detach(3);
  dinput_pad_refresh();
  EXPECT_EQ(pads.slot(8), -1);
  dinput_pad_refresh();
  EXPECT_EQ(pads.slot(8), 3);
  EXPECT_EQ(dinput_pad_generation(), 10u);
}

TEST_F(DinputPad, AReconnectedPadHasANewInstanceGuidAndTwoGenerationsMore) {
  StandInPads pads;
  int p = pads.attach();
  dinput_pad_refresh();
  std::uint8_t first[16], product[16], again[16];
  ASSERT_EQ(dinput_pad_instance_guid(0, first), 1);
  ASSERT_EQ(dinput_pad_product_guid(0, product), 1);
  // The first four bytes read little-endian as 0x028E045E: product 0x028E in the high half, vendor
  // 0x045E in the low half.
  const std::uint8_t want_product[16] = {0x5E, 0x04, 0x8E, 0x02, 0, 0, 0, 0, 'P', 'I', 'D', 'V', 'I', 'D', 0, 0};
  EXPECT_EQ(std::memcmp(product, want_product, 16), 0);
  std::uint64_t g = dinput_pad_generation();
  ziz::testing::CaptureLog log;
  pads.detach(p);
  dinput_pad_refresh();
  EXPECT_EQ(dinput_pad_count(), 0);
  pads.attach();
  dinput_pad_refresh();
  ASSERT_EQ(dinput_pad_instance_guid(0, again), 1);
  EXPECT_NE(std::memcmp(first, again, 16), 0);
  // One step for the close and one for the open. A reader that compares generations therefore
  // notices the replacement even though the new pad sits in slot 0 like the old one.
  EXPECT_EQ(dinput_pad_generation(), g + 2);
  EXPECT_NE(log.all().find("DINPUT-PAD: pad 0 disconnected -- \"TARN Virtual Pad\".\n"), std::string::npos)
      << log.all();
  std::uint64_t opens = 0, closes = 0;
  dinput_pad_device_counts(&opens, &closes);
  // Counted from the reset in SetUp: the first pad was opened and closed, the second is still
  // open.
  EXPECT_EQ(opens, 2u);
  EXPECT_EQ(closes, 1u);
  // The mixing of SDL's GUID with the id, word by word.
  std::uint8_t sdl[16], mixed[16];
  for (int i = 0; i < 16; ++i) sdl[i] = static_cast<std::uint8_t>(i);
  dinput_pad_make_instance_guid(mixed, sdl, 1);
  std::uint32_t w0;
  std::memcpy(&w0, mixed, 4);
  // Bytes 0 to 3 load as 0x03020100, and the mix for id 1 turns that into 0x9D3578B9. memcpy uses
  // the host's byte order, so the expected value holds on a little-endian host.
  EXPECT_EQ(w0, 0x03020100u ^ 0x9E3779B9u);
}

// The sources are tried in order: an override is returned verbatim, then a non-empty serial
// counts, then a non-empty path, and last comes a session id. The first two rows share path and
// joystick id but end in different digits, since the serial replaces the path. The session rows
// have joystick ids 7 and 8 and so differ as well.
TEST_F(DinputPad, IdentitiesComeFromSerialPathOrSessionOrTheOverride) {
  struct Case {
    const char* name;
    const char* override_id;
    const char* serial;
    const char* path;
    std::uint32_t joystick_id;
    const char* want;
  } cases[] = {
      {"serial wins", nullptr, "ABC123", "/dev/input/event5", 7, "sdl-045e-028e-847da027522c4317"},
      {"path without a serial", nullptr, "", "/dev/input/event5", 7, "sdl-045e-028e-82b03ad4e0cc5133"},
      {"session", nullptr, nullptr, nullptr, 7, "sdl-session-045e-028e-0bd8e7ca24960375"},
      {"session is per connection", nullptr, nullptr, "", 8, "sdl-session-045e-028e-2bbe43f3d3a2b24a"},
      {"override", "test-pad", "ABC123", nullptr, 7, "test-pad"},
  };
  for (const Case& c : cases) {
    PadIdentity who{};
    who.override_id = c.override_id;
    who.serial = c.serial;
    who.path = c.path;
    who.name = "Pad";
    for (int i = 0; i < 16; ++i) who.sdl_guid[i] = static_cast<std::uint8_t>(i);
    who.joystick_id = c.joystick_id;
    who.vendor = 0x045E;
    who.product = 0x028E;
    // The longest id expected has 38 characters, 22 of prefix and 16 hex digits, so it fits with
    // its terminator.
    char out[64];
    dinput_pad_make_persistent_id(who, out);
    EXPECT_STREQ(out, c.want) << c.name;
  }
  // A stand-in has no serial and no path: a session id, never looked up.
  StandInPads pads;
  pads.attach();
  dinput_pad_refresh();
  const char* id = dinput_pad_persistent_id(0);
  ASSERT_NE(id, nullptr);
  // rfind from position 0 can match only at the start, which makes this a prefix test. The digits
  // after it are left open because they depend on the joystick id SDL hands out.
  EXPECT_EQ(std::string(id).rfind("sdl-session-045e-028e-", 0), 0u) << id;
  EXPECT_EQ(dinput_pad_persistent_id_is_stable(0), 0);
  // The id was just read from slot 0, yet looking it up finds no pad, because a session id is not
  // stable. Empty and null ids get the same -1.
  EXPECT_EQ(dinput_pad_for_persistent_id(id), -1);
  EXPECT_EQ(dinput_pad_for_persistent_id(""), -1);
  EXPECT_EQ(dinput_pad_for_persistent_id(nullptr), -1);
}

// The result is centre + stick * half, where half is the width of the range halved and rounded
// down, and centre is min + half. For 0 to 65535 both are 32767, so full right gives 65534 and
// full left 0. The widest range spans 4294967295, too much for a signed 32-bit difference, and its
// centre is -1.
TEST_F(DinputPad, AxesAreDeadZonedRadiallyAndScaledIntoAnyRange) {
  StandInPads pads;
  int p = pads.attach();
  dinput_pad_refresh();
  struct Case {
    const char* name;
    // Raw values for joystick axes 0, 1, 4 and 5. A trigger at rest is -32768 and not 0, so the
    // rows state both triggers even when only the stick matters.
    int lx, ly, lt, rt;
    std::int32_t min, max;
    int axis;
    // At 45 degrees both raw values are full, but the stick's length is held to 1, so each axis
    // keeps 0.7071 of 32767, which is 23170, and 32767 + 23170 = 55937. A raw 6553 is just under a
    // fifth of full travel and still reads as the centre.
    std::int32_t want;
  } cases[] = {
      {"full right", 32767, 0, -32768, -32768, 0, 65535, 0, 65534},
      {"full left", -32768, 0, -32768, -32768, 0, 65535, 0, 0},
      {"45 degrees, x", 32767, 32767, -32768, -32768, 0, 65535, 0, 55937},
      {"45 degrees, y", 32767, 32767, -32768, -32768, 0, 65535, 1, 55937},
      {"inside the dead zone", 6553, 0, -32768, -32768, 0, 65535, 0, 32767},
      {"untouched", 0, 0, -32768, -32768, -1000, 1000, 0, 0},
      {"full right, small range", 32767, 0, -32768, -32768, -1000, 1000, 0, 1000},
      {"full left, small range", -32768, 0, -32768, -32768, -1000, 1000, 0, -1000},
      {"down is positive", 0, 32767, -32768, -32768, -1000, 1000, 1, 1000},
      {"widest range, centre", 0, 0, -32768, -32768, INT32_MIN, INT32_MAX, 0, -1},
      {"widest range, right", 32767, 0, -32768, -32768, INT32_MIN, INT32_MAX, 0, INT32_MAX - 1},
      {"widest range, left", -32768, 0, -32768, -32768, INT32_MIN, INT32_MAX, 0, INT32_MIN},
      {"left trigger drives Z up", 0, 0, 32767, -32768, 0, 65535, 2, 65534},
      {"right trigger drives Z down", 0, 0, -32768, 32767, 0, 65535, 2, 0},
      {"both triggers cancel", 0, 0, 32767, 32767, 0, 65535, 2, 32767},
      {"Rz stays centred", 32767, 32767, 32767, -32768, 0, 65535, 5, 32767},
  };
  for (const Case& c : cases) {
    // Each row writes all four axes, so nothing carries over from the row before, and the sync
    // comes before the read.
    pads.axis(p, 0, c.lx);
    pads.axis(p, 1, c.ly);
    pads.axis(p, 4, c.lt);
    pads.axis(p, 5, c.rt);
    pads.sync();
    EXPECT_EQ(dinput_pad_axis(0, c.axis, c.min, c.max), c.want) << c.name;
  }
  // An empty slot and an axis past 5 answer the centre.
  EXPECT_EQ(dinput_pad_axis(5, 0, -1000, 1000), 0);
  EXPECT_EQ(dinput_pad_axis(0, 6, 0, 65535), 32767);
  pads.axis(p, 4, 32767);
  pads.sync();
  EXPECT_FLOAT_EQ(dinput_pad_trigger_pressure(0, 0), 1.0f);
  // The right trigger still holds the -32768 written by the last row, hence no pressure.
  EXPECT_FLOAT_EQ(dinput_pad_trigger_pressure(0, 1), 0.0f);
  // The conversion the other way: pressure 0 to 1 covers the whole signed 16-bit range, with rest
  // at the bottom.
  EXPECT_EQ(trigger_raw(0.0f), -32768);
  EXPECT_EQ(trigger_raw(1.0f), 32767);
}

// Angles are hundredths of a degree clockwise from up, and -1 means released. Left with right
// leaves -1, while up with down gives 0, the same as up alone. With all four held the horizontal
// pair drops out and the answer is again 0.
TEST_F(DinputPad, ThePovComesFromTheDpadAndOppositesCancel) {
  struct Case {
    const char* name;
    bool up, right, down, left;
    std::int32_t want;
  } cases[] = {
      {"nothing", false, false, false, false, -1},  {"up", true, false, false, false, 0},
      {"up right", true, true, false, false, 4500}, {"right", false, true, false, false, 9000},
      {"down right", false, true, true, false, 13500}, {"down", false, false, true, false, 18000},
      {"down left", false, false, true, true, 22500}, {"left", false, false, false, true, 27000},
      {"up left", true, false, false, true, 31500}, {"up and down", true, false, true, false, 0},
      {"left and right", false, true, false, true, -1}, {"all four", true, true, true, true, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(dinput_pad_pov_of(c.up, c.right, c.down, c.left), c.want) << c.name;
  // Through SDL's hat mapping.
  StandInPads pads;
  int p = pads.attach();
  dinput_pad_refresh();
  EXPECT_EQ(dinput_pad_pov(0), -1);
  pads.hat(p, SDL_HAT_RIGHTUP);
  pads.sync();
  EXPECT_EQ(dinput_pad_pov(0), 4500);
  pads.hat(p, SDL_HAT_LEFT);
  pads.sync();
  EXPECT_EQ(dinput_pad_pov(0), 27000);
  EXPECT_EQ(dinput_pad_pov(4), -1);
  // The four are the reads by slot above. The direct calls of dinput_pad_pov_of are not counted.
  EXPECT_EQ(dinput_pad_pov_read_count(), 4u) << "the empty slot's read too";
}

TEST_F(DinputPad, ButtonsFollowTheFixedOrderAndReadsAreCounted) {
  StandInPads pads;
  int p = pads.attach();
  dinput_pad_refresh();
  // The stand-in's joystick button n is mapped to the virtual pad's name n.
  struct Case {
    const char* name;
    // The two numberings differ: start is joystick button 5 but DirectInput button 7, and
    // leftshoulder is 8 but 4. Passing the number straight through would fail here.
    int joystick_button, di_button;
  } cases[] = {{"a", 0, 0}, {"b", 1, 1}, {"back", 4, 6}, {"start", 5, 7}, {"leftshoulder", 8, 4},
               {"rightstick", 7, 9}};
  for (const Case& c : cases) {
    pads.button(p, c.joystick_button, true);
    pads.sync();
    // Reading all ten buttons for each press shows that the expected one is down and the other
    // nine are up.
    for (int b = 0; b < 10; ++b) EXPECT_EQ(dinput_pad_button(0, b), b == c.di_button) << c.name << " button " << b;
    // No sync follows here; the next row's sync delivers this release together with its own press.
    pads.button(p, c.joystick_button, false);
  }
  EXPECT_EQ(dinput_pad_button(6, 0), 0);
  TarnPadPollCounts counts;
  dinput_pad_poll_counts(&counts);
  // Six rows of ten reads make 60, and the read of empty slot 6 makes 61. Each row finds one
  // button down, hence 6 below.
  EXPECT_EQ(counts.button_reads, 61u);
  EXPECT_EQ(counts.down_reads, 6u);
  EXPECT_EQ(counts.empty_reads, 1u);
  // Counted per button number across slots: button 0 was read once in each of the six rows and
  // once on the empty slot.
  EXPECT_EQ(dinput_pad_button_read_count(0), 7u);
  EXPECT_EQ(dinput_pad_button_uncounted(0, 0), 0);
  EXPECT_EQ(dinput_pad_button_read_count(0), 7u);
}

// A stdcall EnumObjects callback: records dwOfs, answers DIENUM_STOP at
// the [kStopAt]-th call.
std::uint32_t enum_callback() {
  // Only EAX and ECX are used, which a stdcall callee may overwrite, so nothing is saved. The
  // offset goes to kLog + 4 * count before the count rises, so the first call fills entry 0. The
  // answer is 1, continue, while the new count differs from kStopAt, and 0 when they match. A
  // kStopAt of 0 cannot equal a count that is at least 1, so the walk runs to its end. The return
  // pops 8 bytes, the instance pointer and the context argument.
  Asm a(kCode);
  a.bytes({0x8B, 0x44, 0x24, 0x04, 0xA3}).imm32(kLast)  // mov eax, instance; mov [last], eax
      .bytes({0x8B, 0x40, 0x14})                          // mov eax, [instance + 20]
      .bytes({0x8B, 0x0D}).imm32(kCalls)
      .bytes({0x89, 0x04, 0x8D}).imm32(kLog)
      .inc_mem(kCalls)
      .bytes({0xA1}).imm32(kCalls)
      .bytes({0x3B, 0x05}).imm32(kStopAt)
      .bytes({0x0F, 0x95, 0xC0, 0x0F, 0xB6, 0xC0})  // setne al; movzx eax, al
      .ret_n(8);
  return a.place();
}

TEST_F(DinputPad, EnumObjectsOffersAxesPovAndButtonsByFlag) {
  StandInPads pads;
  pads.attach();
  dinput_pad_refresh();
  std::uint32_t device = pad_device(di8(), 0, 272, kDevScratch);
  ASSERT_NE(device, 0u);
  std::uint32_t cb = enum_callback();
  // Byte offsets in the joystick state: six 4-byte axes from 0, the POV at 32 and one byte per
  // button from 48. The sliders at 24 and 28 are not offered.
  const std::vector<std::uint32_t> axes = {0, 4, 8, 12, 16, 20};
  std::vector<std::uint32_t> buttons;
  for (std::uint32_t i = 0; i < 10; ++i) buttons.push_back(48 + i);
  std::vector<std::uint32_t> all = axes;
  all.push_back(32);
  all.insert(all.end(), buttons.begin(), buttons.end());
  struct Case {
    const char* name;
    std::uint32_t flags, stop_at;
    std::vector<std::uint32_t> want;
  } cases[] = {
      {"everything", 0, 0, all},
      {"absolute axes", 0x02, 0, axes},
      {"push buttons", 0x04, 0, buttons},
      {"the POV", 0x10, 0, {32}},
      {"a callback that stops", 0, 3, {0, 4, 8}},
  };
  for (const Case& c : cases) {
    // Resetting the count is enough. Old entries stay in the log, but only the first kCalls of
    // them are read back.
    guest_write32(kCalls, 0);
    guest_write32(kStopAt, c.stop_at);
    // Stopping the walk early is not an error, so the call returns success in that row too.
    EXPECT_EQ(com(device, 4, {cb, 0, c.flags}), kDiOk) << c.name;
    std::vector<std::uint32_t> got;
    for (std::uint32_t i = 0; i < guest_read32(kCalls); ++i) got.push_back(guest_read32(kLog + 4 * i));
    EXPECT_EQ(got, c.want) << c.name;
  }
  // The last object offered, in full: the tenth button.
  guest_write32(kCalls, 0);
  guest_write32(kStopAt, 0);
  com(device, 4, {cb, 0, 0x04});
  // The callback kept the pointer, so these fields are read after EnumObjects has returned, and
  // the object has to be intact by then.
  std::uint32_t obj = guest_read32(kLast);
  ASSERT_NE(obj, 0u);
  // 316 bytes is the ANSI DIDEVICEOBJECTINSTANCE, whose name starts at offset 32. The two words
  // after the size are the beginning of GUID_Button.
  EXPECT_EQ(guest_read32(obj), 316u);
  EXPECT_EQ(guest_read32(obj + 4), 0xA36D02F0u);
  EXPECT_EQ(guest_read32(obj + 8), 0x11CFC9F3u);
  // The type word holds the instance number above its low byte: button 9 with the push-button type
  // 4 is 2308.
  EXPECT_EQ(guest_read32(obj + 24), 9u * 256 + 4);
  EXPECT_EQ(guest_read32(obj + 28), 0u);
  EXPECT_STREQ(static_cast<const char*>(guest_host_ptr(obj + 32)), "Button 9");
}

// A state of 36 bytes just holds the first POV, which occupies 32 to 35; one of 32 bytes does not.
// From 36 up the first axis reads centred, whereas at 32 it comes back as 0 although the call
// succeeds.
TEST_F(DinputPad, AShortStateGetsTheLayoutCutAtItsSize) {
  StandInPads pads;
  int p = pads.attach();
  dinput_pad_refresh();
  std::uint32_t di = di8();
  ziz::testing::CaptureLog log;
  struct Case {
    const char* name;
    std::uint32_t size;
    std::uint32_t pov;   // read at 32 when the state holds it
    bool button0;        // read at 48 when the state holds it
  } cases[] = {
      {"DIJOYSTATE2", 272, 0xFFFFFFFF, true},
      {"DIJOYSTATE", 80, 0xFFFFFFFF, true},
      {"the first POV only", 36, 0xFFFFFFFF, false},
      {"below the first POV", 32, 0, false},
  };
  pads.button(p, 0, true);
  pads.sync();
  for (const Case& c : cases) {
    std::uint32_t device = pad_device(di, 0, c.size, kDevScratch);
    ASSERT_NE(device, 0u);
    // The 300 bytes of 0xA5 reach past the largest state, 272, so the byte right after each state
    // shows whether a write ran over.
    guest_fill_bytes(kState, 0xA5, 300);
    // Two reads per format, so that a log line issued for each read would show up twice.
    for (int read = 0; read < 2; ++read) EXPECT_EQ(com(device, 9, {c.size, kState}), kDiOk) << c.name;
    if (c.size >= 36) {
      EXPECT_EQ(guest_read32(kState), 32767u) << c.name;
      EXPECT_EQ(guest_read32(kState + 32), c.pov) << c.name;
    } else {
      EXPECT_EQ(guest_read32(kState), 0u) << c.name;
    }
    if (c.size > 48) {
      EXPECT_EQ(*static_cast<std::uint8_t*>(guest_host_ptr(kState + 48)), c.button0 ? 0x80 : 0) << c.name;
    }
    EXPECT_EQ(*static_cast<std::uint8_t*>(guest_host_ptr(kState + c.size)), 0xA5) << c.name << ": past the state";
  }
  // One device serves every format; its short-state line is logged once.
  std::string all = log.all();
  // The 176 bytes are 48 before the buttons and 128 for them. The 80-byte row is the first short
  // one, so the line carries its size, and the 36 and 32 rows add no line of their own.
  const std::string cut = "DINPUT8: a 80-byte joystick state is smaller than the 176 bytes DIJOYSTATE2 needs for "
                          "axes, POVs and buttons. Only the first 80 byte(s) are written.\n";
  EXPECT_NE(all.find(cut), std::string::npos) << all;
  EXPECT_EQ(all.find("joystick state is smaller"), all.rfind("joystick state is smaller")) << all;
}

TEST_F(DinputPad, AnIdleDijoystateReadsCentredWithThePovReleased) {
  StandInPads pads;
  pads.attach();
  dinput_pad_refresh();
  std::uint32_t device = pad_device(di8(), 0, 80, kDevScratch);
  ASSERT_NE(device, 0u);
  // A centred axis and a released POV are both non-zero, so over a zeroed buffer they can only
  // come from the call.
  guest_fill_bytes(kState, 0, 80);
  ASSERT_EQ(com(device, 9, {80, kState}), kDiOk);
  EXPECT_EQ(guest_read32(kState + 32), 0xFFFFFFFFu);
  for (std::uint32_t at = 0; at < 24; at += 4) EXPECT_EQ(guest_read32(kState + at), 32767u) << at;
  EXPECT_EQ(guest_read32(kState + 24), 32767u) << "the sliders";
  // Caps: 6 axes, 10 buttons, 1 POV.
  constexpr std::uint32_t caps = kScratch + 0x5800;
  guest_fill_bytes(caps, 0, 44);
  // DirectInput expects the caller to store the structure's size first, 44 for DIDEVCAPS.
  guest_write32(caps, 44);
  ASSERT_EQ(com(device, 3, {caps}), kDiOk);
  // The low byte 0x15 is the gamepad device type, and the byte above it holds subtype 1.
  EXPECT_EQ(guest_read32(caps + 8), 0x115u);
  EXPECT_EQ(guest_read32(caps + 12), 6u);
  EXPECT_EQ(guest_read32(caps + 16), 10u);
  EXPECT_EQ(guest_read32(caps + 20), 1u);
  // Every read reached the bridge and matched.
  tarn::input::QuillonBridgeCounts counts = tarn::input::quillon_controller_counts();
  // The single GetDeviceState makes the one observation; the capabilities call adds none.
  EXPECT_EQ(counts.observations, 1u);
  EXPECT_EQ(counts.matches, 1u);
}

TEST_F(DinputPad, ReportsAsGoldenText) {
  ziz::testing::CaptureLog log;
  // Taken before any read, this report gives the zero-read wording with its counts at 0.
  dinput_pad_poll_report();
  StandInPads pads;
  pads.attach();
  dinput_pad_refresh();
  dinput_pad_button(0, 0);
  dinput_pad_axis(0, 0, 0, 65535);
  // Slot 3 is empty. Together with the read of slot 0 this makes the 2 button reads of the second
  // report, 1 of them on a slot without a device.
  dinput_pad_button(3, 0);
  dinput_pad_refresh_state();
  dinput_pad_poll_report();
  dinput_pad_report();
  // The repeated call adds nothing: the expected text ends after one gamepad summary.
  dinput_pad_report();
  std::string text = untagged(log);
  // Anything logged before the first report is dropped, since the rest is compared exactly up to
  // the end of the log.
  std::size_t from = text.find("  pad: the game read");
  ASSERT_NE(from, std::string::npos) << text;
  EXPECT_EQ(text.substr(from),
            "  pad: the game read a button 0 time(s); 0 of those came back DOWN, 0 could not answer at all. Axes read 0 "
            "time(s), 0 off centre. SDL state refreshed 0 time(s).\n"
            "       ZERO reads: the game is not polling the pad at all, so no press could reach it whatever the "
            "hardware does.\n"
            "       0 synthetic press(es) and 0 axis set(s) were requested; 0 press(es) were released by the expiry "
            "tick, and 0 release(s) waited for the game to read the press first.\n"
            "DINPUT-PAD: pad 0 connected -- \"TARN Virtual Pad\" (vendor 0x045e product 0x028e). Presented to the "
            "game as an Xbox 360 DirectInput pad: 6 axes, 10 buttons, 1 POV.\n"
            "  pad: the game read a button 2 time(s); 0 of those came back DOWN, 0 could not answer at all. Axes read 1 "
            "time(s), 0 off centre. SDL state refreshed 1 time(s).\n"
            "       1 read(s) asked a slot that holds no device at all. The game is polling a pad index this port has "
            "nothing in.\n"
            "       Reads happen but NONE was ever down: either nothing pressed anything, or the press is not reaching "
            "SDL's gamepad state (a virtual pad needs SDL_SetJoystickVirtual*; a real one needs its events pumped).\n"
            "       0 synthetic press(es) and 0 axis set(s) were requested; 0 press(es) were released by the expiry "
            "tick, and 0 release(s) waited for the game to read the press first.\n"
            "  gamepads: 1 connected (1 connect(s), 0 disconnect(s) this run)\n"
            "         pad 0  \"TARN Virtual Pad\"  10 button(s), presented as an Xbox 360 DirectInput pad; prompts: "
            "Xbox glyphs\n");
}

}  // namespace
