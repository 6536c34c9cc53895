// The prompt overrides and the stick-axis override on prepared guest
// stacks: fake game functions as test-only overrides (the asset reader,
// the input object, its slot method and the value function), and fixture
// stubs at the overridden addresses that the deferring paths reach through
// x86_guest_body.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "pad_fixture.hpp"
#include "players_fixture.hpp"
#include "prompts_fixture.hpp"
#include "pellum/cvar.hpp"
#include "tarn/config.h"
#include "tarn/config/settings_store.h"
#include "tarn/native/dinput.h"
#include "tarn/native/overrides.h"
#include "tarn/native/player_input.h"
#include "tarn/native/prompt_glyphs.h"
#include "tarn/native/thunks.h"
#include "tarn/ui/prompt_quads.h"
#include "vexmill/x87_ops.h"
#include "log_text.hpp"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace tarn::native;
using namespace ziz::host;

// Each test starts from prompts_world_reset. TearDown drops the virtual pad, its two settings and
// the key-cap art hook, which are process-wide and would otherwise reach tests that use other
// fixtures. The aliases below share this class and serve to give the tests separate suite names.
class Prompts : public ::testing::Test {
 protected:
  void SetUp() override { prompts_world_reset(); }
  void TearDown() override {
    dinput_pad_virtual_reset_for_test(nullptr);
    dinput_pad_reset_for_test();
    pellum::cvar::set_arg("virtual_pad", "");
    pellum::cvar::set_arg("virtual_pad_id", "");
    keycap_label_art_set_for_test(nullptr);
  }
  void pad_player() { prompts_pad_player(); }
};

using PadGlyphs = Prompts;
using PromptRows = Prompts;
using PromptLabels = Prompts;
using DialogPrompts = Prompts;
using StickAxis = Prompts;

// The runs are spread over a 64-entry table that starts as zero, so the gaps, such as controls 11
// to 16, are checked to have no glyph as well. Control 21 opens the last run and gives 128, the
// byte 0x80 that the name tests expect.
TEST_F(PadGlyphs, CodeIsTheWholeTable) {
  struct Run {
    std::uint32_t first, last;
    std::vector<int> glyphs;
  } runs[] = {{1, 4, {148, 147, 146, 145}},     {5, 6, {134, 135}},
              {7, 10, {152, 151, 150, 149}},    {17, 20, {144, 143, 142, 141}},
              {21, 30, {128, 129, 130, 131, 132, 133, 137, 136, 138, 139}}};
  std::vector<int> want(64, 0);
  for (const Run& r : runs) {
    for (std::uint32_t c = r.first; c <= r.last; ++c) want[c] = r.glyphs[c - r.first];
  }
  for (std::uint32_t c = 0; c < 64; ++c) EXPECT_EQ(pad_glyph_code(c), want[c]) << "control " << c;
  // The largest 32-bit value must be turned away by a range check; used as an index it would read
  // far outside a table.
  EXPECT_EQ(pad_glyph_code(0xFFFFFFFF), 0);
}

// The override either writes a one-character string into the game's name buffer and returns its
// address, or hands over to the game's body, seen here as kStubName. Both ways must pop 12 bytes,
// the return address and two arguments, or the caller's stack would drift.
TEST_F(PadGlyphs, AnXboxPadGetsTheGlyphAndEverythingElseTheGamesName) {
  pad_player();
  std::uint32_t buffer = brum2_address(0x00A6AEC8);
  VexmCpu cpu = prompts_call(tarn_override_006281f0, 0, {3, 21});
  EXPECT_EQ(cpu.gpr[VEXM_EAX], buffer);
  EXPECT_EQ(prompts_popped(cpu, 2), 12u);
  EXPECT_EQ(*static_cast<std::uint8_t*>(guest_host_ptr(buffer)), 0x80);
  EXPECT_EQ(*static_cast<std::uint8_t*>(guest_host_ptr(buffer + 1)), 0);
  struct Case {
    const char* name;
    std::uint32_t device, control;
  } deferred[] = {{"device code 2 is no pad slot", 2, 21},
                  {"a slot with no pad", 4, 21},
                  {"a control without a glyph", 3, 11}};
  for (const Case& c : deferred) {
    cpu = prompts_call(tarn_override_006281f0, 0, {c.device, c.control});
    EXPECT_EQ(cpu.gpr[VEXM_EAX], kStubName) << c.name;
    EXPECT_EQ(prompts_popped(cpu, 2), 12u) << c.name;
  }
  prompt_glyph_mark_unavailable(0x80);
  EXPECT_EQ(prompts_call(tarn_override_006281f0, 0, {3, 21}).gpr[VEXM_EAX], kStubName) << "an unavailable glyph";
  // Control 22 has glyph 129, which was not marked unavailable, so this answer depends on the
  // setting and not on the mark made for 0x80 just above.
  prompt_glyphs_reset_for_test(0);
  EXPECT_EQ(prompts_call(tarn_override_006281f0, 0, {3, 22}).gpr[VEXM_EAX], kStubName) << "prompt_glyphs off";
}

