// Keys from SDL and keys nobody pressed: the scancode table both ways, the
// fills through a seam over SDL's key array and relative mouse state, the
// injection slots, the input FIFO over a real FIFO, and the input script.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <string>

#include "guest_world.hpp"
#include "tarn/config.h"
#include "tarn/config/settings_store.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dinput.h"
#include "tarn/native/guest_clock.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace tarn::native;
using ziz::host::kScratch;

// Device states are written into a block of guest memory at kState and read back byte by byte, so
// the checks see what a guest program would see. FakeSdl stands in for SDL through kFake, which
// the Dinput fixture installs before each of its tests along with reset input state and frame 0.
// Direct presses and FIFO tokens are drawn by apply(), which takes the time as an argument; script
// tests call dinput_script_apply() and move the frame count or the guest clock instead. FakeSdl's
// values are static and outlast a test, so a test sets those it relies on.
constexpr std::uint32_t kState = kScratch + 0x2000;

// Rows stand in the same order as kDikMap, because the keymap test compares the two tables index
// by index. A row added to one must go in at the same index in the other.
struct NamedRow {
  // Used to label a failing row and not compared with SDL's spelling, which can differ: SDL calls
  // scancode 45 "-", not "MINUS".
  const char* sdl_name;
  int scancode;
  // Also the offset of the key's byte in the keyboard state, so Return, 0x1C, is state byte 28.
  int dik;
};
// SDL's name (as the table's pairing lists it), scancode and DIK.
const NamedRow kRows[] = {
    {"ESCAPE", 41, 0x01},
    {"1", 30, 0x02},
    {"2", 31, 0x03},
    {"3", 32, 0x04},
    {"4", 33, 0x05},
    {"5", 34, 0x06},
    {"6", 35, 0x07},
    {"7", 36, 0x08},
    {"8", 37, 0x09},
    {"9", 38, 0x0A},
    {"0", 39, 0x0B},
    {"MINUS", 45, 0x0C},
    {"EQUALS", 46, 0x0D},
    {"BACKSPACE", 42, 0x0E},
    {"TAB", 43, 0x0F},
    {"Q", 20, 0x10},
    {"W", 26, 0x11},
    {"E", 8, 0x12},
    {"R", 21, 0x13},
    {"T", 23, 0x14},
    {"Y", 28, 0x15},
    {"U", 24, 0x16},
    {"I", 12, 0x17},
    {"O", 18, 0x18},
    {"P", 19, 0x19},
    {"LEFTBRACKET", 47, 0x1A},
    {"RIGHTBRACKET", 48, 0x1B},
    {"RETURN", 40, 0x1C},
    {"LCTRL", 224, 0x1D},
    {"A", 4, 0x1E},
    {"S", 22, 0x1F},
    {"D", 7, 0x20},
    {"F", 9, 0x21},
    {"G", 10, 0x22},
    {"H", 11, 0x23},
    {"J", 13, 0x24},
    {"K", 14, 0x25},
    {"L", 15, 0x26},
    {"SEMICOLON", 51, 0x27},
    {"APOSTROPHE", 52, 0x28},
    {"GRAVE", 53, 0x29},
    {"LSHIFT", 225, 0x2A},
    {"BACKSLASH", 49, 0x2B},
    {"Z", 29, 0x2C},
    {"X", 27, 0x2D},
    {"C", 6, 0x2E},
    {"V", 25, 0x2F},
    {"B", 5, 0x30},
    {"N", 17, 0x31},
    {"M", 16, 0x32},
    {"COMMA", 54, 0x33},
    {"PERIOD", 55, 0x34},
    {"SLASH", 56, 0x35},
    {"RSHIFT", 229, 0x36},
    {"KP_MULTIPLY", 85, 0x37},
    {"LALT", 226, 0x38},
    {"SPACE", 44, 0x39},
    {"CAPSLOCK", 57, 0x3A},
    {"F1", 58, 0x3B},
    {"F2", 59, 0x3C},
    {"F3", 60, 0x3D},
    {"F4", 61, 0x3E},
    {"F5", 62, 0x3F},
    {"F6", 63, 0x40},
    {"F7", 64, 0x41},
    {"F8", 65, 0x42},
    {"F9", 66, 0x43},
    {"F10", 67, 0x44},
    {"NUMLOCKCLEAR", 83, 0x45},
    {"SCROLLLOCK", 71, 0x46},
    {"KP_7", 95, 0x47},
    {"KP_8", 96, 0x48},
    {"KP_9", 97, 0x49},
    {"KP_MINUS", 86, 0x4A},
    {"KP_4", 92, 0x4B},
    {"KP_5", 93, 0x4C},
    {"KP_6", 94, 0x4D},
    {"KP_PLUS", 87, 0x4E},
    {"KP_1", 89, 0x4F},
    {"KP_2", 90, 0x50},
    {"KP_3", 91, 0x51},
    {"KP_0", 98, 0x52},
    {"KP_PERIOD", 99, 0x53},
    {"F11", 68, 0x57},
    {"F12", 69, 0x58},
    {"KP_ENTER", 88, 0x9C},
    {"RCTRL", 228, 0x9D},
    {"KP_DIVIDE", 84, 0xB5},
    {"RALT", 230, 0xB8},
    {"HOME", 74, 0xC7},
    {"UP", 82, 0xC8},
    {"PAGEUP", 75, 0xC9},
    {"LEFT", 80, 0xCB},
    {"RIGHT", 79, 0xCD},
    {"END", 77, 0xCF},
    {"DOWN", 81, 0xD0},
    {"PAGEDOWN", 78, 0xD1},
    {"INSERT", 73, 0xD2},
    {"DELETE", 76, 0xD3},
    {"LGUI", 227, 0xDB},
    {"RGUI", 231, 0xDC},
    {"APPLICATION", 101, 0xDD},
};

