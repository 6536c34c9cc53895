// The setup window on a private X server, where the display matters: the
// window limited to the screen's usable area, and the density ratio taken
// from the display's scale.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include "screen_test_support.hpp"
#include "tarn/setup/view.h"
#include "ziz_testing/xvfb.hpp"

namespace {

using namespace ziz::setup;
namespace zt = ziz::testing;

struct Case {
  const char* what;
  const char* screen;
  const char* x11_scale;  // SDL_VIDEO_X11_SCALING_FACTOR; null: unset
  float display_scale;
  int width, height;  // the window in pixels
  float ratio;        // 0: not checked
};

void check(const Case& c) {
  zt::XvfbServer server;
  std::string error;
  ASSERT_TRUE(server.start(&error, "Xvfb", c.screen)) << error;
  zt::ScopedEnv env;
  env.set("DISPLAY", server.display());
  env.set("SDL_VIDEODRIVER", "x11");
  if (c.x11_scale) {
    env.set("SDL_VIDEO_X11_SCALING_FACTOR", c.x11_scale);
  } else {
    env.unset("SDL_VIDEO_X11_SCALING_FACTOR");
  }
  setup_ui::Config config;
  config.files = {{"install", "", "PC installation"}};
  setup_ui::Session session(config, {}, {});
  setup_ui::ViewOptions o;
  o.font_path = ui_font();
  o.display_scale = c.display_scale;
  setup_ui::View view(session, o);
  ASSERT_TRUE(view.open()) << c.what << ": " << view.last_error();
  view.frame();
  Shot s = shoot(view);
  EXPECT_EQ(s.width, c.width) << c.what;
  EXPECT_EQ(s.height, c.height) << c.what;
  EXPECT_EQ(s.at(2, 2), 0xff0b0e14u) << c.what;
  if (c.ratio > 0) {
    Rml::Context* context = Rml::GetContext("setup");
    EXPECT_EQ(context->GetDensityIndependentPixelRatio(), c.ratio) << c.what;
    EXPECT_FLOAT_EQ(context->GetDocument(0)->GetComputedValues().font_size(), 19 * c.ratio) << c.what;
  }
  view.close();
}

class SetupViewXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (zt::find_in_path("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
  }
};

// SDL reads the X11 scaling factor once a process, so this test comes first
// and the next checks no ratio.
TEST_F(SetupViewXvfb, TheRatioFollowsTheDisplaysScaleNeverBelowOne) {
  const Case cases[] = {
      {"a display scaled by 2", "1024x768x24", "2", 0, 960, 540, 2},
      {"a scale under 1 given on it", "1024x768x24", "2", 0.5f, 960, 540, 1},
  };
  for (const Case& c : cases) check(c);
}

TEST_F(SetupViewXvfb, TheWindowFitsTheScreensUsableArea) {
  check({"a screen of 800 x 600", "800x600x24", nullptr, 0, 800, 540, 0});
}

}  // namespace
