// Controller prompt glyphs on the guest world: key-cap geometry, the glyph
// counts of a range, the string hash, prompt metrics in synthetic font
// records, the stand-in text writer drawing strings through the string
// draw and glyph emitter overrides, the three aborts, the draw boundary
// handing the queued quads and the engine's transform to the GPU, the token
// probe's tables and the reports.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "log_text.hpp"
#include "tarn/gpu/prompt_atlas.h"
#include "tarn/config/settings_store.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/prompt_glyphs.h"
#include "tarn/ui/guest_ui.h"
#include "tarn/ui/prompt_draw.h"
#include "ui_world.hpp"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::ui;
using namespace tarn::native;

constexpr std::uint32_t kColour = 0xFF80C0E0;
// Quads are keyed by vertex array and start vertex. A quad takes four vertices, so the nth one
// drawn after a reset, counting from 0, starts at 100 + 4n.
constexpr std::uint32_t kArrayA = 0x111, kArrayB = 0x222, kBaseVertex = 100;
// The first four values are the label's texture corners and 10 is its width in units, which is why
// a 100-wide cap has its label at 45 to 55.
const tarn_keycap_art kArt{0.25f, 0.5f, 0.75f, 0.625f, 10, 1};

// Gives the same art for whatever text it is asked about, so a key cap is refused only where a
// test swaps this function out.
const tarn_keycap_art* test_art(const std::uint16_t*, std::uint32_t) { return &kArt; }

// "<" and ">" stand for the key-cap markers; bytes from 0x80 are the units
// of that value.
std::vector<std::uint16_t> units(const std::string& text) {
  std::vector<std::uint16_t> u;
  // The cast to unsigned char matters: where char is signed, 0x85 would otherwise widen to 0xFF85
  // and miss the prompt range.
  for (char c : text) u.push_back(c == '<' ? 0x9A : c == '>' ? 0x9B : static_cast<unsigned char>(c));
  return u;
}

// Writes the units with a terminating zero, two bytes each, so a shorter string placed over a
// longer one ends where it should.
void put_units(std::uint32_t at, const std::vector<std::uint16_t>& u) {
  std::vector<std::uint16_t> z = u;
  z.push_back(0);
  guest_write_bytes(at, z.data(), static_cast<std::uint32_t>(2 * z.size()));
}

// Four floats with no padding, so one object matches a 16-byte corner record in guest memory and
// can be copied as raw bytes.
struct Corners {
  float x0, y0, x1, y1;
  bool operator==(const Corners&) const = default;
};
// The stand-in writer's corners for the unit at i: 8 wide on a pitch of 10,
// from y 5 to 23 (so a key cap's unit is 1).
Corners corners_of(std::uint32_t i) { return {10.0f * i, 5, 10.0f * i + 8, 23}; }
// The corners the emitter received on its nth call. The calls are counted across strings until the
// world is reset.
Corners emitted(std::uint32_t call) {
  Corners c;
  guest_memory_try_read(kPromptEmitted + 16 * call, &c, sizeof c);
  return c;
}

class PromptDraw : public ::testing::Test {
 protected:
  // Some tests also call this directly between table cases, because it restores the whole starting
  // state: empty queue, standard label art and a writer at its base vertex.
  void SetUp() override {
    ui_world_reset();
    keycap_label_art_set_for_test(test_art);
    // The corners are looked up by position in the string, spaces included. 1024 records cover the
    // longest string drawn here, 600 units.
    for (std::uint32_t i = 0; i < 1024; ++i) {
      Corners c = corners_of(i);
      guest_write_bytes(kPromptCorners + 16 * i, &c, sizeof c);
    }
    // The sink holds the writer's address at +0 and the text colour at +8; the override reads both
    // before it takes over a string.
    guest_write32(kPromptSink, kPromptWriter);
    guest_write32(kPromptSink + 8, kColour);
    // The writer is recognised by its vtable. Of the array ids at +4 and +8, the index 1 at +16
    // selects the second, so prompt quads are keyed to kArrayB.
    guest_write32(kPromptWriter, kTextBatchVtable);
    guest_write32(kPromptWriter + 4, kArrayA);
    guest_write32(kPromptWriter + 8, kArrayB);
    guest_write32(kPromptWriter + 16, 1);
    guest_write32(kPromptWriter + 20, kBaseVertex);
  }

  // Puts the string in guest memory and enters the string draw through its override, with the
  // string and the sink as its two stack arguments. Returns the CPU state so that a test can check
  // the stack.
  static VexmCpu draw(const std::string& text, std::uint32_t sink = kPromptSink) {
    put_units(kPromptString, units(text));
    return ui_call(tarn_override_005ee780, 0, {kPromptString, sink});
  }
  static std::uint32_t calls() { return guest_read32(kPromptEmitCount); }
  // Which emitter calls had the game's quad collapsed to its first corner.
  static std::set<std::uint32_t> collapsed() {
    // An intercepted character still goes through the game's emitter, but with all its corners at
    // one point: it draws nothing and still uses up its four vertices. The returned set holds
    // emitter call numbers, not positions in the string.
    std::set<std::uint32_t> out;
    for (std::uint32_t i = 0; i < calls(); ++i) {
      Corners c = emitted(i);
      if (c.x1 == c.x0 && c.y1 == c.y0) out.insert(i);
    }
    return out;
  }
  // Removes from the queue the quads whose start vertex lies in the range. The buffer has room for
  // a full queue first, as the call writes before its count is known, and is then cut to that
  // count.
  static std::vector<PromptQuad> take(std::uint32_t array, std::uint32_t start, std::uint32_t count) {
    std::vector<PromptQuad> out(kPromptQuadCapacity);
    out.resize(prompt_quads_take_range(array, start, count, out.data()));
    return out;
  }
};