// The offset is not checked against the state size; the tests use that to look at the byte just
// past the state.
std::uint8_t state_byte(std::uint32_t at) { return *static_cast<std::uint8_t*>(guest_host_ptr(kState + at)); }

// The DIKs of the state bytes that are down.
std::set<int> down(std::uint32_t size = 256) {
  std::set<int> d;
  for (std::uint32_t i = 0; i < size; ++i) {
    // Tests just the high bit. The 0xEE filler has that bit set too, so an unwritten filler byte
    // counts as down and shows up as an unexpected key.
    if (state_byte(i) & 0x80) d.insert(static_cast<int>(i));
  }
  return d;
}

// SDL's side of the fills, as the tests set it.
struct FakeSdl {
  // The members are static because the seam is built from plain function pointers, which carry no
  // object.
  static inline bool video = true;
  static inline bool keys[512] = {};
  // The length reported to the reader, which may be less than the real 512 entries to check that
  // the reader stops there.
  static inline int count = 512;
  // Counted so that a test can show that a read did not pump events.
  static inline int pumps = 0;
  static inline float dx = 0, dy = 0;
  // SDL's button mask: 1 is left, 2 is middle and 4 is right.
  static inline std::uint32_t buttons = 0;
  static int video_up() { return video; }
  static void pump() { ++pumps; }
  static const bool* keyboard(int* n) {
    *n = count;
    return keys;
  }
  // Gives the same motion on every call, whereas SDL's relative mouse state starts again from zero
  // after each read.
  static std::uint32_t mouse(float* x, float* y) {
    *x = dx;
    *y = dy;
    return buttons;
  }
};
// The functions are matched by position. The fixture hands out this object's address, so it has to
// outlive the tests, which its static storage ensures.
const DinputSdlSeam kFake{FakeSdl::video_up, FakeSdl::pump, FakeSdl::keyboard, FakeSdl::mouse};

// The aliases of this class give each group of tests its own suite name while sharing one setup.
class Dinput : public ::testing::Test {
 protected:
  void SetUp() override {
    ziz::host::bring_up();
    dinput_system_set_seam(&kFake);
    dinput_input_reset_for_test();
    dinput_frames_set_for_test(0);
    guest_fill_bytes(kState, 0, 256);
  }
  void TearDown() override { dinput_system_set_seam(nullptr); }
  // Initialized when the fixture object is constructed, which is before SetUp() and its bring_up()
  // call.
  VexmCpu cpu_ = ziz::host::fresh_cpu();
  // One keyboard read's injection work at input-clock second now.
  void apply(double now) {
    // The block is cleared on each call, so a held key shows only if this very read writes it
    // again. Nothing can linger from an earlier read.
    guest_fill_bytes(kState, 0, 256);
    dinput_fifo_apply(&cpu_, kState, 256, now);
  }
};

using DinputKeymap = Dinput;

