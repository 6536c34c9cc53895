// The DirectInput objects as the guest calls them: the interface slots,
// EnumDevices filters and classes with guest callbacks (one of which calls
// back into the host), the device slots, GetDeviceState's order and the
// overlay's neutral read, the stopping slots and the exit reports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dinput_calls.hpp"
#include "tarn/config.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dinput.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/input_record.h"
#include "tarn/native/thunks.h"
#include "tarn/ui/ui.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace tarn::native;
using namespace ziz::host;

constexpr std::uint32_t kOut = kScratch + 0x3000;
constexpr std::uint32_t kGuid = kScratch + 0x3010;
constexpr std::uint32_t kFormat = kScratch + 0x3020;
constexpr std::uint32_t kCaps = kScratch + 0x3040;
constexpr std::uint32_t kLog = kScratch + 0x3100;  // the callbacks' record
// Number of entries in kLog, and so also the index at which the callback stores its next one.
constexpr std::uint32_t kCalls = kScratch + 0x30F0;
constexpr std::uint32_t kState = kScratch + 0x3400;
constexpr std::uint32_t kCode = kScratch + 0x4000;

// com_slot's EAX; the body must pop exactly its arguments.
std::uint32_t com(std::uint32_t object, int slot, const std::vector<std::uint32_t>& args) {
  // The initial ESP comes from a separate fresh CPU. The slots are stdcall, so a body that popped
  // too few or too many arguments leaves ESP away from that value.
  int ran = 0;
  std::uint32_t top = fresh_cpu().gpr[VEXM_ESP];
  VexmCpu cpu = com_slot(object, slot, args.data(), args.size(), &ran);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(cpu.gpr[VEXM_ESP], top) << "slot " << slot;
  return cpu.gpr[VEXM_EAX];
}

// Version 7 goes through DirectInputCreateEx with 0x0700, and any other value through
// DirectInput8Create with 0x0800. kOut is zeroed first, so a call that wrote nothing shows up as a
// null object and not as the pointer left by an earlier call.
std::uint32_t create(int version) {
  guest_write32(kOut, 0);
  VexmCpu cpu = run_body(version == 7 ? imp_DINPUT_DirectInputCreateEx : imp_DINPUT8_DirectInput8Create,
                         {0, version == 7 ? 0x0700u : 0x0800u, 0, kOut, 0});
  EXPECT_EQ(cpu.gpr[VEXM_EAX], kDiOk);
  return guest_read32(kOut);
}

// Creates through slot 3, CreateDevice. It leaves the GUID of `kind` in kGuid, which later calls
// in a test may reuse, and the 0xEEEEEEEE in kOut marks an output the host did not write.
std::uint32_t device(std::uint32_t di, int kind) {
  guest_write_bytes(kGuid, dinput_guid_of(kind), 16);
  guest_write32(kOut, 0xEEEEEEEE);
  EXPECT_EQ(com(di, 3, {kGuid, kOut, 0}), kDiOk);
  return guest_read32(kOut);
}

// A stdcall EnumDevices callback: records the offered dwDevType, answers
// `answer`; with `nested`, first calls AddRef on the object in pvRef.
std::uint32_t callback(std::uint32_t at, std::uint32_t answer, bool nested) {
  // On entry [esp] is the return address, [esp+4] the instance and [esp+8] pvRef. The nested call
  // pushes the object as its only argument and AddRef pops it again, so [esp+4] is still the
  // instance afterwards. dwDevType sits at offset 0x24: 4 bytes of size plus two 16-byte GUIDs.
  // The final ret 8 pops both callback arguments.
  Asm a(at);
  if (nested) a.bytes({0x8B, 0x44, 0x24, 0x08, 0x50, 0x8B, 0x00, 0xFF, 0x50, 0x04});  // pvRef->AddRef()
  a.bytes({0x8B, 0x44, 0x24, 0x04, 0x8B, 0x40, 0x24})                               // instance->dwDevType
      .bytes({0x8B, 0x0D}).imm32(kCalls)                                             // mov ecx, [calls]
      .bytes({0x89, 0x04, 0x8D}).imm32(kLog)                                         // mov [log+ecx*4], eax
      .inc_mem(kCalls)
      .mov_eax(answer)
      .ret_n(8);
  return a.place();
}

