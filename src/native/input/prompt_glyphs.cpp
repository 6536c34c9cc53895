// What the prompt overrides and the overlay's prompt interception share:
// the prompt_glyphs switch, the availability of each glyph code, the map
// from the game's pad control codes to glyph codes, and the guest buffer
// that holds the last rewritten label.
#include "tarn/native/prompt_glyphs.h"

#include "pellum/cvar.h"
#include "prompt_internal.hpp"
#include "tarn/native/guest_heap.h"

namespace tarn::native {

namespace {

int g_enabled = -1;
bool g_unavailable[kGlyphLast - kGlyphFirst + 1] = {};
std::uint32_t g_label_buffer = 0;

struct GlyphRow {
  std::uint8_t first_control, last_control, first_glyph;
  bool descending;
};
// Control codes to glyphs, each run of codes in one row.
constexpr GlyphRow kGlyphRows[] = {
    {1, 4, 148, true},     {5, 5, 134, false},    {6, 6, 135, false},    {7, 10, 152, true},
    {17, 20, 144, true},   {21, 26, 128, false},  {27, 27, 137, false},  {28, 28, 136, false},
    {29, 29, 138, false},  {30, 30, 139, false},
};

}  // namespace

int prompt_glyphs_enabled() {
  if (g_enabled < 0) g_enabled = pellum_cvar_flag("prompt_glyphs", 1) ? 1 : 0;
  return g_enabled;
}

int prompt_glyph_available(std::uint32_t code) {
  return code >= kGlyphFirst && code <= kGlyphLast && !g_unavailable[code - kGlyphFirst];
}

void prompt_glyph_mark_unavailable(std::uint32_t code) {
  if (code >= kGlyphFirst && code <= kGlyphLast) g_unavailable[code - kGlyphFirst] = true;
}

std::uint8_t pad_glyph_code(std::uint32_t control) {
  for (const GlyphRow& r : kGlyphRows) {
    if (control < r.first_control || control > r.last_control) continue;
    std::uint32_t step = control - r.first_control;
    return static_cast<std::uint8_t>(r.descending ? r.first_glyph - step : r.first_glyph + step);
  }
  return 0;
}

std::uint32_t prompt_label_buffer() { return g_label_buffer; }

std::uint32_t prompt_label_buffer_take() {
  if (!g_label_buffer) g_label_buffer = guest_malloc(512);
  return g_label_buffer;
}

void prompt_glyphs_reset_for_test(int enabled) {
  g_enabled = enabled < 0 ? -1 : enabled != 0;
  for (bool& u : g_unavailable) u = false;
  prompts::pad_glyphs_reset();
  prompts::prompt_labels_reset();
  prompts::dialog_prompts_reset();
  prompts::stick_axis_reset();
}

}  // namespace tarn::native
