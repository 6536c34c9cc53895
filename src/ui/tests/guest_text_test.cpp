// The game's fonts, its dialogs' selected row and its texture lookup on the
// guest world: the scale and where it comes from, rounding and saturation,
// loads, reloads and re-derivation, the HD font set, the selected-row
// correction in exact singles, the texture caller probe, and their reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "pellum/cvar.hpp"
#include "tarn/config.h"
#include "tarn/config/settings_store.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/overrides.h"
#include "tarn/native/prompt_glyphs.h"
#include "tarn/ui/guest_ui.h"
#include "ui_world.hpp"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::ui;
using namespace tarn::native;

constexpr std::uint32_t kRecordSize = kFontRecordSize;

// Records lie one after another, so a slot number times the record size gives the offset in the
// table.
std::uint32_t record(std::uint32_t slot) { return kFonts + slot * kRecordSize; }
// A record has 24 bytes ahead of its glyphs and 28 bytes for each glyph: 'A', which is 65, starts
// at 24 + 28 * 65 = 1844.
std::uint32_t glyph(std::uint32_t rec, int g) { return rec + 24 + 28 * static_cast<std::uint32_t>(g); }

// Copying the bytes avoids an unaligned read, and the signed type brings a metric such as -3 back
// as -3.
std::int16_t i16_at(std::uint32_t addr) {
  std::int16_t v;
  std::memcpy(&v, guest_host_ptr(addr), 2);
  return v;
}
std::int32_t i32_at(std::uint32_t addr) {
  std::int32_t v;
  std::memcpy(&v, guest_host_ptr(addr), 4);
  return v;
}
void put_i16(std::uint32_t addr, std::int16_t v) { guest_write_bytes(addr, &v, 2); }
void put_i32(std::uint32_t addr, std::int32_t v) { guest_write_bytes(addr, &v, 4); }

// A font of the game: every byte 0xA5 (the bytes no metric owns stay so),
// header metrics 10, 11, 12, 13, glyphs 'A'..'Z' with metrics 3, 18, 5, -3
// and 15, every other glyph empty.
void lay_out_font(std::uint32_t rec) {
  // The fill must come first, since the metrics are then written over it. In each glyph they take
  // bytes 0 to 7 and 8 to 11, which leaves 12 to 27 at 0xA5.
  guest_fill_bytes(rec, 0xA5, kRecordSize);
  for (int i = 0; i < 4; ++i) put_i16(rec + 4 + 2 * i, static_cast<std::int16_t>(10 + i));
  for (int g = 0; g < kFontGlyphs; ++g) {
    // 26 glyphs draw in each font, the number behind the glyph counts in the logs and reports.
    bool draws = g >= 'A' && g <= 'Z';
    const std::int16_t m[4] = {3, 18, 5, -3};
    for (int i = 0; i < 4; ++i) put_i16(glyph(rec, g) + 2 * i, draws ? m[i] : 0);
    put_i32(glyph(rec, g) + 8, draws ? 15 : 0);
  }
}

// The font loader called for slot of the table at kFonts, the body answering eax.
VexmCpu load(std::uint32_t slot, std::uint32_t eax = 1, std::uint32_t table = kFonts) {
  guest_write32(kLoaderResult, eax);
  return ui_call(tarn_override_font_loader, table, {0x00690000, slot});
}

class GuestText : public ::testing::Test {
 protected:
  // Prompt glyphs off: the metrics they publish have tests of their own.
  void SetUp() override {
    ui_world_reset();
    prompt_glyphs_reset_for_test(0);
  }
  tarn::config::Settings* settings() { return tarn::config::settings_store(); }
  // Sets the configured output only; the text scale setting is left alone, so the automatic scale
  // follows the height.
  void output(std::uint32_t w, std::uint32_t h) {
    settings()->width = w;
    settings()->height = h;
  }
};

