// Key-cap runs, key names lettered in the overlay's key typeface into the
// label sheet, and the prompt quad queue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarn/config.h"
#include "tarn/ui/prompt_quads.h"
#include "ziz_testing/log_capture.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace {

using namespace tarn::native;

// "<" and ">" stand for the key-cap markers 0x9A and 0x9B.
std::vector<std::uint16_t> units(const std::string& text) {
  // One character becomes one 16-bit unit. The cast through unsigned char keeps a character above
  // 0x7F from being sign-extended into a value such as 0xFFE9.
  std::vector<std::uint16_t> u;
  for (char c : text) u.push_back(c == '<' ? 0x9A : c == '>' ? 0x9B : static_cast<unsigned char>(c));
  return u;
}

TEST(KeycapRuns, ARunIsOneTo31PrintableUnitsBetweenTheMarkers) {
  struct Case {
    const char* name;
    std::string text;
    std::uint32_t at, want;
  } cases[] = {
      {"a key name", "<Esc>", 0, 5},
      {"inside other text", "Press <F1> now", 6, 4},
      {"not at the opener", "<Esc>", 1, 0},
      {"an empty name", "<>", 0, 0},
      {"a space breaks the run", "<Left Shift>", 0, 0},
      {"no closer before the end", "<Esc", 0, 0},
      {"31 units", "<" + std::string(31, 'K') + ">", 0, 33},
      {"32 units", "<" + std::string(32, 'K') + ">", 0, 0},
  };
  // The length counts both markers, so three letters give 5 and the longest name gives 31 + 2 =
  // 33. Zero means that no run starts at that index.
  for (const Case& c : cases) {
    std::vector<std::uint16_t> u = units(c.text);
    EXPECT_EQ(keycap_run_length(u.data(), static_cast<std::uint32_t>(u.size()), c.at), c.want) << c.name;
  }
  std::vector<std::uint16_t> u = units("<Esc>");
  // The closer is in the buffer at index 4 but outside the given count of 4, so a scan that
  // ignored the count would answer 5.
  EXPECT_EQ(keycap_run_length(u.data(), 4, 0), 0u) << "the closer past the end";
  EXPECT_EQ(keycap_run_length(nullptr, 5, 0), 0u);
}

// The sheet, its cache and its counters outlive a test, so they are reset on both sides of each
// one. Otherwise the generations and label positions would depend on which tests ran before.
class KeyLabels : public ::testing::Test {
 protected:
  void SetUp() override { keycap_labels_reset_for_test(); }
  void TearDown() override {
    // One test points the resource directory at an empty folder. Undoing that here also covers a
    // test that stops early on a failed assertion.
    tarn::config::config_override_set(tarn::config::TARN_UI_RESOURCE_DIR, "", 1);
    keycap_labels_reset_for_test();
  }
  // Takes the bare name without the markers. The result is null when the name is refused, and the
  // same pointer again when it is already lettered.
  static const tarn_keycap_art* art(const std::string& name) {
    std::vector<std::uint16_t> u = units(name);
    return keycap_label_art(u.data(), static_cast<std::uint32_t>(u.size()));
  }
  static std::uint64_t generation() {
    // Starts at a value the tests never expect, so a call that leaves the generation unwritten
    // shows up as a failure.
    std::uint64_t g = 99;
    keycap_label_sheet(&g);
    return g;
  }
  // The sheet is four bytes a pixel with coverage in the last one, stored row by row from the top.
  static const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) {
    return keycap_label_sheet(nullptr) + (y * kKeycapSheetWidth + x) * 4;
  }
  // The art's rectangle in sheet pixels.
  static std::uint32_t x0(const tarn_keycap_art* a) { return static_cast<std::uint32_t>(a->u0 * 1024 + 0.5f); }
  // Adding a half rounds to the nearest pixel, so a product that lands slightly under a whole
  // number does not lose one.
  static std::uint32_t x1(const tarn_keycap_art* a) { return static_cast<std::uint32_t>(a->u1 * 1024 + 0.5f); }
  // v runs upwards, so v1 = 1 is row 0. A label in the second row has v1 = 1 - 74 / 512, which
  // comes back as 74.
  static std::uint32_t top(const tarn_keycap_art* a) { return static_cast<std::uint32_t>((1 - a->v1) * 512 + 0.5f); }
};