using PromptDrawDeath = PromptDraw;

// The unit is the height divided by 18, so it is 1 here. The label is centred and at most the
// width less 6 units: at 12 wide it is 6, from 3 to 9, and at 6 wide nothing is left, so both
// edges meet at 3. With the edges reversed, each offset changes sign.
TEST_F(PromptDraw, KeyCapQuadsSpanTheRunWithEndsOfFourUnitsOrHalfTheWidth) {
  struct Case {
    const char* name;
    float first[4], last[4];
    float edges[4];           // left, inner left, inner right, right
    float label_x0, label_x1;
  } cases[] = {
      {"100 wide", {0, 0, 10, 18}, {90, 0, 100, 18}, {0, 4, 96, 100}, 45, 55},
      {"6 wide, under 8 units", {0, 0, 3, 18}, {3, 0, 6, 18}, {0, 3, 3, 6}, 3, 3},
      {"12 wide: the label is squeezed to width - 6 units", {0, 0, 6, 18}, {6, 0, 12, 18}, {0, 4, 8, 12}, 3, 9},
      {"the right edge left of the left", {100, 0, 90, 18}, {10, 0, 0, 18}, {100, 96, 4, 0}, 55, 45},
  };
  namespace atlas = tarn::gpu::prompt_atlas;
  const float frame_u[3][2] = {{0.891602f, 0.920898f}, {0.930664f, 0.936523f}, {0.946289f, 0.975586f}};
  for (const Case& c : cases) {
    PromptQuad q[4];
    keycap_quads(c.first, c.last, &kArt, kColour, q);
    // Pieces 0 to 2 are the frame from left to right, each beginning where the one before ends, so
    // the cap has no gaps. The label is piece 3 and takes its texture from a different source.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(q[i].x0, c.edges[i]) << c.name << " piece " << i;
      EXPECT_EQ(q[i].x1, c.edges[i + 1]) << c.name << " piece " << i;
      EXPECT_NEAR(q[i].u0, frame_u[i][0], 1e-6) << c.name;
      EXPECT_NEAR(q[i].u1, frame_u[i][1], 1e-6) << c.name;
      EXPECT_EQ(q[i].v0, 0.0f) << c.name;
      EXPECT_NEAR(q[i].v1, 0.24f, 1e-6) << c.name;
      EXPECT_EQ(q[i].source, 0) << c.name;
    }
    EXPECT_EQ(q[3].x0, c.label_x0) << c.name;
    EXPECT_EQ(q[3].x1, c.label_x1) << c.name;
    EXPECT_EQ(q[3].u0, kArt.u0);
    EXPECT_EQ(q[3].v1, kArt.v1);
    EXPECT_EQ(q[3].source, 1) << c.name;
    // The code point is 0 for all four pieces; a quad for a single prompt glyph carries that
    // glyph's code point instead.
    for (const PromptQuad& p : q) {
      EXPECT_EQ(p.y0, 0.0f) << c.name;
      EXPECT_EQ(p.y1, 18.0f) << c.name;
      EXPECT_EQ(p.colour, kColour);
      EXPECT_EQ(p.codepoint, 0);
    }
  }
  static_assert(atlas::kKeycapTop == 228);
}

TEST_F(PromptDraw, GlyphsOfARangeAndTheStringHash) {
  struct Glyphs {
    // The accepted counts fit 6n - 2 vertices for n glyphs: 4 is one and 10 is two. 0xFFFFFFFE
    // fits the same formula only if adding 2 wraps round to 0, and it must give no glyphs.
    std::uint32_t vertices, want;
  } glyphs[] = {{4, 1}, {10, 2}, {5, 0}, {0, 0}, {0xFFFFFFFE, 0}};
  for (const Glyphs& g : glyphs) EXPECT_EQ(prompt_draw_glyphs(g.vertices), g.want) << g.vertices;

  // The values are 32-bit FNV-1a with one step for each 16-bit unit. Empty text therefore gives
  // the offset basis 0x811C9DC5.
  struct Hash {
    const char* name;
    std::vector<std::uint16_t> text;
    std::uint32_t want, units;
  } hashes[] = {
      {"A", units("A"), 0xC40BF6CC, 1},
      {"a key cap", {0x9A, 0x45, 0x73, 0x63, 0x9B}, 0xB461BFF7, 5},
      {"empty", {}, 0x811C9DC5, 0},
      {"600 units hash 512", std::vector<std::uint16_t>(600, 'x'), 0, 512},
  };
  std::vector<std::uint16_t> first512(512, 'x');
  // The fourth entry's hash is computed from a string of exactly 512 units, so the case proves
  // that units past 512 change nothing. The index ties this line to the order of the table.
  hashes[3].want = [&] {
    put_units(kPromptString, first512);
    return prompt_string_hash(kPromptString, nullptr);
  }();
  for (const Hash& h : hashes) {
    put_units(kPromptString, h.text);
    std::uint32_t n = 99;
    EXPECT_EQ(prompt_string_hash(kPromptString, &n), h.want) << h.name;
    EXPECT_EQ(n, h.units) << h.name;
  }
  // Address 0 counts as an empty string, and the count is still written: the 99 becomes 0.
  std::uint32_t n = 99;
  EXPECT_EQ(prompt_string_hash(0, &n), 0x811C9DC5u);
  EXPECT_EQ(n, 0u);

  put_units(kPromptString, units("ab\x85"));
  // The second argument limits the scan. The prompt character is the third unit, so a limit of 2
  // does not reach it.
  EXPECT_EQ(string_has_prompt_glyph(kPromptString, 2), 0);
  EXPECT_EQ(string_has_prompt_glyph(kPromptString, 3), 1);
  EXPECT_EQ(string_has_prompt_glyph(0x7FFF0000, 3), 0) << "unreadable";
}

