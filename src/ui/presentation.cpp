// How the game's picture sits in the window, and the boot blackout.
#include "tarn/ui/ui.h"

#include <SDL3/SDL_init.h>
#include <SDL3/SDL_video.h>

namespace tarn::presentation {

int aspect_fit(std::uint32_t width, std::uint32_t height, std::uint32_t aspect_w, std::uint32_t aspect_h,
               AspectRect* out) {
  if (!width || !height || !aspect_w || !aspect_h || !out) return 0;
  std::uint64_t fit_w = width, fit_h = height;
  if (std::uint64_t{aspect_w} * height < std::uint64_t{aspect_h} * width) {
    fit_w = std::uint64_t{aspect_w} * height / aspect_h;  // wider than the aspect: bars left and right
  } else {
    fit_h = std::uint64_t{aspect_h} * width / aspect_w;
  }
  if (!fit_w || !fit_h || fit_w > width || fit_h > height) return 0;
  *out = {static_cast<std::uint32_t>((width - fit_w) / 2), static_cast<std::uint32_t>((height - fit_h) / 2),
          static_cast<std::uint32_t>(fit_w), static_cast<std::uint32_t>(fit_h)};
  return 1;
}

// Nothing arms the blackout in this build: the boot that would is not here.
int boot_blackout_active() { return 0; }

void boot_blackout_frame_presented() {}

namespace {
std::uint32_t g_seed_width = 0;
std::uint32_t g_seed_height = 0;

std::uint32_t physical(int side, float density) {
  return static_cast<std::uint32_t>(static_cast<float>(side) * (density > 0.0f ? density : 1.0f) + 0.5f);
}
}  // namespace

int display_pixel_size(std::uint32_t* width, std::uint32_t* height) {
  if (!SDL_WasInit(SDL_INIT_VIDEO)) return 0;
  SDL_DisplayID display = SDL_GetPrimaryDisplay();
  const SDL_DisplayMode* mode = display ? SDL_GetDesktopDisplayMode(display) : nullptr;
  if (!mode || mode->w <= 0 || mode->h <= 0) return 0;
  *width = physical(mode->w, mode->pixel_density);
  *height = physical(mode->h, mode->pixel_density);
  return 1;
}

std::uint32_t display_mode_seed_width() { return g_seed_width; }
std::uint32_t display_mode_seed_height() { return g_seed_height; }

void display_mode_seed_note(std::uint32_t width, std::uint32_t height) {
  g_seed_width = width;
  g_seed_height = height;
}

}  // namespace tarn::presentation