TEST_F(GuestText, TheScaleComesFromTheVariableTheSettingOrTheOutput) {
  // The variable wins if it is a finite positive number, then a non-zero setting, then height /
  // 1080. So "2.5" beats a setting of 1.5, and with neither of them 2160 lines give 2.0. Text with
  // something left over such as "2x", or a number too large for a single such as "1e40", counts as
  // no variable at all.
  struct Case {
    const char* variable;
    float setting;
    std::uint32_t height;
    float want;
  } cases[] = {
      {"", 0.0f, 1080, 1.0f},      {"", 0.0f, 2160, 2.0f},      {"", 0.0f, 720, 720.0f / 1080.0f},
      {"", 1.5f, 2160, 1.5f},      {"2.5", 1.5f, 1080, 2.5f},   {"0.75", 0.0f, 2160, 0.75f},
      {"abc", 1.25f, 1080, 1.25f}, {"-1", 0.0f, 2160, 2.0f},    {"0", 0.0f, 1080, 1.0f},
      {"inf", 0.0f, 1080, 1.0f},   {"nan", 1.25f, 1080, 1.25f}, {"1e40", 0.0f, 1080, 1.0f},
      {"2x", 0.0f, 1080, 1.0f},
  };
  for (const Case& c : cases) {
    pellum::cvar::set_arg("text_scale", c.variable);
    settings()->text_scale = c.setting;
    settings()->height = c.height;
    EXPECT_EQ(ui_text_scale(), c.want) << "'" << c.variable << "', " << c.setting << ", " << c.height;
  }
}

TEST_F(GuestText, AVariableThatIsNoPositiveNumberIsIgnoredWithOneLine) {
  ziz::testing::CaptureLog log;
  pellum::cvar::set_arg("text_scale", "big");
  ui_text_scale();
  // The second call meets the same bad text and must stay silent, or the log would gain a line on
  // every query.
  ui_text_scale();
  EXPECT_EQ(log.text(), "[tarn:error] UI TEXT: TARN_TEXT_SCALE \"big\" is not a positive number, so it is ignored.\n");
}

TEST_F(GuestText, MetricsRoundToNearestEvenAndSaturate) {
  struct Case {
    std::int32_t v;
    float scale;
    std::int32_t want;
  };
  // Ties go to the even neighbour: 3 x 1.5 = 4.5 gives 4, but 5 x 1.5 = 7.5 gives 8. Results
  // beyond 16 bits stop at the end of the range instead of wrapping, so 30000 x 2 becomes 32767.
  const Case narrow[] = {
      {3, 1.5f, 4}, {5, 1.5f, 8},  {-3, 1.5f, -4},       {1, 2.5f, 2},           {0, 3.0f, 0},
      {7, 1.0f, 7}, {1, 0.25f, 0}, {30000, 2.0f, 32767}, {-30000, 2.0f, -32768},
  };
  // The 32-bit metric has its own limits: 60000 fits here. The lowest value is written as a
  // subtraction because 2147483648 does not fit an int before the minus sign applies.
  const Case wide[] = {
      {3, 1.5f, 4},
      {30000, 2.0f, 60000},
      {2000000000, 2.0f, 2147483647},
      {-2000000000, 2.0f, -2147483647 - 1},
  };
  for (const Case& c : narrow) {
    FontOriginal font{};
    font.address = record(0);
    // The same value goes into a header metric and a glyph metric, read back at record offset 4 +
    // 2 * 3 = 10 and glyph offset 2 * 2 = 4.
    font.header[3] = font.glyph[7][2] = static_cast<std::int16_t>(c.v);
    write_font_record(&font, c.scale);
    EXPECT_EQ(i16_at(record(0) + 10), c.want) << c.v << " x " << c.scale;
    EXPECT_EQ(i16_at(glyph(record(0), 7) + 4), c.want) << c.v << " x " << c.scale;
  }
  for (const Case& c : wide) {
    FontOriginal font{};
    font.address = record(0);
    // Glyph 255 is the last one, so this also checks the address at the far end of the record.
    font.glyph_wide[255] = c.v;
    write_font_record(&font, c.scale);
    EXPECT_EQ(i32_at(glyph(record(0), 255) + 8), c.want) << c.v << " x " << c.scale;
  }
}

