// The player's persistent settings and their file zizivorazu.conf.
//
// Loading is all or nothing: any line the program does not understand leaves
// the caller's record untouched. Saving refuses any record that loading would
// refuse, so a saved file is always read back.
#pragma once

#include <cstdint>
#include <type_traits>

#include "tarn/config/boot_mode.h"
#include "tarn/config/hud.h"
#include "tarn/config/keyboard_profile.h"

namespace tarn::config {

enum class WindowMode : std::uint32_t { windowed = 0, borderless = 1, fullscreen = 2 };
enum class ExtractionRevive : std::uint32_t { off = 0, free = 1, paid = 2 };

inline constexpr int kPlayers = 4;
inline constexpr int kKeyboards = 4;
inline constexpr int kControllerSlots = 4;
inline constexpr unsigned kControllerIdSize = 64;  // at most 63 characters used
// The video sizes the file accepts.
inline constexpr std::uint32_t kVideoWidthMin = 640, kVideoWidthMax = 7680;
inline constexpr std::uint32_t kVideoHeightMin = 480, kVideoHeightMax = 4320;

struct ControllerSlot {
  char id[kControllerIdSize];  // the input layer's persistent id, NUL-terminated
  std::int8_t player;          // 0 to 3, or -1
};

struct Settings {
  std::uint32_t width;   // kVideoWidthMin to kVideoWidthMax
  std::uint32_t height;  // kVideoHeightMin to kVideoHeightMax
  WindowMode window_mode;
  std::uint8_t dynamic_shadows;     // 0 or 1
  std::uint16_t shadow_resolution;  // 512, 1024, 2048 or 4096
  float text_scale;                 // 0 automatic, else 0.5 to 4.0
  BootMode boot_mode;
  std::uint8_t touch_controls;  // 0 off, 1 automatic, 2 always
  ExtractionRevive extraction_revive;
  TarnHudSettings hud;
  std::int8_t keyboard_owner[kKeyboards];  // player 0 to 3, or -1
  ControllerSlot controllers[kControllerSlots];
  KeyboardProfile keyboard_profiles[kKeyboards];  // keyboard k uses profile k
};
static_assert(std::is_trivially_copyable_v<Settings>, "settings are copied whole");

void settings_defaults(Settings* out);

// 1 when *out was replaced (from the file, or with defaults when there is no
// file), 0 when it was left untouched. A one-line message goes to message
// when it is not null.
int settings_load(Settings* out, const char* path, char* message, int message_size);
// 1 when the file was replaced (through path.new and a rename).
int settings_save(const Settings* settings, const char* path, char* message, int message_size);

// "windowed", "borderless", "fullscreen"; "invalid" for anything else.
const char* window_mode_name(WindowMode mode);
// Exact names only; 1 and *out (when out is not null), else 0 and *out kept.
int window_mode_parse(const char* text, WindowMode* out);
// "off", "free", "paid"; "off" for anything else.
const char* extraction_revive_name(ExtractionRevive rule);
// "Off", "Free full restore", "Paid revive"; "Off" for anything else.
const char* extraction_revive_label(ExtractionRevive rule);
int extraction_revive_parse(const char* text, ExtractionRevive* out);
// "Off", "Automatic", "Always"; "Automatic" for anything else.
const char* touch_controls_label(unsigned value);

// Creates the directory and any missing parents (mode 0775); 1 when it
// exists as a directory afterwards.
int directory_create(const char* path);
// The same with mode 0700 for what is the player's alone; 0 with errno.
int directory_create_private(const char* path);

}  // namespace tarn::config
