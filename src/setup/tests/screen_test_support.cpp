#include "screen_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tarn/ui/ui.h"

namespace ziz::setup {

namespace zt = ziz::testing;

ScreenWorld::ScreenWorld() {
  fs::create_directories(dir() / "cfg");
  env_.set("HOME", dir().string());
  env_.set("XDG_CONFIG_HOME", (dir() / "cfg").string());
  env_.unset("GAME_PC_DIR");
  env_.unset("TARN_UI_RESOURCE_DIR");
  const char* path = std::getenv("PATH");
  env_.set("PATH", std::string(ZIZ_FAKE_ZENITY_DIR) + ":" + (path ? path : "/usr/bin:/bin"));
  env_.set("SDL_FILE_DIALOG_DRIVER", "zenity");
  env_.set("ZZV_PICKS", (dir() / "picks").string());
  env_.set("ZZV_LOG", (dir() / "picks.log").string());
  answer({});
}

void ScreenWorld::answer(const std::vector<std::string>& picks) {
  std::ofstream out(dir() / "picks", std::ios::trunc);
  for (const std::string& p : picks) out << p << "\n";
  // The log holds one line a run, so removing it puts dialog_runs() back to zero; fs::remove
  // accepts that there may be no log yet.
  fs::remove(dir() / "picks.log");
}

std::string ScreenWorld::dialog_log() const { return zt::read_file(dir() / "picks.log"); }

int ScreenWorld::dialog_runs() const {
  const std::string log = dialog_log();
  return int(std::count(log.begin(), log.end(), '\n'));
}

fs::path ScreenWorld::copy_installation(const std::string& name, const fs::path& to) const {
  const fs::path target = dir() / to;
  // fs::copy makes the target directory itself but not its missing parents.
  fs::create_directories(target.parent_path());
  fs::copy(kInstallations / name, target, fs::copy_options::recursive);
  return target;
}

Rml::Element* element(const char* id) {
  Rml::Context* context = Rml::GetContext("setup");
  if (!context || context->GetNumDocuments() == 0) return nullptr;
  return context->GetDocument(0)->GetElementById(id);
}

Box box(Rml::Element* e) {
  if (!e) return {};
  const Rml::Vector2f at = e->GetAbsoluteOffset(Rml::BoxArea::Border);
  return {at.x, at.y, e->GetOffsetWidth(), e->GetOffsetHeight()};
}

Box box(const char* id) { return box(element(id)); }

int Shot::count(const Box& b, std::uint32_t rgb) const {
  int n = 0;
  // Edges are cut to whole pixels and the end is exclusive: y 10.5 with h 4 covers rows 10 to 13.
  // A box partly outside the image is clamped, because at() does not check its range.
  for (int y = std::max(0, int(b.y)); y < std::min(height, int(b.y + b.h)); ++y) n += count_row(b, y, rgb);
  return n;
}

int Shot::count_row(const Box& b, int y, std::uint32_t rgb) const {
  if (y < 0 || y >= height) return 0;
  int n = 0;
  for (int x = std::max(0, int(b.x)); x < std::min(width, int(b.x + b.w)); ++x) n += at(x, y) == (0xff000000u | rgb);
  return n;
}

Shot shoot(setup_ui::View& view) {
  Shot s;
  EXPECT_TRUE(view.capture(s.pixels, s.width, s.height));
  return s;
}

std::string ui_font() { return tarn::ui::ui_resource_path("LatoLatin-Regular.ttf"); }

}  // namespace ziz::setup