TEST_F(KeyLabels, NamesAreLetteredOnceSideBySideThenARowLower) {
  EXPECT_EQ(generation(), 0u);
  const tarn_keycap_art* esc = art("Esc");
  ASSERT_NE(esc, nullptr);
  EXPECT_EQ(esc->u0, 0.0f);
  EXPECT_EQ(esc->v1, 1.0f);
  EXPECT_EQ(esc->v0, 1.0f - 72.0f / 512);
  EXPECT_EQ(esc->ready, 1);
  EXPECT_EQ(esc->width * 4, static_cast<float>(x1(esc))) << "the label's sheet width over 4";
  EXPECT_GT(x1(esc), 40u);
  EXPECT_EQ(generation(), 1u);
  EXPECT_EQ(art("Esc"), esc) << "cached";
  // A cached answer must not raise the generation, since the sheet's pixels have not changed.
  EXPECT_EQ(generation(), 1u);

  const tarn_keycap_art* f1 = art("F1");
  ASSERT_NE(f1, nullptr);
  EXPECT_EQ(x0(f1), x1(esc) + 2) << "the pen moves 2 past the label";
  EXPECT_EQ(top(f1), 0u);
  EXPECT_EQ(generation(), 2u);
  EXPECT_LT(x1(f1) - x0(f1), x1(esc)) << "F1 is narrower than Esc";

  // Letters names until one no longer fits beside the others. The number makes each name new; a
  // repeated one would come from the cache and the pen would never move. A refused name ends the
  // test rather than looping.
  const tarn_keycap_art* last = f1;
  for (int i = 0; top(last) == 0; ++i) {
    last = art("Backspace" + std::to_string(i));
    ASSERT_NE(last, nullptr) << i;
  }
  EXPECT_EQ(x0(last), 0u);
  // A row is the label's 72 pixels plus the same gap of 2 that separates neighbours.
  EXPECT_EQ(top(last), 74u);

  // The ink: dark grey at the glyphs' coverage, soft edges included, and
  // nothing outside the labels.
  int solid = 0, soft = 0;
  for (std::uint32_t y = 0; y < 72; ++y) {
    for (std::uint32_t x = 0; x < x1(esc); ++x) {
      const std::uint8_t* p = pixel(x, y);
      if (p[3] == 0) continue;
      // The colour is the same at partial coverage as at full, so it is not multiplied by the
      // alpha. Scaling it too would darken the soft edges when they are blended.
      ASSERT_EQ(p[0], 16) << x << "," << y;
      ASSERT_EQ(p[1], 16);
      ASSERT_EQ(p[2], 20);
      (p[3] == 255 ? solid : soft) += 1;
    }
  }
  // The bounds are loose because the exact counts depend on how the glyphs are rasterised. The
  // soft count would be 0 if coverage were cut to on or off.
  EXPECT_GT(solid, 200);
  EXPECT_GT(soft, 20);
  // F1 is already lettered by now, so ink straying from either neighbour into the gap is caught,
  // as is ink in the two rows below them.
  for (std::uint32_t x = x1(esc); x < x0(f1); ++x) {
    for (std::uint32_t y = 0; y < 74; ++y) ASSERT_EQ(pixel(x, y)[3], 0) << "the gap at " << x << "," << y;
  }
  for (std::uint32_t y = 0; y < 72; ++y) {
    ASSERT_EQ(pixel(0, y)[3], 0) << "the left margin";
    ASSERT_EQ(pixel(1, y)[3], 0) << "the left margin";
  }
}

