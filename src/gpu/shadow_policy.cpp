// Which draws cast and receive shadows, which light casts them and where the
// four cascades lie, decided from draw records alone: the first suitable lit
// draw of a frame gives the light, and its world and world-view-projection
// matrices give the camera.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "tarn/gpu/gpu.h"

namespace tarn::gpu {
namespace {

// Geometry in double: the far corners of a deep frustum come back through
// the unprojection, where float loses a hundredth of a unit at depth 1000.
struct Vec3 {
  double x, y, z;
};

Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 operator*(Vec3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double length(Vec3 a) { return std::sqrt(dot(a, a)); }
Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double component(Vec3 v, int k) { return k == 0 ? v.x : k == 1 ? v.y : v.z; }

bool vector_normalize(Vec3 v, Vec3* out) {
  double len = length(v);
  if (!std::isfinite(len) || len < 1e-6) return false;
  *out = v * (1.0 / len);
  return true;
}

// Gauss-Jordan elimination of [M | I] with partial pivoting.
template <typename T>
bool matrix_inverse(const T m[16], double out[16]) {
  double a[4][8];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      a[r][c] = m[r * 4 + c];
      a[r][c + 4] = r == c ? 1.0 : 0.0;
    }
  }
  for (int col = 0; col < 4; ++col) {
    int pivot = col;
    for (int r = col + 1; r < 4; ++r) {
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    }
    double p = a[pivot][col];
    if (!std::isfinite(p) || std::fabs(p) < 1e-8) return false;
    if (pivot != col) std::swap(a[pivot], a[col]);
    for (double& v : a[col]) v /= p;
    for (int r = 0; r < 4; ++r) {
      if (r == col) continue;
      double f = a[r][col];
      for (int c = 0; c < 8; ++c) a[r][c] -= f * a[col][c];
    }
  }
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) out[r * 4 + c] = a[r][c + 4];
  }
  return true;
}

// The row vector (p, 1) times M: xyz and w.
template <typename T>
void transform(const T m[16], Vec3 p, double out[4]) {
  for (int c = 0; c < 4; ++c) out[c] = p.x * m[c] + p.y * m[4 + c] + p.z * m[8 + c] + m[12 + c];
}

bool fit_depth_plane(const double vp[16], const Vec3 corners[8], GpuShadowFramePolicy* policy) {
  double h[4];
  transform(vp, corners[0], h);
  double wn = h[3];
  transform(vp, corners[4], h);
  double wf = h[3];
  if (std::fabs(wf - wn) > 1e-4 * std::max(std::fabs(wn), std::fabs(wf))) {  // perspective
    if (!(wn > 0 && wn < wf)) return false;
    for (int k = 0; k < 4; ++k) policy->depth_plane[k] = static_cast<float>(vp[k * 4 + 3]);
    policy->near_depth = static_cast<float>(wn);
    policy->far_depth = static_cast<float>(wf);
    return true;
  }
  Vec3 a{0, 0, 0}, near_mean{0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    a = a + (corners[i + 4] - corners[i]);
    near_mean = near_mean + corners[i];
  }
  a = a * 0.25;
  near_mean = near_mean * 0.25;
  Vec3 axis{};
  if (!vector_normalize(a, &axis)) return false;
  policy->depth_plane[0] = static_cast<float>(axis.x);
  policy->depth_plane[1] = static_cast<float>(axis.y);
  policy->depth_plane[2] = static_cast<float>(axis.z);
  policy->depth_plane[3] = static_cast<float>(-dot(axis, near_mean));
  policy->near_depth = 0;
  policy->far_depth = static_cast<float>(length(a));
  return true;
}

// Logarithmic splits blended with linear ones; the logarithmic part never
// starts nearer than a thousandth of the far depth.
void practical_splits(float n, float f, float s[5]) {
  float nl = std::isnan(n) ? 0.001f * f : std::max(0.001f * f, n);
  s[0] = n;
  s[4] = f;
  for (int i = 1; i < 4; ++i) {
    float t = static_cast<float>(i) / 4.0f;
    s[i] = 0.8f * nl * std::pow(f / nl, t) + (1.0f - 0.8f) * (n + (f - n) * t);
  }
}

struct Basis {
  Vec3 right, up, direction;
};

