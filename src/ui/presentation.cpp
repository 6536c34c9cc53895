// How the game's picture sits in the window, the resolution ladder and the
// text of the game's display-mode value.
#include "tarn/ui/presentation.h"

#include <SDL3/SDL_init.h>
#include <SDL3/SDL_video.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "tarn/config/settings.h"

namespace tarn::presentation {

namespace {

// Must stay ascending: resolution_next_height takes the entry after the current one as the next
// step up.
constexpr std::uint32_t kHeights[] = {720, 1080, 1440, 2160};
constexpr std::uint32_t kSeedSideMax = 16384;

std::uint32_t g_seed_width = 0;
std::uint32_t g_seed_height = 0;

// Rounds to the nearest pixel, so 1280 at density 1.5 is 1920. A density of 0 or less counts as 1.
std::uint32_t physical(int side, float density) {
  return static_cast<std::uint32_t>(static_cast<float>(side) * (density > 0.0f ? density : 1.0f) + 0.5f);
}

}  // namespace

int aspect_fit(std::uint32_t width, std::uint32_t height, std::uint32_t aspect_w, std::uint32_t aspect_h,
               AspectRect* out) {
  if (!width || !height || !aspect_w || !aspect_h || !out) return 0;
  std::uint64_t fit_w = width, fit_h = height;
  // Compares the two shapes by cross products in 64 bits, with no division to lose precision. For
  // 16:9 in 2560x1080, 17280 is below 23040, so the picture is 1920 wide with 320 on each side.
  if (std::uint64_t{aspect_w} * height < std::uint64_t{aspect_h} * width) {
    fit_w = std::uint64_t{aspect_w} * height / aspect_h;  // wider than the aspect: bars left and right
  } else {
    // The window is as tall as the aspect or taller: 16:9 in 1920x1200 gives 1080 rows with 60
    // above and below.
    fit_h = std::uint64_t{aspect_h} * width / aspect_w;
  }
  // An extreme aspect can round a side down to 0, which counts as no fit.
  if (!fit_w || !fit_h || fit_w > width || fit_h > height) return 0;
  *out = {static_cast<std::uint32_t>((width - fit_w) / 2), static_cast<std::uint32_t>((height - fit_h) / 2),
          static_cast<std::uint32_t>(fit_w), static_cast<std::uint32_t>(fit_h)};
  return 1;
}

// Returns 0 and leaves both outputs alone when video is not started or no desktop mode is known.
int display_pixel_size(std::uint32_t* width, std::uint32_t* height) {
  if (!SDL_WasInit(SDL_INIT_VIDEO)) return 0;
  SDL_DisplayID display = SDL_GetPrimaryDisplay();
  const SDL_DisplayMode* mode = display ? SDL_GetDesktopDisplayMode(display) : nullptr;
  if (!mode || mode->w <= 0 || mode->h <= 0) return 0;
  *width = physical(mode->w, mode->pixel_density);
  *height = physical(mode->h, mode->pixel_density);
  return 1;
}

std::uint32_t resolution_width_for(std::uint32_t height, std::uint32_t display_w, std::uint32_t display_h) {
  if (!height) return 0;
  // An unknown display counts as 16:9, which also keeps the divisor below from being 0.
  if (!display_w || !display_h) display_w = 16, display_h = 9;
  // Rounds to nearest, then down to an even width: 720 lines on a 1366x768 display give 1281, so
  // 1280.
  std::uint64_t w = (std::uint64_t{height} * display_w + display_h / 2) / display_h;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(w, UINT32_MAX)) & ~1u;
}

std::uint32_t resolution_settings_width(std::uint32_t height, std::uint32_t display_w, std::uint32_t display_h) {
  // A wider width would make the whole settings file unreadable next start.
  return std::clamp(resolution_width_for(height, display_w, display_h), config::kVideoWidthMin, config::kVideoWidthMax);
}

std::uint32_t resolution_next_height(std::uint32_t height, std::uint32_t display_h) {
  const std::uint32_t* at = std::find(std::begin(kHeights), std::end(kHeights), height);
  // A height outside the ladder, say one typed into the settings, starts again at its lowest step.
  if (at == std::end(kHeights)) return kHeights[0];
  std::uint32_t next = at + 1 == std::end(kHeights) ? kHeights[0] : at[1];
  // Steps taller than the display are skipped by going back to the start: from 1080 on a 1200-line
  // display the next is 720, not 1440. A display_h of 0 sets no limit.
  return display_h && display_h < next ? kHeights[0] : next;
}

// Returns the length without the terminator. A label that does not fit leaves an empty string
// instead of a cut one.
int resolution_label(std::uint32_t height, char* buffer, std::size_t size) {
  if (!buffer || !size) return 0;
  int n = std::snprintf(buffer, size, "%up", height);
  if (n < 0 || static_cast<std::size_t>(n) >= size) {
    buffer[0] = '\0';
    return 0;
  }
  return n;
}

void live_resolution_select_next(config::Settings* settings) {
  if (!settings) return;
  std::uint32_t display_w = 0, display_h = 0;
  // With no display known, zeros lift the height limit and give a 16:9 width.
  if (!display_pixel_size(&display_w, &display_h)) display_w = display_h = 0;
  // The height goes first, because the width is worked out from the new one.
  settings->height = resolution_next_height(settings->height, display_h);
  settings->width = resolution_settings_width(settings->height, display_w, display_h);
}

int display_mode_seed_format(std::uint32_t width, std::uint32_t height, char* buffer, std::size_t size) {
  if (!buffer || !size || width < 1 || width > kSeedSideMax || height < 1 || height > kSeedSideMax) return 0;
  int n = std::snprintf(buffer, size, "%ux%u", width, height);
  // 1 only when the whole text fitted; the buffer is not to be used after 0.
  return n > 0 && static_cast<std::size_t>(n) < size ? 1 : 0;
}

// Returns 1 when the value must be written, with the new text in buffer. 0 means either that it
// already matches or that the size or buffer was refused.
int display_mode_seed_plan(const char* current, std::uint32_t width, std::uint32_t height, char* buffer,
                           std::size_t size) {
  if (!display_mode_seed_format(width, height, buffer, size)) return 0;
  return !current || std::strcmp(current, buffer) != 0 ? 1 : 0;
}

std::uint32_t display_mode_seed_width() { return g_seed_width; }
std::uint32_t display_mode_seed_height() { return g_seed_height; }

// Keeps the last size noted for the two getters, which return 0 until the first call.
void display_mode_seed_note(std::uint32_t width, std::uint32_t height) {
  g_seed_width = width;
  g_seed_height = height;
}

}  // namespace tarn::presentation