TEST_F(DinputKeymap, EachOfTheHundredAndTwoRowsMapsBothWays) {
  // Must stop the test on failure, since the loop below indexes kRows up to kDikRows and would run
  // off the end of a shorter table.
  ASSERT_EQ(sizeof kRows / sizeof kRows[0], static_cast<std::size_t>(kDikRows));
  std::set<int> scancodes, diks;
  for (int i = 0; i < kDikRows; ++i) {
    const NamedRow& r = kRows[i];
    SCOPED_TRACE(r.sdl_name);
    EXPECT_EQ(kDikMap[i].scancode, r.scancode);
    EXPECT_EQ(kDikMap[i].dik, r.dik);
    EXPECT_EQ(dinput_system_dik(r.scancode), r.dik);
    // Goes the way back: DIK 0x1C gives "Return", and SDL must turn that name into scancode 40
    // again. Names that pass here can therefore be used for injection.
    const char* name = dinput_system_dik_name(r.dik);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, SDL_GetScancodeName(static_cast<SDL_Scancode>(r.scancode)));
    EXPECT_EQ(SDL_GetScancodeFromName(name), r.scancode);
    scancodes.insert(r.scancode);
    diks.insert(r.dik);
  }
  // Sets drop duplicates, so 102 distinct values on both sides prove the mapping is one to one; a
  // DIK used twice would leave 101.
  EXPECT_EQ(scancodes.size(), 102u);
  EXPECT_EQ(diks.size(), 102u);
  // Print screen, pause and a non-US key never reach the game.
  for (int sc : {SDL_SCANCODE_PRINTSCREEN, SDL_SCANCODE_PAUSE, SDL_SCANCODE_NONUSBACKSLASH}) {
    // 0 can mean "no DIK" because no row uses it.
    EXPECT_EQ(dinput_system_dik(sc), 0) << sc;
  }
  // 0x54 falls in the gap between keypad period at 0x53 and F11 at 0x57.
  EXPECT_EQ(dinput_system_dik_name(0x54), nullptr);
  EXPECT_EQ(dinput_system_dik_name(0), nullptr);
}