// --- metrics --------------------------------------------------------------------

std::uint32_t record(std::uint32_t slot) { return kFonts + slot * kFontRecordSize; }
// Glyph entries start 24 bytes into a font record and are 28 bytes each.
std::uint32_t glyph_at(std::uint32_t rec, int g) { return rec + 24 + 28 * static_cast<std::uint32_t>(g); }
// Fills the first 12 bytes of an entry: four 16-bit numbers, of which the one at +2 acts as the
// height, then the 32-bit baseline at +8.
void put_glyph(std::uint32_t rec, int g, std::int16_t m0, std::int16_t m1, std::int32_t wide) {
  const std::int16_t m[4] = {m0, m1, 1, 2};
  guest_write_bytes(glyph_at(rec, g), m, sizeof m);
  guest_write_bytes(glyph_at(rec, g) + 8, &wide, 4);
}
struct GlyphMetrics {
  std::int16_t m[4];
  std::int32_t wide;
  bool operator==(const GlyphMetrics&) const = default;
};
GlyphMetrics metrics_of(std::uint32_t rec, int g) {
  GlyphMetrics out;
  guest_memory_try_read(glyph_at(rec, g), out.m, 8);
  guest_memory_try_read(glyph_at(rec, g) + 8, &out.wide, 4);
  return out;
}

// The scale is the commonest capital height over 18; in a tie, the value that first reaches the
// top count wins. With height 20, a cell is 19 * 20 / 18 = 21 high and a cap 25 * 20 / 18 = 28.
// The baselines fit half of the extra height added, rounded down: 16 + (28 - 20) / 2 = 20.
TEST_F(PromptDraw, MetricsFollowTheFontsModalCapitalHeightAndBaseline) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::pair<std::int16_t, std::int32_t>>> glyphs;  // glyph: +2, +8
    GlyphMetrics cell, cap;  // what 0x80 and 0x9A get
  } cases[] = {
      // 20 reaches two first among 22, 20, 20, 22; 16 among 15, 16, 16, 15.
      {"scale 20/18",
       {{'A', {22, 15}}, {'B', {20, 16}}, {'C', {20, 16}}, {'D', {22, 15}}},
       {{21, 21, 21, 0}, 16},
       {{6, 28, 4, 0}, 20}},
      // 19 x 0.5 = 9.5 and 25 x 0.5 = 12.5 round to even.
      {"scale 0.5, ties to even", {{'Q', {9, 30}}, {'R', {9, 30}}, {'x', {0, 30}}}, {{10, 10, 10, 0}, 30},
       {{2, 12, 2, 0}, 31}},
  };
  for (const Case& c : cases) {
    ui_world_reset();
    // An entry of zeros does not draw, so clearing the record leaves only the listed glyphs to
    // vote on the height and baseline.
    guest_fill_bytes(record(0), 0, kFontRecordSize);
    for (const auto& [g, m] : c.glyphs) put_glyph(record(0), g, 3, m.first, m.second);
    ziz::testing::CaptureLog log;
    prompt_glyph_publish_metrics(record(0));
    EXPECT_EQ(metrics_of(record(0), 0x80), c.cell) << c.name;
    EXPECT_EQ(metrics_of(record(0), 0x98), c.cell) << c.name;
    EXPECT_EQ(metrics_of(record(0), 0x9A), c.cap) << c.name;
    EXPECT_EQ(metrics_of(record(0), 0x9B), c.cap) << c.name;
    EXPECT_EQ(metrics_of(record(0), 0x8C), GlyphMetrics{}) << c.name << ": no cell";
    EXPECT_EQ(metrics_of(record(0), 0x99), GlyphMetrics{}) << c.name << ": no cell";
    // The range 0x80 to 0x9B has 28 code points; without 0x8C and 0x99, which have no cell, 26 are
    // published.
    EXPECT_NE(log.text().find("PROMPT METRICS: published 26 cell(s) into font record 0x24000000"), std::string::npos)
        << log.text();
  }
}

