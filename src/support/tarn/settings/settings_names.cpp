// Defaults and the words of the settings' enumerations.
#include <cstring>

#include "settings_text.hpp"
#include "tarn/config/settings.h"

namespace tarn::config {
namespace {

// In these tables the index is the enumerator's number, so the order must follow the enumeration.
// The fallback "invalid" is not a word the parser accepts, so saving refuses an out-of-range
// window mode.
constexpr detail::NameTable kWindowModeNames = {{"windowed", "borderless", "fullscreen"}, "invalid"};
// These words go into the file, while the labels below are display text and are never parsed. The
// fallback "off" is a valid word, so an out-of-range rule is written as "off".
constexpr detail::NameTable kReviveNames = {{"off", "free", "paid"}, "off"};
constexpr detail::NameTable kReviveLabels = {{"Off", "Free full restore", "Paid revive"}, "Off"};
constexpr detail::NameTable kTouchLabels = {{"Off", "Automatic", "Always"}, "Automatic"};

}  // namespace

void settings_defaults(Settings* out) {
  if (!out) return;
  // Zeroed first so that padding and unused id bytes never differ.
  std::memset(out, 0, sizeof *out);
  out->width = 1280;
  out->height = 720;
  out->window_mode = WindowMode::windowed;
  out->dynamic_shadows = 1;
  out->shadow_resolution = 2048;
  // Zero lies outside the 0.5 to 4 range, but the parser accepts it as a special case.
  out->text_scale = 0.0f;
  out->boot_mode = BootMode::normal;
  out->touch_controls = 1;
  out->extraction_revive = ExtractionRevive::free;
  tarn_hud_settings_defaults(&out->hud);
  // Zeroing alone would make player 0 the owner of every keyboard and controller, so the unowned
  // ones need an explicit -1.
  for (int k = 0; k < kKeyboards; ++k) out->keyboard_owner[k] = k == 0 ? 0 : -1;
  for (ControllerSlot& slot : out->controllers) slot.player = -1;
}

const char* window_mode_name(WindowMode mode) {
  return detail::table_name(kWindowModeNames, static_cast<std::uint32_t>(mode));
}

int window_mode_parse(const char* text, WindowMode* out) { return detail::table_parse_into(kWindowModeNames, text, out); }

const char* extraction_revive_name(ExtractionRevive rule) {
  return detail::table_name(kReviveNames, static_cast<std::uint32_t>(rule));
}

const char* extraction_revive_label(ExtractionRevive rule) {
  return detail::table_name(kReviveLabels, static_cast<std::uint32_t>(rule));
}

int extraction_revive_parse(const char* text, ExtractionRevive* out) { return detail::table_parse_into(kReviveNames, text, out); }

const char* touch_controls_label(unsigned value) { return detail::table_name(kTouchLabels, value); }

}  // namespace tarn::config