// Collects the device types recorded since the last call, in order, and sets the count back to
// zero so that the next enumeration starts at the first log entry. After an offer of the keyboard
// and the mouse it answers {0x0303, 0x0102}.
std::vector<std::uint32_t> offered() {
  std::vector<std::uint32_t> v;
  for (std::uint32_t i = 0; i < guest_read32(kCalls); ++i) v.push_back(guest_read32(kLog + 4 * i));
  guest_write32(kCalls, 0);
  return v;
}

// Shared fixture for the suites below, which are aliases of it. The call count and the overlay's
// capture answer are set before each test, because one test forces that answer to 1 and then to 0.
class DinputWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    bring_up();
    bring_up_heap();
    guest_write32(kCalls, 0);
    tarn::ui::ui_captures_input_set_for_test(-1);
  }
};

using DinputCom = DinputWorld;

// Follows one reference count through each version's object. The second create must hand back the
// same address and only raise the count.
TEST_F(DinputCom, InterfaceObjectsAreMadeOnceAndCountTheirReferences) {
  for (int version : {7, 8}) {
    SCOPED_TRACE(version);
    std::uint32_t di = create(version);
    ASSERT_NE(di, 0u);
    EXPECT_EQ(guest_read32(di + 4), 2u) << "one at creation, one for the caller";
    EXPECT_EQ(create(version), di);
    EXPECT_EQ(guest_read32(di + 4), 3u);
    guest_write32(kOut, 0);
    EXPECT_EQ(com(di, 0, {kGuid, kOut}), kDiOk) << "any IID";
    EXPECT_EQ(guest_read32(kOut), di);
    EXPECT_EQ(com(di, 0, {kGuid, 0}), kDiOk);
    // The count was 3 after the second create and AddRef answers 4, so neither QueryInterface call
    // above moved it.
    EXPECT_EQ(com(di, 1, {}), 4u);
    // Five releases from 4 give 3, 2, 1, 0 and 0: the count stops at zero. The object still
    // answers its other slots after that, as the next two calls show.
    for (std::uint32_t n : {3u, 2u, 1u, 0u, 0u}) EXPECT_EQ(com(di, 2, {}), n);
    EXPECT_EQ(com(di, 6, {0, 0}), kDiOk);
    EXPECT_EQ(com(di, 7, {0, 0x0800}), kDiOk);
  }
  // An aggregating caller is refused and told so.
  guest_write32(kOut, 0xEEEEEEEE);
  // The last argument is the outer object, and any non-null value asks for aggregation. kOut holds
  // a marker beforehand, so the zero checked below must have been written by the refusal.
  VexmCpu cpu = run_body(imp_DINPUT8_DirectInput8Create, {0, 0x0800, 0, kOut, kScratch});
  EXPECT_EQ(cpu.gpr[VEXM_EAX], kDiInvalidArg);
  EXPECT_EQ(guest_read32(kOut), 0u);
}

