// The prompt glyph self-test: the red glyph drawn opaque and at half alpha
// through the production batch path, over a blue target.
#include <algorithm>
#include <cmath>

#include "gpu_internal.hpp"
#include "gpu_selftest.hpp"
#include "tarn/gpu/prompt_atlas.h"
#include "tarn/log.h"
#include "tarn/ui/prompt_quads.h"

using namespace gpu_check;

namespace {

constexpr std::uint32_t kWidth = 96, kHeight = 64;
constexpr std::uint16_t kRedGlyph = 0x81;

struct Measure {
  std::uint32_t changed = 0, full_red = 0, half_red = 0;
};

// Non-blue pixels, and the largest red in each half.
Measure measure(const Picture& picture) {
  Measure m;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::uint32_t p = picture.at(x, y);
      m.changed += p != kBlue;
      std::uint32_t& red = x < kWidth / 2 ? m.full_red : m.half_red;
      red = std::max(red, p >> 16 & 0xFF);
    }
  }
  return m;
}

int verdict(int rc, const Measure& m) {
  tarn_log_info("prompt GPU selftest: %s -- %u non-background pixels; full R=%u, half R=%u.\n", rc ? "FAILED" : "PASS",
                m.changed, m.full_red, m.half_red);
  return rc;
}

int uv_not_flipped(const Measure& m) {
  tarn_log_info(
      "prompt GPU selftest: FAILED -- bottom-origin atlas UVs were not flipped at the native sampler boundary.\n");
  return verdict(1, m);
}

}  // namespace

int gpu_selftest_prompt_glyphs() {
  if (!gpu_selftest_open("\n=== prompt GPU selftest: RGBA atlas, V orientation and alpha ===\n",
                         "prompt GPU selftest: FAILED -- no GPU device.\n")) {
    return 1;
  }
  Scene scene;
  Measure m;
  const TarnPromptCell& cell = tarn_prompt_cells[kRedGlyph - tarn::gpu::prompt_atlas::kFirstCode];
  if (!std::isfinite(1 - cell.v1) || !std::isfinite(1 - cell.v0)) return uv_not_flipped(m);
  // What a frame begin does for the prompt renderer: its resources.
  tarn::gpu::gpu_prompt_glyphs_frame_begin();
  const tarn::native::PromptQuad quads[2] = {
      gpu_scene::atlas_quad(kRedGlyph, 4, 12, 44, 52, 0xFFFFFFFF),
      gpu_scene::atlas_quad(kRedGlyph, 52, 12, 92, 52, 0x80FFFFFF),
  };
  const std::array<float, 16> pixels = gpu_scene::pixel_transform(kWidth, kHeight);
  Picture picture;
  if (!gpu_offscreen_begin(kWidth, kHeight, 0, 0, 1, 1) ||
      !tarn::gpu::gpu_prompt_glyphs_render(quads, 2, pixels.data()) || !picture.read(kWidth, kHeight)) {
    tarn_log_info("prompt GPU selftest: FAILED -- the production atlas draw could not be read back.\n");
    return verdict(1, m);
  }
  m = measure(picture);
  // (5, 13) is inside the opaque quad, in the glyph's transparent corner.
  if (m.changed < 100 || picture.at(0, 0) != kBlue || picture.at(5, 13) != kBlue) {
    tarn_log_info(
        "prompt GPU selftest: FAILED -- transparent atlas pixels did not preserve the blue background (%u "
        "pixels changed).\n",
        m.changed);
    return verdict(1, m);
  }
  if (m.full_red <= 179 || m.half_red <= 59 || m.half_red + 30 > m.full_red) {
    tarn_log_info(
        "prompt GPU selftest: FAILED -- RGBA red/alpha did not survive the production path (full R=%u, half "
        "R=%u).\n",
        m.full_red, m.half_red);
    return verdict(1, m);
  }
  // Sampled without the flip, the quad shows a grey glyph of the bottom
  // row, whose white letter would pass the checks above.
  if (red_fill(picture, 4, 12, 44, 52) < 100) return uv_not_flipped(m);
  return verdict(0, m);
}
