// The window icon: app_icon.svg of the resource directory, a missing one
// logged once per icon made, and a refusal to set it logged.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include "tarn/ui/window_icon.hpp"
#include "ziz_testing/env.hpp"
#include "ziz_testing/log_capture.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace {

namespace zt = ziz::testing;

TEST(WindowIcon, LoadsTheIconOrSaysWhyNot) {
  zt::CaptureLog log;
  {
    tarn::ui::WindowIcon icon;
    ASSERT_NE(icon.surface(), nullptr) << log.all();
    EXPECT_EQ(icon.surface()->w, 256);
    EXPECT_EQ(icon.surface()->h, 256);
    EXPECT_EQ(log.all(), "");
  }
  zt::TempDir empty;
  zt::ScopedEnv env;
  env.set("TARN_UI_RESOURCE_DIR", empty.path().string());
  tarn::ui::WindowIcon missing;
  EXPECT_EQ(missing.surface(), nullptr);
  const std::string path = (empty / "app_icon.svg").string();
  EXPECT_NE(log.text().find("[tarn:error] window icon: " + path + ": "), std::string::npos) << log.text();
  EXPECT_EQ(log.lines().size(), 1u);

  ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
  SDL_Window* window = SDL_CreateWindow("icon", 64, 64, SDL_WINDOW_HIDDEN);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  log.clear();
  missing.apply(window);
  EXPECT_EQ(log.all(), "") << "no icon, nothing to set";
  env.restore();
  tarn::ui::WindowIcon icon;
  icon.apply(window);
  // The offscreen driver sets no icons; a window system that does logs nothing.
  if (!log.all().empty()) {
    EXPECT_NE(log.text().find("[tarn:error] window icon: not applied: "), std::string::npos) << log.text();
  }
  SDL_DestroyWindow(window);
  SDL_Quit();
}

}  // namespace