// Device creation through both interfaces, then the refusals, each with its result code and with
// what it leaves in *ppDevice.
TEST_F(DinputCom, CreateDeviceServesTheSystemDevicesOnly) {
  std::uint32_t di7 = create(7), di8 = create(8);
  std::uint32_t kb = device(di8, DINPUT_KEYBOARD);
  ASSERT_NE(kb, 0u);
  EXPECT_EQ(device(di7, DINPUT_KEYBOARD), kb) << "both versions share one keyboard";
  // One reference for each of the two CreateDevice calls, although they came through different
  // interface versions.
  EXPECT_EQ(dinput_device_registry_find(kb)->refs, 2);
  std::uint32_t mouse = device(di7, DINPUT_MOUSE);
  EXPECT_NE(mouse, kb);
  struct Case {
    const char* name;
    std::uint32_t di;
    int slot;
    std::vector<std::uint32_t> args;
    std::uint32_t rc;
    // Every refusal that has a ppDevice clears it. Only the first case keeps the marker, because
    // it passes no pointer to write through.
    std::uint32_t out;  // what *ppDevice holds afterwards
  } cases[] = {
      {"DI8 without ppDevice", di8, 3, {kGuid, 0, 0}, kDiInvalidArg, 0xEEEEEEEE},
      {"DI8 without a GUID", di8, 3, {0, kOut, 0}, kDiInvalidArg, 0},
      {"DI8 aggregated", di8, 3, {kGuid, kOut, kScratch}, kDiInvalidArg, 0},
      {"DI8 an unknown GUID", di8, 3, {kScratch + 0x3080, kOut, 0}, kDiDeviceNotReg, 0},
      {"DI7 an unknown GUID", di7, 3, {kScratch + 0x3080, kOut, 0}, kDiDeviceNotReg, 0},
      {"DI7 CreateDeviceEx, riid ignored", di7, 9, {kGuid, kScratch + 0x3080, kOut, 0}, kDiOk, kb},
      {"DI7 CreateDeviceEx aggregated", di7, 9, {kGuid, 0, kOut, kScratch}, kDiInvalidArg, 0},
  };
  // kGuid still holds the mouse GUID from the device call above. With the keyboard's GUID the
  // CreateDeviceEx case can be expected to return kb, and the aggregated cases are refused for
  // their outer object and not for an unknown GUID.
  guest_write_bytes(kGuid, dinput_guid_of(DINPUT_KEYBOARD), 16);
  // With all sixteen bytes equal, the GUID prints the same whatever the byte order of its fields,
  // which keeps the expected log text simple.
  guest_fill_bytes(kScratch + 0x3080, 0x42, 16);
  ziz::testing::CaptureLog log;
  for (const Case& c : cases) {
    // The marker is renewed for each case, so a result left by the previous one cannot pass for a
    // fresh write.
    guest_write32(kOut, 0xEEEEEEEE);
    EXPECT_EQ(com(c.di, c.slot, c.args), c.rc) << c.name;
    EXPECT_EQ(guest_read32(kOut), c.out) << c.name;
  }
  EXPECT_NE(log.all().find("DINPUT8: CreateDevice({42424242-4242-4242-4242-424242424242}) -- not the system keyboard "
                           "or mouse, and no enumerated device can match it because EnumDevices reports none."),
            std::string::npos)
      << log.all();
  EXPECT_NE(log.all().find("DINPUT: CreateDevice for {42424242-...} -- not the system keyboard or mouse"),
            std::string::npos);
  // GetDeviceStatus
  EXPECT_EQ(com(di8, 5, {0}), kDiInvalidArg);
  // kGuid is still the keyboard here: a system device answers OK, an unknown GUID answers
  // kDiFalse, and a null GUID is an error.
  EXPECT_EQ(com(di8, 5, {kGuid}), kDiOk);
  EXPECT_EQ(com(di7, 5, {kGuid}), kDiOk);
  EXPECT_EQ(com(di8, 5, {kScratch + 0x3080}), kDiFalse);
  EXPECT_EQ(com(di7, 5, {kScratch + 0x3080}), kDiFalse);
}

