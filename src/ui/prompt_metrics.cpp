// Metrics of the controller prompt glyphs in a loaded font of the game:
// the private code points get glyph metrics sized to the font's own capital
// height and baseline, so the game's layout leaves room for the prompt art.
// Code points the font draws itself are left to it.
#include <cmath>
#include <cstdio>

#include "guest_internal.hpp"
#include "tarn/gpu/prompt_atlas.h"
#include "tarn/log.h"
#include "tarn/native/prompt_glyphs.h"
#include "tarn/ui/guest_ui.h"
#include "tarn/ui/prompt_draw.h"

namespace tarn::native {

namespace {

// The scale is the font's capital height divided by this: a font with capitals 27 high gives 27 /
// 18 = 1.5.
constexpr float kCellCapitalHeight = 18.0f;  // the capital height the cells' metrics are drawn to

// Totals since the last reset. A record counts in records even when it is then skipped as not
// writable, so the other counts need not add up to it.
struct Metrics {
  unsigned long published, records, no_evidence, already_drawing;
};
Metrics g_metrics;

// Index i counts 16-bit values from the start of glyph g, so 0 to 3 match the byte offsets 0, 2, 4
// and 6 that publishing stores to.
std::int16_t metric(std::uint32_t record, int g, int i) {
  return detail::guest_load<std::int16_t>(detail::font_glyph_at(record, g) + 2 * static_cast<std::uint32_t>(i));
}
std::int32_t wide_metric(std::uint32_t record, int g) {
  return detail::guest_load<std::int32_t>(detail::font_glyph_at(record, g) + detail::kFontGlyphWideAt);
}
// One non-zero value of the first two is enough, so a glyph with only a width or only a height
// still counts as the font's own and is not written over.
bool draws(std::uint32_t record, int g) { return metric(record, g, 0) != 0 || metric(record, g, 1) != 0; }

// The most frequent value offered, the first to reach the highest count; 0
// when nothing was offered.
class Mode {
 public:
  // A linear search, with room for kFontGlyphs distinct values. The caller adds at most one value
  // per glyph, so the arrays cannot overflow.
  void add(std::int32_t v) {
    unsigned i = 0;
    while (i < n_ && values_[i] != v) ++i;
    if (i == n_) values_[n_++] = v;
    // The strict comparison keeps the earlier value on a tie: 20, 22, 22, 20 yields 22, because 20
    // only equals the count of 2 that 22 had reached.
    if (++counts_[i] > best_count_) {
      best_count_ = counts_[i];
      best_ = v;
    }
  }
  std::int32_t value() const { return best_; }

