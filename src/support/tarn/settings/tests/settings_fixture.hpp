// Records and file helpers for the settings tests.
#pragma once

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "tarn/config/settings.h"
#include "test_support.hpp"

namespace settings_test {

using tarn::testing::read_file;
using tarn::testing::SharedDir;
using tarn::testing::TempDir;
using tarn::testing::write_file;

inline std::string file_in(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

inline tarn::config::Settings defaults() {
  tarn::config::Settings s;
  tarn::config::settings_defaults(&s);
  return s;
}

// A record unlike the defaults, so that a loader which leaves it alone is
// seen to do so.
inline tarn::config::Settings sentinel() {
  tarn::config::Settings s = defaults();
  s.width = 1111;
  s.height = 999;
  s.text_scale = 3.0f;
  s.keyboard_profiles[3].binding[7] = 77;
  return s;
}

// Every field as text: comparing these shows which field differs, and
// padding bytes never count.
inline std::string describe(const tarn::config::Settings& s) {
  std::ostringstream o;
  o << "size " << s.width << "x" << s.height << " mode " << static_cast<unsigned>(s.window_mode) << " shadows "
    << unsigned(s.dynamic_shadows) << "/" << s.shadow_resolution << " text " << s.text_scale << " boot "
    << static_cast<unsigned>(s.boot_mode) << " touch " << unsigned(s.touch_controls) << " revive "
    << static_cast<unsigned>(s.extraction_revive) << "\nhud " << s.hud.layout << " " << s.hud.vitals_scale_percent
    << " " << s.hud.potions_scale_percent << " " << s.hud.portraits_scale_percent << " " << s.hud.safe_inset_percent
    << "\nkeyboards";
  for (int k = 0; k < tarn::config::kKeyboards; ++k) o << " " << int(s.keyboard_owner[k]);
  for (const tarn::config::ControllerSlot& c : s.controllers) {
    o << "\nslot '" << std::string(c.id, strnlen(c.id, sizeof c.id)) << "' " << int(c.player);
  }
  for (int p = 0; p < tarn::config::kKeyboards; ++p) {
    o << "\nprofile " << p << ":";
    for (unsigned r = 0; r < tarn::config::kKeyboardBindingRows; ++r) {
      const tarn::config::KeyboardProfile& kp = s.keyboard_profiles[p];
      if (kp.binding[r] || kp.customised[r]) o << " " << r << "=" << kp.binding[r] << (kp.customised[r] ? "*" : "");
    }
  }
  return o.str();
}

}  // namespace settings_test