// The filter looks at the low byte of the type only: 0x0103 asks for type 3 and finds the
// keyboard's 0x0303 although the high bytes differ. An empty result is still kDiOk.
TEST_F(DinputCom, DirectInput7OffersTheKeyboardThenTheMouseByType) {
  std::uint32_t di = create(7);
  // Each callback gets its own block of scratch memory, 0x100 apart. The answer 1 asks for the
  // next device and 0 ends the enumeration.
  std::uint32_t go = callback(kCode, 1, false), stop = callback(kCode + 0x100, 0, false);
  std::uint32_t nested = callback(kCode + 0x200, 1, true);
  struct Case {
    const char* name;
    std::uint32_t type, cb;
    std::vector<std::uint32_t> offered;
  } cases[] = {
      {"all", 0, go, {0x0303, 0x0102}},
      {"keyboard, subtype ignored", 0x0103, go, {0x0303}},
      {"mouse", 2, go, {0x0102}},
      {"joystick: none", 4, go, {}},
      {"a stop after the keyboard ends it", 0, stop, {0x0303}},
      {"a callback calling back into the host", 0, nested, {0x0303, 0x0102}},
  };
  ziz::testing::CaptureLog log;
  for (const Case& c : cases) {
    std::uint32_t refs = guest_read32(di + 4);
    // The object itself is passed as pvRef, since the nested callback calls AddRef on whatever it
    // receives there. The other callbacks ignore it.
    EXPECT_EQ(com(di, 4, {c.type, c.cb, di, 0}), kDiOk) << c.name;
    EXPECT_EQ(offered(), c.offered) << c.name;
    if (c.cb == nested) {
      // The nested callback runs once for the keyboard and once for the mouse, so the count rises
      // by exactly two. This shows that a guest callback can re-enter the host while EnumDevices
      // is still running.
      EXPECT_EQ(guest_read32(di + 4), refs + 2) << "one AddRef per offer";
    }
  }
  EXPECT_EQ(com(di, 4, {0, 0, 0, 0}), kDiInvalidArg);
  // The buffer keeps the last device offered, which is the mouse from the nested case. The offsets
  // are those of the ANSI DIDEVICEINSTANCE: instance GUID at 4, instance name at 40, product name
  // at 300, 580 bytes in all.
  std::uint32_t buf = dinput_instance_buffer(7);
  EXPECT_EQ(guest_read32(buf), 580u);
  EXPECT_STREQ(static_cast<const char*>(guest_host_ptr(buf + 40)), "Mouse");
  EXPECT_STREQ(static_cast<const char*>(guest_host_ptr(buf + 300)), "Mouse");
  EXPECT_EQ(std::memcmp(guest_host_ptr(buf + 4), dinput_guid_of(DINPUT_MOUSE), 16), 0);
  char line[200];
  std::snprintf(line, sizeof line, "DINPUT: EnumDevices(devType=4 JOYSTICK, flags=0x0) offered 0 device(s) to the "
                "callback at 0x%08x (in no body this host can name).", go);
  EXPECT_NE(log.all().find(line), std::string::npos) << log.all();
  EXPECT_NE(log.all().find("  NONE matched that device class."), std::string::npos);
  // One line per signature, not per call.
  com(di, 4, {4, go, di, 0});
  // The first and the last match being at the same place means the line was logged once, even
  // after the identical call above.
  EXPECT_EQ(log.all().find(line), log.all().rfind(line));
}

// Every class succeeds and offers nothing, including 0 for all devices, so the keyboard and the
// mouse are not to be found this way in version 8. The value 0x15 is not a class, and the log
// gives it in decimal as 21.
TEST_F(DinputCom, DirectInput8OffersNoPadsAndNeverTheSystemDevices) {
  std::uint32_t di = create(8);
  std::uint32_t go = callback(kCode, 1, false);
  ziz::testing::CaptureLog log;
  for (std::uint32_t cls : {0u, 1u, 2u, 3u, 4u, 0x15u}) {
    EXPECT_EQ(com(di, 4, {cls, go, di, 0}), kDiOk) << cls;
    EXPECT_EQ(offered(), std::vector<std::uint32_t>{}) << cls;
  }
  // Repeats the class 0 signature from the loop, for the once-per-signature check below.
  com(di, 4, {0, go, di, 0});
  EXPECT_EQ(com(di, 4, {0, 0, 0, 0}), kDiInvalidArg);
  char line[120];
  std::snprintf(line, sizeof line, "DINPUT8: EnumDevices(class=0 ALL, flags=0x0) found NO device to offer.");
  EXPECT_NE(log.all().find(line), std::string::npos) << log.all();
  EXPECT_EQ(log.all().find(line), log.all().rfind(line)) << "once per signature";
  EXPECT_NE(log.all().find("class=4 GAMECTRL"), std::string::npos);
  EXPECT_NE(log.all().find("class=21 (device type, not a class)"), std::string::npos);
}

using DinputDevice = DinputWorld;

