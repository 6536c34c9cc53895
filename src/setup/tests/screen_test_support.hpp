// What the setup screen's tests share: the open-file dialog's stand-in on
// PATH, a fresh configuration directory, copies of the stand-in
// installations, and the screen read back as pixels and element boxes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quire/rml.hpp"
#include "tarn/setup/view.h"
#include "ziz_testing/env.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace ziz::setup {

namespace fs = std::filesystem;

inline const fs::path kInstallations = ZIZ_INSTALLATIONS;
inline const fs::path kZips = ZIZ_SETUP_ZIPS;

// A home and configuration directory of their own, GAME_PC_DIR unset and the
// dialog's stand-in answering from picks(), for as long as the object lives.
class ScreenWorld {
 public:
  ScreenWorld();
  ScreenWorld(const ScreenWorld&) = delete;
  ScreenWorld& operator=(const ScreenWorld&) = delete;

  const fs::path& dir() const { return temp_.path(); }
  fs::path config() const { return dir() / "cfg" / "brum2"; }
  fs::path remembered() const { return config() / "install-path.txt"; }
  ziz::testing::ScopedEnv& env() { return env_; }
  // The dialog's answers, one a run: a path, CANCEL or FAIL; the runs so
  // far are forgotten.
  void answer(const std::vector<std::string>& picks);
  // Dialog runs since the last answer(), and their arguments.
  int dialog_runs() const;
  std::string dialog_log() const;
  // A copy of a stand-in installation at dir()/to (parents made).
  fs::path copy_installation(const std::string& name, const fs::path& to) const;

 private:
  ziz::testing::TempDir temp_;
  ziz::testing::ScopedEnv env_;
};

struct Box {
  float x = 0, y = 0, w = 0, h = 0;
  int cx() const { return int(x + w / 2); }
  int cy() const { return int(y + h / 2); }
};

// The shown setup document's element, or null.
Rml::Element* element(const char* id);
Box box(Rml::Element* e);
Box box(const char* id);

// The screen as View::capture reads it.
struct Shot {
  std::vector<std::uint32_t> pixels;
  int width = 0, height = 0;
  std::uint32_t at(int x, int y) const { return pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
  // Pixels of the colour (0xRRGGBB, opaque) inside b, or in row y of b.
  int count(const Box& b, std::uint32_t rgb) const;
  int count_row(const Box& b, int y, std::uint32_t rgb) const;
};
Shot shoot(setup_ui::View& view);

// The UI font of the build's resource directory.
std::string ui_font();

}  // namespace ziz::setup