TEST_F(PadGlyphs, APadWithoutXboxGlyphsKeepsTheGamesName) {
  for (unsigned c = 0; c < 16; ++c) construct_controller(c);
  game_enumerates();
  StandInPads pads;
  pads.attach(0x1234, 0x5678);
  keyboard_read();
  // These two checks pin down the cause: a pad does sit in slot 0 but is not one for Xbox glyphs.
  // Without them an empty slot would give the same kStubName and the test would prove nothing
  // about the kind of pad.
  ASSERT_EQ(dinput8_controller_host_pad_for_slot(0), 0);
  ASSERT_EQ(dinput_pad_uses_xbox_glyphs(0), 0);
  EXPECT_EQ(prompts_call(tarn_override_006281f0, 0, {3, 21}).gpr[VEXM_EAX], kStubName);
}

TEST_F(PadGlyphs, TheProbeDrawsItsByteInEveryNameAndSaysSoOnce) {
  pad_player();
  tarn::config::config_override_set(tarn::config::TARN_PAD_GLYPH_PROBE, "0x41", 1);
  ziz::testing::CaptureLog log;
  std::uint32_t buffer = brum2_address(0x00A6AEC8);
  // The three controls normally draw 128, 148 and 139, so an 'A' for all of them shows that the
  // probe replaces the glyph after the control has been accepted as one that has a glyph.
  for (std::uint32_t control : {21u, 1u, 30u}) {
    prompts_call(tarn_override_006281f0, 0, {3, control});
    EXPECT_EQ(*static_cast<char*>(guest_host_ptr(buffer)), 'A') << control;
  }
  const std::string line = "PAD-GLYPHS: TARN_PAD_GLYPH_PROBE -- every pad prompt will draw byte 0x41 ('A') instead "
                           "of its glyph. This is a diagnostic; unset it to see the real art.\n";
  std::string all = log.all();
  EXPECT_NE(all.find(line), std::string::npos) << all;
  // The first and last match are at the same place, so three names produced one line.
  EXPECT_EQ(all.find(line), all.rfind(line));
  // Neither SetUp nor TearDown touches this setting, so the test clears it itself before another
  // one runs.
  tarn::config::config_override_set(tarn::config::TARN_PAD_GLYPH_PROBE, "", 1);
}