// Six rows take 6 * 74 = 444 pixels; a seventh label would end at 444 + 72 = 516, past the sheet's
// 512. Short names run into the limit of 64 labels before they run out of rows.
TEST_F(KeyLabels, TheSheetHolds64LabelsOrSixRows) {
  struct Case {
    const char* name;
    std::string stem;
    int lettered;
  } cases[] = {
      {"64 short names", "K", 64},
      {"one wide name a row", std::string(15, 'W'), 6},
  };
  for (const Case& c : cases) {
    // Both cases run inside one test, where SetUp has run only once, so the second needs its own
    // empty sheet and zero counters.
    keycap_labels_reset_for_test();
    ziz::testing::CaptureLog log;
    int lettered = 0;
    for (int i = 0; i < 70; ++i) lettered += art(c.stem + std::to_string(i)) != nullptr;
    EXPECT_EQ(lettered, c.lettered) << c.name;
    EXPECT_EQ(generation(), static_cast<std::uint64_t>(c.lettered)) << c.name;
    EXPECT_NE(art(c.stem + "0"), nullptr) << c.name << ": cached names still answer";
    const std::string full = "[tarn:error] KEY LABELS: the label sheet is full (" + std::to_string(c.lettered) +
                             " labels); later binding names stay the game's [NAME] text.\n";
    // The whole log is compared, so the error must appear once although 6 or 64 names are refused.
    EXPECT_EQ(log.text(), full) << c.name;
    log.clear();
    keycap_labels_report();
    // The first number counts answers, not labels: the 70 names give 64, and the cached lookup
    // above makes 65. Refusals are the rest of the 70, so 6 here and 64 for the wide names.
    EXPECT_EQ(log.text(), "[tarn]   Key labels: " + std::to_string(c.lettered + 1) +
                              " binding name(s) lettered in the shared key typeface (" + std::to_string(c.lettered) +
                              " cached); 0 refused because the typeface was unavailable, " +
                              std::to_string(70 - c.lettered) + " because the sheet was full\n")
        << c.name;
  }
}

TEST_F(KeyLabels, WithoutTheTypefaceEveryNameIsRefused) {
  ziz::testing::TempDir empty;
  // Must be in place before the first name is asked for, as that is when the typeface is needed.
  tarn::config::config_override_set(tarn::config::TARN_UI_RESOURCE_DIR, empty.path().c_str(), 1);
  ziz::testing::CaptureLog log;
  EXPECT_EQ(art("Esc"), nullptr);
  EXPECT_EQ(art("F1"), nullptr);
  EXPECT_EQ(generation(), 0u);
  // Two names are refused but the error is logged once; the report below still counts both.
  EXPECT_EQ(log.text(), "[tarn:error] KEY LABELS: the shared key typeface " + (empty / "NotoSans-Bold-keys.ttf").string() +
                            " could not be opened; keyboard prompts stay the game's [NAME] text.\n");
  log.clear();
  keycap_labels_report();
  EXPECT_EQ(log.text(),
            "[tarn]   Key labels: 0 binding name(s) lettered in the shared key typeface (0 cached); 2 refused because "
            "the typeface was unavailable, 0 because the sheet was full\n");
}

// --- the queue ---------------------------------------------------------------------

PromptQuad quad(float x) { return {x, 0, x + 1, 1, 0, 0, 1, 1, 0xFFFFFFFF, 0x85, 0, 0}; }

// The tests use x0 as a quad's identity, so a list of x values shows both which quads came out and
// in what order.
std::vector<float> xs(const std::vector<PromptQuad>& quads) {
  std::vector<float> out;
  for (const PromptQuad& q : quads) out.push_back(q.x0);
  return out;
}

// The number of matches is not known beforehand, so the buffer has room for a full queue and is
// then cut to the count returned.
std::vector<PromptQuad> take(std::uint32_t array, std::uint32_t start, std::uint32_t count) {
  std::vector<PromptQuad> out(kPromptQuadCapacity);
  out.resize(prompt_quads_take_range(array, start, count, out.data()));
  return out;
}

class PromptQueue : public ::testing::Test {
 protected:
  void SetUp() override { prompt_quads_reset_for_test(); }
  void TearDown() override { prompt_quads_reset_for_test(); }
  // want is the expected return value: 1 for an accepted put, 0 for a refused one.
  static void put(PromptVertexKey key, std::vector<float> at, int want = 1) {
    std::vector<PromptQuad> q;
    for (float x : at) q.push_back(quad(x));
    EXPECT_EQ(prompt_quads_put(key, q.data(), static_cast<std::uint32_t>(q.size())), want);
  }
};

