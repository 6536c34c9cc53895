// The game's bitmap fonts at modern output sizes: every font it loads is
// rescaled by one factor from its unscaled metrics (kept so that a later
// resolution change re-derives it), and the HD font set is always chosen.
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "guest_internal.hpp"
#include "pellum/cvar.h"
#include "tarn/config/settings_store.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/overrides.h"
#include "tarn/native/prompt_glyphs.h"
#include "tarn/ui/guest_ui.h"

namespace tarn::native {

namespace {

constexpr char kExe[] = "Brum2.exe";
constexpr std::uint32_t kFontLoaderVa = 0x00596AF0, kFontTierVa = 0x005F5FD0;
// Four 16-bit header metrics start here, at bytes 4 to 11 of the record.
constexpr std::uint32_t kHeaderAt = 4;
constexpr char kAutoSource[] = "auto, holding the retail 1080p size";

// source is kept by pointer in g_text and logged later, so it must point to text that outlives the
// call, such as a literal.
struct Scale {
  float value;
  const char* source;
};

struct TextScale {
  FontOriginal fonts[kTrackedFonts];
  unsigned tracked;
  FontOriginal spare;  // fonts past the table: scaled at load, never re-derived
  // Negative until a font has loaded; the report then works out the current scale instead.
  float applied = -1.0f;
  const char* applied_source = kAutoSource;
  // The scaled counts grow only when a font loads at a scale other than 1; re-deriving fonts later
  // does not add to them.
  unsigned long fonts_scaled, glyphs_scaled, fonts_without_glyphs, untracked, unwritable;
  unsigned long hd_requests, hd_forced;
  bool announced, bad_env_said, unwritable_said;
};
TextScale g_text;

// round(v x scale) in single precision, ties to even, saturated to T.
template <typename T>
T scaled(T v, float scale) {
  if (v == 0) return 0;
  // Under the default rounding mode 5 x 0.5 = 2.5 gives 2 and 7 x 0.5 = 3.5 gives 4. For 16 bits,
  // 20000 x 2 = 40000 is held at 32767; without the limits the cast would be undefined.
  double r = std::nearbyint(static_cast<float>(v) * scale);
  if (r >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  if (r <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  return static_cast<T>(r);
}

// Must read the record while it still holds what the loader wrote. Capturing values that are
// already scaled would make the next scale multiply on top of the last.
void capture(FontOriginal* font, std::uint32_t record) {
  font->address = record;
  for (int i = 0; i < 4; ++i) font->header[i] = detail::guest_load<std::int16_t>(record + kHeaderAt + 2 * i);
  for (int g = 0; g < kFontGlyphs; ++g) {
    std::uint32_t at = detail::font_glyph_at(record, g);
    for (int i = 0; i < 4; ++i) font->glyph[g][i] = detail::guest_load<std::int16_t>(at + 2 * i);
    font->glyph_wide[g] = detail::guest_load<std::int32_t>(at + detail::kFontGlyphWideAt);
  }
}

// The tracked copy of record (a reload refreshes it), a new entry, or the spare.
FontOriginal* entry_for(std::uint32_t record) {
  for (unsigned i = 0; i < g_text.tracked; ++i) {
    if (g_text.fonts[i].address == record) return &g_text.fonts[i];
  }
  // The new entry has no address yet; the caller's capture sets it, and later lookups depend on
  // that.
  if (g_text.tracked < kTrackedFonts) return &g_text.fonts[g_text.tracked++];
  ++g_text.untracked;
  return &g_text.spare;
}

// Checks the whole record, since scaling writes throughout it. Every refusal is counted but only
// the first is logged.
bool writable(std::uint32_t record) {
  if (guest_memory_is_writable(record, kFontRecordSize)) return true;
  ++g_text.unwritable;
  if (!g_text.unwritable_said) {
    g_text.unwritable_said = true;
    tarn_log_error("UI TEXT: font record 0x%08x is not writable guest memory; it keeps the size it loaded at.", record);
  }
  return false;
}

Scale current_scale() {
  const char* env = pellum_cvar_text("text_scale");
  if (env && *env) {
    char* end = nullptr;
    double d = std::strtod(env, &end);
    // The whole text must be a number: "1.5x" stops early and is refused, as are "inf", "nan" and
    // "1e39", which does not fit a float.
    if (end != env && *end == '\0' && std::isfinite(d) && d > 0.0 && d <= FLT_MAX) {
      return {static_cast<float>(d), "TARN_TEXT_SCALE"};
    }
    if (!g_text.bad_env_said) {
      g_text.bad_env_said = true;
      tarn_log_error("UI TEXT: TARN_TEXT_SCALE \"%s\" is not a positive number, so it is ignored.", env);
    }
  }
  const config::Settings* s = config::settings_store();
  if (s->text_scale > 0.0f) return {s->text_scale, "ui.text_scale"};
  return {static_cast<float>(s->height) / 1080.0f, kAutoSource};
}

void publish_prompt_metrics(std::uint32_t record) {
  if (prompt_glyphs_enabled()) prompt_glyph_publish_metrics(record);
}

}  // namespace

// Tests the unscaled metrics, so a glyph still counts as drawing when a small scale rounds both
// values to 0.
bool font_glyph_draws(const FontOriginal* font, int glyph) {
  return font->glyph[glyph][0] != 0 || font->glyph[glyph][1] != 0;
}

// Writes from the captured originals and never from the record, so calls do not compound: a 10
// written at 1.5 is 15, and at 2.0 afterwards 20, not 30.
unsigned write_font_record(const FontOriginal* font, float scale) {
  const std::uint32_t record = font->address;
  unsigned drawing = 0;
  for (int i = 0; i < 4; ++i) detail::guest_store(record + kHeaderAt + 2 * i, scaled(font->header[i], scale));
  for (int g = 0; g < kFontGlyphs; ++g) {
    std::uint32_t at = detail::font_glyph_at(record, g);
    for (int i = 0; i < 4; ++i) detail::guest_store(at + 2 * i, scaled(font->glyph[g][i], scale));
    detail::guest_store(at + detail::kFontGlyphWideAt, scaled(font->glyph_wide[g], scale));
    drawing += font_glyph_draws(font, g);
  }
  return drawing;
}

float ui_text_scale() { return current_scale().value; }

void tarn_override_font_loader(VexmCpu* cpu) {
  // Read before the game's body runs, because the body may change ECX and pops its arguments. The
  // slot is the second stack argument, above the return address and the first.
  const std::uint32_t table = cpu->gpr[VEXM_ECX], slot = guest_read32(cpu->gpr[VEXM_ESP] + 8);
  const Scale scale = current_scale();
  x86_guest_body(cpu, kExe, kFontLoaderVa);
  // A zero EAX means no font was loaded, so there is no record to scale.
  if (!table || !cpu->gpr[VEXM_EAX]) return;
  const std::uint32_t record = table + slot * kFontRecordSize;
  // Leaving here keeps the record out of the table, so it is not tried again on a resolution
  // change.
  if (!writable(record)) return;
  FontOriginal* font = entry_for(record);
  capture(font, record);
  g_text.applied = scale.value;
  g_text.applied_source = scale.source;
  // At exactly 1 the loaded record is already right, so nothing is written or counted, though its
  // metrics are still published below.
  if (scale.value != 1.0f) {
    unsigned drawing = write_font_record(font, scale.value);
    ++g_text.fonts_scaled;
    g_text.glyphs_scaled += drawing;
    if (!drawing) {
      ++g_text.fonts_without_glyphs;
      tarn_log_info("UI TEXT: a font loaded with 0 drawing glyph(s) -- scaling it changes nothing.");
    }
    if (!g_text.announced) {
      g_text.announced = true;
      const config::Settings* s = config::settings_store();
      tarn_log_info(
          "UI TEXT: scaling every font the game loads by %.3f (%s, output %ux%u); first font %u drawing "
          "glyph(s).",
          static_cast<double>(scale.value), scale.source, s->width, s->height, drawing);
    }
  }
  // Comes after the write so that what is published reflects the record's final size.
  publish_prompt_metrics(record);
}

// Brings loaded fonts to the current scale. It does nothing when no font is tracked or the scale
// equals the one last applied.
void ui_text_scale_reapply() {
  if (!g_text.tracked) return;
  const Scale scale = current_scale();
  if (scale.value == g_text.applied) return;
  for (unsigned i = 0; i < g_text.tracked; ++i) {
    const FontOriginal& font = g_text.fonts[i];
    if (!writable(font.address)) continue;
    write_font_record(&font, scale.value);
    publish_prompt_metrics(font.address);
  }
  const config::Settings* s = config::settings_store();
  tarn_log_info("UI TEXT: output is %ux%u now; %u loaded font(s) re-derived from %.3f to %.3f (%s).", s->width,
                s->height, g_text.tracked, static_cast<double>(g_text.applied), static_cast<double>(scale.value),
                scale.source);
  // Updated after the log line, which prints the old scale beside the new.
  g_text.applied = scale.value;
  g_text.applied_source = scale.source;
}

// The game's own answer is computed first only so that a 0 can be counted; EAX is then always 1.
void tarn_override_font_tier(VexmCpu* cpu) {
  x86_guest_body(cpu, kExe, kFontTierVa);
  ++g_text.hd_requests;
  if (cpu->gpr[VEXM_EAX] == 0) ++g_text.hd_forced;
  cpu->gpr[VEXM_EAX] = 1;
}

void ui_text_scale_report() {
  Scale scale = g_text.applied < 0.0f ? current_scale() : Scale{g_text.applied, g_text.applied_source};
  tarn_log_info("UI TEXT: scale %.3f (%s); %lu font(s) scaled, %lu drawing glyph(s), %lu font(s) that had none.",
                static_cast<double>(scale.value), scale.source, g_text.fonts_scaled, g_text.glyphs_scaled,
                g_text.fonts_without_glyphs);
  tarn_log_info(
      "UI TEXT: the HD font set was asked for %lu time(s); the retail answer would have been the PC set %lu "
      "time(s).",
      g_text.hd_requests, g_text.hd_forced);
  if (g_text.untracked) {
    tarn_log_info(
        "UI TEXT: %lu font(s) loaded past the %u the port can re-derive; those keep the size of the "
        "resolution they loaded at.",
        g_text.untracked, static_cast<unsigned>(kTrackedFonts));
  }
  if (g_text.unwritable) {
    tarn_log_info("UI TEXT: %lu font record(s) were not writable guest memory and kept the size they loaded at.",
                  g_text.unwritable);
  }
}

// Forgets the captured originals and counters without touching guest memory.
void detail::text_scale_reset() { g_text = TextScale{}; }

void ui_guest_reset_for_test() {
  detail::text_scale_reset();
  detail::dialog_selection_reset();
  detail::texture_probe_reset();
  detail::ui_transform_reset();
  detail::prompt_metrics_reset();
  detail::prompt_draw_reset();
}

namespace {
// The initializer registers both overrides during static initialization; the sum only joins the
// two calls in one expression.
[[maybe_unused]] const int g_registered = x86_register_override(kExe, kFontLoaderVa, tarn_override_font_loader) +
                                          x86_register_override(kExe, kFontTierVa, tarn_override_font_tier);
}  // namespace

}  // namespace tarn::native