// Row 4 answers through the two out pointers with device 3 and control 21, the same pair the name
// override turns into glyph 0x80. EAX carries no result on this path, so kStubRow in EAX is a sure
// sign that the game's body ran instead.
TEST_F(PromptRows, ARowAnswersFromTheEntryOfThePadInUse) {
  pad_player();
  std::uint32_t table = controller_table(0);
  guest_fill_bytes(kOuts, 0, 8);
  VexmCpu cpu = prompts_call(tarn_override_006294b0, table, {4, 0, kOuts, kOuts + 4});
  EXPECT_EQ(guest_read32(kOuts), 3u);
  EXPECT_EQ(guest_read32(kOuts + 4), 21u);
  EXPECT_EQ(prompts_popped(cpu, 4), 20u);
  EXPECT_EQ(cpu.gpr[VEXM_EAX], 0xEEEEu) << "EAX is left alone";
  // Null outs are skipped; a row past the table and a row without a pad
  // binding go to the game's slot order.
  EXPECT_EQ(prompts_popped(prompts_call(tarn_override_006294b0, table, {4, 0, 0, 0}), 4), 20u);
  EXPECT_EQ(prompts_call(tarn_override_006294b0, table, {42, 0, kOuts, kOuts + 4}).gpr[VEXM_EAX], kStubRow);
  EXPECT_EQ(prompts_call(tarn_override_006294b0, table, {11, 0, kOuts, kOuts + 4}).gpr[VEXM_EAX], kStubRow);
  // A keyboard player's pad is not the active source.
  std::uint32_t keys = kScratch + 0x2F700;
  // One byte per key, with 0x80 as DirectInput's pressed bit. A single key held down is enough to
  // make the keyboard the source last used, and row 4, which was answered natively above, then
  // goes to the stub.
  guest_fill_bytes(keys, 0, 256);
  *static_cast<std::uint8_t*>(guest_host_ptr(keys + 0x14)) = 0x80;
  tarn::input::player_input_note_keyboard_state(keys, 256);
  EXPECT_EQ(prompts_call(tarn_override_006294b0, table, {4, 0, kOuts, kOuts + 4}).gpr[VEXM_EAX], kStubRow);
}

// The answer is 1 for a pad glyph, 2 for a key cap and 0 when the label is to stay as it is. A key
// cap keeps its name and trades the brackets for the bytes 0x9A and 0x9B. A name may have up to 31
// bytes, and it needs art: any_art and no_art decide that for the whole case.
TEST_F(PromptLabels, LabelsRewriteToGlyphsOrKeyCaps) {
  struct Case {
    const char* name;
    std::string label;
    bool art;
    int want;
    std::string out;
  } cases[] = {
      {"a glyph byte", "[\x85]", false, 1, "\x85"},
      {"a key name with art", "[Esc]", true, 2, "\x9A" "Esc\x9B"},
      {"a key name without art", "[Esc]", false, 0, ""},
      {"three question marks", "[???]", true, 0, ""},
      {"a 31-byte name", "[" + std::string(31, 'K') + "]", true, 2, "\x9A" + std::string(31, 'K') + "\x9B"},
      {"a 32-byte name", "[" + std::string(32, 'K') + "]", true, 0, ""},
      {"a glyph above 152 is a key name", "[\x9B]", true, 0, ""},
      {"a space is not a key cap", "[Left Shift]", true, 0, ""},
      {"no brackets", "Esc", true, 0, ""},
  };
  for (const Case& c : cases) {
    keycap_label_art_set_for_test(c.art ? any_art : no_art);
    char out[128] = "";
    EXPECT_EQ(prompt_label_rewrite(c.label.c_str(), out, sizeof out), c.want) << c.name;
    // After a 0 the output buffer carries no promise, so it is compared for rewrites alone.
    if (c.want) {
      EXPECT_EQ(std::string(out), c.out) << c.name;
    }
  }
  char small[5];
  keycap_label_art_set_for_test(any_art);
  // The rewritten text has five characters and needs a sixth byte for the terminator, one more
  // than the buffer holds.
  EXPECT_EQ(prompt_label_rewrite("[Esc]", small, sizeof small), 0) << "does not fit";
  EXPECT_EQ(prompt_label_rewrite(nullptr, small, sizeof small), 0);
  prompt_glyph_mark_unavailable(0x9A);
  EXPECT_EQ(prompt_label_rewrite("[Esc]", small, 64), 0) << "the key-cap opener is unavailable";
}