// Putting a key again drops its old quads and adds the new ones at the back, so 4 comes out before
// 6 and 7. The pending count is 3 + 1 + 1 + 2 - 3 = 4, which leaves 508 of 512.
TEST_F(PromptQueue, AKeyPutAgainReplacesItsQuadsAndTakesKeepQueueOrder) {
  put({1, 10}, {1, 2, 3});
  put({1, 20}, {4});
  put({2, 10}, {5});
  put({1, 10}, {6, 7});
  EXPECT_EQ(prompt_quads_pending(), 4u) << "1, 2 and 3 replaced";
  EXPECT_EQ(prompt_quads_available(), 508u);
  EXPECT_EQ(xs(take(1, 10, 11)), (std::vector<float>{4, 6, 7})) << "array 1, vertices 10..20";
  EXPECT_EQ(xs(take(1, 10, 11)), (std::vector<float>{})) << "taken once";
  EXPECT_EQ(xs(take(2, 0, 10)), (std::vector<float>{})) << "10 is past 0..9";
  EXPECT_EQ(xs(take(2, 10, 1)), (std::vector<float>{5}));

  // A range from 0xFFFFFFF0 of 32 vertices wraps past 0 up to 15.
  put({3, 0xFFFFFFF5}, {1});
  put({3, 0x0000000F}, {2});
  put({3, 0x00000010}, {3});
  put({3, 0xFFFFFFEF}, {4});
  // The range ends before 0x10, so 0xFFFFFFF5 and 0x0F are inside while 0x10 and 0xFFFFFFEF each
  // miss by one. A plain start-to-end comparison without the wrap would find none of them.
  EXPECT_EQ(xs(take(3, 0xFFFFFFF0, 32)), (std::vector<float>{1, 2}));
  EXPECT_EQ(prompt_quads_pending(), 2u);
}

// Room is judged after the key's old quads are taken off: 510 - 2 + 4 = 512 fits, while 512 - 4 +
// 5 = 513 does not. A refused put must leave the old quads in place.
TEST_F(PromptQueue, APutWithoutRoomChangesNothing) {
  std::vector<PromptQuad> fill(510, quad(9));
  ASSERT_EQ(prompt_quads_put({1, 1}, fill.data(), 508), 1);
  put({2, 2}, {1, 2});
  put({3, 3}, {3, 4, 5}, 0);
  EXPECT_EQ(prompt_quads_pending(), 510u);
  put({2, 2}, {6, 7, 8, 9}, 1);  // the two it replaces make room
  EXPECT_EQ(prompt_quads_available(), 0u);
  put({2, 2}, {1, 2, 3, 4, 5}, 0);
  EXPECT_EQ(xs(take(2, 2, 1)), (std::vector<float>{6, 7, 8, 9})) << "the refused put kept the queue as it was";
  EXPECT_EQ(prompt_quads_put({4, 4}, nullptr, 1), 0);
  EXPECT_EQ(prompt_quads_put({4, 4}, nullptr, 0), 1) << "nothing to put";

  // Ends the frame: the 508 quads still queued count as never drawn, but the totals stay for the
  // report. The second call finds an empty queue and must not add to the frame count.
  prompt_quads_reset();
  prompt_quads_reset();  // a frame without quads
  ziz::testing::CaptureLog log;
  prompt_quads_report();
  // Harvested is 508 + 2 + 4 = 514 accepted quads. Dropped is 3 + 5 + 1 = 9 from the three refused
  // puts, including the one with a null pointer.
  EXPECT_EQ(log.text(),
            "[tarn]   Prompt quads: 514 harvested over 1 frame(s) that had any; 9 dropped past the 512 cap\n"
            "[tarn]         4 placed by the 1 draw(s) whose vertex range held them, 2 replaced because the engine "
            "wrote over their vertices first, 508 never drawn before the frame ended\n"
            "[tarn]         the preflight capacity contract was violated; native interception refuses to continue "
            "after this condition.\n");
  // Unlike the reset at the end of a frame, this one clears the totals too, so the report takes
  // its branch for no quads.
  prompt_quads_reset_for_test();
  log.clear();
  prompt_quads_report();
  EXPECT_NE(log.text().find("NONE harvested -- either no label was drawn or the emitter interception never fired"),
            std::string::npos);
}

}  // namespace