TEST_F(PromptDraw, ACodePointTheFontDrawsIsLeftAloneAndNoCapitalsPublishNothing) {
  guest_fill_bytes(record(0), 0, kFontRecordSize);
  put_glyph(record(0), 'A', 3, 18, 15);
  // Two ways for a font to own a code point: 0x85 has only its first number set and 0x9B only its
  // height. Either one is enough to leave the entry alone.
  put_glyph(record(0), 0x85, 7, 0, 0);
  put_glyph(record(0), 0x9B, 0, 4, 0);
  const GlyphMetrics own = metrics_of(record(0), 0x85);
  ziz::testing::CaptureLog log;
  prompt_glyph_publish_metrics(record(0));
  EXPECT_EQ(metrics_of(record(0), 0x85), own);
  // Availability is global and not kept per font: one font that draws 0x85 takes its cell away
  // everywhere. That also leaves 26 - 2 = 24 cells to publish.
  EXPECT_EQ(prompt_glyph_available(0x85), 0);
  EXPECT_EQ(prompt_glyph_cell(0x85), nullptr);
  EXPECT_EQ(prompt_glyph_available(0x9B), 0);
  EXPECT_NE(prompt_glyph_cell(0x80), nullptr);
  EXPECT_EQ(log.text(),
            "[tarn] PROMPT METRICS: 2 of the port's codepoints already draw in this font ( 0x85 0x9b ) -- left alone "
            "and globally unavailable to native prompt labels.\n"
            "[tarn] PROMPT METRICS: published 24 cell(s) into font record 0x24000000 at its capital height 18 "
            "(scale 1.000) and modal baseline 15 (metrics only, no UVs).\n");

  // A vote needs a capital with both a height and a baseline. Lower case alone never votes, and a
  // baseline of 0 disqualifies the capitals.
  for (const char* name : {"lower case only", "capitals without a baseline"}) {
    guest_fill_bytes(record(1), 0, kFontRecordSize);
    bool lower = name[0] == 'l';
    for (int g = lower ? 'a' : 'A'; g <= (lower ? 'z' : 'Z'); ++g) put_glyph(record(1), g, 3, 18, lower ? 15 : 0);
    log.clear();
    prompt_glyph_publish_metrics(record(1));
    EXPECT_EQ(metrics_of(record(1), 0x80), GlyphMetrics{}) << name;
    EXPECT_EQ(log.text(),
              "[tarn] PROMPT METRICS: font has no non-zero capital height and baseline among its drawing glyphs -- "
              "publishing nothing rather than sizing prompt art against a guessed line.\n")
        << name;
  }
  log.clear();
  prompt_glyph_metrics_report();
  // Three records were published to: the first font once and the second twice, and both visits to
  // the second found nothing usable.
  EXPECT_EQ(log.text(),
            "[tarn]   Prompt metrics: 24 cell(s) published over 3 font record(s); 2 had no evidenced capitals and "
            "baseline, 1 had a codepoint of ours already drawing\n");
}

// Publishing has to follow the text scaling. At 2160 lines the height 9 is doubled to 18, so a
// cell is 19 high; publishing first would have sized it from 9.
TEST_F(PromptDraw, TheFontLoaderPublishesTheMetricsWhileGlyphsAreOn) {
  for (int glyphs : {1, 0}) {
    ui_world_reset();
    prompt_glyphs_reset_for_test(glyphs);
    tarn::config::settings_store()->height = 2160;
    guest_fill_bytes(record(2), 0, kFontRecordSize);
    put_glyph(record(2), 'A', 3, 9, 15);
    guest_write32(kLoaderResult, 1);
    ui_call(tarn_override_font_loader, kFonts, {0x00690000, 2});
    EXPECT_EQ(metrics_of(record(2), 0x80).m[1], glyphs ? 19 : 0) << "capital height 18 after the doubling";
    if (!glyphs) continue;
    // A resolution change re-derives the font from its copy and publishes again.
    tarn::config::settings_store()->height = 1080;
    ui_text_scale_reapply();
    // At 1080 lines the capital is 9 high again, the scale is 0.5, and 9.5 rounds to the even 10.
    EXPECT_EQ(metrics_of(record(2), 0x80).m[1], 10) << "capital height 9";
    // The font's own glyph is back at its loaded size, so changing resolution repeatedly does not
    // pile up scaling.
    EXPECT_EQ(metrics_of(record(2), 'A').m[1], 9);
  }
}

// --- the glyph loop ----------------------------------------------------------------

TEST_F(PromptDraw, StringsDrawTheirPromptCharactersAsQuadsKeyedToTheirVertices) {
  const std::string k31 = std::string(31, 'K'), k32 = std::string(32, 'K');
  // Three results are counted separately. A space makes no emitter call, so "A, prompt, space, B"
  // gives 3 calls with call 1 collapsed. A key cap collapses each of its characters, markers
  // included, but queues four quads however long it is: 31 letters make 33 calls and 4 quads.
  struct Case {
    const char* name;
    std::string text;
    std::function<void()> setup;
    std::uint32_t calls;
    std::set<std::uint32_t> collapsed;
    std::uint32_t queued;
  } cases[] = {
      {"a key cap", "<Esc>", {}, 5, {0, 1, 2, 3, 4}, 4},
      {"a glyph between letters", "A\x85 B", {}, 3, {1}, 1},
      {"31 units lettered", "<" + k31 + ">", {}, 33, [] {
         std::set<std::uint32_t> all;
         for (std::uint32_t i = 0; i < 33; ++i) all.insert(i);
         return all;
       }(), 4},
      {"32 units keep the game's text", "<" + k32 + ">", {}, 34, {}, 0},
      {"a closer without its run", "A>", {}, 2, {}, 0},
      {"no code point", "Plain text", {}, 9, {}, 0},
      {"glyphs off", "\x85<Esc>", [] { prompt_glyphs_reset_for_test(0); }, 6, {}, 0},
      {"an unavailable glyph", "\x85", [] { prompt_glyph_mark_unavailable(0x85); }, 1, {}, 0},
      {"a glyph without a cell", "\x8C", {}, 1, {}, 0},
      {"no label art", "<Esc>", [] {
         keycap_label_art_set_for_test([](const std::uint16_t*, std::uint32_t) -> const tarn_keycap_art* {
           return nullptr;
         });
       }, 5, {}, 0},
      {"another writer", "\x85", [] { guest_write32(kPromptWriter, kTextBatchVtable + 4); }, 1, {}, 0},
      {"a queue without room", "<Esc>", [] {
         // With 509 quads queued, 3 of the 512 places are free and a cap needs 4. The whole string
         // then stays as the game drew it; no part of a cap is queued.
         std::vector<PromptQuad> fill(509);
         prompt_quads_put({1, 1}, fill.data(), 509);
       }, 5, {}, 509},
  };
  for (const Case& c : cases) {
    SetUp();
    // The case's change has to come after SetUp, which would undo it.
    if (c.setup) c.setup();
    VexmCpu cpu = draw(c.text);
    // The stack pointer matches a fresh CPU only if the callee removed its two 4-byte arguments.
    // An override that fails to do so would leave the game's stack shifted.
    EXPECT_EQ(cpu.gpr[VEXM_ESP], ziz::host::fresh_cpu().gpr[VEXM_ESP]) << c.name << ": the writer popped its 8";
    EXPECT_EQ(calls(), c.calls) << c.name;
    EXPECT_EQ(collapsed(), c.collapsed) << c.name;
    EXPECT_EQ(prompt_quads_pending(), c.queued) << c.name;
    for (std::uint32_t i = 0; i < calls(); ++i) {
      if (c.collapsed.count(i)) continue;
      EXPECT_EQ(emitted(i).x1, emitted(i).x0 + 8) << c.name << ": call " << i << " kept the game's quad";
    }
  }
}

