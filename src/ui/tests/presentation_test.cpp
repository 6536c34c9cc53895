/*
 * Runs the presentation helpers over tables of numbers and checks what they return and write:
 * fitted rectangles, resolution widths, the ladder of heights, labels and the mode text seeded
 * into the registry. A helper's results go through output parameters, and its return value tells
 * whether, or how much, it wrote. Two tests depend on SDL video state: one starts the subsystem
 * itself and shuts it down again, and the ladder walk on live settings expects it to be down. The
 * later tables build on the earlier ones, since a ladder step picks a height and the width follows
 * from it.
 */
#include <gtest/gtest.h>

#include <SDL3/SDL_init.h>

#include <string>
#include <vector>

#include "tarn/config/settings.h"
#include "tarn/ui/ui.h"

namespace {

using tarn::presentation::AspectRect;
using tarn::presentation::aspect_fit;

// The fit is bounded by one side and centred on the other. For 16:9 in 1280x1024 the width binds:
// 1280 * 9 / 16 = 720 lines, leaving (1024 - 720) / 2 = 152 above. For 2:1 in 11x4 the height
// binds: 8 wide, and the spare 3 columns put x at 1.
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

// A refusal is a return of 0. In the last case the height binds and the width would be 1000 * 1 /
// 1001, which truncates to 0 pixels. A null output is refused even when the numbers are good.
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
  // The 7s are sentinels: they show that a refused call leaves the caller's width as it was.
  std::uint32_t w = 7, h = 7;
  EXPECT_EQ(tarn::presentation::display_pixel_size(&w, &h), 0);
  EXPECT_EQ(w, 7u);
  ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
  EXPECT_EQ(tarn::presentation::display_pixel_size(&w, &h), 1);
  EXPECT_GT(w, 0u);
  EXPECT_GT(h, 0u);
  // Balances the init above, so that tests which expect no display still find video down in the
  // same process.
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace

namespace {

using namespace tarn::presentation;

// The width is height * display_w / display_h, rounded to nearest, with the lowest bit then
// cleared. Height 5 at 16:9 gives 8.89, which rounds to 9 and ends as 8. If either display side is
// 0, 16:9 stands in for the aspect.
TEST(ResolutionWidth, FollowsTheDisplayAspectInEvenWidths) {
  struct Case {
    const char* name;
    std::uint32_t height, display_w, display_h, want;
  } cases[] = {
      {"a 64:27 display", 1080, 2560, 1080, 2560},
      {"no display: 16:9", 720, 0, 0, 1280},
      {"a zero display side: 16:9", 1080, 1920, 0, 1920},
      {"height 0", 0, 1920, 1080, 0},
      {"16:10 rounds to nearest", 1080, 1920, 1200, 1728},
      {"an odd result loses its lowest bit", 5, 16, 9, 8},
      {"a 5:4 display", 720, 1280, 1024, 900},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolution_width_for(c.height, c.display_w, c.display_h), c.want) << c.name;
  }
}

// Unlike the plain width, this one is clamped: 4320 * 10080 / 4320 = 10080 comes back as the
// maximum, and 720 * 1000 / 2000 = 360 as the minimum.
TEST(ResolutionWidth, WhatGoesIntoTheSettingsStaysInsideTheirRange) {
  struct Case {
    const char* name;
    std::uint32_t height, display_w, display_h, want;
  } cases[] = {
      {"a 7:3 display at 4320 lines would be 10080", 4320, 10080, 4320, tarn::config::kVideoWidthMax},
      {"a tall display at 720 lines would be 360", 720, 1000, 2000, tarn::config::kVideoWidthMin},
      {"inside the range it is the display's width", 1440, 2560, 1440, 2560},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolution_settings_width(c.height, c.display_w, c.display_h), c.want) << c.name;
  }
}

