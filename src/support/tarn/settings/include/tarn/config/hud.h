// The HUD part of the player settings: layout choice, element sizes and the
// spacing from the screen edge, with the flat interface the overlay and the
// HUD placement read.
#pragma once

#include <cstdint>
#include <cstdio>

enum TarnHudLayout : std::uint32_t {
  TARN_HUD_LAYOUT_AUTO = 0,
  TARN_HUD_LAYOUT_RETAIL = 1,
  TARN_HUD_LAYOUT_MOBILE = 2,
};

struct TarnHudSettings {
  TarnHudLayout layout;
  std::uint32_t vitals_scale_percent;     // 50 to 150
  std::uint32_t potions_scale_percent;    // 50 to 150
  std::uint32_t portraits_scale_percent;  // 50 to 150
  std::uint32_t safe_inset_percent;       // 0 to 10
};

void tarn_hud_settings_defaults(TarnHudSettings* hud);
// 0 for null or any field out of range, else 1.
int tarn_hud_settings_valid(const TarnHudSettings* hud);
// "auto", "retail", "mobile"; "invalid" for anything else.
const char* tarn_hud_layout_name(TarnHudLayout layout);
// "Automatic", "Original", "Mobile"; "Invalid" for anything else.
const char* tarn_hud_layout_label(TarnHudLayout layout);
// key is the text after "ui.hud."; 1 when the one field was set, 0 (nothing
// changed) for an unknown key or a value out of range.
int tarn_hud_settings_parse(TarnHudSettings* hud, const char* key, const char* value);
// Writes the five ui.hud.* lines; 0 without writing anything for null or an
// out-of-range record, 0 when the stream reported an error.
int tarn_hud_settings_write(const TarnHudSettings* hud, std::FILE* out);