// Drives one keyboard and one mouse through the device slots. The steps form a sequence and not a
// set of independent cases: each result depends on the format and the acquired state left by the
// steps before it, so moving one changes what others must answer.
TEST_F(DinputDevice, TheSlotsAnswerInTheirOrder) {
  std::uint32_t di = create(8);
  std::uint32_t kb = device(di, DINPUT_KEYBOARD), mouse = device(di, DINPUT_MOUSE);
  // A DIDATAFORMAT: its own size, the object entry size, flags, a state size of 256 bytes, 256
  // objects, and no object table. GetDeviceState must later be asked for exactly those 256 bytes.
  const std::uint32_t format[] = {24, 16, 2, 256, 256, 0};
  for (std::uint32_t i = 0; i < 6; ++i) guest_write32(kFormat + 4 * i, format[i]);
  struct Step {
    const char* name;
    std::uint32_t object;
    int slot;
    std::vector<std::uint32_t> args;
    std::uint32_t rc;
  } steps[] = {
      {"GetDeviceState before Acquire", kb, 9, {256, kState}, kDiNotAcquired},
      {"Acquire before SetDataFormat", kb, 7, {}, kDiInvalidArg},
      {"Poll unacquired", kb, 25, {}, kDiNotAcquired},
      {"SetDataFormat without a format", kb, 11, {0}, kDiInvalidArg},
      {"SetDataFormat", kb, 11, {kFormat}, kDiOk},
      {"Acquire", kb, 7, {}, kDiOk},
      {"Acquire again", kb, 7, {}, kDiFalse},
      {"Poll on a keyboard", kb, 25, {}, kDiFalse},
      {"GetDeviceState of a size the format did not declare", kb, 9, {16, kState}, kDiInvalidArg},
      {"GetDeviceState without a buffer", kb, 9, {256, 0}, kDiInvalidArg},
      {"GetDeviceState", kb, 9, {256, kState}, kDiOk},
      {"SetCooperativeLevel exclusive", kb, 13, {0, 1}, kDiOk},
      {"SetProperty on a keyboard", kb, 6, {1, 0}, kDiOk},
      {"GetCapabilities", kb, 3, {kCaps}, kDiOk},
      {"GetCapabilities without caps", kb, 3, {0}, kDiInvalidArg},
      {"EnumObjects on the keyboard", kb, 4, {0, 0, 0}, kDiOk},
      {"GetDeviceData", kb, 10, {16, 0, kOut, 0}, kDiOk},
      {"Unacquire", kb, 8, {}, kDiOk},
      {"GetDeviceState after Unacquire", kb, 9, {256, kState}, kDiNotAcquired},
      {"a zero-byte format is refused", mouse, 11, {kFormat + 0x40}, kDiInvalidArg},
      {"and so is the Acquire after it", mouse, 7, {}, kDiInvalidArg},
      {"Acquire on an unregistered object", kScratch + 0x3200, 7, {}, kDiInvalidArg},
  };
  // The format for the mouse step is all zeros, so its declared state size is zero as well. It is
  // refused, and the Acquire that follows therefore finds no format.
  guest_fill_bytes(kFormat + 0x40, 0, 24);
  // Borrowing the keyboard's vtable lets the slot call reach the real body, which then fails to
  // find this address in the device registry.
  guest_write32(kScratch + 0x3200, guest_read32(kb));  // the vtable, but no record
  // kOut serves as GetDeviceData's event count, so the 9 must have become 0 once the steps have
  // run.
  guest_write32(kOut, 9);
  // A pattern that is not zero tells a refused read, which leaves it in place, from a served one,
  // which clears the buffer.
  guest_fill_bytes(kState, 0xA5, 256);
  ziz::testing::CaptureLog log;
  for (const Step& s : steps) {
    EXPECT_EQ(com(s.object, s.slot, s.args), s.rc) << s.name;
    if (s.slot == 9 && s.args[0] == 16) {
      EXPECT_EQ(guest_read32(kState), 0xA5A5A5A5u) << "a refused read writes nothing";
    }
  }
  EXPECT_EQ(guest_read32(kState), 0u) << "the 256-byte read cleared the buffer";
  EXPECT_EQ(guest_read32(kOut), 0u) << "GetDeviceData delivers no events";
  // DIDEVCAPS fields: flags at 4 with the attached bit set, the device type at 8 and the number of
  // buttons at 16.
  EXPECT_EQ(guest_read32(kCaps + 4), 1u);
  EXPECT_EQ(guest_read32(kCaps + 8), 0x103u);
  EXPECT_EQ(guest_read32(kCaps + 16), 256u);
  DInputDevice* d = dinput_device_registry_find(kb);
  // Only the served read is counted: the attempts without Acquire, with the wrong size or without
  // a buffer are not. Acquires and polls count each call, so the refused first Acquire and the
  // repeated one make 3, and the unacquired Poll and the later one make 2.
  EXPECT_EQ(d->state_reads, 1u);
  EXPECT_EQ(d->acquires, 3u);
  EXPECT_EQ(d->polls, 2u);
  EXPECT_EQ(d->coop_flags, 1u);
  const char* said[] = {
      "DINPUT8: Acquire on the keyboard before SetDataFormat.",
      "DINPUT8: the keyboard data format is 256 byte(s) over 256 object(s).",
      "DINPUT8: GetDeviceState on the keyboard asked for 16 bytes but its data format declared 256.",
      "DINPUT8: SetCooperativeLevel asked for EXCLUSIVE access to the keyboard (flags 0x1)",
      "DINPUT8: SetProperty(#1) is accepted and has NO effect here.",
      "DINPUT8: EnumObjects on the keyboard, which this host does not describe object by object.",
      "DINPUT8: GetDeviceData (buffered input) on the keyboard -- no buffer was ever configured",
      "DINPUT8: SetDataFormat on the mouse declared a zero-byte state.",
  };
  for (const char* s : said) EXPECT_NE(log.all().find(s), std::string::npos) << s;
  // Host counts for AddRef and Release, not below zero; an unknown object 1 and 0.
  EXPECT_EQ(com(mouse, 1, {}), 2u);
  EXPECT_EQ(com(mouse, 2, {}), 1u);
  EXPECT_EQ(com(mouse, 2, {}), 0u);
  EXPECT_EQ(com(mouse, 2, {}), 0u);
  EXPECT_EQ(com(kScratch + 0x3200, 1, {}), 1u);
  EXPECT_EQ(com(kScratch + 0x3200, 2, {}), 0u);
}