bool fit_cascade(const Vec3 corners[8], const Basis& basis, double reach, double tile, GpuShadowCascade* cascade) {
  Vec3 centre{0, 0, 0};
  for (int i = 0; i < 8; ++i) centre = centre + corners[i];
  centre = centre * 0.125;
  double radius = 0;
  for (int i = 0; i < 8; ++i) radius = std::max(radius, length(corners[i] - centre));
  if (!std::isfinite(radius) || radius < 1e-6) return false;
  // The extent moves in eighths of an octave and keeps a texel of margin.
  double half = std::exp2(std::ceil(8.0 * std::log2(radius)) / 8.0) * tile / (tile - 2.0);
  double texel = 2.0 * half / tile;
  // The centre snaps to whole texels, so a moving camera does not make the
  // shadow edges crawl.
  double kx = std::round(dot(centre, basis.right) / texel);
  double ky = std::round(dot(centre, basis.up) / texel);
  double kz = std::round(dot(centre, basis.direction) / texel);
  // The window reaches `reach` further towards the light, so casters between
  // it and the slice still land in the map.
  double depth_range = 2.0 * half + reach;
  double z0 = kz * texel - half - reach;
  double m[16];
  for (int k = 0; k < 3; ++k) {
    m[k * 4 + 0] = component(basis.right, k) / half;
    m[k * 4 + 1] = component(basis.up, k) / half;
    m[k * 4 + 2] = component(basis.direction, k) / depth_range;
    m[k * 4 + 3] = 0;
  }
  m[12] = -texel * kx / half;
  m[13] = -texel * ky / half;
  m[14] = -z0 / depth_range;
  m[15] = 1;
  for (int i = 0; i < 16; ++i) cascade->light_view_proj[i] = static_cast<float>(m[i]);
  cascade->width = cascade->height = static_cast<float>(2.0 * half);
  cascade->texel = static_cast<float>(texel);
  cascade->depth_range = static_cast<float>(depth_range);
  cascade->compare_bias = static_cast<float>(texel / depth_range);
  cascade->normal_offset = static_cast<float>(1.5 * texel);
  return true;
}

const GpuDrawLight* casting_light(const GpuDraw* draw) {
  int n = std::clamp(draw->light_count, 0, 8);
  for (int i = 0; i < n; ++i) {
    const GpuDrawLight& l = draw->lights[i];
    // A NaN channel is not black.
    bool lit = !(l.diffuse[0] == 0) || !(l.diffuse[1] == 0) || !(l.diffuse[2] == 0);
    if (l.type == 3 && lit) return &l;
  }
  return nullptr;
}

bool light_basis(const GpuDrawLight& light, Basis* basis) {
  if (!vector_normalize({light.direction[0], light.direction[1], light.direction[2]}, &basis->direction)) {
    return false;
  }
  Vec3 reference = std::fabs(basis->direction.y) > 0.98 ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
  return vector_normalize(cross(reference, basis->direction), &basis->right) &&
         vector_normalize(cross(basis->direction, basis->right), &basis->up);
}

// The near face of the camera frustum, then the far face, corner i + 4
// behind corner i.
bool frustum_corners(const double unproject[16], Vec3 corners[8]) {
  for (int i = 0; i < 8; ++i) {
    Vec3 clip{(i & 1) ? 1.0 : -1.0, (i & 2) ? 1.0 : -1.0, (i & 4) ? 1.0 : 0.0};
    double h[4];
    transform(unproject, clip, h);
    if (!std::isfinite(h[3]) || std::fabs(h[3]) < 1e-7) return false;
    corners[i] = Vec3{h[0], h[1], h[2]} * (1.0 / h[3]);
  }
  return true;
}

bool all_finite(const float* v, std::size_t n) {
  return std::all_of(v, v + n, [](float x) { return std::isfinite(x); });
}

}  // namespace

void gpu_matrix_multiply(const float a[16], const float b[16], float out[16]) {
  float r[16];
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      r[i * 4 + j] = a[i * 4 + 0] * b[0 * 4 + j] + a[i * 4 + 1] * b[1 * 4 + j] + a[i * 4 + 2] * b[2 * 4 + j] +
                     a[i * 4 + 3] * b[3 * 4 + j];
    }
  }
  std::memcpy(out, r, sizeof r);
}

unsigned gpu_shadow_draw_roles(const GpuDraw* draw) {
  if (!draw || draw->pretransformed || draw->position_offset < 0 || !draw->depth_test || !draw->depth_write ||
      draw->blend || (draw->alpha_test && draw->uv_offset < 0)) {
    return 0;
  }
  if (draw->primitive_count == 0 || (draw->primitive != GPU_TRIANGLE_LIST && draw->primitive != GPU_TRIANGLE_STRIP)) {
    return 0;
  }
  if (draw->programmable) return GPU_SHADOW_CASTER | GPU_SHADOW_RECEIVER;
  if (!draw->lighting) return GPU_SHADOW_CASTER;
  // Self-lit surfaces are not darkened.
  const float* e = draw->mat_emissive;
  return e[0] + e[1] + e[2] <= 1e-4f ? GPU_SHADOW_CASTER | GPU_SHADOW_RECEIVER : GPU_SHADOW_CASTER;
}

int gpu_shadow_frame_policy(const GpuDraw* draw, unsigned tile, GpuShadowFramePolicy* out) {
  if (tile < 8 || !draw || !out || !draw->lighting || draw->programmable) return 0;
  const GpuDrawLight* light = casting_light(draw);
  if (!light) return 0;

  double inverse_world[16], vp[16], unproject[16];
  if (!matrix_inverse(draw->world, inverse_world)) return 0;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      double sum = 0;
      for (int k = 0; k < 4; ++k) sum += inverse_world[i * 4 + k] * draw->mvp[k * 4 + j];
      vp[i * 4 + j] = sum;
    }
  }
  if (!matrix_inverse(vp, unproject)) return 0;
  for (int i = 0; i < 16; ++i) out->unproject[i] = static_cast<float>(unproject[i]);
  Vec3 corners[8];
  if (!frustum_corners(unproject, corners)) return 0;

  Basis basis{};
  if (!light_basis(*light, &basis)) return 0;
  out->light_dir[0] = static_cast<float>(basis.direction.x);
  out->light_dir[1] = static_cast<float>(basis.direction.y);
  out->light_dir[2] = static_cast<float>(basis.direction.z);

  if (!fit_depth_plane(vp, corners, out)) return 0;
  float n = out->near_depth, f = out->far_depth;
  if (!(f - n >= 1e-4f)) return 0;  // NaN refuses too
  float splits[5];
  practical_splits(n, f, splits);

  for (int c = 0; c < kGpuShadowCascades; ++c) {
    GpuShadowCascade& k = out->cascades[c];
    k.far_depth = splits[c + 1];
    k.blend_start = splits[c + 1] - 0.1f * (splits[c + 1] - splits[c]);
    // Consecutive cascades overlap across the blend band.
    k.near_depth = c == 0 ? n : out->cascades[c - 1].blend_start;
    Vec3 slice[8];
    for (int i = 0; i < 4; ++i) {
      Vec3 edge = corners[i + 4] - corners[i];
      slice[i] = corners[i] + edge * ((k.near_depth - n) / (f - n));
      slice[i + 4] = corners[i] + edge * ((k.far_depth - n) / (f - n));
    }
    if (!fit_cascade(slice, basis, f - n, tile, &k)) return 0;
  }
  out->cascades[0].filter_scale = 1.5f;
  for (int c = 1; c < kGpuShadowCascades; ++c) {
    out->cascades[c].filter_scale = std::clamp(1.5f * out->cascades[0].texel / out->cascades[c].texel, 1.0f, 1.5f);
  }
  // Whatever the draw held, a policy is finite or it is not made.
  static_assert(sizeof(GpuShadowFramePolicy) % sizeof(float) == 0);
  return all_finite(reinterpret_cast<const float*>(out), sizeof *out / sizeof(float)) ? 1 : 0;
}

void gpu_shadow_draw_matrix(const GpuShadowFramePolicy* policy, int cascade, const GpuDraw* draw, float out[16]) {
  if (!policy || !draw || !out || cascade < 0 || cascade >= kGpuShadowCascades) return;
  const float* from = draw->programmable ? policy->unproject : draw->world;
  gpu_matrix_multiply(from, policy->cascades[cascade].light_view_proj, out);
}

}  // namespace tarn::gpu
