// How the game's picture sits in the window, and the boot blackout.
#include "tarn/ui/ui.h"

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

}  // namespace tarn::presentation