// The start vertex counts emitted quads, while the corners follow the position in the string. The
// space makes the two differ: the opener is the third quad, at 100 + 4 * 2 = 108, but the fourth
// character, at x 30.
TEST_F(PromptDraw, AKeyCapsQuadsTakeTheFirstCharactersVertexKeyAndCorners) {
  draw("Go <Esc>");
  // G and o wrote a quad each before the opener, whose start vertex is 108.
  EXPECT_EQ(take(kArrayB, kBaseVertex, 8).size(), 0u);
  // A range of one vertex is enough to get all four quads, because the whole cap is keyed to the
  // opener's start vertex.
  std::vector<PromptQuad> q = take(kArrayB, kBaseVertex + 8, 1);
  ASSERT_EQ(q.size(), 4u);
  // The cap runs from the opener's left edge, 10 * 3 = 30, to the closer's right edge, 10 * 7 + 8
  // = 78.
  const float first[4] = {30, 5, 38, 23}, last[4] = {70, 5, 78, 23};
  PromptQuad want[4];
  keycap_quads(first, last, &kArt, kColour, want);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(std::memcmp(&q[i], &want[i], sizeof want[i]), 0) << i;
  EXPECT_EQ(q[0].x0, 30.0f);
  EXPECT_EQ(q[2].x1, 78.0f);

  draw("\x85");  // after seven quads
  // Collapsed quads move the cursor on as well: G, o and the five characters of the cap put this
  // string at 100 + 4 * 7 = 128. Its corners start from position 0 again.
  q = take(kArrayB, kBaseVertex + 28, 1);
  ASSERT_EQ(q.size(), 1u);
  const TarnPromptCell* cell = prompt_glyph_cell(0x85);
  const PromptQuad glyph{0, 5, 8, 23, cell->u0, cell->v0, cell->u1, cell->v1, kColour, 0x85, 0, 0};
  EXPECT_EQ(std::memcmp(&q[0], &glyph, sizeof glyph), 0);
}