 private:
  std::int32_t values_[kFontGlyphs] = {}, best_ = 0;
  unsigned counts_[kFontGlyphs] = {}, n_ = 0, best_count_ = 0;
};

// Follows the current rounding mode. Under the default one, halves go to the even neighbour: 15 at
// scale 1.5 is 22.5 and becomes 22.
std::int32_t rounded(std::int32_t v, float scale) {
  return static_cast<std::int32_t>(std::nearbyint(static_cast<float>(v) * scale));
}

}  // namespace

// Null unless the code is a prompt code, is still available and has a cell. The first test must
// precede the table lookup, whose index is the distance from kFirstCode.
const TarnPromptCell* prompt_glyph_cell(std::uint16_t c) {
  if (!prompt_codepoint(c) || !prompt_glyph_available(c)) return nullptr;
  const TarnPromptCell* cell = &tarn_prompt_cells[c - tarn::gpu::prompt_atlas::kFirstCode];
  return cell->present ? cell : nullptr;
}

// Works in three passes: withdraw the codes the font draws, measure the font, then write the
// cells. Measuring comes before the first store, so written cells cannot sway the capital height
// or baseline.
void prompt_glyph_publish_metrics(std::uint32_t record) {
  ++g_metrics.records;
  if (!guest_memory_is_writable(record, kFontRecordSize)) return;
  constexpr std::uint16_t kFirst = tarn::gpu::prompt_atlas::kFirstCode;
  constexpr std::uint16_t kEnd = kFirst + tarn::gpu::prompt_atlas::kCodes;

  char list[tarn::gpu::prompt_atlas::kCodes * 5 + 1] = "";
  unsigned drawing = 0;
  for (std::uint16_t c = kFirst; c < kEnd; ++c) {
    if (!tarn_prompt_cells[c - kFirst].present || !draws(record, c)) continue;
    // This makes prompt_glyph_cell return null for the code from here on, for later records too,
    // not just for this font.
    prompt_glyph_mark_unavailable(c);
    std::snprintf(list + 5 * drawing, sizeof list - 5 * drawing, " 0x%02x", c);
    ++drawing;
  }
  if (drawing) {
    ++g_metrics.already_drawing;
    tarn_log_info(
        "PROMPT METRICS: %u of the port's codepoints already draw in this font (%s ) -- left alone and globally "
        "unavailable to native prompt labels.",
        drawing, list);
  }

  Mode capital, baseline;
  for (int g = 0; g < kFontGlyphs; ++g) {
    if (!draws(record, g)) continue;
    if (g >= 'A' && g <= 'Z' && metric(record, g, 1) != 0) capital.add(metric(record, g, 1));
    if (wide_metric(record, g) != 0) baseline.add(wide_metric(record, g));
  }
  const std::int32_t cap = capital.value(), base = baseline.value();
  // Zeros were never added, so a zero here means that nothing was offered. Codes withdrawn above
  // stay withdrawn.
  if (!cap || !base) {
    ++g_metrics.no_evidence;
    tarn_log_info(
        "PROMPT METRICS: font has no non-zero capital height and baseline among its drawing glyphs -- publishing "
        "nothing rather than sizing prompt art against a guessed line.");
    return;
  }

  const float scale = static_cast<float>(cap) / kCellCapitalHeight;
  unsigned published = 0;
  for (std::uint16_t c = kFirst; c < kEnd; ++c) {
    const TarnPromptCell* cell = prompt_glyph_cell(c);
    if (!cell || draws(record, c)) continue;
    const std::uint32_t at = detail::font_glyph_at(record, c);
    const std::int32_t height = rounded(cell->metrics[1], scale);
    detail::guest_store(at, static_cast<std::int16_t>(rounded(cell->metrics[0], scale)));
    detail::guest_store(at + 2, static_cast<std::int16_t>(height));
    detail::guest_store(at + 4, static_cast<std::int16_t>(rounded(cell->metrics[2], scale)));
    detail::guest_store(at + 6, std::int16_t{0});
    // Half the height beyond a capital is added to the baseline: with base 40 and capitals of 27,
    // a height of 33 gives 43. The division truncates toward zero, so a height of 24 gives 39.
    detail::guest_store(at + detail::kFontGlyphWideAt, base + (height - cap) / 2);
    ++published;
  }
  g_metrics.published += published;
  tarn_log_info(
      "PROMPT METRICS: published %u cell(s) into font record 0x%08x at its capital height %d (scale %.3f) and modal "
      "baseline %d (metrics only, no UVs).",
      published, record, cap, static_cast<double>(scale), base);
}

void prompt_glyph_metrics_report() {
  tarn_log_info(
      "  Prompt metrics: %lu cell(s) published over %lu font record(s); %lu had no evidenced capitals and baseline, "
      "%lu had a codepoint of ours already drawing",
      g_metrics.published, g_metrics.records, g_metrics.no_evidence, g_metrics.already_drawing);
  if (!g_metrics.records) {
    tarn_log_info(
        "        no font record was ever offered, so the port's codepoints have NO metrics and every label will pile "
        "up in one column.");
  }
}

// Clears the counters only; codes marked unavailable are not restored here.
void detail::prompt_metrics_reset() { g_metrics = Metrics{}; }

}  // namespace tarn::native
