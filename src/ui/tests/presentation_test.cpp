#include <gtest/gtest.h>

#include <SDL3/SDL_init.h>

#include "tarn/ui/ui.h"

namespace {

using tarn::presentation::AspectRect;
using tarn::presentation::aspect_fit;

TEST(AspectFit, CentresTheLargestRectangleOfTheAspect) {
  struct Case {
    const char* name;
    std::uint32_t width, height, aspect_w, aspect_h;
    AspectRect want;
  } cases[] = {
      {"4:3 in 1080p has bars left and right", 1920, 1080, 4, 3, {240, 0, 1440, 1080}},
      {"16:9 in 1280x1024 has bars top and bottom", 1280, 1024, 16, 9, {0, 152, 1280, 720}},
      {"800x600 in a square window", 1000, 1000, 800, 600, {0, 125, 1000, 750}},
      {"640x480 in 960x540", 960, 540, 640, 480, {120, 0, 720, 540}},
      {"the same aspect fills the area", 640, 480, 4, 3, {0, 0, 640, 480}},
      {"odd margins round down", 11, 4, 2, 1, {1, 0, 8, 4}},
  };
  for (const Case& c : cases) {
    AspectRect got{};
    ASSERT_EQ(aspect_fit(c.width, c.height, c.aspect_w, c.aspect_h, &got), 1) << c.name;
    EXPECT_EQ(got.x, c.want.x) << c.name;
    EXPECT_EQ(got.y, c.want.y) << c.name;
    EXPECT_EQ(got.width, c.want.width) << c.name;
    EXPECT_EQ(got.height, c.want.height) << c.name;
  }
}

TEST(AspectFit, RefusesWhatHasNoRectangle) {
  struct Case {
    const char* name;
    std::uint32_t width, height, aspect_w, aspect_h;
  } cases[] = {
      {"zero width", 0, 1080, 4, 3},
      {"zero height", 1920, 0, 4, 3},
      {"zero aspect width", 1920, 1080, 0, 3},
      {"zero aspect height", 1920, 1080, 4, 0},
      {"a fit narrower than a pixel", 1, 1000, 1, 1001},
  };
  for (const Case& c : cases) {
    AspectRect got{7, 7, 7, 7};
    EXPECT_EQ(aspect_fit(c.width, c.height, c.aspect_w, c.aspect_h, &got), 0) << c.name;
  }
  EXPECT_EQ(aspect_fit(1920, 1080, 4, 3, nullptr), 0);
}

}  // namespace

namespace {

TEST(DisplayPixelSize, NeedsVideoAndThenReadsThePrimaryDisplay) {
  std::uint32_t w = 7, h = 7;
  EXPECT_EQ(tarn::presentation::display_pixel_size(&w, &h), 0);
  EXPECT_EQ(w, 7u);
  ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
  EXPECT_EQ(tarn::presentation::display_pixel_size(&w, &h), 1);
  EXPECT_GT(w, 0u);
  EXPECT_GT(h, 0u);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace
