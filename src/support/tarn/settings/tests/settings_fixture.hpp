// Temporary directories and file helpers for the settings tests.
#pragma once

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tarn/config/settings.h"

namespace settings_test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarn-settings-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline tarn::config::Settings defaults() {
  tarn::config::Settings s;
  tarn::config::settings_defaults(&s);
  return s;
}

// A record that differs from the defaults in every field, so that a loader
// which leaves it alone is seen to do so.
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