TEST_F(PromptLabels, TheOverrideRewritesIntoItsBufferAndCountsItsCallSites) {
  keycap_label_art_set_for_test(any_art);
  // Writes the text with its terminator at a fixed address and points the cell at it, so the label
  // stub returns kLabel until a later line changes the cell.
  auto label = [](const std::string& text) {
    guest_write_bytes(kLabel, text.c_str(), static_cast<std::uint32_t>(text.size() + 1));
    guest_write32(kLabelCell, kLabel);
  };
  label("[Esc]");
  VexmCpu cpu = prompts_call(override_00619e30, 0, {}, 0x00401000);
  ASSERT_NE(prompt_label_buffer(), 0u);
  EXPECT_EQ(cpu.gpr[VEXM_EAX], prompt_label_buffer());
  EXPECT_STREQ(static_cast<const char*>(guest_host_ptr(prompt_label_buffer())), "\x9A" "Esc\x9B");
  label("[" + std::string(130, 'K') + "]");
  EXPECT_EQ(prompts_call(override_00619e30, 0, {}, 0x00401000).gpr[VEXM_EAX], kLabel) << "too long to read: unchanged";
  guest_write32(kLabelCell, 0x7FFF0000);
  EXPECT_EQ(prompts_call(override_00619e30, 0, {}, 0x00401000).gpr[VEXM_EAX], 0x7FFF0000u) << "unreadable: unchanged";
  label("[\x81]");
  // One site was recorded earlier, so these 17 make 18 distinct sites for a table of 16. The first
  // 15 find room and the last two are counted together as calls past the table. Their label holds
  // byte 0x81, a pad glyph, hence the 17 pad labels in the report.
  for (std::uint32_t site = 0; site < 17; ++site) prompts_call(override_00619e30, 0, {}, 0x00402000 + site);
  // Capturing starts after the calls, so the exact comparison below sees the report and nothing
  // logged before it.
  ziz::testing::CaptureLog log;
  prompt_labels_report();
  std::string want = "  Prompt labels: 1 keycap, 17 pad, 2 unchanged; 0 guest buffer allocation failure(s)\n"
                     "        asked for from 16 distinct call site(s) (TABLE FULL -- later sites went unrecorded):\n"
                     "           return to 0x00401000  x3\n";
  for (std::uint32_t site = 0; site < 15; ++site) {
    char line[64];
    std::snprintf(line, sizeof line, "           return to 0x%08x  x1\n", 0x00402000 + site);
    want += line;
  }
  want += "           2 call(s) from sites past the table\n";
  EXPECT_EQ(untagged(log), want);
  // With prompt_glyphs off the game's label stands and counts as unchanged.
  prompt_glyphs_reset_for_test(0);
  label("[Esc]");
  EXPECT_EQ(prompts_call(override_00619e30, 0, {}, 0x00401000).gpr[VEXM_EAX], kLabel) << "prompt_glyphs off";
  log.clear();
  // The counts stand at a single unchanged label although 20 calls came before, so the reset above
  // also started the counters again.
  prompt_labels_report();
  EXPECT_NE(log.all().find("0 keycap, 0 pad, 1 unchanged"), std::string::npos) << log.all();
}

TEST_F(DialogPrompts, TheTutorialCallSiteReadsTheAssetTextForAPadPlayer) {
  pad_player();
  std::uint32_t site = brum2_address(0x005EC066);
  VexmCpu cpu = prompts_call(tarn_override_00629bf0, 0, {7}, site);
  // ESP on entry to the body: one argument and the return address below the fresh stack. The
  // override pops 4 bytes, which leaves the argument for its caller to remove, and passes the
  // reader an ECX 28 bytes above this point, in the caller's part of the stack.
  std::uint32_t slot = fresh_cpu().gpr[VEXM_ESP] - 8;
  EXPECT_EQ(cpu.gpr[VEXM_EAX], 0xA55E7u);
  EXPECT_EQ(cpu.gpr[VEXM_ESP], slot + 4) << "the return address popped";
  EXPECT_EQ(fakes().reader_ecx, slot + 28);
  EXPECT_EQ(fakes().reader_args[0], brum2_address(0x00685CBC));
  EXPECT_EQ(fakes().reader_args[1], brum2_address(0x00681968));
  // The call site must match exactly; a return address one byte further on already gets the game's
  // own lookup.
  EXPECT_EQ(prompts_call(tarn_override_00629bf0, 0, {7}, site + 1).gpr[VEXM_EAX], kStubLookup) << "another site";
  EXPECT_EQ(prompts_call(tarn_override_00629bf0, 0, {7}, 0x26300100).gpr[VEXM_EAX], kStubLookup) << "outside the exe";
  // The decision on its own: the first argument says whether a pad is in use, and with the same
  // site 0 there keeps the PC text.
  EXPECT_EQ(dialog_prompts_use_asset_text(1, site), 1);
  EXPECT_EQ(dialog_prompts_use_asset_text(0, site), 0);
}