// A keyboard whose key array holds Return, and a pad read while the overlay
// is shown: the heartbeat still runs, the state is neutral and no script key
// fires; the recorder sees what the game saw.
TEST_F(DinputDevice, WhileTheOverlayCapturesInputAKeyboardReadIsAllKeysUp) {
  // Static because the lambdas in the seam have no captures and can reach only objects of static
  // storage. Index 40 is SDL's scancode for Return.
  static bool keys[512];
  keys[40] = true;
  static const DinputSdlSeam seam{[] { return 1; }, [] {}, [](int* n) -> const bool* {
                                    *n = 512;
                                    return keys;
                                  },
                                  [](float* x, float* y) -> std::uint32_t {
                                    *x = *y = 0;
                                    return 0;
                                  }};
  // From here the device reads take their input from the seam and not from SDL; the null at the
  // end of the test puts the default back.
  dinput_system_set_seam(&seam);
  std::uint32_t di = create(8);
  std::uint32_t kb = dinput_open(di, DINPUT_KEYBOARD, kFormat, true);
  ASSERT_TRUE(dinput_device_registry_find(kb)->acquired);
  ASSERT_EQ(tarn::config::config_override_set(tarn::config::TARN_INPUT_SCRIPT, "f0+1000:A", 1), 0);
  dinput_input_reset_for_test();
  // Frame 5 lies within the script entry that starts at frame 0, so A is due at both reads below.
  // With Return in the array and Escape injected, all three sources have a key down while the
  // overlay captures input.
  dinput_frames_set_for_test(5);
  char msg[192];
  ASSERT_EQ(dinput_inject_press("Escape", 0, 1e6, "control", msg, sizeof msg), 1);
  tarn::ui::ui_captures_input_set_for_test(1);
  // The pattern makes sure that the zeros compared below were written by the read and were not
  // there already.
  guest_fill_bytes(kState, 0xA5, 256);
  ziz::testing::CaptureLog log;
  EXPECT_EQ(com(kb, 9, {256, kState}), kDiOk);
  std::vector<std::uint8_t> zero(256, 0);
  EXPECT_EQ(std::memcmp(guest_host_ptr(kState), zero.data(), 256), 0);
  EXPECT_EQ(log.all().find("INJECTING"), std::string::npos);
  // A read answered neutrally still counts as a state read.
  EXPECT_EQ(dinput_device_registry_find(kb)->state_reads, 1u);
  tarn::ui::ui_captures_input_set_for_test(0);
  EXPECT_EQ(com(kb, 9, {256, kState}), kDiOk);
  // Once capture ends, the next read shows all three: 0x1C is Return from the key array, 0x01
  // Escape from the injected press and 0x1E A from the script.
  for (int dik : {0x1C, 0x01, 0x1E}) {
    EXPECT_EQ(*static_cast<std::uint8_t*>(guest_host_ptr(kState + dik)), 0x80) << "the array, the slot, the script";
  }
  dinput_system_set_seam(nullptr);
}

