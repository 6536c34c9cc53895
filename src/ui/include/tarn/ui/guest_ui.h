// The overlay's side inside the guest: the game's display mode (the seed of
// its registry value, its title display state, the check that it read the
// value, the live resolution change), the text scale of the game's fonts,
// the selected-row correction of its dialogs, the texture caller probe and
// the capture of the engine's UI transform. Overrides register themselves
// from static initialisers; everything runs on the guest thread.
#pragma once

#include <SDL3/SDL_video.h>

#include <cstdint>

#include "vexmill/cpu.h"

namespace tarn::config {
struct Settings;
}  // namespace tarn::config

namespace tarn::presentation {

// --- display-mode seed -------------------------------------------------------
// Writes the configured "%ux%u" into the game's Resolution value unless it is
// there already: 1 when written, 0 when it was there (both noted as
// published) or could not be written.
int display_mode_seed_publish();
// 1 when the registry holds the configured mode.
int display_mode_seed_is_current();
// Before the guest runs: the settings' width from the display's aspect,
// published, and one "DISPLAY SEED: " line.
void display_mode_seed_boot();

// The title display state of Brum2.exe moved to width x height: 1 with what
// it is now in err, or 0 with the check that refused.
int display_mode_runtime_apply(std::uint32_t width, std::uint32_t height, char* err, int err_size);
// The check after the game's display-settings load; aborts when the game
// did not read the configured mode.
void tarn_override_display_settings_load(VexmCpu* cpu);
int tarn_display_mode_runtime_register_override();

// --- live resolution ----------------------------------------------------------
// Moves the game to next's resolution (back buffer, title display, window,
// settings file, font scale) or back to previous whole: 1 or 0, with what
// happened in msg.
int live_resolution_apply(SDL_Window* window, config::Settings* next, const config::Settings* previous, char* msg,
                          int msg_size);

// The steps of a live resolution change, as seams for tests.
struct LiveResolutionSteps {
  int (*resize)(std::uint32_t width, std::uint32_t height, char* msg, int size);
  int (*title_display)(std::uint32_t width, std::uint32_t height, char* err, int size);
  int (*window)(SDL_Window* window, const config::Settings* settings, char* err, int size);
  int (*save)(char* msg, int size);
  void (*text_scale)();
};
// Tests: null restores the real steps.
void live_resolution_set_steps_for_test(const LiveResolutionSteps* steps);

}  // namespace tarn::presentation

namespace tarn::native {

// --- guest text scale -----------------------------------------------------------
inline constexpr std::uint32_t kFontRecordSize = 7192;
inline constexpr int kFontGlyphs = 256;
inline constexpr int kTrackedFonts = 64;

// One font record's unscaled metrics, captured as it loads.
struct FontOriginal {
  std::uint32_t address;
  std::int16_t header[4];                // +4, +6, +8, +10
  std::int16_t glyph[kFontGlyphs][4];    // +24 + 28g: +0, +2, +4, +6
  std::int32_t glyph_wide[kFontGlyphs];  // +24 + 28g + 8
};

// The scale every font is loaded at: TARN_TEXT_SCALE, else the setting
// ui.text_scale, else the video height over 1080.
float ui_text_scale();
// Re-derives every tracked font from its unscaled copy when the scale moved.
void ui_text_scale_reapply();
// Writes every metric v of the record as round(v x scale) (0 stays 0,
// saturated to its width); the number of drawing glyphs.
unsigned write_font_record(const FontOriginal* font, float scale);
// A glyph draws when its +0 or +2 metric is nonzero.
bool font_glyph_draws(const FontOriginal* font, int glyph);

void tarn_override_font_loader(VexmCpu* cpu);
void tarn_override_font_tier(VexmCpu* cpu);

// Controller prompt metrics published into a loaded font record.
void prompt_glyph_publish_metrics(std::uint32_t font_record);

// --- dialog selection ----------------------------------------------------------------
float dialog_selection_retail_scale(std::uint32_t h);
float dialog_selection_scale(std::uint32_t h);
float dialog_selection_offset_correction(std::uint32_t h);
void tarn_dialog_selection_transform(VexmCpu* cpu);

// --- texture caller probe -----------------------------------------------------------
// Registers the probe when TARN_TEXTURE_PROBE is set; start-up calls it once
// the project .env is read.
void tarn_texture_probe_register();
void tarn_probe_005972a0(VexmCpu* cpu);

// --- UI transform capture -------------------------------------------------------------
void ui_transform_compute_matrix(VexmCpu* cpu);
// 1 with world x view x projection when context is the current one and all
// three are captured; 0 otherwise.
int ui_transform_current(std::uint32_t context, float out[16]);

// --- exit reports -------------------------------------------------------------------------
void ui_text_scale_report();
void dialog_selection_scale_report();
void ui_transform_report();

// Tests: every counter and table back to its start.
void ui_guest_reset_for_test();

}  // namespace tarn::native

void tarn_texture_probe_report();
