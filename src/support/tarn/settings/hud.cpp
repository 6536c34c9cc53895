/*
 * Checks, parses and writes the HUD settings. The layout goes through name tables, while the four
 * numbers share one table of key, field and range that both parsing and writing walk, so a new
 * number needs its row there and its check in tarn_hud_settings_valid.
 */
#include "tarn/config/hud.h"

#include <cstring>

#include "settings_text.hpp"

namespace {

using tarn::config::detail::NameTable;

// Order follows TarnHudLayout, since the enum value is the index: "mobile" is third and has value
// 2.
constexpr NameTable kLayoutNames = {{"auto", "retail", "mobile"}, "invalid"};
constexpr NameTable kLayoutLabels = {{"Automatic", "Original", "Mobile"}, "Invalid"};

constexpr unsigned long kScaleMin = 50;
constexpr unsigned long kScaleMax = 150;
constexpr unsigned long kInsetMax = 10;

bool scale_ok(std::uint32_t v) { return v >= kScaleMin && v <= kScaleMax; }

// The decimal fields, by their key after "ui.hud.".
struct DecimalField {
  const char* key;
  // A pointer to member, applied to a record as hud->*f.field.
  std::uint32_t TarnHudSettings::*field;
  unsigned long min;
  unsigned long max;
};

constexpr DecimalField kDecimalFields[] = {
    {"vitals_scale_percent", &TarnHudSettings::vitals_scale_percent, kScaleMin, kScaleMax},
    {"potions_scale_percent", &TarnHudSettings::potions_scale_percent, kScaleMin, kScaleMax},
    {"portraits_scale_percent", &TarnHudSettings::portraits_scale_percent, kScaleMin, kScaleMax},
    {"safe_inset_percent", &TarnHudSettings::safe_inset_percent, 0, kInsetMax},
};

}  // namespace

// Automatic layout, the three scales at 100 percent and an inset of 2 percent.
void tarn_hud_settings_defaults(TarnHudSettings* hud) {
  if (!hud) return;
  *hud = {TARN_HUD_LAYOUT_AUTO, 100, 100, 100, 2};
}

int tarn_hud_settings_valid(const TarnHudSettings* hud) {
  if (!hud) return 0;
  return hud->layout <= TARN_HUD_LAYOUT_MOBILE && scale_ok(hud->vitals_scale_percent) &&
         scale_ok(hud->potions_scale_percent) && scale_ok(hud->portraits_scale_percent) &&
         hud->safe_inset_percent <= kInsetMax;
}

const char* tarn_hud_layout_name(TarnHudLayout layout) {
  return tarn::config::detail::table_name(kLayoutNames, layout);
}

const char* tarn_hud_layout_label(TarnHudLayout layout) {
  return tarn::config::detail::table_name(kLayoutLabels, layout);
}

int tarn_hud_settings_parse(TarnHudSettings* hud, const char* key, const char* value) {
  if (!hud || !key || !value) return 0;
  if (std::strcmp(key, "layout") == 0) {
    // Parsed into a local first, so a refused name leaves the record unchanged.
    std::uint32_t layout;
    if (!tarn::config::detail::table_parse(kLayoutNames, value, &layout)) return 0;
    hud->layout = static_cast<TarnHudLayout>(layout);
    return 1;
  }
  for (const DecimalField& f : kDecimalFields) {
    if (std::strcmp(key, f.key) != 0) continue;
    unsigned long v;
    if (!tarn::config::detail::parse_decimal(value, f.min, f.max, &v)) return 0;
    hud->*f.field = static_cast<std::uint32_t>(v);
    return 1;
  }
  return 0;
}

int tarn_hud_settings_write(const TarnHudSettings* hud, std::FILE* out) {
  // The validity check also turns away a null record before anything is written.
  if (!out || !tarn_hud_settings_valid(hud)) return 0;
  int n = std::fprintf(out, "ui.hud.layout=%s\n", tarn_hud_layout_name(hud->layout));
  for (const DecimalField& f : kDecimalFields) {
    // Stops at the first failure, as the next successful fprintf would overwrite the negative
    // result.
    if (n < 0) break;
    n = std::fprintf(out, "ui.hud.%s=%u\n", f.key, hud->*f.field);
  }
  return n >= 0 && !std::ferror(out);
}