// Checks the neutral state and the activity test against each other: what joystick_write_neutral
// writes for a range must not count as active for the same range.
TEST_F(DinputDevice, JoystickStatesAreNeutralForTheirRangeAndActiveOutsideIt) {
  constexpr std::uint32_t s = kState;
  // 176 bytes is the smallest size accepted here; one byte less is refused with 0.
  ASSERT_EQ(joystick_write_neutral(s, 175, 0, 65535), 0);
  EXPECT_EQ(guest_read32(s), 0u);
  ASSERT_EQ(joystick_write_neutral(s, 176, -1000, 1000), 1);
  EXPECT_EQ(guest_read32(s), 0u);
  // The first POV sits at offset 32, and all bits set means centred. A zero there would mean
  // pointing north.
  EXPECT_EQ(guest_read32(s + 32), 0xFFFFFFFFu);
  EXPECT_EQ(joystick_active(s, 176, -1000, 1000), 0);
  // The widest range SetProperty accepts: centre and tolerance in 64 bits.
  ASSERT_EQ(joystick_write_neutral(s, 176, INT32_MIN, INT32_MAX), 1);
  // The midpoint of the full 32-bit range is -0.5, and the stored centre is the integer below it,
  // -1.
  EXPECT_EQ(static_cast<std::int32_t>(guest_read32(s)), -1);
  EXPECT_EQ(joystick_active(s, 176, INT32_MIN, INT32_MAX), 0);
  // The second axis goes to the very end of the range, which must count as active without the
  // distance from the centre overflowing.
  guest_write32(s + 4, static_cast<std::uint32_t>(INT32_MAX));
  EXPECT_EQ(joystick_active(s, 176, INT32_MIN, INT32_MAX), 1);
  // With the range 0 to 65535 the centre is near 32767. The value 40000 is about 7,200 away and
  // active, 36000 about 3,200 away and not, so the two cases hold the tolerance between those
  // distances. The slider case writes 0, the far end of the range, to show that offset 24 is
  // ignored.
  struct Case {
    const char* name;
    std::uint32_t at, value, size;
    int active;
  } cases[] = {
      {"an axis past the tolerance", 8, 40000, 176, 1},
      {"an axis inside it", 8, 36000, 176, 1 - 1},
      {"a POV", 32, 9000, 176, 1},
      {"a button", 48 + 3, 0x80, 176, 1},
      {"a button past byte 79", 80, 0x80, 176, 0},
      {"a slider is not examined", 24, 0, 176, 0},
      {"48 bytes are never active", 0, 0, 48, 0},
  };
  for (const Case& c : cases) {
    // Each case starts from a neutral state and changes one field, so only that field can decide
    // the answer. The 48-byte case changes nothing and only passes the smaller size.
    joystick_write_neutral(s, 176, 0, 65535);
    // The button entries at offsets 51 and 80 are single bytes, while the axes, POV and slider are
    // 32-bit values.
    if (c.at == 51 || c.at == 80) {
      *static_cast<std::uint8_t*>(guest_host_ptr(s + c.at)) = static_cast<std::uint8_t>(c.value);
    } else if (c.size == 176) {
      guest_write32(s + c.at, c.value);
    }
    EXPECT_EQ(joystick_active(s, c.size, 0, 65535), c.active) << c.name;
  }
}

using DinputComStops = DinputWorld;

// EXPECT_DEATH runs its statement in a child process, so the objects created inside it and the
// stop itself do not affect this one. The message has to name both the interface and the method.
TEST_F(DinputComStops, AnUnimplementedSlotStopsTheRunNamingItself) {
  EXPECT_DEATH(com(create(7), 8, {}),
               "\\*\\*\\* DINPUT: IDirectInput7::FindDevice was called, and is not implemented\\.");
  EXPECT_DEATH(com(create(8), 10, {}),
               "\\*\\*\\* DINPUT8: IDirectInput8::ConfigureDevices was called, and is not implemented\\..*"
               "reaching this means the game wants one anyway, and THAT is the work item\\.");
  EXPECT_DEATH(com(device(create(8), DINPUT_KEYBOARD), 5, {}),
               "\\*\\*\\* DINPUT8: IDirectInputDevice8::GetProperty was called, and is not implemented\\..*"
               "this is the method the game wants NEXT, and that name IS the work item\\.");
}