TEST_F(GuestText, At1080LinesFontsStayAsLoadedAndAt2160EveryMetricDoubles) {
  output(1920, 1080);
  lay_out_font(record(0));
  std::vector<std::uint8_t> loaded(kRecordSize);
  guest_memory_try_read(record(0), loaded.data(), kRecordSize);
  VexmCpu cpu = load(0);
  EXPECT_EQ(cpu.gpr[VEXM_EAX], 1u);
  std::vector<std::uint8_t> after(kRecordSize);
  guest_memory_try_read(record(0), after.data(), kRecordSize);
  // At scale 1.0 the whole record is compared, the bytes outside the metrics included.
  EXPECT_EQ(after, loaded);

  // A fresh world in mid-test: the log below must again name a first font, and the output size has
  // to be set after the reset.
  SetUp();
  output(3840, 2160);
  lay_out_font(record(1));
  ziz::testing::CaptureLog log;
  load(1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(i16_at(record(1) + 4 + 2 * i), 2 * (10 + i));
  const std::int16_t doubled[4] = {6, 36, 10, -6};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(i16_at(glyph(record(1), 'M') + 2 * i), doubled[i]);
  EXPECT_EQ(i32_at(glyph(record(1), 'M') + 8), 30);
  // A glyph that draws nothing has zero metrics, and they stay zero at any scale.
  EXPECT_EQ(i16_at(glyph(record(1), 'a')), 0);
  // The bytes no metric owns keep the game's.
  for (std::uint32_t at : {0u, 12u, 20u, 24u + 12u, 24u + 27u, 24u + 28u * 255u + 27u}) {
    EXPECT_EQ(*static_cast<std::uint8_t*>(guest_host_ptr(record(1) + at)), 0xA5) << at;
  }
  EXPECT_EQ(log.text(),
            "[tarn] UI TEXT: scaling every font the game loads by 2.000 (auto, holding the retail 1080p "
            "size, output 3840x2160); first font 26 drawing glyph(s).\n");
}

TEST_F(GuestText, NoTableOrAFailedLoadLeavesTheRecordAlone) {
  output(3840, 2160);
  lay_out_font(record(0));
  // The output would double the metrics, so a value still at 10 shows that the record was not
  // touched.
  load(0, 0);
  EXPECT_EQ(i16_at(record(0) + 4), 10) << "the body answered 0";
  load(0, 1, 0);
  EXPECT_EQ(i16_at(record(0) + 4), 10) << "no table";
}

TEST_F(GuestText, AResolutionChangeReDerivesFromTheUnscaledCopies) {
  output(2880, 1620);  // 1.5
  lay_out_font(record(0));
  lay_out_font(record(3));
  load(0);
  // Slots 0 and 3 are not neighbours, so the count of 2 in the log is of fonts loaded, not of
  // slots passed over.
  load(3);
  EXPECT_EQ(i16_at(glyph(record(0), 'A')), 4) << "3 x 1.5";
  output(1920, 1080);
  ziz::testing::CaptureLog log;
  // The settings changed but no font was loaded again; this call alone has to bring the loaded
  // records to the new scale.
  ui_text_scale_reapply();
  EXPECT_EQ(i16_at(glyph(record(0), 'A')), 3) << "from the copy, not 4 / 1.5";
  EXPECT_EQ(i16_at(glyph(record(3), 'A') + 6), -3);
  EXPECT_EQ(log.text(),
            "[tarn] UI TEXT: output is 1920x1080 now; 2 loaded font(s) re-derived from 1.500 to 1.000 (auto, "
            "holding the retail 1080p size).\n");
  log.clear();
  ui_text_scale_reapply();
  EXPECT_TRUE(log.lines().empty()) << "the same scale changes nothing";
  // A reload takes the game's new metrics as its unscaled copy.
  put_i16(glyph(record(0), 'A'), 9);
  load(0);
  output(3840, 2160);
  ui_text_scale_reapply();
  // 9 doubled is 18; the copy from the first load would have given 6.
  EXPECT_EQ(i16_at(glyph(record(0), 'A')), 18);
}

TEST_F(GuestText, The65thFontIsScaledOnceAndKeepsThatSize) {
  output(2880, 1620);
  // Slots 0 to 63 fill the table of unscaled copies. Slot 64 is still scaled as it loads, but
  // there is no copy to derive it from later.
  for (std::uint32_t slot = 0; slot < 65; ++slot) {
    lay_out_font(record(slot));
    load(slot);
  }
  EXPECT_EQ(i16_at(glyph(record(64), 'A')), 4);
  output(1920, 1080);
  ui_text_scale_reapply();
  // Slot 63 holds the last copy and returns from 4 to 3, which pins the limit at exactly 64.
  EXPECT_EQ(i16_at(glyph(record(63), 'A')), 3);
  EXPECT_EQ(i16_at(glyph(record(64), 'A')), 4) << "past the table";
  ziz::testing::CaptureLog log;
  // The totals include the font past the table: 65 fonts of 26 drawing glyphs make 1690.
  ui_text_scale_report();
  EXPECT_EQ(log.text(),
            "[tarn] UI TEXT: scale 1.000 (auto, holding the retail 1080p size); 65 font(s) scaled, 1690 "
            "drawing glyph(s), 0 font(s) that had none.\n"
            "[tarn] UI TEXT: the HD font set was asked for 0 time(s); the retail answer would have been the "
            "PC set 0 time(s).\n"
            "[tarn] UI TEXT: 1 font(s) loaded past the 64 the port can re-derive; those keep the size of "
            "the resolution they loaded at.\n");
}

TEST_F(GuestText, AFontWithoutGlyphsIsCounted) {
  output(3840, 2160);
  // With every metric zero no glyph counts as drawing. The font still counts as scaled, and also
  // as one that had none.
  guest_fill_bytes(record(0), 0, kRecordSize);
  ziz::testing::CaptureLog log;
  load(0);
  EXPECT_NE(log.text().find("[tarn] UI TEXT: a font loaded with 0 drawing glyph(s) -- scaling it changes nothing.\n"),
            std::string::npos)
      << log.text();
  log.clear();
  ui_text_scale_report();
  EXPECT_NE(log.text().find("1 font(s) scaled, 0 drawing glyph(s), 1 font(s) that had none."), std::string::npos);
}

TEST_F(GuestText, TheGameAlwaysGetsItsHdFontSet) {
  // The game's own answer is 0 twice and 1 once. The caller gets 1 each time, while the report
  // counts the two zeros as the PC set.
  for (std::uint32_t answer : {0u, 1u, 0u}) {
    guest_write32(kTierResult, answer);
    VexmCpu cpu = ui_call(tarn_override_font_tier, 0, {});
    EXPECT_EQ(cpu.gpr[VEXM_EAX], 1u);
  }
  ziz::testing::CaptureLog log;
  ui_text_scale_report();
  EXPECT_NE(log.text().find("UI TEXT: the HD font set was asked for 3 time(s); the retail answer would have been the "
                            "PC set 2 time(s).\n"),
            std::string::npos)
      << log.text();
}

// The selected-row draw of a dialog: the position (x, y, z) at kPosition.
constexpr std::uint32_t kSelectedRow = 0x005EAD9B, kPosition = kWords + 0x40;

// One call of the transform builder: the return address it seems to come from, the title height,
// the row's y position and the two scales passed in.
struct DialogCall {
  std::uint32_t ret, h;
  float y, scale[2];
};

void dialog(const DialogCall& c) {
  guest_write32(kTitleHeight, c.h);
  put_float(kPosition, 10.0f);
  put_float(kPosition + 4, c.y);
  put_float(kPosition + 8, 2.0f);
  // The scales travel as raw float bits because the guest's arguments are 32-bit words. The
  // position goes by address, so a change to z is visible in guest memory afterwards.
  ui_call(tarn_dialog_selection_transform, 0, {kPosition, 0, 0, bits(c.scale[0]), bits(c.scale[1])}, c.ret);
}

float retail(std::uint32_t h) { return dialog_selection_retail_scale(h); }

TEST_F(GuestText, DialogScalesInExactSingles) {
  // The singles nearest 0.0007 and 1.336, in the order the game computes.
  const float slope = 0.0007f, base = 1.336f;
  for (std::uint32_t h : {0u, 480u, 600u, 601u, 1080u, 2160u}) {
    // volatile forces each value into a stored single, so no extra precision is carried into the
    // bit comparison. The held height stops at 600 lines.
    volatile float fh = static_cast<float>(h), held = static_cast<float>(std::min(h, 600u));
    float r = fh * -slope + base, s = held * -slope + base;
    // At 1080 lines the retail scale is 1.336 - 0.756 = 0.580 and the held one 1.336 - 0.420 =
    // 0.916, so the offset is 0.336 * 7 = 2.352. The terms are grouped in this order because
    // another grouping could round to different bits.
    float c = ((base - held * slope) - (base - fh * slope)) * 7.0f;
    EXPECT_EQ(bits(dialog_selection_retail_scale(h)), bits(r)) << h;
    EXPECT_EQ(bits(dialog_selection_scale(h)), bits(s)) << h;
    EXPECT_EQ(bits(dialog_selection_offset_correction(h)), bits(c)) << h;
  }
  // Plain numbers worked out apart from the formula above, so that a mistake shared by both sides
  // would still be caught.
  EXPECT_NEAR(dialog_selection_scale(1080), 0.916f, 1e-6);
  EXPECT_NEAR(dialog_selection_offset_correction(1080), 2.352f, 1e-5);
  // At 600 lines the held and real heights are equal, so the difference is exactly zero and needs
  // no tolerance.
  EXPECT_EQ(dialog_selection_offset_correction(600), 0.0f);
}

TEST_F(GuestText, OnlyTheSelectedRowAtTallOutputsIsCorrected) {
  struct Case {
    const char* name;
    DialogCall call;
    bool corrected;
  } cases[] = {
      {"1080 lines", {kSelectedRow, 1080, -720.0f, {retail(1080), retail(1080)}}, true},
      {"2160 lines", {kSelectedRow, 2160, -720.0f, {retail(2160), retail(2160)}}, true},
      {"within 1e-5 of the retail scale", {kSelectedRow, 1080, -720.0f, {retail(1080) + 9e-6f, retail(1080)}}, true},
      {"another return address", {0x005EAD9C, 1080, -720.0f, {retail(1080), retail(1080)}}, false},
      {"no title height", {kSelectedRow, 0, -720.0f, {retail(1080), retail(1080)}}, false},
      {"600 lines", {kSelectedRow, 600, -720.0f, {retail(600), retail(600)}}, false},
      {"another row position", {kSelectedRow, 1080, -719.0f, {retail(1080), retail(1080)}}, false},
      {"a scale 2e-5 off", {kSelectedRow, 1080, -720.0f, {retail(1080), retail(1080) + 2e-5f}}, false},
      {"another scale", {kSelectedRow, 1080, -720.0f, {1.0f, 1.0f}}, false},
  };
  for (const Case& c : cases) {
    dialog(c.call);
    float want[2] = {c.call.scale[0], c.call.scale[1]};
    float z = 2.0f;
    if (c.corrected) {
      want[0] = want[1] = dialog_selection_scale(c.call.h);
      z += dialog_selection_offset_correction(c.call.h);
    }
    // kDialogSeen holds the scales that reached the game's body, so this checks what was passed
    // on, not just what was computed.
    EXPECT_EQ(guest_read32(kDialogSeen), bits(want[0])) << c.name;
    EXPECT_EQ(guest_read32(kDialogSeen + 4), bits(want[1])) << c.name;
    EXPECT_EQ(bits(guest_float(kPosition + 8)), bits(z)) << c.name;
    EXPECT_EQ(guest_float(kPosition + 4), c.call.y) << c.name;
  }
  ziz::testing::CaptureLog log;
  dialog_selection_scale_report();
  // Selected rows: all but the other return address; refused: the three
  // mismatches (no height and 600 lines are neither).
  EXPECT_EQ(log.text(),
            "[tarn] DIALOG SELECTION: 9 transform-builder call(s), 8 selected-row call(s), 3 "
            "high-resolution correction(s), 3 input mismatch(es) refused.\n");
}

TEST_F(GuestText, TheTextureProbeIsThereOnlyWhenAsked) {
  // The option is cleared first so that a value set outside the test cannot bind the probe;
  // without it, registering binds nothing and the report prints nothing.
  tarn::config::config_override_unset(tarn::config::TARN_TEXTURE_PROBE);
  tarn_texture_probe_register();
  EXPECT_EQ(x86_override_is_bound("Brum2.exe", 0x005972A0, tarn_probe_005972a0), 0);
  {
    ziz::testing::CaptureLog log;
    tarn_texture_probe_report();
    EXPECT_TRUE(log.lines().empty());
  }
  tarn::config::config_override_set(tarn::config::TARN_TEXTURE_PROBE, "1", 1);
  ziz::testing::CaptureLog log;
  tarn_texture_probe_register();
  EXPECT_EQ(x86_override_is_bound("Brum2.exe", 0x005972A0, tarn_probe_005972a0), 1);
  EXPECT_EQ(log.text(),
            "[tarn] TEXTURE PROBE: armed (TARN_TEXTURE_PROBE); overriding Brum2.exe getTexture "
            "0x005972a0\n");
  log.clear();
  // Return addresses 0x00500000 to 0x00500020 are 33 sites for a table of 32, so the last one
  // finds no room.
  for (std::uint32_t i = 0; i < 33; ++i) ui_call(tarn_probe_005972a0, 0, {}, 0x00500000 + i);
  // Sites already in the table go on counting when it is full: these two calls raise the first two
  // sites to 2 and the total to 33 + 2 = 35.
  ui_call(tarn_probe_005972a0, 0, {}, 0x00500000);
  VexmCpu cpu = ui_call(tarn_probe_005972a0, 0, {}, 0x00500001);
  EXPECT_EQ(cpu.gpr[VEXM_ESP], ziz::host::fresh_cpu().gpr[VEXM_ESP]) << "the game's body returned";
  // Neither the 33rd site nor the two repeats add a line.
  EXPECT_EQ(log.lines().size(), 32u) << "a line per new site while the table has room";
  EXPECT_NE(log.text().find("[tarn] TEXTURE PROBE: new caller site 0x0050001f (32 distinct site(s) so far)\n"),
            std::string::npos);
  log.clear();
  tarn_texture_probe_report();
  // One summary line and one line for each of the 32 recorded sites.
  ASSERT_EQ(log.lines().size(), 33u) << log.text();
  EXPECT_EQ(log.text().find("[tarn] TEXTURE PROBE: 35 getTexture call(s) from 32 distinct caller site(s) (TABLE FULL "
                            "-- later sites went unrecorded)\n"
                            "[tarn] TEXTURE PROBE:   return to 0x00500000  x2\n"
                            "[tarn] TEXTURE PROBE:   return to 0x00500001  x2\n"
                            "[tarn] TEXTURE PROBE:   return to 0x00500002  x1\n"),
            0u)
      << log.text();
  // The option is cleared again so that later tests do not find the probe switched on.
  tarn::config::config_override_unset(tarn::config::TARN_TEXTURE_PROBE);
}

}  // namespace
