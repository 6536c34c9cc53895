// The scene plane: single precision, each expression in the order written.
#include "tarn/ui/hud_geometry.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace tarn::presentation {
namespace {

constexpr float kTwo31 = 2147483648.0f;

// ceil(v) kept inside 0 .. size - 1 while still a float, so no conversion
// overflows; not a number is 0.
std::int32_t client_coordinate(float v, std::uint32_t size) {
  v = std::ceil(v);
  if (!(v > 0)) return 0;
  std::uint32_t last = size - 1;
  constexpr auto kMax = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  if (last > kMax) last = kMax;
  if (v >= static_cast<float>(last)) return static_cast<std::int32_t>(last);
  return static_cast<std::int32_t>(static_cast<std::int64_t>(v));
}

}  // namespace

HudSpace hud_space(float a, float b, float c) {
  return {256.0f - 192.0f * a * b, 192.0f + 192.0f * c, 384.0f * a * b, 384.0f * c};
}

RetailScenePlane RetailScenePlane::from_viewport(float a, float b, float c, std::uint32_t client_width,
                                                 std::uint32_t client_height) {
  RetailScenePlane plane;
  if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c) || client_width == 0 || client_height == 0) {
    return plane;
  }
  HudSpace s = hud_space(a, b, c);
  // Below 2^31, so the truncated sides times a client coordinate fit 64 bits.
  if (!(s.width >= 1 && s.height >= 1 && s.width < kTwo31 && s.height < kTwo31)) return plane;
  plane = {s.left, s.width, s.height, client_width, client_height, true};
  return plane;
}

ClientPoint RetailScenePlane::to_client(ScenePoint p) const {
  float x = static_cast<float>(client_width) * (p.x - left) / std::trunc(width);
  float y = static_cast<float>(client_height) * (height - p.y) / std::trunc(height);
  return {client_coordinate(x, client_width), client_coordinate(y, client_height)};
}

ScenePoint RetailScenePlane::to_scene(ClientPoint p) const {
  auto w = static_cast<std::int64_t>(std::trunc(width));
  auto h = static_cast<std::int64_t>(std::trunc(height));
  std::int64_t qx = w * p.x / static_cast<std::int64_t>(client_width);
  std::int64_t qy = h * p.y / static_cast<std::int64_t>(client_height);
  return {left + static_cast<float>(qx), height - static_cast<float>(qy)};
}

}  // namespace tarn::presentation