// The plan covers at most 512 units, so 600 letters run past it. The prompt at position 0 is still
// replaced, and the calls beyond the plan go through with the game's own quads.
TEST_F(PromptDraw, AnEmitterCallPastThePlanIsADesyncAndRunsTheGameAlone) {
  std::string text(600, 'a');
  text[0] = '\x85';
  ziz::testing::CaptureLog log;
  draw(text);
  draw(text);
  EXPECT_EQ(calls(), 1200u);
  // Call numbers run on across the two strings, so the second one begins at call 600.
  EXPECT_EQ(collapsed(), (std::set<std::uint32_t>{0, 600}));
  const std::string desync =
      "[tarn:error] PROMPT DRAW: quad/wchar DESYNC -- predicted 512 quad(s) for this string, the emitter produced "
      "600. The cursor model is wrong, so an interception may have hit the wrong glyph.\n";
  // The error is logged for the first desync only, while the report below counts both, with 2 *
  // 512 = 1024 quads predicted.
  EXPECT_NE(log.text().find(desync), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find(desync), log.text().rfind(desync)) << "said once";
  log.clear();
  prompt_draw_report();
  EXPECT_NE(log.text().find("2 quad(s) intercepted for the port out of 1200 the emitter produced for our strings "
                            "(1024 predicted); 2 desync(s);"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("PROMPT DRAW: the quad/wchar cursor DESYNCED"), std::string::npos);
}

TEST_F(PromptDrawDeath, AWriterWithoutAReadableVertexCursorStopsTheRun) {
  // The index is scaled by 4 to find the array id, and 0x20000000 * 4 is 2 GiB, which lands on
  // memory that cannot be read. The vtable is still right, so the string is accepted before the
  // read fails.
  guest_write32(kPromptWriter + 16, 0x20000000);  // its array id 2 GiB away
  // The draw runs in the death test's child process, so neither the abort nor any state it changed
  // reaches this one.
  EXPECT_DEATH(draw("\x85"),
               "PROMPT DRAW: the text writer at ECX 2631d000 has no readable vertex cursor; the batch model is "
               "wrong, so no quad can be placed by the draw that submits it\\.");
}

TEST_F(PromptDrawDeath, ALabelLostBetweenPlanAndDrawStopsTheRun) {
  // The override asks for the art twice: while planning and again while drawing. Refusing only the
  // second request breaks what the plan relied on. The counter is static because a lambda with
  // captures cannot become a plain function pointer.
  keycap_label_art_set_for_test([](const std::uint16_t*, std::uint32_t) -> const tarn_keycap_art* {
    static int asked = 0;
    return ++asked == 1 ? &kArt : nullptr;
  });
  EXPECT_DEATH(draw("<Esc>"),
               "PROMPT DRAW: a keycap run the plan accepted has no label art at draw time; the cursor model is "
               "wrong\\.");
}

TEST_F(PromptDrawDeath, QueueRoomLostInsideAStringStopsTheRun) {
  keycap_label_art_set_for_test([](const std::uint16_t*, std::uint32_t) -> const tarn_keycap_art* {
    static int asked = 0;
    // The second request comes at draw time, after the plan found room for the cap. Filling the
    // queue to its last free place there takes that room away in the middle of the string.
    if (++asked == 2) {
      std::vector<PromptQuad> fill(kPromptQuadCapacity);
      prompt_quads_put({7, 7}, fill.data(), prompt_quads_available());
    }
    return &kArt;
  });
  EXPECT_DEATH(draw("<Esc>"),
               "PROMPT DRAW: reserved queue capacity was lost inside one synchronous retail string; atomic "
               "interception cannot continue\\.");
}

// Each draw meets a different obstacle, except the last two, which both find the queue full. The
// six code points are one in each of the first four strings plus the two markers of the cap. Only
// three strings are distinct, because the single glyph is drawn three times.
TEST_F(PromptDraw, RefusedStringsAreCountedByCause) {
  draw("\x8C");
  guest_write32(kPromptWriter, 0);
  draw("\x85");
  guest_write32(kPromptWriter, kTextBatchVtable);
  // The colour word sits on a page the host cannot read.
  const std::uint32_t page = kPromptArea + kPromptAreaSize, sink = page - 8;
  guest_write32(sink, kPromptWriter);
  ASSERT_EQ(guest_memory_protect(page, 0x1000, PROT_NONE), 0);
  draw("\x85", sink);
  // Access has to come back, because guest memory outlives this test and others may touch the
  // page.
  ASSERT_EQ(guest_memory_protect(page, 0x1000, PROT_READ | PROT_WRITE), 0);
  std::vector<PromptQuad> fill(kPromptQuadCapacity);
  prompt_quads_put({1, 1}, fill.data(), kPromptQuadCapacity);
  draw("\x85");
  draw("<Esc>");
  ziz::testing::CaptureLog log;
  prompt_draw_report();
  EXPECT_EQ(ziz::host::untagged(log),
            "PROMPT DRAW: 5 string(s) reached the glyph loop, 5 carried prompt codepoint(s) (0x80..0x9b), 6 "
            "codepoint(s) total, 0 carried some other non-ASCII wchar\n"
            "PROMPT DRAW: 3 distinct string(s) dumped\n"
            "PROMPT DRAW: 5 super-call(s) of the glyph loop\n"
            "PROMPT DRAW: 0 quad(s) intercepted for the port out of 0 the emitter produced for our strings (0 "
            "predicted); 0 desync(s); 1 whole string(s) kept stock because a codepoint was not private, 1 because "
            "the engine batch color was unreadable, 2 because the frame queue lacked capacity, 1 because the writer "
            "was not the text batch\n"
            "PROMPT DRAW: 0 keyboard key(s) drawn whole from shared art\n");
}

TEST_F(PromptDraw, TheCensusDumpsEachNewStringOnceUpTo96) {
  ziz::testing::CaptureLog log;
  put_units(kPromptString, units("A\x85\xE9"));
  // In the dump a prompt character prints as # and any other non-ASCII unit as ?. The second call
  // with the same text is counted but not dumped.
  prompt_string_census(kPromptString);
  prompt_string_census(kPromptString);
  EXPECT_EQ(log.text(), "[tarn] PROMPT DRAW: string at guest 0x26310000 wchars: 0041 0085 00e9  = \"A#?\"\n");
  // With the two calls above this makes 102 strings. The first text holds one of the 96 slots, so
  // s0 to s94 fill the rest and the last five go undumped.
  for (int i = 0; i < 100; ++i) {
    put_units(kPromptString, units("s" + std::to_string(i)));
    prompt_string_census(kPromptString);
  }
  // Address 0 is not counted as a string; the total stays at 102.
  prompt_string_census(0);
  log.clear();
  prompt_string_census_report();
  EXPECT_EQ(ziz::host::untagged(log),
            "PROMPT DRAW: 102 string(s) reached the glyph loop, 2 carried prompt codepoint(s) (0x80..0x9b), 2 "
            "codepoint(s) total, 2 carried some other non-ASCII wchar\n"
            "PROMPT DRAW: 96 distinct string(s) dumped (SLOTS FULL -- later distinct strings went undumped, so this "
            "list is not the whole set)\n");

  // The report's closing line depends on why no prompt was seen: no text at all, glyphs switched
  // off, or text without code points.
  struct Case {
    const char* name;
    int strings, glyphs;  // glyphs: 1 on, 0 off
    const char* text, * last;
  } cases[] = {
      {"nothing drew", 0, 1, "", "PROMPT DRAW: ZERO strings seen -- either nothing drew text in this run or the "
                                 "override never armed."},
      {"glyphs off", 1, 0, "\x85", "PROMPT DRAW: native prompt glyphs were DISABLED for this run"},
      {"plain text only", 1, 1, "abc", "PROMPT DRAW: native prompt glyphs were enabled and text drew, yet no prompt "
                                       "codepoint reached the glyph loop."},
      {"a code point", 1, 1, "\x85", "PROMPT DRAW: 1 distinct string(s) dumped"},
  };
  for (const Case& c : cases) {
    ui_world_reset();
    prompt_glyphs_reset_for_test(c.glyphs);
    put_units(kPromptString, units(c.text));
    for (int i = 0; i < c.strings; ++i) prompt_string_census(kPromptString);
    log.clear();
    prompt_string_census_report();
    std::string lines = ziz::host::untagged(log);
    // Searching back from the character before the final newline finds the break in front of the
    // last line. If there is none, npos + 1 wraps to 0 and the whole text is taken.
    std::string last = lines.substr(lines.rfind('\n', lines.size() - 2) + 1);
    EXPECT_EQ(last.rfind(c.last, 0), 0u) << c.name << "\n" << lines;
  }
}

// --- the draw boundary ---------------------------------------------------------------

struct Rendered {
  std::vector<PromptQuad> quads;
  float matrix[16];
  int calls;
  int answer = 1;
};
// The render hook is a plain function pointer, so what it receives has to be kept in a global; the
// test that uses it resets it first.
Rendered g_rendered;
// Copies the quads and the matrix, so the checks do not depend on the caller's buffers after the
// call. The answer stands for the GPU path: 1 accepts the quads, 0 refuses them.
int record_render(const PromptQuad* quads, unsigned n, const float matrix[16]) {
  ++g_rendered.calls;
  g_rendered.quads.assign(quads, quads + n);
  std::memcpy(g_rendered.matrix, matrix, sizeof g_rendered.matrix);
  return g_rendered.answer;
}

// Has the engine compute one transform of the given kind for a context. A uniform scale with w
// left at 1 makes the product easy to check: the scales simply multiply.
void compute(std::uint32_t context, std::uint32_t kind, float scale) {
  float m[16] = {scale, 0, 0, 0, 0, scale, 0, 0, 0, 0, scale, 0, 0, 0, 0, 1};
  guest_write_bytes(kMatrices, m, sizeof m);
  guest_write32(kMatrixAt, kMatrices);
  ui_call(ui_transform_compute_matrix, context, {kind, kMatrixWord});
}

TEST_F(PromptDraw, TheDrawOfARangeHandsItsQuadsAndTheEnginesTransformToTheGpu) {
  g_rendered = Rendered{};
  prompt_glyph_render_set_for_test(record_render);
  // At +0x1F0 the context holds its current vertex array. Quads are matched against it as well as
  // against the vertex range.
  guest_write32(kPromptContext + 0x1F0, kArrayB);
  compute(kPromptContext, 1, 2);   // world
  compute(kPromptContext, 14, 3);  // view
  compute(kPromptContext, 0, 5);   // projection
  draw("A<Esc>");                  // the key cap at start vertex 104
  // The primitives form a strip, so n of them cover n + 2 vertices; the call removes its three
  // 4-byte arguments itself.
  auto nonindexed = [](std::uint32_t context, std::uint32_t primitives, std::uint32_t start) {
    VexmCpu cpu = ui_call(prompt_glyph_batch_draw_nonindexed, context, {4, primitives, start});
    EXPECT_EQ(cpu.gpr[VEXM_ESP], ziz::host::fresh_cpu().gpr[VEXM_ESP]) << "the engine popped its 12";
  };
  // The A was the first quad, so the cap starts at 104, one vertex past this range. Moving the
  // start by one brings it in, and all four quads are handed over together.
  nonindexed(kPromptContext, 2, 100);  // vertices 100..103
  EXPECT_EQ(g_rendered.calls, 0);
  ui_call(prompt_glyph_batch_update_context_state, kPromptContext, {});
  EXPECT_EQ(prompt_quads_pending(), 4u) << "a state update outside a draw takes nothing";
  nonindexed(kPromptContext, 2, 101);  // 101..104
  ASSERT_EQ(g_rendered.calls, 1);
  ASSERT_EQ(g_rendered.quads.size(), 4u);
  EXPECT_EQ(g_rendered.quads[3].source, 1);
  // 2 * 3 * 5 = 30 shows that all three transforms reached the renderer.
  EXPECT_EQ(g_rendered.matrix[0], 30.0f) << "world x view x projection";
  EXPECT_EQ(g_rendered.matrix[15], 1.0f);
  EXPECT_EQ(prompt_quads_pending(), 0u);

  draw("\x85");  // at 124
  guest_write32(kPromptContext + 0x1F0, kArrayA);
  // The 32 vertices from 100 to 131 include 124, so only the different vertex array keeps this
  // quad in the queue.
  nonindexed(kPromptContext, 30, 100);
  EXPECT_EQ(prompt_quads_pending(), 1u) << "another vertex array";
  guest_write32(kPromptContext + 0x1F0, kArrayB);
  compute(kPromptContext + 4, 1, 1);  // the transform now belongs to another context
  // The quad is taken from the queue and then dropped for lack of a matching transform. It is not
  // kept for a later draw, which is why the report counts this refusal once and the GPU's refusal
  // separately.
  nonindexed(kPromptContext, 30, 100);
  EXPECT_EQ(g_rendered.calls, 1);
  draw("\x85");
  // Ownership of the transform moved to the other context above, so all three kinds are computed
  // again to get as far as the GPU's own refusal.
  compute(kPromptContext, 1, 2), compute(kPromptContext, 14, 3), compute(kPromptContext, 0, 5);
  g_rendered.answer = 0;
  nonindexed(kPromptContext, 30, 100);
  EXPECT_EQ(g_rendered.calls, 2);
  draw("\x85");
  nonindexed(0x7FFF0000, 30, 100);  // no readable vertex array
  ziz::testing::CaptureLog log;
  prompt_glyph_batch_report();
  // The six draws include the one with no readable array. Each nests one state update, and the
  // direct call earlier makes the seventh. Three of the nested ones carried quads: the accepted
  // cap and the two refusals.
  EXPECT_EQ(ziz::host::untagged(log),
            "  Quillon non-indexed text boundary: 6 draw call(s), 7 state finalizer call(s) total and 6 nested in "
            "this boundary; 3 nested finalizer(s) carried prompt quads; 4 glyph quad(s) submitted, 1 refused "
            "because the matching engine transform was unavailable, 1 refused by the GPU path\n"
            "        1 draw(s) had no readable vertex array at VC+0x1f0 -- their prompts stayed undrawn\n");
  log.clear();
  ui_world_reset();
  prompt_glyph_batch_report();
  EXPECT_NE(log.text().find("        ZERO calls at libOZGfx.dll 0x100352d0 -- the engine's non-indexed draw "
                            "boundary was not reached."),
            std::string::npos);
}

// --- the token probe ------------------------------------------------------------------

TEST_F(PromptDraw, TheTokenProbeCountsComposedLabelsByTokenAndConsumer) {
  ziz::testing::CaptureLog log;
  prompt_tokens_report();
  EXPECT_EQ(ziz::host::untagged(log),
            "  Menu token resolver FUN_004bd720: 0 call(s) for 0 distinct token id(s); 0 handed back one of the "
            "port's composed labels\n"
            "        the resolver was never entered, so this run says NOTHING about which tokens become prompts.\n");
  const std::uint32_t label = prompt_label_buffer_take();
  ASSERT_NE(label, 0u);
  guest_write32(kPromptToken, label);
  // 25 token ids overflow a table of 24 by one, and 10 return addresses overflow a consumer table
  // of 8. The five addresses with t % 10 below 5 get three calls each and the others two.
  for (std::uint32_t t = 0; t < 25; ++t) {
    VexmCpu cpu = ui_call(probe_004bd720, 0, {0x100 + t}, 0x00401000 + 0x10 * (t % 10));
    // The probe only watches: the resolver's answer must reach the caller unchanged.
    EXPECT_EQ(cpu.gpr[VEXM_EAX], label);
  }
  guest_write32(kPromptToken, 0x1234);
  // A repeat of the first token with an answer that is not a label raises its calls to 2 but its
  // composed count stays at 1, and the new return address is not listed as a consumer.
  ui_call(probe_004bd720, 0, {0x100}, 0x00402000);
  log.clear();
  prompt_tokens_report();
  std::string want =
      "  Menu token resolver FUN_004bd720: 26 call(s) for 24 distinct token id(s); 25 handed back one of the port's "
      "composed labels\n"
      "           token 0x00000100  x2, 1 composed by the port\n";
  for (std::uint32_t t = 1; t < 24; ++t) {
    char line[96];
    std::snprintf(line, sizeof line, "           token 0x%08x  x1, 1 composed by the port\n", 0x100 + t);
    want += line;
  }
  want += "           1 call(s) for token ids past the table\n";
  for (std::uint32_t s = 0; s < 8; ++s) {
    char line[96];
    std::snprintf(line, sizeof line, "           our label consumed at 0x%08x  x%d\n", 0x00401000 + 0x10 * s,
                  s < 5 ? 3 : 2);
    want += line;
  }
  // The last two return addresses found no slot, and each was used twice.
  want += "           4 consumer(s) past the table\n";
  EXPECT_EQ(ziz::host::untagged(log), want);
  ui_world_reset();
  guest_write32(kPromptToken, 0x1234);
  // A token that never received a composed label is marked in the report, as its text has no key
  // cap.
  ui_call(probe_004bd720, 0, {0x7}, 0x00401000);
  log.clear();
  prompt_tokens_report();
  EXPECT_NE(log.text().find("token 0x00000007  x1, 0 composed by the port  <- FLAT TEXT, no key cap and nothing a "
                            "finger can press"),
            std::string::npos)
      << log.text();
}

TEST_F(PromptDraw, TheQueueAndLabelReportsAfterAFrame) {
  draw("<Esc>\x85");
  // Ends the frame with nothing drawn from the queue: the four quads of the cap and the single
  // glyph are then counted as never drawn.
  prompt_quads_reset();
  ziz::testing::CaptureLog log;
  prompt_quads_report();
  EXPECT_EQ(ziz::host::untagged(log),
            "  Prompt quads: 5 harvested over 1 frame(s) that had any; 0 dropped past the 512 cap\n"
            "        0 placed by the 0 draw(s) whose vertex range held them, 0 replaced because the engine wrote over "
            "their vertices first, 5 never drawn before the frame ended\n");
}

}  // namespace
