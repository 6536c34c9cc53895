// A window on the test's X server with a GPU device on lavapipe that claims
// it, and a texture of the window's swapchain format that frames are drawn
// into: cleared to the stand-in game's colour, the overlay over it, read
// back as BGRA. For the overlay's GPU tests and its benchmark.
#pragma once

#include <SDL3/SDL.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ziz_testing/xvfb.hpp"

namespace tarn::ui::testing {

inline constexpr std::uint32_t kGameColour = 0x204060;  // what the stand-in game clears to

// settings.rcss's panel, rgba(14, 20, 32, 94%), over the game's colour.
inline std::uint32_t panel_on_game() {
  const double a = 240 / 255.0;
  auto mix = [&](double panel, std::uint32_t game) { return std::uint32_t(panel * a + double(game) * (1 - a) + 0.5); };
  return mix(14, 0x20) << 16 | mix(20, 0x40) << 8 | mix(32, 0x60);
}

// Each channel of two 0xRRGGBB colours within 2.
inline bool near(std::uint32_t a, std::uint32_t b) {
  for (int shift : {0, 8, 16}) {
    int d = int(a >> shift & 255) - int(b >> shift & 255);
    if (d > 2 || d < -2) return false;
  }
  return true;
}

class OverlayTarget {
 public:
  // False with the reason in *error.
  bool open(std::uint32_t width, std::uint32_t height, std::string* error);
  ~OverlayTarget();

  // The target cleared to kGameColour, then ui_render into it, submitted
  // and waited for; with read, the pixels come back into pixels().
  void frame(bool read = true);
  // 0xRRGGBB at a pixel of the last read frame.
  std::uint32_t rgb(int x, int y) const;
  // Writes the last read frame as a binary PPM (for looking at a failure).
  void dump(const std::string& path) const;

  SDL_Window* window = nullptr;
  SDL_GPUDevice* device = nullptr;
  SDL_GPUTexture* target = nullptr;
  std::uint32_t width = 0, height = 0;
  const std::vector<std::uint8_t>& pixels() const { return pixels_; }

 private:
  std::vector<std::uint8_t> pixels_;
};

// A test on its own X server with a 1280x720 target, the overlay released
// and the settings at their defaults around it; skipped without lavapipe.
class OverlayGpuTest : public ziz::testing::XvfbTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  OverlayTarget& target() { return *target_; }

 private:
  std::optional<OverlayTarget> target_;
};

}  // namespace tarn::ui::testing