TEST(ResolutionLadder, StepsAsFarAsTheDisplayReaches) {
  struct Case {
    const char* name;
    std::uint32_t display_h;
    std::vector<std::uint32_t> from_720;
  } cases[] = {
      {"720-line display", 720, {720, 720}},
      {"1080-line display", 1080, {720, 1080, 720}},
      {"1440-line display", 1440, {720, 1080, 1440, 720}},
      {"2160-line display", 2160, {720, 1080, 1440, 2160, 720}},
      {"unknown display", 0, {720, 1080, 1440, 2160, 720}},
  };
  for (const Case& c : cases) {
    // The first entry is the starting height and each result feeds the next call, so the closing
    // 720 in each list is the wrap after the last step the display allows. A display height of 0
    // sets no limit.
    std::uint32_t h = c.from_720[0];
    for (std::size_t i = 1; i < c.from_720.size(); ++i) {
      h = resolution_next_height(h, c.display_h);
      EXPECT_EQ(h, c.from_720[i]) << c.name << ", step " << i;
    }
  }
  // A height that is not a step of the ladder, below, between or above, restarts at 720.
  for (std::uint32_t off : {0u, 480u, 1000u, 4320u}) EXPECT_EQ(resolution_next_height(off, 2160), 720u) << off;
}

// The size counts the terminator, so "720p" needs 5 bytes, while the return value is the length
// without it.
TEST(ResolutionLabel, WritesHeightAndPOnlyWhenItFits) {
  struct Case {
    std::uint32_t height;
    std::size_t size;
    int want;
    const char* text;
  } cases[] = {
      {720, 3, 0, ""}, {720, 4, 0, ""}, {720, 5, 4, "720p"}, {2160, 5, 0, ""}, {2160, 6, 5, "2160p"},
  };
  for (const Case& c : cases) {
    // The buffer starts as "junk" so that an empty string afterwards proves a refusal still wrote
    // a terminator.
    char buffer[8] = "junk";
    EXPECT_EQ(resolution_label(c.height, buffer, c.size), c.want) << c.height << " into " << c.size;
    EXPECT_STREQ(buffer, c.text) << c.height << " into " << c.size;
  }
  EXPECT_EQ(resolution_label(720, nullptr, 8), 0);
}

TEST(LiveResolutionSelect, TakesTheNextStepAtTheDisplayAspect) {
  // Without SDL video the display is unknown: the whole ladder at 16:9.
  tarn::config::Settings s;
  tarn::config::settings_defaults(&s);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
  // Four steps from the defaults go once round the ladder and end on the wrap to 1280x720.
  for (int i = 0; i < 4; ++i) {
    live_resolution_select_next(&s);
    seen.emplace_back(s.width, s.height);
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> want = {{1920, 1080}, {2560, 1440}, {3840, 2160}, {1280, 720}};
  EXPECT_EQ(seen, want);
}

// Both sides must lie in 1..16384, and the buffer must hold the terminator too: "1280x720" fits in
// 9 bytes but not in 8.
TEST(DisplayModeSeed, FormatsAndPlansTheRegistryText) {
  struct Format {
    std::uint32_t w, h;
    std::size_t size;
    int want;
    const char* text;
  } formats[] = {
      {1280, 720, 32, 1, "1280x720"}, {1, 1, 4, 1, "1x1"},    {16384, 16384, 32, 1, "16384x16384"},
      {0, 720, 32, 0, ""},            {1280, 0, 32, 0, ""},  {16385, 720, 32, 0, ""},
      {1280, 16385, 32, 0, ""},       {1280, 720, 8, 0, ""}, {1280, 720, 9, 1, "1280x720"},
  };
  for (const Format& f : formats) {
    char buffer[32] = "";
    EXPECT_EQ(display_mode_seed_format(f.w, f.h, buffer, f.size), f.want) << f.w << "x" << f.h << " in " << f.size;
    if (f.want) {
      EXPECT_STREQ(buffer, f.text);
    }
  }
  // A plan returns 1 when the registry text has to be written. The comparison is exact, so a
  // trailing space counts as a difference; a missing value is written, and a mode that cannot be
  // formatted gives 0.
  struct Plan {
    const char* current;
    std::uint32_t w, h;
    int want;
  } plans[] = {
      {nullptr, 1280, 720, 1}, {"800x600", 1280, 720, 1}, {"1280x720", 1280, 720, 0},
      {"1280x720 ", 1280, 720, 1}, {"1280x720", 0, 720, 0},
  };
  for (const Plan& p : plans) {
    char buffer[32] = "";
    EXPECT_EQ(display_mode_seed_plan(p.current, p.w, p.h, buffer, sizeof buffer), p.want)
        << (p.current ? p.current : "(null)") << " for " << p.w << "x" << p.h;
  }
  char buffer[32] = "";
  ASSERT_EQ(display_mode_seed_plan("800x600", 1920, 1080, buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "1920x1080");
}

}  // namespace