// Here the call site matches but no pad does. The report must count that as a PC override and not
// as an unrelated lookup, the group for calls from other places.
TEST_F(DialogPrompts, AKeyboardPlayerKeepsThePcText) {
  for (unsigned c = 0; c < 16; ++c) construct_controller(c);
  keyboard_read();
  EXPECT_EQ(prompts_call(tarn_override_00629bf0, 0, {7}, brum2_address(0x005EC066)).gpr[VEXM_EAX], kStubLookup);
  ziz::testing::CaptureLog log;
  dialog_prompts_report();
  EXPECT_NE(log.all().find("  Tutorial dialog text: 0 controller asset, 1 PC override, 0 unrelated localization "
                           "lookup(s)\n"),
            std::string::npos)
      << log.all();
}

// The reader pops 8 bytes instead of 12, so ESP comes back four too low. Going on would make the
// override return through the wrong stack slot, so it must stop with a message. EXPECT_DEATH runs
// the call in a child process, which keeps the abort away from the other tests.
TEST_F(DialogPrompts, AReaderThatMovesTheStackStopsTheRun) {
  pad_player();
  fakes().reader_pops_wrong = true;
  EXPECT_DEATH(prompts_call(tarn_override_00629bf0, 0, {7}, brum2_address(0x005EC066)),
               "DIALOG-PROMPTS: asset text reader returned with ESP");
}

// Guest memory holds the float as raw bits, so they are copied across and not converted as a
// number.
float value_at(std::uint32_t index) {
  std::uint32_t bits = guest_read32(kValues + 4 * index);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

class StickAxisWorld : public Prompts {
 protected:
  void SetUp() override {
    // The base goes first: its reset clears the fakes, and would wipe the slot answer of 2 that
    // prompts_stick_world sets.
    Prompts::SetUp();
    prompts_stick_world();
  }
};

// Set 1 and slot 2 select controller 6, and a raw -0.4 at scale 1.0 is stored as 0.4 although it
// lies below 0.75. Index 3 sets bit 3 of the flags word. The result goes back twice, in the value
// table and in ST0, and the six arguments stay on the stack for the caller.
TEST_F(StickAxisWorld, APartialDeflectionPassesUngatedAndIsPushed) {
  fakes().raw = -0.4f;
  VexmCpu cpu = prompts_resolve(3, 1.0f);
  EXPECT_EQ(fakes().slot_arg, 5u) << "the player id";
  EXPECT_EQ(fakes().value_ecx, controller_table(6));
  EXPECT_EQ(fakes().value_arg, 77u);
  EXPECT_EQ(guest_read32(kFlags), 1u << 3);
  EXPECT_FLOAT_EQ(value_at(3), 0.4f);
  EXPECT_EQ(cpu.gpr[VEXM_EAX], kValues);
  EXPECT_EQ(prompts_popped(cpu, 6), 4u) << "only the return address";
  EXPECT_EQ(vexm_x87_depth(&cpu.x87), 1);
  // Bits 11 to 13 of the x87 status word hold TOP. A push lowers it by one modulo 8, so from 0 it
  // becomes 7 and the value lands in register 7.
  EXPECT_EQ((vexm_x87_status(&cpu.x87) >> 11) & 7, 7u) << "TOP moved down one";
  EXPECT_EQ(cpu.x87.top, 7u);
  EXPECT_EQ(cpu.x87.tags[7], 0u) << "ST0's register is tagged valid";
  long double st0 = 0;
  vexm_x87_get(&cpu.x87, 0, &st0);
  EXPECT_FLOAT_EQ(static_cast<float>(st0), 0.4f);
  // Zero leaves flags and the value alone and pushes what is stored.
  guest_write32(kFlags, 0);
  fakes().raw = 0;
  // The stored 0.25 comes back as it is, without the scale of 2.0 applied to it.
  cpu = prompts_resolve(5, 2.0f, 0.25f);
  EXPECT_EQ(guest_read32(kFlags), 0u);
  EXPECT_FLOAT_EQ(value_at(5), 0.25f);
  vexm_x87_get(&cpu.x87, 0, &st0);
  EXPECT_FLOAT_EQ(static_cast<float>(st0), 0.25f);
  ziz::testing::CaptureLog log;
  stick_axis_report();
  EXPECT_NE(log.all().find("stick axes: 2 axis resolution(s) native, 1 of them below retail's 0.75 gate; 0 "
                           "button/trigger resolution(s) by the retail body\n"),
            std::string::npos)
      << log.all();
}

// Each case breaks one condition for the native path and must leave flags and the x87 stack
// untouched. The bounds matter because the table has 16 bytes per set: slot 4 of set 1 would be
// offset 32, which is really slot 0 of set 2. The raw 0.9 is not zero, so a call wrongly taken
// natively would show up in the flags.
TEST_F(StickAxisWorld, ButtonsAndOutOfTableCallsRunTheGamesBody) {
  struct Case {
    const char* name;
    std::uint32_t index, set, slot;
    float scale;
    bool controller;
  } cases[] = {
      {"a button (scale 0)", 3, 1, 2, 0.0f, true},
      {"an action index past the flags word", 32, 1, 2, 1.0f, true},
      {"a set index above 3", 3, 4, 2, 1.0f, true},
      {"a slot above 3", 3, 1, 4, 1.0f, true},
      {"no controller in the table", 3, 1, 3, 1.0f, false},
      {"a controller that is not guest memory", 3, 2, 0, 1.0f, false},
  };
  fakes().raw = 0.9f;
  for (const Case& c : cases) {
    guest_write32(brum2_address(0x00A6AC04), c.set);
    fakes().slot_answer = c.slot;
    // One case gets a null pointer and the other, in set 2, a pointer that is not null but lies
    // outside guest memory, so a null test alone does not pass both.
    if (!c.controller) guest_write32(kControllerArray + 16 * c.set + 4 * c.slot, c.set == 2 ? 0x7FFF0000 : 0);
    guest_write32(kFlags, 0);
    VexmCpu cpu = prompts_resolve(c.index, c.scale);
    EXPECT_EQ(cpu.gpr[VEXM_EAX], kStubResolve) << c.name;
    EXPECT_EQ(guest_read32(kFlags), 0u) << c.name;
    EXPECT_EQ(vexm_x87_depth(&cpu.x87), 0) << c.name;
  }
  ziz::testing::CaptureLog log;
  stick_axis_report();
  // All six cases land in the button/trigger count, the out-of-table ones included.
  EXPECT_NE(log.all().find("0 axis resolution(s) native, 0 of them below retail's 0.75 gate; 6 button/trigger"),
            std::string::npos)
      << log.all();
}

TEST_F(StickAxisWorld, AnEmptyValueOrAFullStackStopsTheRun) {
  fakes().value_answers = false;
  EXPECT_DEATH(prompts_resolve(3, 1.0f), "0x00629630 returned no action value");
  fakes().value_answers = true;
  fakes().raw = 0.5f;
  std::uint32_t scale_bits;
  float one = 1.0f;
  std::memcpy(&scale_bits, &one, 4);
  EXPECT_DEATH(
      {
        VexmCpu cpu = fresh_cpu();
        for (std::uint32_t v : {scale_bits, kPlayerId, 77u, 3u, kValues, kFlags, kReturn}) push(cpu, v);
        for (int i = 0; i < 8; ++i) vexm_x87_push(&cpu.x87, i);
        resolve_action(&cpu);
      },
      "x87 stack overflow");
}

// Right after a reset with nothing called, so every count is zero. With no label calls the report
// prints a sentence in place of the list of call sites.
TEST_F(PadGlyphs, ReportsAsGoldenText) {
  ziz::testing::CaptureLog log;
  pad_glyphs_report();
  EXPECT_EQ(untagged(log), "  Xbox prompt names: 0 glyph(s), 0 original name(s); native prompt rendering enabled\n"
                  "  Xbox prompt rows: 0 label read(s) -- 0 answered with the row's pad binding, 0 had none and used "
                  "the game's own slot order\n"
                  "  Prompt labels: 0 keycap, 0 pad, 0 unchanged; 0 guest buffer allocation failure(s)\n"
                  "        asked for by NOBODY in this run -- 0 call(s) reached FUN_00619e30, so nothing here is "
                  "evidence about where a label goes.\n");
}

}  // namespace
