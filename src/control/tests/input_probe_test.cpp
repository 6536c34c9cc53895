// The input probe report over a synthetic game: the pad code names, the
// bounded text it is written with, its refusals, the binding table with its
// census, action lines and states, the cutscene skip boundary, the
// DirectInput wrapper, the player section and the controller list, and a
// report cut by a small buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "probe_world.hpp"
#include "tarn/control/control.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/cutscene.h"
#include "tarn/ui/ui.h"

namespace {

using namespace ziz::host;
using tarn::native::input_probe_report;
using tarn::native::pad_code_name;
using tarn::native::text_put;

// Lays out controllers, bindings, the wrapper and other game state in a synthetic guest world,
// then compares the text of input_probe_report with what that layout must produce. The report
// helper passes a guest CPU, or null when asked, uses a 16384-byte buffer and checks that the
// returned length matches the terminated text. The InputProbe tests build their world before they
// call it, and a later change to the world shows up in the next report. Tests of pad_code_name,
// text_put and the publication count need no world and call those functions directly.
std::string report(std::uint32_t controller, bool with_cpu = true) {
  static char out[16384];
  VexmCpu cpu = probe_cpu();
  std::size_t n = input_probe_report(with_cpu ? &cpu : nullptr, controller, out, sizeof out);
  EXPECT_EQ(n, std::strlen(out));
  return std::string(out, n);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class InputProbe : public ::testing::Test {
 protected:
  // Starting from a reset world means a test sees just the objects it lays out itself. Several
  // tests depend on something being absent, such as the singleton or the wrapper, so leftovers
  // from a neighbour would change their result.
  void SetUp() override { probe_world_reset(); }
};

TEST(PadCodeName, EachTableAndTheNumberedButtons) {
  struct Case {
    std::uint32_t code;
    const char* name;
  } cases[] = {
      {1, "X+"},       {2, "X- "},      {4, "Y- "},    {5, "Z+ LT"},     {6, "Z- RT"},      {16, "S1-"},
      {17, "POV X+"},  {20, "POV Y-"},  {21, "A"},     {28, "Start"},    {30, "RS click"},  {31, "button 10"},
      {52, "button 31"}, {4294967295u, "button 4294967274"},
  };
  // The comparison is exact, so the blank at the end of "X- " matters. Buttons count from code 21:
  // code 31 is button 31 - 21 = 10 and code 52 is button 31. No upper limit applies, so 4294967295
  // gives button 4294967274.
  for (const Case& c : cases) EXPECT_STREQ(pad_code_name(c.code), c.name) << c.code;
}

// In the table, size is the capacity passed in, start the cursor before the call and end the
// cursor after it. One byte is kept for the terminator: with size 8 and start 5 the last text
// index is 6, so "wxyz" is cut to "wx" and the cursor stops at 7.
TEST(TextPut, CutToTheRoomLeftAndCountingOnlyStoredCharacters) {
  struct Case {
    const char* name;
    std::size_t size, start;
    const char* text;
    std::size_t end;
    const char* stored;  // from start
  } cases[] = {
      {"fits", 16, 0, "abc", 3, "abc"},
      {"fills exactly", 4, 0, "abc", 3, "abc"},
      {"cut at the end", 4, 0, "abcdef", 3, "abc"},
      {"appended and cut", 8, 5, "wxyz", 7, "wx"},
      {"already full", 8, 7, "abc", 7, ""},
      {"past the end", 8, 9, "abc", 9, nullptr},
      {"empty text", 8, 2, "", 2, ""},
  };
  for (const Case& c : cases) {
    char out[16];
    // Filling with '#' makes a stray write visible, since none of the texts contains that
    // character.
    std::memset(out, '#', sizeof out);
    // The terminator at the cursor stands for text written earlier. It lets the full and the empty
    // case read back as "" although the call adds nothing.
    out[c.start < sizeof out ? c.start : 0] = 0;
    std::size_t at = c.start;
    text_put(out, c.size, &at, "%s", c.text);
    EXPECT_EQ(at, c.end) << c.name;
    // With the cursor already beyond the capacity there is no stored text to compare. What counts
    // then is that the cursor keeps its value and the guard byte below is intact.
    if (c.stored) {
      EXPECT_STREQ(out + c.start, c.stored) << c.name;
      EXPECT_EQ(out[c.end], 0) << c.name;
    }
    // For the smaller sizes this is the first byte after the capacity. With size 16 there is no
    // such byte in the array, so the last one is used, which the three characters of "fits" do not
    // reach.
    EXPECT_EQ(out[c.size < sizeof out ? c.size : 15], '#') << c.name << ": nothing past the buffer";
  }
  // The extra byte at index 16384 is the guard for a buffer of 16384.
  std::vector<char> big(16384 + 1, '#');
  std::size_t at = 0;
  // A line is 10 characters long, so 2000 of them come to 20000 and overrun the buffer. The cursor
  // must stop at 16383, the place of the terminator, and stay there for the remaining calls.
  for (int i = 0; i < 2000; ++i) text_put(big.data(), 16384, &at, "line %04d\n", i);
  EXPECT_EQ(at, 16383u);
  EXPECT_EQ(std::strlen(big.data()), 16383u);
  EXPECT_EQ(big[16384], '#');
  text_put(nullptr, 16, &at, "x");
  EXPECT_EQ(at, 16383u);
}

TEST_F(InputProbe, WithoutABufferOrRoomItWritesNothing) {
  char out[64];
  VexmCpu cpu = probe_cpu();
  EXPECT_EQ(input_probe_report(&cpu, 0, nullptr, 16384), 0u);
  // The limit is exact: a capacity of 63 is turned down outright, while 64 is enough for a report,
  // even if a cut one.
  EXPECT_EQ(input_probe_report(&cpu, 0, out, 63), 0u);
  EXPECT_GT(input_probe_report(&cpu, 0, out, 64), 0u);
}

TEST_F(InputProbe, AControllerWithoutABindingObjectEndsAtTheRefusal) {
  // Controller 3 is for the report without a CPU further down. The two cases in the table ask for
  // controllers that stay unconstructed or do not exist.
  probe_construct_controller(3);
  struct Case {
    const char* name;
    std::uint32_t controller;
    const char* reason;
  } cases[] = {
      {"not constructed", 0, "REFUSED: the game has not constructed controller 0 yet ([0x00a68f40] is 0)"},
      {"beyond the sixteen", 16, "REFUSED: controller 16 does not exist: the game keeps 16."},
  };
  for (const Case& c : cases) {
    std::string text = report(c.controller);
    EXPECT_EQ(text.rfind("input probe -- frame ", 0), 0u) << c.name;
    EXPECT_TRUE(has(text, c.reason)) << c.name << ": " << text;
    std::string last = "0 of 42 binding rows and 0 of 52 actions could be read for controller " +
                       std::to_string(c.controller) +
                       ". This is the probe saying it cannot see, not the game saying nothing is bound.\n";
    // Comparing the tail shows that nothing follows the refusal. A report shorter than the
    // expected tail makes the subtraction wrap, and substr then throws.
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << c.name;
  }
  // The controller exists here, so the refusal is about the CPU alone. The table's address needs
  // no guest call and is still given.
  std::string no_cpu = report(3, false);
  char tail[200];
  std::snprintf(tail, sizeof tail, "can be asked. The binding table alone is at 0x%08x.\n", probe_table(3));
  EXPECT_TRUE(has(no_cpu, "REFUSED: no guest CPU at this call site, so neither the action map (FUN_00619c40) nor "
                          "the action state (input vtable +0x138)"));
  EXPECT_EQ(no_cpu.substr(no_cpu.size() - std::strlen(tail)), tail);
}

TEST_F(InputProbe, AnEmptyTableCountsNothingAndTheSingletonsAbsenceIsSaid) {
  probe_construct_controller(0);
  std::string text = report(0);
  EXPECT_TRUE(has(text, "controller 0 binding table 0x"));
  EXPECT_TRUE(has(text, "-- 42 rows x 4 slots  (a MASTER set: edited and persisted, copied into 4..7 and 12..15)\n"));
  // A constructed controller with nothing bound is a valid reading of zero, unlike the refusal for
  // a controller that is missing.
  EXPECT_TRUE(has(text, "\n0 of 168 slots populated: 0 row(s) carry a pad binding, 0 carry a keyboard one.\n"));
  // There are more actions than rows, so rows are shared: 52 actions resolve although the table
  // has 42 rows.
  EXPECT_TRUE(has(text, "52 of 52 actions resolve to a row; 0 resolve to none.\n"));
  EXPECT_TRUE(has(text, " 0x00    0  Forward           --        --        --         --        .\n"));
  EXPECT_FALSE(has(text, "DOWN"));
  // Without the singleton the dots in the state column could be taken for released keys. The
  // report therefore says that nothing was asked, and the line that counts actions held down is
  // left out.
  EXPECT_TRUE(has(text, "the input singleton (FUN_005d8920) returned 0, so NO action was asked for its state -- "
                        "the \"state\" column above is not a reading, it is an absence.\n"));
  EXPECT_FALSE(has(text, "read DOWN through"));
}

TEST_F(InputProbe, SlotsStatesAndUnresolvedActions) {
  probe_construct_controller(5);
  // The arguments are controller, row, slot, device and code. As the expected lines show, device 1
  // prints as kb, 2 as mouse, 3 and 12 as pad, and 13 as an unknown kind with a question mark.
  probe_bind(5, 0, 0, 1, 0x1C);
  probe_bind(5, 0, 1, 2, 1);
  probe_bind(5, 0, 2, 3, 21);
  probe_bind(5, 0, 3, 13, 1);
  // Device 0 with a code other than zero still counts as a populated slot. That makes six: four in
  // row 0 and two in row 1.
  probe_bind(5, 1, 0, 0, 5);
  probe_bind(5, 1, 2, 12, 0x30);
  // An action that resolves to no row gets no line of its own and drops out of the totals, so the
  // state count below is out of 51 and not 52.
  probe_action_row(7, kUnresolvedRow);
  probe_singleton(true);
  probe_action_down(1, true);
  std::string text = report(5);
  EXPECT_TRUE(has(text, "controller 5 binding table 0x"));
  // Controller 5 is one of the copies in 4..7, so the heading must not call it a master set.
  EXPECT_FALSE(has(text, "MASTER set"));
  EXPECT_TRUE(has(text, " 0x00    0  Forward           kb1:0x1c  mouse2:0x01 pad3:0x15  ?13:0x01  .\n")) << text;
  EXPECT_TRUE(has(text, " 0x01    1  Backward          --0:0x05  --        pad12:0x30 --        DOWN\n")) << text;
  EXPECT_FALSE(has(text, "\n 0x07 "));
  EXPECT_TRUE(has(text, " 0x2a    0  Forward"));  // action 42 on row 0 again
  // Rows are counted once per kind. Rows 0 and 1 both have a pad slot, and row 0 alone has a
  // keyboard slot.
  EXPECT_TRUE(has(text, "\n6 of 168 slots populated: 2 row(s) carry a pad binding, 1 carry a keyboard one.\n"));
  EXPECT_TRUE(has(text, "51 of 52 actions resolve to a row; 1 resolve to none.\n"));
  EXPECT_TRUE(has(text, "1 of 51 resolved actions read DOWN through input vtable +0x138 at this instant.\n"));
}

TEST_F(InputProbe, TheDirectInputWrapperAndThePadCodeValues) {
  probe_construct_controller(0);
  std::string absent = report(0);
  EXPECT_TRUE(has(absent, "the game's DirectInput wrapper ([0x00a6aafc]) is not constructed, so NO device state "
                          "was read.\n"));
  // With no wrapper the section on pad code values is skipped as well, so the function it calls is
  // not named.
  EXPECT_FALSE(has(absent, "FUN_00627650"));

  probe_wrapper(true);
  std::string idle = report(0);
  char head[96];
  std::snprintf(head, sizeof head, "game DirectInput wrapper 0x%08x: joystick answer mask 0x00000000\n", kWrapper);
  EXPECT_TRUE(has(idle, head));
  // A wrapper that exists but has an empty answer mask is a real reading. The text has to differ
  // from that of the missing wrapper above.
  EXPECT_TRUE(has(idle, "  NO joystick device answered this frame, so every pad binding reads 0 by construction.\n"
                        "  keyboard: none of 256 DIK bytes down\n  registered for binding evaluation: 0\n    NONE --"));
  EXPECT_TRUE(has(idle, "    0 of 52 codes are non-zero -- nothing on this pad is deflected or held\n"));

  guest_write32(kWrapper + 0x129CC, 0x5);  // devices 0 and 2 answered
  // The button bytes start 0x30 into a device block, as 0x520 - 0x4F0 shows, and blocks are 0x110
  // apart. Button 3 is reported with pad code 21 + 3 = 0x18, and button 31 with 0x34.
  guest_fill_bytes(kWrapper + 0x520 + 0x110 * 0 + 3, 0x80, 1);
  // Bit 7 alone decides, so 0x81 is down as well as 0x80.
  guest_fill_bytes(kWrapper + 0x520 + 0x110 * 0 + 31, 0x81, 1);
  guest_fill_bytes(kWrapper + 0x520 + 0x110 * 2 + 0, 0x7F, 1);  // bit 7 clear: up
  guest_fill_bytes(kWrapper + 0x25E4 + 0x01, 0x80, 1);
  guest_fill_bytes(kWrapper + 0x25E4 + 0xFF, 0x80, 1);
  // The full count of 18 is printed, but the list stops after entry 15.
  guest_write32(kWrapper + 0x129C8, 18);
  // A binding object lies 0x18 after its controller, so 0x1000 gives 0x1018. An empty entry must
  // print zero for both and not 0x18.
  guest_write32(kWrapper + 0x129D0, 0x1000);
  probe_pad_code_value(1, -0.25f);
  probe_pad_code_value(31, 1.0f);
  // NaN compares unequal to zero, so it raises the count to 3.
  probe_pad_code_value(52, std::nanf(""));
  std::string busy = report(0);
  char block[96];
  std::snprintf(block, sizeof block, "  device 0 block 0x%08x buttons down: 3(code 0x18) 31(code 0x34)\n",
                kWrapper + 0x4F0);
  EXPECT_TRUE(has(busy, block)) << busy;
  EXPECT_TRUE(has(busy, " buttons down: none of 32\n"));
  EXPECT_TRUE(has(busy, "  keyboard DIK down: 0x01 0xff\n"));
  EXPECT_TRUE(has(busy, "  registered for binding evaluation: 18\n"
                        "    [0] controller 0x00001000 -> binding object 0x00001018\n"
                        "    [1] controller 0x00000000 -> binding object 0x00000000\n"));
  EXPECT_TRUE(has(busy, "    [15] controller"));
  EXPECT_FALSE(has(busy, "    [16] controller"));
  // The expected text ends before the value of code 0x34, because the C library decides whether
  // NaN is printed with a sign.
  EXPECT_TRUE(has(busy, "    0x01 X+             -0.250\n    0x1f button 10      +1.000\n    0x34 button 31      "));
  EXPECT_TRUE(has(busy, "    3 of 52 codes are non-zero\n"));
}

TEST_F(InputProbe, APadCodeCallLeavingNoValueStopsTheRun) {
  probe_construct_controller(0);
  probe_wrapper(true);
  probe_pad_code_leaves_no_value();
  // EXPECT_DEATH runs the report in a child process and looks for the message on its stderr. A
  // call that leaves no value must end the process, so that no made-up number reaches the report.
  EXPECT_DEATH(report(0), "0x00627650 returned no pad code value");
}

TEST_F(InputProbe, ThePromptLabelThePadManagerAndTheHeroHandles) {
  probe_construct_controller(0);
  std::string bare = report(0);
  EXPECT_TRUE(has(bare, "\nprompt label at 0x00a68c18: \"\"  bytes: (empty -- nothing has composed a label)\n\n"
                        "current player: the pad manager is not constructed, so there is no index to read.\n"));
  EXPECT_TRUE(has(bare, "0 of 5 hero handle(s) resolve to an actor.\n"));

  // Bytes outside printable ASCII become dots in the quoted text, while the byte list keeps their
  // values, here 81 and 01.
  probe_label("Press \x81 A\x01");
  probe_pad_manager(true, 5);
  // Handles are 4 bytes apart, so this fills the first and the third and leaves the second at
  // zero. Handle 0x22 gets no actor, so both a zero handle and an unknown one must read
  // UNRESOLVED.
  guest_write32(kHeroHandles, 0x21);
  guest_write32(kHeroHandles + 8, 0x22);
  guest_write32(kFallbackHandle, 0x23);
  probe_actor(0x21, 0x00C0FFEE);
  probe_actor(0x23, 0x00BEEF00);
  std::string text = report(0);
  EXPECT_TRUE(has(text, ": \"Press . A.\"  bytes: 50 72 65 73 73 20 81 20 41 01\n")) << text;
  EXPECT_TRUE(has(text, "current player index 5  (out of 0..3, so the fallback handle is used)\n"));
  EXPECT_TRUE(has(text, "  player   handle 0x00000021 -> actor 0x00c0ffee\n"
                        "  player   handle 0x00000000 -> actor 0x00000000   UNRESOLVED\n"
                        "  player   handle 0x00000022 -> actor 0x00000000   UNRESOLVED\n"));
  // The five handles are four for players and the fallback. Just 0x21 and 0x23 have actors, hence
  // 2 of 5.
  EXPECT_TRUE(has(text, "  fallback handle 0x00000023 -> actor 0x00beef00\n2 of 5 hero handle(s) resolve"));
  // Index 3 is the last one in range, so the remark about the fallback must disappear.
  probe_pad_manager(true, 3);
  EXPECT_TRUE(has(report(0), "current player index 3\n"));
}

TEST_F(InputProbe, TheControllerListMarksTheRequestedTable) {
  for (unsigned c : {0u, 4u, 12u}) probe_construct_controller(c);
  // Row 2 has a keyboard and a pad slot and counts in both columns, while row 3 adds one more pad
  // slot. This gives 3 slots, 2 pad rows and 1 keyboard row.
  probe_bind(4, 2, 0, 1, 0x11);
  probe_bind(4, 2, 1, 3, 21);
  probe_bind(4, 3, 1, 4, 22);
  std::string text = report(4);
  char row[96];
  std::snprintf(row, sizeof row, "    4       0x%08x    3      2         1   <- the table above\n", probe_table(4));
  EXPECT_TRUE(has(text, "\ncontroller  object      slots  pad rows  keyboard rows\n    0       0x"));
  EXPECT_TRUE(has(text, row)) << text;
  // The newline straight after the last zero shows that controller 12 does not carry the arrow of
  // the requested table.
  std::snprintf(row, sizeof row, "   12       0x%08x    0      0         0\n", probe_table(12));
  EXPECT_TRUE(has(text, row));
  EXPECT_TRUE(has(text, "3 of 16 controller objects are constructed.\n"));
  EXPECT_TRUE(has(text, "host: no pad is connected, so every pad binding above is unreachable by construction.\n"));
}

// The report's cutscene skip section, up to the blank line that ends it.
std::string skip_section(const std::string& text) {
  // When the heading is missing, both searches give npos and the result is empty, so a comparison
  // fails with a readable difference. The + 2 keeps the blank line in the section.
  std::size_t from = text.find("cutscene skip input boundary");
  std::size_t to = text.find("\n\n", from);
  return from == std::string::npos || to == std::string::npos ? "" : text.substr(from, to + 2 - from);
}

// The cutscene player's, dialogue's and script audio's lines of a run in
// which nothing played, and the boundary with no conversation object.
constexpr char kQuietSkip[] =
    "Cutscene player: active 0 sequence 0; 0 owned Plotwyn context(s)\n"
    "  input: 0 poll(s), 0 skip edge(s); policy: 0 request(s), 0 invocation(s), 0 completion(s)\n"
    "  work: 0 authored step(s) (0 Plotwyn, 0 event), 0 conversation payload(s); contexts: 0 allocation(s), 0 "
    "inherited, 0 freed\n"
    "  timed events: window inactive owner 0x00000000, refused 0, 0 insertion fault(s)\n"
    "                last event target 0x00000000 descriptor 0x00000000\n"
    "  control release: 0 authored, 0 consumed on the private cutscene timeline\n"
    "  one-step invariant: 0 same-frame, 0 same-guest-time; results "
    "completed/inactive/choice/no-progress/runaway/error 0/0/0/0/0/0\n"
    "  dialogue presentation: 0 ordinary response, 0 ordinary line start(s); skip stopped 0 active voice(s), "
    "suppressed 0 response and 0 line start(s), leaked 0; last line presenter 0x00000000\n"
    "                         manager 0x00000000, last stopped handle 0x00000000\n"
    "  script sound commands: 0 ordinary, 0 silent; last context 0x00000000\n"
    "  boundary: controls released; conversation payload unreadable\n"
    "  boundary rule: an action 20 edge asks the ported cutscene player to finish its control-lock epoch. It drains "
    "only causally owned timed events and Plotwyn fibers; deterministic conversation records are subordinate "
    "payloads and a branch refuses completion.\n\n";

TEST_F(InputProbe, TheCutsceneSkipBoundaryAsTheRetailGameMapsIt) {
  // These are the three banks of player 2: the master set 1, its working copy at 1 + 4 and the
  // menu copy at 1 + 12.
  for (unsigned c : {1u, 5u, 13u}) {
    probe_construct_controller(c);
    probe_bind(c, 17, 0, 1, 1);    // Escape
    probe_bind(c, 17, 2, 3, 28);  // Start on the first pad
  }
  probe_action_row(19, 17);
  probe_action_row(20, 17);
  probe_singleton(true);
  // The first mask has bit 19 set, so action 19 reads DOWN. The second has bit 21 and not bit 20,
  // so action 20 reads up although the mask is not zero.
  probe_skip_masks(0x80000, 0x200000);
  // The whole section is compared, which fixes its wording, the order of its lines and the blank
  // line that ends it.
  EXPECT_EQ(skip_section(report(1)),
            std::string("cutscene skip input boundary -- player 2\n"
                        "  host modal UI capture: no\n"
                        "  retail map: FMV action 19 -> row 17; scripted cinematic action 20 -> row 17  (both Pause)\n"
                        "  master  controller 1 row 17: Escape yes, Start yes\n"
                        "  working controller 5 row 17: Escape yes, Start yes\n"
                        "  menu    controller 13 row 17: Escape yes, Start yes\n"
                        "  publication: Escape 3/3 banks (complete); Start 3/3 banks (complete); 3/3 readable\n"
                        "  FMV mask       0x00080000: action 19 DOWN\n"
                        "  cinematic mask 0x00200000: action 20 up\n") +
                kQuietSkip);
}

TEST_F(InputProbe, TheCutsceneSkipBoundaryWithGapsInTheMapAndTheBanks) {
  // Device 12 still counts as a pad, and a binding counts from whichever slot it sits in, so this
  // bank has both keys.
  probe_construct_controller(1);
  probe_bind(1, 17, 3, 12, 28);  // Start on the last pad
  probe_bind(1, 17, 1, 1, 1);
  // This bank has Escape but no Start, because code 28 on device 13 or on the mouse is not a pad
  // button. Controller 13 is not constructed, which leaves 2 of 3 banks with Escape, 1 with Start
  // and 2 readable.
  probe_construct_controller(5);
  probe_bind(5, 17, 0, 1, 1);
  probe_bind(5, 17, 1, 13, 28);  // not a pad
  probe_bind(5, 17, 2, 2, 28);   // the mouse
  // Action 20 is left on row 20, so the two actions no longer share row 17 and the map is reported
  // as unexpected.
  probe_action_row(19, 17);
  // The singleton exists but no masks are laid out, which must read as UNREADABLE and not as two
  // released actions.
  probe_singleton(true);
  // The forced capture is global state, so it is set back to -1 as soon as the text has been
  // taken, before the comparison.
  tarn::ui::ui_captures_input_set_for_test(1);
  std::string text = skip_section(report(1));
  tarn::ui::ui_captures_input_set_for_test(-1);
  EXPECT_EQ(text,
            std::string("cutscene skip input boundary -- player 2\n"
                        "  host modal UI capture: yes (game DirectInput is intentionally zeroed; Escape closes the "
                        "settings UI, not the cutscene)\n"
                        "  retail map: FMV action 19 -> row 17; scripted cinematic action 20 -> row 20  (UNEXPECTED "
                        "RETAIL MAP)\n"
                        "  master  controller 1 row 17: Escape yes, Start yes\n"
                        "  working controller 5 row 17: Escape yes, Start no\n"
                        "  menu    controller 13 row 17: Escape no, Start no  (UNREADABLE)\n"
                        "  publication: Escape 2/3 banks (MISSING); Start 1/3 banks (MISSING); 2/3 readable\n"
                        "  FMV mask: UNREADABLE at input vtable +0x12c\n"
                        "  cinematic mask: UNREADABLE at input vtable +0x140\n") +
                kQuietSkip)
      << text;
}

TEST(CutsceneSkipPublication, CountsTheReadableBanksThatBindEachKey) {
  using tarn::native::CutsceneSkipPublicationBank;
  struct Case {
    // The first value of a bank says whether it could be read, and the other two are its key
    // bindings. An unreadable bank adds nothing even with both keys set, and a value other than
    // zero counts once: {2, 5, 9} adds one to each total.
    CutsceneSkipPublicationBank banks[3];
    std::uint32_t escape, start, readable;
  } cases[] = {
      {{{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, 3, 3, 3},
      {{{1, 1, 0}, {1, 0, 1}, {0, 0, 0}}, 1, 1, 2},
      {{{0, 1, 1}, {0, 1, 1}, {0, 1, 1}}, 0, 0, 0},
      {{{2, 5, 9}, {0, 0, 0}, {1, 0, 0}}, 1, 1, 2},
  };
  for (const Case& c : cases) {
    tarn::native::CutsceneSkipPublication p = tarn::native::cutscene_skip_publication_classify(c.banks);
    EXPECT_EQ(p.escape, c.escape);
    EXPECT_EQ(p.start, c.start);
    EXPECT_EQ(p.readable, c.readable);
  }
  // A null array of banks is accepted and counts as nothing readable.
  tarn::native::CutsceneSkipPublication none = tarn::native::cutscene_skip_publication_classify(nullptr);
  EXPECT_EQ(none.readable, 0u);
}

TEST_F(InputProbe, ASmallBufferCutsTheReportWhereTheRoomEnds) {
  probe_construct_controller(0);
  probe_wrapper(true);
  // The first line carries the time; what follows it is the same text.
  auto after_first_line = [](const std::string& t) { return t.substr(t.find('\n') + 1); };
  std::string whole = after_first_line(report(0));
  // The sizes run from the smallest capacity accepted up to 4000. The full report has to be longer
  // than 3999 characters, or the length check below would not hold for the last one.
  for (std::size_t size : {64u, 200u, 1000u, 4000u}) {
    // Eight spare bytes after the capacity hold the guard.
    std::vector<char> out(size + 8, '#');
    VexmCpu cpu = probe_cpu();
    std::size_t n = input_probe_report(&cpu, 0, out.data(), size);
    EXPECT_EQ(n, size - 1) << size;
    EXPECT_EQ(out[n], 0) << size;
    EXPECT_EQ(out[size], '#') << size;
    std::string cut(out.data(), n);
    EXPECT_EQ(cut.rfind("input probe -- frame ", 0), 0u) << size;
    // At size 64 the first line and its newline must fit into 63 characters. Without a newline,
    // npos + 1 is 0, the lambda returns the entire cut, and the comparison fails.
    std::string rest = after_first_line(cut);
    EXPECT_EQ(whole.substr(0, rest.size()), rest) << size;
  }
}

}  // namespace