TEST_F(DinputKeymap, TheKeyboardFillReadsSdlsArrayWithinItsLengthAndTheState) {
  struct Case {
    const char* name;
    int count;
    std::uint32_t size;
    std::set<int> want;
  } cases[] = {
      {"whole array, whole state", 512, 256, {0x01, 0x1C, 0xC8}},
      {"array ends before Escape's scancode 41", 41, 256, {0x1C}},
      {"a 16-byte state keeps the DIKs below 16", 512, 16, {0x01}},
  };
  // Clears keys that an earlier test may have left down in the static array.
  std::memset(FakeSdl::keys, 0, sizeof FakeSdl::keys);
  // Scancodes 41, 40 and 82, giving DIKs 0x01, 0x1C and 0xC8. A count of 41 makes 40 the last
  // valid index, so Return stays while Escape and Up drop out. A 16-byte state has offsets 0 to
  // 15, so only Escape fits.
  FakeSdl::keys[SDL_SCANCODE_ESCAPE] = FakeSdl::keys[SDL_SCANCODE_RETURN] = FakeSdl::keys[SDL_SCANCODE_UP] = true;
  FakeSdl::keys[SDL_SCANCODE_PRINTSCREEN] = true;  // no DIK
  for (const Case& c : cases) {
    FakeSdl::count = c.count;
    // 0xEE is neither 0 nor 0x80, so a byte the fill skips fails the check below. Keys that are up
    // must be written as 0, not left alone.
    guest_fill_bytes(kState, 0xEE, 256);
    dinput_system_keyboard_state(kState, c.size);
    std::set<int> got;
    for (std::uint32_t i = 0; i < c.size; ++i) {
      if (state_byte(i) == 0x80) {
        got.insert(static_cast<int>(i));
      } else {
        EXPECT_EQ(state_byte(i), 0) << c.name << " byte " << i;
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
    // For the 16-byte state this is filler that must survive. For 256 bytes it is the byte after
    // the filled block, which the filler does not reach, so it is expected to be 0.
    EXPECT_EQ(state_byte(c.size), c.size < 256 ? 0xEE : 0) << c.name << ": nothing past the state";
  }
  // Put back for later tests, since the fixture does not reset it.
  FakeSdl::count = 512;
}

TEST_F(DinputKeymap, TheMouseFillTruncatesMotionAndReordersButtons) {
  // Motion is cut toward zero: 3.7 becomes 3 and -2.9 becomes -2, where rounding down would give
  // -3. SDL's mask runs left, middle, right, but the state's bytes run left, right, middle, so
  // mask 4 lands in byte 13 and mask 2 in byte 14.
  struct Case {
    const char* name;
    float dx, dy;
    std::uint32_t mask, size;
    std::int32_t x, y;
    std::set<int> bytes;  // button bytes from 12
  } cases[] = {
      {"left, middle and right", 3.7f, -2.9f, 1 | 2 | 4, 16, 3, -2, {12, 13, 14}},
      {"right alone is byte 13", 0, 0, 4, 16, 0, 0, {13}},
      {"middle alone is byte 14", 0, 0, 2, 16, 0, 0, {14}},
      {"a 13-byte state has only the left button", -0.5f, 0.5f, 1 | 2 | 4, 13, 0, 0, {12}},
      {"a 4-byte state has only lX", 9.9f, 9.9f, 0, 4, 9, 0, {}},
  };
  for (const Case& c : cases) {
    FakeSdl::dx = c.dx;
    FakeSdl::dy = c.dy;
    FakeSdl::buttons = c.mask;
    guest_fill_bytes(kState, 0xEE, 32);
    dinput_system_mouse_state(kState, c.size);
    EXPECT_EQ(static_cast<std::int32_t>(guest_read32(kState)), c.x) << c.name;
    // A 4-byte state ends after the first motion value, so the second one and the wheel at offset
    // 8 are checked only when the state holds them.
    if (c.size >= 8) {
      EXPECT_EQ(static_cast<std::int32_t>(guest_read32(kState + 4)), c.y) << c.name;
      EXPECT_EQ(guest_read32(kState + 8), 0u) << c.name << ": the wheel is not reported";
    }
    std::set<int> got;
    for (std::uint32_t i = 12; i < c.size; ++i) {
      if (state_byte(i) == 0x80) got.insert(static_cast<int>(i));
    }
    EXPECT_EQ(got, c.bytes) << c.name;
    // The filler covers 32 bytes, more than the largest state here, so this byte still holds 0xEE
    // unless the fill wrote too far.
    EXPECT_EQ(state_byte(c.size), 0xEE) << c.name;
  }
}

TEST_F(DinputKeymap, ReadsWithoutSdlVideoAreZeroCountedAndSaidOnce) {
  FakeSdl::video = false;
  // Held down in the fake so that a zero at 0x1C shows the array was ignored, not merely empty.
  FakeSdl::keys[SDL_SCANCODE_RETURN] = true;
  ziz::testing::CaptureLog log;
  int pumps = FakeSdl::pumps;
  guest_fill_bytes(kState, 0xEE, 256);
  dinput_system_keyboard_state(kState, 256);
  dinput_system_mouse_state(kState, 16);
  // Restored before any check, so a failed one cannot leave later tests without video.
  FakeSdl::video = true;
  EXPECT_EQ(down(), std::set<int>{});
  EXPECT_EQ(state_byte(0x1C), 0);
  // Both reads are counted although only the first is logged.
  EXPECT_EQ(dinput_system_blind_reads(), 2u);
  EXPECT_EQ(FakeSdl::pumps, pumps);
  std::string all = log.all();
  std::string said = "DINPUT8: the keyboard state was read with no SDL video subsystem up, so it reads as NOTHING "
                     "PRESSED.";
  EXPECT_NE(all.find(said), std::string::npos) << all;
  EXPECT_EQ(all.find("the mouse state was read"), std::string::npos) << "once per run, not per device";
}

// Measured: an event pushed into SDL's queue does not change the key array
// the fill reads, which is why injected keys go into the state instead.
TEST(DinputKeymapSdl, APushedKeyEventDoesNotChangeTheKeyArray) {
  // Uses real SDL, so it needs no fixture and no fake.
  ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
  SDL_Event e{};
  e.type = SDL_EVENT_KEY_DOWN;
  e.key.scancode = SDL_SCANCODE_RETURN;
  e.key.key = SDLK_RETURN;
  e.key.down = true;
  ASSERT_TRUE(SDL_PushEvent(&e));
  // Pumping gives SDL its chance to update the key array; without it the check below would prove
  // little.
  SDL_PumpEvents();
  int n = 0;
  const bool* keys = SDL_GetKeyboardState(&n);
  ASSERT_NE(keys, nullptr);
  ASSERT_GT(n, SDL_SCANCODE_RETURN);
  EXPECT_FALSE(keys[SDL_SCANCODE_RETURN]);
  SDL_Quit();
}

using DinputInject = Dinput;

TEST_F(DinputInject, NamesWithoutAMappingAreRefusedWithTheirReason) {
  // An unknown name, a name SDL knows but that has no DIK, and no name at all share one message.
  struct Case {
    const char* key;
  } cases[] = {{"NoSuchKey"}, {"PrintScreen"}, {""}};
  ziz::testing::CaptureLog log;
  for (const Case& c : cases) {
    // Starts with other text to show that the refusal overwrites the buffer.
    char msg[192] = "x";
    EXPECT_EQ(dinput_inject_press(c.key, 0, 0, "control", msg, sizeof msg), 0) << c.key;
    std::string want = std::string("\"") + c.key +
                       "\" has no DirectInput mapping (SDL knows no such key name, or it has no DIK code). NOT pressed.";
    EXPECT_EQ(std::string(msg), want);
    EXPECT_NE(log.all().find("DINPUT8: " + want + " [control]"), std::string::npos) << log.all();
  }
  // A read after the refusals shows that none of them left a press queued.
  apply(0.1);
  EXPECT_EQ(down(), std::set<int>{});
}

// The press covers the time from its start up to, but not including, start plus hold. Pressed at
// 10.0 for 1.0 s, the key is down at 10.99 and up at 11.0.
TEST_F(DinputInject, APressIsDownFromTheNextReadUntilItsReleaseTime) {
  struct Case {
    const char* name;
    double hold;
    double last_down, first_up;
  } cases[] = {
      {"an explicit hold", 1.0, 10.99, 11.0},
      {"hold 0 is 0.3 s", 0, 10.29, 10.3},
      {"a negative hold is 0.3 s", -5, 10.29, 10.3},
      {"a hold that is not finite is 0.3 s", std::numeric_limits<double>::quiet_NaN(), 10.29, 10.3},
      {"an infinite hold too", std::numeric_limits<double>::infinity(), 10.29, 10.3},
  };
  for (const Case& c : cases) {
    // Frees the slot of the previous case, so that each case starts with no press pending.
    dinput_input_reset_for_test();
    char msg[192];
    ASSERT_EQ(dinput_inject_press("Return", 10.0, c.hold, "control", msg, sizeof msg), 1) << c.name;
    ziz::testing::CaptureLog log;
    dinput_frames_set_for_test(7);
    apply(c.last_down);
    EXPECT_EQ(down(), std::set<int>{0x1C}) << c.name;
    apply(c.first_up);
    EXPECT_EQ(down(), std::set<int>{}) << c.name;
    char injecting[96], released[96];
    // The logged time is that of the read which first shows the key, not the 10.0 at which the
    // press was asked for.
    std::snprintf(injecting, sizeof injecting, "DINPUT8: INJECTING \"Return\" (DIK 0x1c) at t=%.2fs, frame 7  [control]",
                  c.last_down);
    std::snprintf(released, sizeof released, "DINPUT8: released \"Return\" at t=%.2fs, frame 7  [control]", c.first_up);
    EXPECT_NE(log.all().find(injecting), std::string::npos) << c.name << "\n" << log.all();
    EXPECT_NE(log.all().find(released), std::string::npos) << c.name << "\n" << log.all();
  }
  // A press whose release time passed before any read is never seen.
  dinput_input_reset_for_test();
  char msg[192];
  ASSERT_EQ(dinput_inject_press("Escape", 1.0, 0.3, "lan", msg, sizeof msg), 1);
  // The hold ended at 1.3, so this first read at 2.0 finds it already over.
  apply(2.0);
  EXPECT_EQ(down(), std::set<int>{});
}

TEST_F(DinputInject, NoPressAnsweredOneIsLost) {
  char msg[192];
  const char* keys[] = {"A", "B", "C", "D", "E", "F", "G", "H"};
  // Eight pending presses: none applied yet, none held.
  for (const char* k : keys) ASSERT_EQ(dinput_inject_press(k, 0, 5, "control", msg, sizeof msg), 1) << k;
  // Refused although no read has happened yet: a press takes its slot when it is accepted, not
  // when it first shows. Otherwise a ninth could be answered 1 and then lost.
  EXPECT_EQ(dinput_inject_press("Escape", 0, 5, "control", msg, sizeof msg), 0);
  EXPECT_STREQ(msg, "all 8 injection slots are currently held down; DIK 0x01 was NOT pressed. Wait for a hold to "
                    "expire.");
  apply(1);
  EXPECT_EQ(down(), (std::set<int>{0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23}));
  // Held now: still refused, and nothing changes.
  EXPECT_EQ(dinput_inject_press("Escape", 1, 5, "control", msg, sizeof msg), 0);
  apply(2);
  EXPECT_EQ(down().count(0x01), 0u);
  // Once a hold expired and its release was applied, its slot is free.
  apply(5);
  EXPECT_EQ(down(), std::set<int>{});
  // The slots are free because the read at 5 applied the releases due at 0 + 5.
  EXPECT_EQ(dinput_inject_press("Escape", 5, 0, "control", msg, sizeof msg), 1);
  apply(5.1);
  EXPECT_EQ(down(), std::set<int>{0x01});
}

TEST_F(DinputInject, TheSlotWithTheEarliestReleaseIsTakenFirst) {
  char msg[192];
  // The same key takes a separate slot for each press, with releases due at 1 to 8 s.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(dinput_inject_press("A", 0, 1 + i, "control", msg, sizeof msg), 1);
  apply(0.5);
  apply(3.5);  // A released in the slots of holds 1, 2 and 3: three free slots
  // The next press lands in one of them, and the key shows at once.
  ASSERT_EQ(dinput_inject_press("Z", 3.5, 0, "control", msg, sizeof msg), 1);
  apply(3.6);
  // A is still down because the slots with holds of 4 to 8 s keep it so; a release in one slot
  // does not lift a key that another holds. Z, pressed at 3.5, lasts until 3.8.
  EXPECT_EQ(down(), (std::set<int>{0x1E, 0x2C}));
}

using DinputFifo = Dinput;

// Owns the path and the writing end. The constructor creates nothing, so a test can configure the
// path before the FIFO exists. The process id keeps parallel runs apart, but two objects in one
// process would share a path.
class Fifo {
 public:
  Fifo() {
    path_ = (std::filesystem::temp_directory_path() / ("ziz-fifo-" + std::to_string(getpid()))).string();
    ::unlink(path_.c_str());
  }
  ~Fifo() {
    if (writer_ >= 0) ::close(writer_);
    ::unlink(path_.c_str());
  }
  void make() {
    // A failed assertion here returns from make() alone; the calling test carries on.
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    // On Linux, opening for read and write succeeds with no reader present, where a non-blocking
    // open for writing alone would fail. It also keeps a writer attached, so the reader does not
    // meet end of file between writes.
    writer_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer_, 0);
  }
  // The descriptor does not block, so a full pipe shows up as a short or failed write instead of a
  // hang.
  void write(const std::string& text) { ASSERT_EQ(::write(writer_, text.data(), text.size()), (ssize_t)text.size()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int writer_ = -1;
};

TEST_F(DinputFifo, TokensEndAtSeparatorsAndJoinAcrossReads) {
  Fifo fifo;
  fifo.make();
  ASSERT_EQ(tarn::config::config_override_set(tarn::config::TARN_INPUT_FIFO, fifo.path().c_str(), 1), 0);
  ziz::testing::CaptureLog log;
  // The first read opens the FIFO, so the path has to be configured before it.
  apply(0);
  EXPECT_NE(log.all().find("DINPUT8: TARN_INPUT_FIFO=" + fifo.path() +
                           " is OPEN -- write a key name per line to press it."),
            std::string::npos);
  fifo.write("Escape, Return\n");
  apply(0.1);
  EXPECT_EQ(down(), (std::set<int>{0x01, 0x1C}));
  // FIFO presses get the default 0.3 s hold: read at 0.1, they are down at 0.39 and up at 0.4.
  apply(0.39);
  EXPECT_EQ(down(), (std::set<int>{0x01, 0x1C}));
  apply(0.4);
  EXPECT_EQ(down(), std::set<int>{});
  // Runs of separators make no empty tokens, and "Sp" has no separator after it, so it is kept
  // until "ace" completes "Space" in a later read.
  fifo.write("\r\n  ,Sp");
  apply(1);
  EXPECT_EQ(down(), std::set<int>{});
  fifo.write("ace\n");
  apply(1.1);
  EXPECT_EQ(down(), std::set<int>{0x39});
}

TEST_F(DinputFifo, ALongTokenEndsAtSixtyThreeAndTheNextCharacterIsDropped) {
  Fifo fifo;
  fifo.make();
  ASSERT_EQ(tarn::config::config_override_set(tarn::config::TARN_INPUT_FIFO, fifo.path().c_str(), 1), 0);
  apply(0);
  ziz::testing::CaptureLog log;
  // The 63 Qs fill the token and end it, X is swallowed, and "Return" starts a new token. X is a
  // valid key by itself, so the exact set below also shows that it was not pressed.
  fifo.write(std::string(63, 'Q') + "XReturn\n");
  apply(0.1);
  EXPECT_NE(log.all().find("DINPUT8: TARN_INPUT_FIFO: \"" + std::string(63, 'Q') + "\" has no DirectInput mapping"),
            std::string::npos)
      << log.all();
  EXPECT_EQ(log.all().find("QX"), std::string::npos);
  EXPECT_EQ(down(), std::set<int>{0x1C});
}

TEST_F(DinputFifo, OneReadTakesAtMostFourKibibytes) {
  Fifo fifo;
  fifo.make();
  ASSERT_EQ(tarn::config::config_override_set(tarn::config::TARN_INPUT_FIFO, fifo.path().c_str(), 1), 0);
  apply(0);
  // The commas use up the first read's 4096 bytes, leaving "Return" in the pipe for the second.
  fifo.write(std::string(4096, ',') + "Return\n");
  apply(0.1);
  EXPECT_EQ(down(), std::set<int>{});
  apply(0.2);
  EXPECT_EQ(down(), std::set<int>{0x1C});
}

TEST_F(DinputFifo, AMissingFifoIsRetriedOnceASecondWithoutALine) {
  Fifo fifo;
  ASSERT_EQ(tarn::config::config_override_set(tarn::config::TARN_INPUT_FIFO, fifo.path().c_str(), 1), 0);
  ziz::testing::CaptureLog log;
  apply(0);
  fifo.make();
  // Written before the reader has opened the FIFO; the text waits in the pipe because the writing
  // end stays open.
  fifo.write("Return\n");
  // Only 0.9 s after the failed open at 0, so no new attempt is made even though the FIFO now
  // exists. The read at 1.0 both opens it and takes the key.
  apply(0.9);
  EXPECT_EQ(down(), std::set<int>{});
  EXPECT_EQ(log.all().find("TARN_INPUT_FIFO"), std::string::npos) << log.all();
  apply(1.0);
  EXPECT_NE(log.all().find("is OPEN"), std::string::npos);
  EXPECT_EQ(down(), std::set<int>{0x1C});
}

TEST_F(DinputFifo, AnUnsetFifoIsOffForTheRun) {
  ASSERT_EQ(tarn::config::config_override_set(tarn::config::TARN_INPUT_FIFO, "", 1), 0);
  // The revive poll the pump runs reads the settings, which say once how they loaded.
  tarn::config::settings_store();
  ziz::testing::CaptureLog log;
  // This first read settles that there is no FIFO. The path set afterwards is not picked up, even
  // five seconds later.
  apply(0);
  Fifo fifo;
  fifo.make();
  ASSERT_EQ(tarn::config::config_override_set(tarn::config::TARN_INPUT_FIFO, fifo.path().c_str(), 1), 0);
  fifo.write("Return\n");
  apply(5);
  EXPECT_EQ(down(), std::set<int>{});
  // The LAN poll the pump runs may say once that presence is off; the FIFO says nothing.
  std::string said = log.all();
  std::size_t lan = said.find("] lan: presence is off");
  // Removes the whole line with its newline. If it is the first line, rfind() gives npos, whose +
  // 1 wraps to 0, and the unsigned subtraction wraps as well: a newline at 40 erases 41 characters
  // from 0.
  if (lan != std::string::npos) said.erase(said.rfind('\n', lan) + 1, said.find('\n', lan) - said.rfind('\n', lan));
  EXPECT_EQ(said, "");
}

using DinputScript = Dinput;

// Parses text as the script; the log of the parse.
std::string parse(const char* text) {
  dinput_input_reset_for_test();
  EXPECT_EQ(tarn::config::config_override_set(tarn::config::TARN_INPUT_SCRIPT, text, 1), 0);
  ziz::testing::CaptureLog log;
  // Called for its side effect: the script is parsed on this first count after the reset, which is
  // why the log capture is opened just before it.
  dinput_script_event_count();
  return log.all();
}

TEST_F(DinputScript, EveryErrorLineAndWhatStaysScheduled) {
  // Parsing stops at the first bad entry and keeps those before it: in "1:A 5-1/1:B 2:C" A stays,
  // B has an empty window and C is not reached. A repeat that does not fit adds none of its
  // presses. Windows include both ends, so "0-127/1" fills all 128 slots, and a count too large
  // for an int is reported as 2147483647.
  struct Case {
    const char* name;
    const char* text;
    int events;
    const char* says;
  } cases[] = {
      {"an empty window", "5-1/1:A", 0,
       "DINPUT8: TARN_INPUT_SCRIPT has the repeat \"5-1/1:A\", whose window is empty (from 5 to 1 every 1). Refusing "
       "rather than scheduling a press that never happens."},
      {"a step of zero", "0-4/0+5:A", 0, "whose window is empty (from 0 to 4 every 0)"},
      {"earlier entries stay", "1:A 5-1/1:B 2:C", 1, "has the repeat \"5-1/1:B\""},
      {"unreadable text", "1:A hello 2:B", 1,
       "DINPUT8: TARN_INPUT_SCRIPT could not be read at \"hello 2:B\" -- expected <time>[+<hold>]:<key> or a repeat "
       "window. NOTHING after it was scheduled."},
      {"a time that is not a number", "nan:A", 0, "could not be read at \"nan:A\""},
      {"a step that is not a number", "0-1/nan:A", 0, "could not be read at \"0-1/nan:A\""},
      {"an infinite hold", "1+inf:A", 0, "could not be read at \"1+inf:A\""},
      {"an infinite window", "f0-inf/1:A", 0, "could not be read at \"f0-inf/1:A\""},
      {"a window past every int", "0-1e9/1e-9:A", 0,
       "DINPUT8: TARN_INPUT_SCRIPT needs 2147483647 more event(s) for \"A\" and only 128 of 128 slot(s) are left. "
       "Refusing rather than cutting off the tail."},
      {"one more than the free events", "0-127/1:A 0:B", 128,
       "needs 1 more event(s) for \"B\" and only 0 of 128 slot(s) are left."},
      {"a key SDL does not know", "1:NoSuchKey", 0,
       "DINPUT8: TARN_INPUT_SCRIPT names the key \"NoSuchKey\", which SDL does not know. Refusing."},
      {"a key with no DIK", "1:PrintScreen", 0,
       "DINPUT8: \"PrintScreen\" has no DirectInput DIK mapping, so the game could never see it. Refusing."},
  };
  for (const Case& c : cases) {
    std::string log = parse(c.text);
    EXPECT_EQ(dinput_script_event_count(), c.events) << c.name;
    EXPECT_NE(log.find(c.says), std::string::npos) << c.name << "\n" << log;
  }
}

TEST_F(DinputScript, TheFourFormsInOrderWithTheirDefaults) {
  std::string log = parse("f300-600/100+5:Space,2:Return\t1+500:A 0-1/0.5:B f10:C");
  // 300, 400, 500 and 600 make four presses, and 0, 0.5 and 1 make three; with the three single
  // entries that is ten. Commas, spaces and tabs all separate entries.
  EXPECT_EQ(dinput_script_event_count(), 4 + 1 + 1 + 3 + 1);
  EXPECT_NE(log.find("DINPUT8: TARN_INPUT_SCRIPT -- \"Space\" repeats 4 time(s), every 100 frame(s) from 300 to 600."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\"B\" repeats 3 time(s), every 0.5 second(s) from 0 to 1."), std::string::npos) << log;
  EXPECT_NE(log.find("DINPUT8: TARN_INPUT_SCRIPT -- 10 scripted key press(es) will be INJECTED; each is reported as "
                     "it fires."),
            std::string::npos);
}

TEST_F(DinputScript, FrameEntriesFollowTheFrameCount) {
  parse("f300-600/100+5:Space f10:C");
  // A hold on a frame entry counts frames: +5 from 300 covers 300 to 304, and without one the hold
  // is 10 frames, 10 to 19 here. The last steps go back to frame 10 to show that state follows the
  // current frame, not the order of entries or earlier reads.
  struct Step {
    long frame;
    std::set<int> down;
  } steps[] = {{299, {}}, {300, {0x39}}, {304, {0x39}}, {305, {}}, {400, {0x39}}, {600, {0x39}},
               {605, {}}, {700, {}},     {10, {0x2E}},  {19, {0x2E}}, {20, {}}};
  ziz::testing::CaptureLog log;
  for (const Step& s : steps) {
    dinput_frames_set_for_test(s.frame);
    guest_fill_bytes(kState, 0, 256);
    dinput_script_apply(&cpu_, kState, 256);
    EXPECT_EQ(down(), s.down) << "frame " << s.frame;
  }
  EXPECT_NE(log.all().find("DINPUT8: INJECTING \"Space\" (DIK 0x39) at t="), std::string::npos);
  // The line ends right after the frame number, without the source tag that direct presses carry.
  EXPECT_NE(log.all().find(", frame 300\n"), std::string::npos) << log.all();
  EXPECT_NE(log.all().find("DINPUT8: released \"Space\" at t="), std::string::npos);
}

TEST_F(DinputScript, SecondEntriesFollowTheInputClockFromItsStart) {
  guest_clock_set_unbounded(1);
  parse("2:Return 3+500:A");
  ziz::testing::CaptureLog log;
  dinput_script_start();
  // Read just after the script's start, so it may be slightly later than the script's own zero.
  // The steps keep clear of the exact press and release times for that reason.
  double t0 = guest_clock_now_s();
  EXPECT_NE(log.all().find("DINPUT8: the script's clock starts NOW; its times are seconds from here."),
            std::string::npos);
  // A hold on a seconds entry is in milliseconds: 3+500 is down at 3.45 and up by 3.6. With no
  // hold given, Return is down at 2.02 and up by 2.15.
  struct Step {
    double at;
    std::set<int> down;
  } steps[] = {{1.9, {}}, {2.02, {0x1C}}, {2.15, {}}, {3.2, {0x1E}}, {3.45, {0x1E}}, {3.6, {}}};
  for (const Step& s : steps) {
    // Moves the guest clock to the wanted moment instead of waiting for it.
    ASSERT_TRUE(guest_clock_skip_idle_to(t0 + s.at));
    guest_fill_bytes(kState, 0, 256);
    dinput_script_apply(&cpu_, kState, 256);
    EXPECT_EQ(down(), s.down) << "t=" << s.at;
  }
  EXPECT_NE(log.all().find("DINPUT8: INJECTING \"Return\" (DIK 0x1c) at t=2.02s, frame 0\n"), std::string::npos)
      << log.all();
  EXPECT_NE(log.all().find("DINPUT8: released \"Return\" at t=2.15s, frame 0\n"), std::string::npos);
}

}  // namespace
