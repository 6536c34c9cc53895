// The state mirror and whole-state blocks: range refusals, tokens with
// their generations, the fixed table, what an apply replaces and counts,
// and the reports.
#include "tarn/d3d8/d3d8_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "d3d8_log.hpp"

namespace {

using namespace tarn::d3d8;
using ziz::testing::CaptureLog;

// Tests compare whole mirrors with memcmp, so two fresh ones have to agree byte for byte, padding
// included.
std::unique_ptr<D3D8State> fresh() {
  auto s = std::make_unique<D3D8State>();
  d3d8_state_reset(s.get());
  return s;
}

bool has(const CaptureLog &log, const std::string &text) { return ziz::d3d8::logged(log, text); }
using ziz::d3d8::occurrences;

TEST(D3D8State, AnIndexOutOfRangeIsRefusedWithoutTouchingTheMirror) {
  struct Case {
    const char *name;
    // The lambdas capture nothing, so they convert to plain function pointers and setters and
    // getters fit in one table.
    int (*call)(D3D8State *);
    const char *line;
  } cases[] = {
      {"set render state 256", [](D3D8State *s) { return d3d8_state_set_render(s, 256, 5); },
       "render state 256 is outside the 256 "},
      {"get render state 256",
       [](D3D8State *s) {
         std::uint32_t v;
         return d3d8_state_get_render(s, 256, &v);
       },
       "render state 256 is outside the 256 "},
      {"stage 8", [](D3D8State *s) { return d3d8_state_set_stage(s, 8, 0, 5); }, "texture stage 8 is outside the 8 "},
      {"stage state 32", [](D3D8State *s) { return d3d8_state_set_stage(s, 0, 32, 5); },
       "texture stage state 32 is outside the 32 "},
      {"get stage state 40",
       [](D3D8State *s) {
         std::uint32_t v;
         return d3d8_state_get_stage(s, 7, 40, &v);
       },
       "texture stage state 40 is outside the 32 "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto s = fresh();
    auto before = fresh();
    // A new capture for each case, so a line logged by an earlier case cannot satisfy this one.
    CaptureLog log;
    EXPECT_EQ(c.call(s.get()), 0);
    EXPECT_TRUE(has(log, std::string("d3d8: ") + c.line + "this device keeps. Refusing rather than wrapping"))
        << log.all();
    EXPECT_EQ(std::memcmp(s.get(), before.get(), sizeof *s), 0);
  }
}

TEST(D3D8State, AFreshMirrorReadsZeroAndAUnitDepthViewport) {
  auto s = fresh();
  // Starting at 99 shows that the getter wrote the 0 itself.
  std::uint32_t z = 99;
  ASSERT_EQ(d3d8_state_get_render(s.get(), 7, &z), 1);
  EXPECT_EQ(z, 0u);
  EXPECT_EQ(s->render[7].set, 0u);
  const D3D8Viewport &v = s->viewport;
  // The OR is zero only if all four fields are.
  EXPECT_EQ(v.x | v.y | v.width | v.height, 0u);
  EXPECT_EQ(v.min_z, 0.0f);
  EXPECT_EQ(v.max_z, 1.0f);
  ASSERT_EQ(d3d8_state_set_render(s.get(), 7, 0), 1);
  EXPECT_EQ(s->render[7].set, 1u) << "set to 0 is told apart from never set";
  // Stage 7, state 31 is the last entry of the table, the highest pair that must still be
  // accepted.
  ASSERT_EQ(d3d8_state_set_stage(s.get(), 7, 31, 0xAB), 1);
  std::uint32_t got = 0;
  ASSERT_EQ(d3d8_state_get_stage(s.get(), 7, 31, &got), 1);
  EXPECT_EQ(got, 0xABu);
}

TEST(D3D8StateBlock, TokensCarryTheGenerationSoAReusedSlotRefusesTheOldOne) {
  auto s = fresh();
  std::uint32_t first = 0, second = 0;
  ASSERT_EQ(d3d8_sb_create(1, s.get(), &first), 1);
  // The low byte is the slot number plus 1 and the bits above it are the generation, so 0x101 is
  // slot 0 in generation 1. Nothing here clears the block table, so the exact token needs a table
  // that has not been used yet.
  EXPECT_EQ(first, 0x101u);
  ASSERT_EQ(d3d8_sb_delete(first), 1);
  ASSERT_EQ(d3d8_sb_create(1, s.get(), &second), 1);
  // The same slot with the generation raised to 2. This is what lets the old token be told from
  // the new one although both name slot 0.
  EXPECT_EQ(second, 0x201u);
  CaptureLog log;
  EXPECT_EQ(d3d8_sb_apply(first, s.get()), 0);
  EXPECT_TRUE(has(log,
                  "d3d8: ApplyStateBlock was given 0x00000101, a STALE token: "
                  "slot 0 now holds generation 2, "
                  "not 1. The block it names was deleted and the slot reused.\n"))
      << log.all();
  EXPECT_EQ(d3d8_sb_apply(second, s.get()), 1);
}

TEST(D3D8StateBlock, TokensNamingNoLiveBlockAreRefusedByEachMethod) {
  auto s = fresh();
  struct Case {
    const char *name;
    std::uint32_t token;
    const char *line;
  } cases[] = {
      {"token 0", 0,
       "d3d8: CaptureStateBlock was given 0x00000000, which is not a "
       "state-block token (index 0 is "
       "outside 1..32).\n"},
      {"token 0x21", 0x21,
       "d3d8: CaptureStateBlock was given 0x00000021, which is not a "
       "state-block token (index 33 "
       "is outside 1..32).\n"},
      {"a slot never created", 0x105,
       "d3d8: CaptureStateBlock was given 0x00000105, whose slot 4 holds no "
       "live block "
       "-- it was deleted, or never created.\n"},
  };
  // The rows take the checks in turn: index 0 and index 33 lie outside 1..32, while 0x105 has a
  // valid index 5 and fails because slot 4 is empty.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLog log;
    EXPECT_EQ(d3d8_sb_capture(c.token, s.get()), 0);
    EXPECT_EQ(d3d8_sb_apply(c.token, s.get()), 0);
    EXPECT_EQ(d3d8_sb_delete(c.token), 0);
    EXPECT_TRUE(has(log, c.line)) << log.all();
    // Capture, apply and delete each refuse the token and log it once.
    EXPECT_EQ(occurrences(log, "was given"), 3);
  }
  CaptureLog log;
  d3d8_sb_report();
  // Three tokens times three methods. The count also needs a process in which nothing was refused
  // before.
  EXPECT_TRUE(has(log, "        9 call(s) were REFUSED")) << log.all();
}

TEST(D3D8StateBlock, TheTableHoldsThirtyTwoLiveBlocksAndOnlyTheAllType) {
  auto s = fresh();
  std::uint32_t tokens[SB_MAX];
  // Fills each slot in order, so tokens[i] names slot i and has i + 1 in its low byte.
  for (std::uint32_t &t : tokens) ASSERT_EQ(d3d8_sb_create(1, s.get(), &t), 1);
  std::uint32_t extra = 0;
  {
    CaptureLog log;
    EXPECT_EQ(d3d8_sb_create(1, s.get(), &extra), 0);
    EXPECT_TRUE(has(log,
                    "d3d8: CreateStateBlock -- all 32 state-block slots "
                    "are live. Raise SB_MAX in "
                    "src/d3d8/d3d8_stateblock; this is a fixed table, not "
                    "a leak report.\n"))
        << log.all();
  }
  // Slot 17 is now the only free one, so the next create has to return index 18.
  ASSERT_EQ(d3d8_sb_delete(tokens[17]), 1);
  ASSERT_EQ(d3d8_sb_create(1, s.get(), &extra), 1);
  EXPECT_EQ(extra & 0xFF, 18u) << "the freed slot is the lowest one not live";
  struct Case {
    std::uint32_t type;
    const char *named;
  } types[] = {{2, "D3DSBT_PIXELSTATE"}, {3, "D3DSBT_VERTEXSTATE"}, {0, "that type"}};
  for (const Case &c : types) {
    SCOPED_TRACE(c.named);
    CaptureLog log;
    // A slot is freed before each attempt so that the refusal can only be due to the type and not
    // to a full table. The create at the end of the loop fills the slot again, which also gives
    // the next round a live token to delete.
    ASSERT_EQ(d3d8_sb_delete(extra), 1);
    EXPECT_EQ(d3d8_sb_create(c.type, s.get(), &extra), 0);
    EXPECT_TRUE(has(log, "d3d8: CreateStateBlock(type=" + std::to_string(c.type) +
                             ") -- only D3DSBT_ALL (1) is implemented.\n  " + c.named +
                             " captures a documented SUBSET"))
        << log.all();
    ASSERT_EQ(d3d8_sb_create(1, s.get(), &extra), 1);
  }
  CaptureLog log;
  d3d8_sb_report();
  // Creates are 32, then 1 for the freed slot, then 3 in the loop, 36 in all. Deletes are 1 and 3,
  // which leaves 32 live. Refused creates count in neither figure.
  EXPECT_TRUE(has(log, "  d3d8: 36 state block(s) created, 0 applied, 0 re-captured, 4 deleted, 32 still live\n"))
      << log.all();
  EXPECT_TRUE(has(log, "        4 call(s) were REFUSED")) << "the full table and the three types";
  EXPECT_TRUE(has(log, "        NONE of them was ever applied"));
}

TEST(D3D8StateBlock, ApplyReplacesTheWholeMirrorAndCapturesTakeItAgain) {
  auto s = fresh();
  // The values touch separate parts of the mirror, such as constants, viewport, textures, streams
  // and render states, so an apply that misses one of them fails the comparison below.
  s->vs_constant[200][3] = 4.5f;
  s->viewport = {1, 2, 640, 480, 0.25f, 0.75f};
  s->viewport_set = 1;
  s->texture[1] = 0x30001000;
  s->stream[3] = {0x30002000, 32};
  s->index_buffer = 0x30003000;
  d3d8_state_set_render(s.get(), 137, 1);
  std::uint32_t token = 0;
  ASSERT_EQ(d3d8_sb_create(1, s.get(), &token), 1);
  // The copy is taken before the reset. Without the reset the mirror would already equal the block
  // and the apply would prove nothing.
  auto saved = std::make_unique<D3D8State>(*s);
  d3d8_state_reset(s.get());
  ASSERT_EQ(d3d8_sb_apply(token, s.get()), 1);
  EXPECT_EQ(std::memcmp(s.get(), saved.get(), sizeof *s), 0);
  EXPECT_EQ(s->vs_constant[200][3], 4.5f);
  EXPECT_EQ(s->stream[3].stride, 32u);
  s->index_buffer = 0;
  ASSERT_EQ(d3d8_sb_capture(token, s.get()), 1);
  // A value that differs from both captures: the apply must bring back 0 from the second one, not
  // 0x30003000 from the first.
  s->index_buffer = 0x1234;
  ASSERT_EQ(d3d8_sb_apply(token, s.get()), 1);
  EXPECT_EQ(s->index_buffer, 0u) << "the re-capture replaced the block";
}

// Light 7 lit white in the current mirror; the block is taken with it dark.
TEST(D3D8StateBlock, AppliesCountLightTableMaterialAndDarkeningChanges) {
  auto lit = fresh();
  lit->light[7].diffuse = {1, 1, 1, 1};
  lit->light_on[7] = 1;
  auto dark = fresh();
  dark->material.diffuse = {0.5f, 0.25f, 0.125f, 1};
  dark->material_set = 1;
  std::uint32_t lit_token = 0, dark_token = 0;
  ASSERT_EQ(d3d8_sb_create(1, lit.get(), &lit_token), 1);
  ASSERT_EQ(d3d8_sb_create(1, dark.get(), &dark_token), 1);
  // Begins with no light on and the default material, so each apply below has a known state to be
  // compared with. The first takes the lit count from 0 to 1, the second back to 0, and the third
  // finds the mirror equal to the block.
  auto s = fresh();
  ASSERT_EQ(d3d8_sb_apply(lit_token, s.get()),
            1);  // light table changes, more lit
  ASSERT_EQ(d3d8_sb_apply(dark_token, s.get()),
            1);                                      // light table and material change, fewer lit
  ASSERT_EQ(d3d8_sb_apply(dark_token, s.get()), 1);  // nothing changes
  CaptureLog log;
  d3d8_sb_report();
  EXPECT_TRUE(has(log,
                  "  d3d8: 2 state block(s) created, 3 applied, 0 "
                  "re-captured, 0 deleted, 2 still live\n"))
      << log.all();
  // The first two applies change the lights, but only the second lowers the lit count. The
  // material changes once, because the lit block has the same default material as the fresh
  // mirror.
  EXPECT_TRUE(has(log,
                  "        of those 3 applies, 2 changed the light table "
                  "(1 of them left FEWER lights both "
                  "enabled and non-black than were there before) and 1 "
                  "changed the material.\n"))
      << log.all();
  EXPECT_FALSE(has(log, "REFUSED"));
  EXPECT_FALSE(has(log, "NONE of them"));
}

TEST(D3D8StateBlock, TheDumpDescribesTheFirstNApplies) {
  // The value is the number of applies to describe. It is set before the first apply of the test.
  ASSERT_EQ(setenv("TARN_SB_DUMP", "2", 1), 0);
  auto block = fresh();
  // The light is given a colour but never enabled, so the table has to count as changed on its
  // diffuse alone, with light_on going 0 -> 0.
  block->light[7].diffuse = {0.5f, 0.5f, 0.5f, 1};
  block->material.diffuse = {0.25f, 0.5f, 0.75f, 1};
  block->material_set = 1;
  std::uint32_t token = 0;
  ASSERT_EQ(d3d8_sb_create(1, block.get(), &token), 1);
  auto s = fresh();
  CaptureLog log;
  // The first apply changes the mirror, the second finds it equal to the block, and the third is
  // past the limit and must stay silent.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(d3d8_sb_apply(token, s.get()), 1);
  EXPECT_TRUE(has(log,
                  "d3d8 sb apply 1/2: THE LIGHT TABLE CHANGES. light[7] "
                  "diffuse 0.000 0.000 0.000 -> 0.500 "
                  "0.500 0.500, light_on[7] 0 -> 0\n"))
      << log.all();
  EXPECT_TRUE(has(log,
                  "d3d8 sb apply 1/2: material 0.000 0.000 0.000  ->  "
                  "0.250 0.500 0.750   (block captured when "
                  "material_set=1)\n"));
  EXPECT_TRUE(has(log,
                  "d3d8 sb apply 2/2: light table unchanged (light[7] "
                  "diffuse 0.500 0.500 0.500)\n"));
  EXPECT_TRUE(has(log, "d3d8 sb apply 2/2: material UNCHANGED (0.250 0.500 0.750)\n"));
  // Two described applies with two lines each, one for the light table and one for the material.
  EXPECT_EQ(occurrences(log, "d3d8 sb apply"), 4);
  unsetenv("TARN_SB_DUMP");
}

TEST(D3D8StateReport, NamesWhatWasSetAndWhatTheDrawPathDoesNotRead) {
  {
    auto s = fresh();
    CaptureLog log;
    // With nothing set and no block created, each report must say so outright instead of printing
    // only zeros.
    d3d8_state_report(s.get());
    d3d8_sb_report();
    EXPECT_TRUE(has(log,
                    "  d3d8 state the engine set: 0 render state(s), 0 texture stage "
                    "state(s),\n        0 "
                    "transform(s), 0 light(s), material never set, viewport never set\n"))
        << log.all();
    EXPECT_TRUE(has(log, "        NOTHING was set."));
    EXPECT_TRUE(has(log, "  d3d8: no state block was ever created.\n"));
  }
  auto s = fresh();
  d3d8_state_set_render(s.get(), 7, 1);       // read
  d3d8_state_set_render(s.get(), 25, 5);      // ALPHAFUNC: the alpha test ignores it
  d3d8_state_set_render(s.get(), 200, 0x10);  // unnamed
  d3d8_state_set_stage(s.get(), 0, 1, 4);
  // 2, 3 and 256 are view, projection and world, the ones the draw path reads. 258 is 256 + 2 and
  // prints as world matrix 2, while 17 has no name and prints as a number.
  for (std::uint32_t t : {2u, 3u, 256u, 17u, 258u}) s->transform_set[t] = 1;
  s->light_set[3] = 1;
  s->material_set = 1;
  CaptureLog log;
  d3d8_state_report(s.get());
  std::string expected =
      "  d3d8 state the engine set: 3 render state(s), 1 texture stage "
      "state(s),\n        5 transform(s), 1 light(s), "
      "material set, viewport never set\n"
      "        set, and NOT read by this backend -- each is missing from the "
      "picture:\n"
      "          D3DRS_ALPHAFUNC          = 5 (0x00000005)\n"
      "          D3DRS #200               = 16 (0x00000010)\n"
      "        1 of the 3 render state(s) the engine set are read by the draw "
      "path; 2 are not.\n"
      "        transform(s) the engine set that the draw path does NOT read:\n"
      "          D3DTS #17\n"
      "          D3DTS_WORLDMATRIX(2)\n"
      "        3 of the 5 transform(s) the engine set are read (WORLD, VIEW, "
      "PROJECTION); 2 are not.\n";
  std::string joined = ziz::d3d8::texts(log);
  // Only the comma and newline before the transform count are replaced, by a comma and a space;
  // the indentation after them and the other line breaks stay as they are. The comparison is
  // exact, so an extra or reordered report line fails it.
  EXPECT_EQ(joined, expected.replace(expected.find(",\n        5"), 2, ", "));
}

TEST(D3D8StateReport, RenderStateNamesAndTheReadList) {
  EXPECT_STREQ(d3d8_render_state_name(7), "D3DRS_ZENABLE");
  EXPECT_STREQ(d3d8_render_state_name(173), "D3DRS_NORMALORDER");
  // A state without a name falls back to its number, printed as signed.
  EXPECT_STREQ(d3d8_render_state_name(-3), "D3DRS #-3");
  int read = 0;
  // The loop runs past the 256 states the mirror keeps, so a number beyond the table that counted
  // as read would raise the sum. A change to the set of states the draw path reads has to change
  // this total too.
  for (std::uint32_t i = 0; i < 300; ++i) read += d3d8_drawcall_reads_state(i);
  EXPECT_EQ(read, 17);
  EXPECT_EQ(d3d8_drawcall_reads_state(25), 0) << "ALPHAFUNC";
  EXPECT_EQ(d3d8_drawcall_reads_state(148), 1);
}

}  // namespace
