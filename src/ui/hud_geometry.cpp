// The HUD and scene-plane geometry: single precision, each expression in
// the order written, so the game's own numbers and the golden tables match
// to the bit.
#include "tarn/ui/hud_geometry.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace tarn::presentation {
namespace {

constexpr float kTwo31 = 2147483648.0f;

// ceil(v) clamped into 0 .. last in float before it becomes an integer; a
// value that is not a number is 0.
std::int32_t client_coordinate(float v, std::uint32_t size) {
  // Rounding up pairs with the truncating division in to_scene: on a 512-unit plane at left 0 over
  // 1920 pixels, pixel 1000 gives x 266, which comes back as 997.5 and so pixel 998, the first
  // pixel of that same unit.
  v = std::ceil(v);
  if (!(v > 0)) return 0;
  std::uint32_t last = size - 1;
  if (last > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    last = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  }
  // For a large last the float can round up, INT32_MAX becoming 2^31, so equality must return the
  // integer last; anything below it fits the cast.
  if (v >= static_cast<float>(last)) return static_cast<std::int32_t>(last);
  return static_cast<std::int32_t>(static_cast<std::int64_t>(v));
}

}  // namespace

float hud_min(float a, float b) {
  if (std::isnan(b)) return a;
  if (std::isnan(a)) return b;
  return b < a ? b : a;
}

Rect hud_potion_icon(Rect r) {
  float d = 0.16f * (r.right - r.left);
  return {r.left + d, r.top + d, r.right - d, r.bottom - d};
}

Rect hud_potion_count(Rect r) {
  float d = 0.36f * (r.right - r.left);
  return {r.right - d, r.bottom - d, r.right, r.bottom};
}

HudSpace hud_space(float a, float b, float c) {
  // The box stays centred on (256, 192) whatever the factors are; they only stretch it about that
  // point.
  return {256.0f - 192.0f * a * b, 192.0f + 192.0f * c, 384.0f * a * b, 384.0f * c};
}

HudTransform hud_fit(HudSpace output, float pixels_wide, float pixels_high, HudSpace source, Rect target) {
  float sx = (target.right - target.left) * output.width / pixels_wide / source.width;
  float sy = (target.bottom - target.top) * output.height / pixels_high / source.height;
  // One scale for both axes keeps source's proportions; the smaller leaves slack at the right or
  // bottom, since the top-left corner is what gets pinned.
  float scale = hud_min(sy, sx);
  float x = output.left + output.width * target.left / pixels_wide;
  // Subtracted because window y grows downward while output's y grows upward.
  float y = output.top - output.height * target.top / pixels_high;
  return {scale, x - source.left * scale, y - source.top * scale};
}

void hud_transform_point(HudTransform t, float* p) {
  p[0] = p[0] * t.scale + t.offset_x;
  p[2] = p[2] * t.scale + t.offset_y;
}

void hud_transform_matrix(HudTransform t, float* m) {
  for (int r = 0; r < 4; ++r) {
    float* row = m + 4 * r;
    // The offset is weighted by the row's fourth element, so in an affine matrix (0, 0, 0, 1
    // there) only the last row is moved.
    row[0] = row[0] * t.scale + t.offset_x * row[3];
    row[2] = row[2] * t.scale + t.offset_y * row[3];
  }
}

Rect hud_output_rect(HudSpace space, float pixels_wide, float pixels_high, float x, float y, float half) {
  return {(x - half - space.left) * pixels_wide / space.width, (space.top - y - half) * pixels_high / space.height,
          (x + half - space.left) * pixels_wide / space.width, (space.top - y + half) * pixels_high / space.height};
}

RetailScenePlane RetailScenePlane::from_viewport(float a, float b, float c, std::uint32_t client_width,
                                                 std::uint32_t client_height) {
  RetailScenePlane plane;
  if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c) || client_width == 0 || client_height == 0) {
    return plane;
  }
  // Finite factors can still overflow to infinity or give NaN here; the negated test below refuses
  // both, as comparisons with NaN are false.
  HudSpace s = hud_space(a, b, c);
  // Below 2^31 so that the truncated sides and their products with a client
  // coordinate stay inside 64-bit integers.
  if (!(s.width >= 1 && s.height >= 1 && s.width < kTwo31 && s.height < kTwo31)) return plane;
  plane = {s.left, s.width, s.height, client_width, client_height, true};
  return plane;
}

ClientPoint RetailScenePlane::to_client(ScenePoint p) const {
  // The divisor is the whole-unit side that to_scene multiplies by, and is nonzero because a valid
  // plane is at least 1 unit wide.
  float x = static_cast<float>(client_width) * (p.x - left) / std::trunc(width);
  float y = static_cast<float>(client_height) * (height - p.y) / std::trunc(height);
  return {client_coordinate(x, client_width), client_coordinate(y, client_height)};
}

ScenePoint RetailScenePlane::to_scene(ClientPoint p) const {
  auto w = static_cast<std::int64_t>(std::trunc(width));
  auto h = static_cast<std::int64_t>(std::trunc(height));
  // Both factors are below 2^31 in size, so the product stays under 2^62. The point is not clamped
  // to the client here.
  std::int64_t qx = w * p.x / static_cast<std::int64_t>(client_width);
  std::int64_t qy = h * p.y / static_cast<std::int64_t>(client_height);
  return {left + static_cast<float>(qx), height - static_cast<float>(qy)};
}

}  // namespace tarn::presentation