using DinputDeviceReports = DinputWorld;

// Compares the whole captured text, so an extra line from any report fails the test as surely as a
// missing one. It relies on nothing having been created or enumerated before the reports run.
TEST_F(DinputDeviceReports, TheExitReportsOfARunThatNeverUsedInput) {
  {
    ziz::testing::CaptureLog log;
    dinput_report();
    dinput8_report();
    dinput_device_report();
    tarn::input::input_record_report();
    dinput_pad_report();
    EXPECT_EQ(log.text(),
              "[tarn]   dinput: EnumDevices was never called, so no device list was even asked for.\n"
              "[tarn]   dinput8: DirectInput8Create was never called.\n"
              "[tarn]   dinput devices: none was ever created.\n"
              "[tarn]   input record: disabled; this run has no replayable input history.\n"
              "[tarn]   gamepads: NONE connected and none ever was -- either nothing is plugged in, or SDL's gamepad "
              "subsystem never came up (that is reported by name when it happens)\n");
  }
  // The empty inventory: nothing connected, every lookup -1.
  {
    std::uint8_t guid[16] = {1};
    EXPECT_EQ(dinput_pad_count(), 0);
    EXPECT_EQ(dinput_pad_for_guid(guid), -1);
    EXPECT_EQ(dinput_pad_for_joystick_id(1), -1);
    EXPECT_EQ(dinput_pad_for_persistent_id("usb-1"), -1);
    // A GUID that matches no pad yields a null guest address and no device.
    EXPECT_EQ(dinput_device_new_pad(guid), 0u);
  }
}

// Each call below feeds a particular figure in the expected text, so a change to the calls needs a
// matching change there.
TEST_F(DinputDeviceReports, ReportsOfARunThatUsedTheDevices) {
  std::uint32_t di7 = create(7), di8 = create(8);
  // The second create returns the existing object but is still counted, hence 2 DirectInput8Create
  // calls.
  create(8);
  std::uint32_t go = callback(kCode, 1, false);
  com(di7, 4, {0, go, 0, 0});
  // The same signature again: the report keeps one row with x2. Its offered figure stays at 2, the
  // keyboard and the mouse of a single call.
  com(di7, 4, {0, go, 0, 0});
  com(di8, 4, {4, go, 0, 1});
  std::uint32_t kb = dinput_open(di8, DINPUT_KEYBOARD, kFormat, true);
  // Created and then left alone, so that the report has a device to describe as never touched.
  device(di7, DINPUT_MOUSE);
  // No seam is installed and SDL video is not up, so this read succeeds with nothing pressed and
  // is counted in the report's last line.
  com(kb, 9, {256, kState});
  // Capturing starts only now, which keeps the lines logged by the calls above out of the exact
  // comparison.
  ziz::testing::CaptureLog log;
  dinput_report();
  dinput8_report();
  dinput_device_report();
  // The second call must print nothing, since the expected text holds the devices block once.
  dinput_device_report();
  char want[1024];
  std::snprintf(want, sizeof want,
                "[tarn]   dinput: 1 distinct EnumDevices call(s):\n"
                "[tarn]         devType 0 ALL       flags 0x0     x2      offered 2  callback 0x%08x\n"
                "[tarn]   dinput8: 2 DirectInput8Create call(s); 1 distinct EnumDevices signature(s); 0 controller "
                "inventory generation admission(s):\n"
                "[tarn]         class 4 GAMECTRL  flags 0x1     x1      offered 0 total (first 0, last 0)  callback "
                "0x%08x\n"
                "[tarn]   dinput devices:\n"
                "[tarn]         keyboard  256 byte state, acquired, 1 state read(s), 0 Poll(s), 1 Acquire(s)\n"
                "[tarn]         mouse     0 byte state, NOT acquired, 0 state read(s), 0 Poll(s), 0 Acquire(s)  -- "
                "the game never touched this device after creating it\n"
                "[tarn]         1 of those read a device with no SDL video subsystem up, and reported nothing "
                "pressed.\n",
                go, go);
  EXPECT_EQ(log.text(), want);
}

}  // namespace
