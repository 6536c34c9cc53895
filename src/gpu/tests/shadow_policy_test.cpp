// The shadow policy as pure math: roles, the light and camera taken from one
// lit draw, the cascade splits and fits, and the matrix product.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "gpu_selftest.hpp"
#include "tarn/gpu/gpu.h"

namespace tarn::gpu {
namespace {

// Left-handed, row vectors: a perspective depth w is the view z, and both
// projections put z in 0..1 between the planes.
using gpu_shadow_scene::orthographic;
using gpu_shadow_scene::perspective;

// Edge of one cascade's shadow tile in texels. The expected texel sizes and the border margin are
// worked out from it.
constexpr unsigned kTile = 1024;

// Matrices are 16 floats by rows, with element (row, column) at row * 4 + column, which puts the
// diagonal at 0, 5, 10 and 15.
void identity(float m[16]) {
  std::memset(m, 0, 16 * sizeof(float));
  m[0] = m[5] = m[10] = m[15] = 1;
}

// With row vectors the offset belongs in the last row, elements 12 to 14.
void translation(float m[16], float x, float y, float z) {
  identity(m);
  m[12] = x;
  m[13] = y;
  m[14] = z;
}

// Makes a white light of type 3, the type the policy takes as directional. The direction is the
// way the light travels, so (0, -1, 0) shines straight down, and it need not have unit length.
GpuDrawLight directional(float x, float y, float z) {
  GpuDrawLight l{};
  l.type = 3;
  l.diffuse[0] = l.diffuse[1] = l.diffuse[2] = l.diffuse[3] = 1;
  l.direction[0] = x;
  l.direction[1] = y;
  l.direction[2] = z;
  return l;
}

// A lit, opaque, depth-tested triangle list seen through `projection` from a
// camera `view` away, with one directional light.
GpuDraw lit_draw(const float view[16], const float projection[16]) {
  // Zeroing the struct leaves blending, alpha test and the programmable flag off and puts the
  // position at offset 0. An offset of -1 marks a vertex element as absent, so those three have to
  // be set by hand.
  GpuDraw d{};
  d.stride = 24;
  d.primitive = GPU_TRIANGLE_LIST;
  d.primitive_count = 1;
  d.uv_offset = d.diffuse_offset = d.specular_offset = -1;
  d.normal_offset = 12;
  d.depth_test = d.depth_write = 1;
  d.depth_func = GPU_COMPARE_LESS_EQUAL;
  d.lighting = 1;
  identity(d.world);
  // The world is the identity, so view times projection is already the full matrix. A test that
  // changes world alone therefore also changes the camera that the policy works out.
  gpu_matrix_multiply(view, projection, d.mvp);
  d.light_count = 1;
  d.lights[0] = directional(0.3f, -1, 0.2f);
  return d;
}

GpuDraw perspective_draw(float zn, float zf) {
  float view[16], projection[16];
  identity(view);
  perspective(1.0f, 4.0f / 3.0f, zn, zf, projection);
  return lit_draw(view, projection);
}

GpuDraw orthographic_draw(float half_w, float half_h, float zn, float zf) {
  float view[16], projection[16];
  identity(view);
  orthographic(half_w, half_h, zn, zf, projection);
  return lit_draw(view, projection);
}

// Goes through the struct as a run of floats, so it also covers fields that no test names. A
// member of another type would be judged by its bit pattern, which matters when the struct grows.
bool all_finite(const GpuShadowFramePolicy& p) {
  const auto* f = reinterpret_cast<const float*>(&p);
  for (std::size_t i = 0; i < sizeof p / sizeof(float); ++i) {
    if (!std::isfinite(f[i])) return false;
  }
  return true;
}

// Compares the product with one computed here, first into a separate output and then over each
// input. The first element is 1 * 8 + 2 * 6 + 3 * 4 + 4 * 2 = 40.
TEST(ShadowPolicy, MatrixProductMayWriteOverEitherInput) {
  float a[16], b[16], expected[16];
  for (int i = 0; i < 16; ++i) {
    a[i] = static_cast<float>(i + 1);
    b[i] = static_cast<float>(16 - i) * 0.5f;
  }
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      float sum = 0;
      for (int k = 0; k < 4; ++k) sum += a[i * 4 + k] * b[k * 4 + j];
      expected[i * 4 + j] = sum;
    }
  }
  float out[16];
  gpu_matrix_multiply(a, b, out);
  float into_a[16], into_b[16];
  std::memcpy(into_a, a, sizeof a);
  std::memcpy(into_b, b, sizeof b);
  // If the function stored results straight into its output, elements of an input would be lost
  // before later sums had read them.
  gpu_matrix_multiply(into_a, b, into_a);
  gpu_matrix_multiply(a, into_b, into_b);
  for (int i = 0; i < 16; ++i) {
    EXPECT_FLOAT_EQ(out[i], expected[i]) << i;
    EXPECT_FLOAT_EQ(into_a[i], expected[i]) << "out is a, element " << i;
    EXPECT_FLOAT_EQ(into_b[i], expected[i]) << "out is b, element " << i;
  }
}

// Changes one property of a draw that both casts and receives. Casting needs depth test and depth
// write, no blending, triangles and a position, while receiving also needs lighting or a
// programmable draw. A self-lit surface still casts but does not receive, with an emissive channel
// of exactly 1e-4 still counting as not self-lit.
TEST(ShadowPolicy, DrawRoles) {
  float view[16], projection[16];
  identity(view);
  perspective(1, 1, 1, 100, projection);
  const GpuDraw lit = lit_draw(view, projection);
  struct Case {
    const char* name;
    void (*change)(GpuDraw&);
    unsigned roles;
  } cases[] = {
      {"lit and not self-lit", [](GpuDraw&) {}, GPU_SHADOW_CASTER | GPU_SHADOW_RECEIVER},
      {"lit with emissive (0.2, 0, 0)", [](GpuDraw& d) { d.mat_emissive[0] = 0.2f; }, GPU_SHADOW_CASTER},
      {"lit with emissive at the threshold", [](GpuDraw& d) { d.mat_emissive[1] = 1e-4f; },
       GPU_SHADOW_CASTER | GPU_SHADOW_RECEIVER},
      {"unlit and opaque", [](GpuDraw& d) { d.lighting = 0; }, GPU_SHADOW_CASTER},
      {"programmable", [](GpuDraw& d) { d.programmable = 1, d.lighting = 0; }, GPU_SHADOW_CASTER | GPU_SHADOW_RECEIVER},
      {"a triangle strip", [](GpuDraw& d) { d.primitive = GPU_TRIANGLE_STRIP; },
       GPU_SHADOW_CASTER | GPU_SHADOW_RECEIVER},
      {"alpha-tested with coordinates", [](GpuDraw& d) { d.alpha_test = 1, d.uv_offset = 12; },
       GPU_SHADOW_CASTER | GPU_SHADOW_RECEIVER},
      {"blended", [](GpuDraw& d) { d.blend = 1; }, 0},
      {"not writing depth", [](GpuDraw& d) { d.depth_write = 0; }, 0},
      {"not testing depth", [](GpuDraw& d) { d.depth_test = 0; }, 0},
      {"pretransformed", [](GpuDraw& d) { d.pretransformed = 1; }, 0},
      {"a line list", [](GpuDraw& d) { d.primitive = GPU_LINE_LIST; }, 0},
      {"no primitives", [](GpuDraw& d) { d.primitive_count = 0; }, 0},
      {"no position", [](GpuDraw& d) { d.position_offset = -1; }, 0},
      {"alpha-tested without coordinates", [](GpuDraw& d) { d.alpha_test = 1; }, 0},
  };
  for (const Case& c : cases) {
    // Works on a copy, so one case's change does not carry over into the next.
    GpuDraw d = lit;
    c.change(d);
    EXPECT_EQ(gpu_shadow_draw_roles(&d), c.roles) << c.name;
  }
  EXPECT_EQ(gpu_shadow_draw_roles(nullptr), 0u);
}

TEST(ShadowPolicy, SplitsAndBlendStarts) {
  // The expected splits are 0.8 of a logarithmic split plus 0.2 of an even one. For 1 to 1000 the
  // first is 0.8 * 1000^(1/4) + 0.2 * 250.75 = 4.50 + 50.15 = 54.65. A blend starts a tenth of the
  // way back towards the previous split, here 54.65 - 0.1 * 53.65 = 49.28.
  struct Case {
    const char* name;
    GpuDraw draw;
    float near_depth, far_depth;
    float splits[4];
    float blends[4];  // 0: not checked
  } cases[] = {
      {"perspective 1..1000",
       perspective_draw(1, 1000),
       1,
       1000,
       {54.65f, 125.40f, 292.31f, 1000},
       {49.28f, 118.32f, 275.62f, 929.23f}},
      // The logarithmic part starts at a thousandth of the far depth.
      {"orthographic 0..100", orthographic_draw(10, 10, 0, 100), 0, 100, {5.45f, 12.53f, 29.23f, 100}, {}},
  };
  for (const Case& c : cases) {
    GpuShadowFramePolicy p{};
    ASSERT_EQ(gpu_shadow_frame_policy(&c.draw, kTile, &p), 1) << c.name;
    EXPECT_NEAR(p.near_depth, c.near_depth, 0.01) << c.name;
    EXPECT_NEAR(p.far_depth, c.far_depth, 0.01) << c.name;
    for (int k = 0; k < kGpuShadowCascades; ++k) {
      EXPECT_NEAR(p.cascades[k].far_depth, c.splits[k], 0.01) << c.name << " cascade " << k;
      if (c.blends[k] != 0) {
        EXPECT_NEAR(p.cascades[k].blend_start, c.blends[k], 0.01) << c.name << " cascade " << k;
      }
      // Each cascade starts where the previous one begins to blend.
      float start = k == 0 ? p.near_depth : p.cascades[k - 1].blend_start;
      // Neighbouring cascades overlap across the blend. In the perspective case cascade 1 begins
      // at 49.28 and not at the split of 54.65.
      EXPECT_FLOAT_EQ(p.cascades[k].near_depth, start) << c.name << " cascade " << k;
    }
    // The nearest cascade has the widest filter, and the others stay between 1 and 1.5.
    EXPECT_FLOAT_EQ(p.cascades[0].filter_scale, 1.5f);
    for (const GpuShadowCascade& k : p.cascades) {
      EXPECT_GE(k.filter_scale, 1.0f);
      EXPECT_LE(k.filter_scale, 1.5f);
      // The bias is one texel expressed in the light's 0 to 1 depth, and the normal offset is one
      // and a half texels in world units. Both grow with the cascade's extent.
      EXPECT_FLOAT_EQ(k.compare_bias, k.texel / k.depth_range);
      EXPECT_FLOAT_EQ(k.normal_offset, 1.5f * k.texel);
      EXPECT_FLOAT_EQ(k.width, k.height);
      EXPECT_FLOAT_EQ(k.texel, k.width / kTile);
    }
  }
}

// An orthographic w is constant, so depth has to come from the z column. The plane (0, 0, 1, -5)
// gives z - 5, so a point at world z = 20 lies at depth 15 from the near plane.
TEST(ShadowPolicy, OrthographicDepthPlaneFollowsTheViewAxis) {
  float view[16], projection[16];
  translation(view, 0, 0, -5);  // the near plane lies at world z = 5
  orthographic(8, 6, 0, 50, projection);
  GpuDraw d = lit_draw(view, projection);
  GpuShadowFramePolicy p{};
  ASSERT_EQ(gpu_shadow_frame_policy(&d, kTile, &p), 1);
  const float plane[4] = {0, 0, 1, -5};
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(p.depth_plane[k], plane[k], 1e-5) << k;
  EXPECT_FLOAT_EQ(p.near_depth, 0);
  EXPECT_NEAR(p.far_depth, 50, 1e-4);
}

// A perspective w already equals the view depth, so the plane is read from the w column. It
// measures from the camera and not from the near plane, and near_depth is therefore 2 here and not
// 0.
TEST(ShadowPolicy, PerspectiveDepthPlaneIsTheProjectionsW) {
  GpuDraw d = perspective_draw(2, 300);
  GpuShadowFramePolicy p{};
  ASSERT_EQ(gpu_shadow_frame_policy(&d, kTile, &p), 1);
  const float plane[4] = {0, 0, 1, 0};  // w = view z
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(p.depth_plane[k], plane[k], 1e-6) << k;
  EXPECT_NEAR(p.near_depth, 2, 1e-4);
  EXPECT_NEAR(p.far_depth, 300, 1e-2);
}

// Columns 0..2 of rows 0..2 hold right / U, up / U and direction / range.
TEST(ShadowPolicy, LightBasis) {
  // Right is the reference axis crossed with the light direction, and up is the direction crossed
  // with right. Straight down would be parallel to the usual y axis and leave no cross product.
  // With x as the reference, (1, 0, 0) x (0, -1, 0) gives the expected (0, 0, -1).
  struct Case {
    const char* name;
    float direction[3];
    float right[3], up[3];
  } cases[] = {
      // Straight down: the reference axis is x.
      {"straight down", {0, -1, 0}, {0, 0, -1}, {1, 0, 0}},
      {"sideways", {1, 0, 0}, {0, 0, -1}, {0, 1, 0}},
  };
  for (const Case& c : cases) {
    GpuDraw d = perspective_draw(1, 100);
    d.lights[0] = directional(c.direction[0], c.direction[1], c.direction[2]);
    GpuShadowFramePolicy p{};
    ASSERT_EQ(gpu_shadow_frame_policy(&d, kTile, &p), 1) << c.name;
    for (const GpuShadowCascade& k : p.cascades) {
      // The projection divides right and up by half the width, and the direction by the depth
      // range. Multiplying them back gives the unit axes to compare.
      float half = k.width / 2;
      for (int row = 0; row < 3; ++row) {
        EXPECT_NEAR(k.light_view_proj[row * 4 + 0] * half, c.right[row], 1e-5) << c.name << " right " << row;
        EXPECT_NEAR(k.light_view_proj[row * 4 + 1] * half, c.up[row], 1e-5) << c.name << " up " << row;
        EXPECT_NEAR(k.light_view_proj[row * 4 + 2] * k.depth_range, c.direction[row], 1e-5)
            << c.name << " direction " << row;
      }
    }
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(p.light_dir[i], c.direction[i], 1e-6) << c.name;
  }
}

// As the camera moves, each cascade's centre must stay on whole texel steps in the light's plane.
// Without that, static shadow edges would shimmer from frame to frame.
TEST(ShadowPolicy, CascadesMoveInWholeTexels) {
  for (float x : {0.0f, 0.37f, 1.01f, -13.6f, 250.125f}) {
    float view[16], projection[16];
    // The view holds the negated camera position, so the camera stands at (x, x / 2, -x / 4). The
    // odd values of x are chosen to fall between texels before snapping.
    translation(view, -x, -0.5f * x, 0.25f * x);
    perspective(1.0f, 1.5f, 1, 400, projection);
    GpuDraw d = lit_draw(view, projection);
    GpuShadowFramePolicy p{};
    ASSERT_EQ(gpu_shadow_frame_policy(&d, kTile, &p), 1) << x;
    for (int c = 0; c < kGpuShadowCascades; ++c) {
      const GpuShadowCascade& k = p.cascades[c];
      // x_clip = (dot(p, right) - W kx) / U: row 3 is -W kx / U.
      for (int axis : {12, 13}) {
        // Undoes the division by the half width and then divides by the texel size, which leaves
        // the snapped step count.
        double texels = -k.light_view_proj[axis] * (k.width / 2) / k.texel;
        EXPECT_NEAR(texels, std::round(texels), 1e-3) << "camera at " << x << ", cascade " << c << ", axis " << axis;
      }
    }
  }
}

// An orthographic camera of half width w: cascade 0's slice has the radius
// sqrt(2 w^2 + (5.45 / 2)^2).
float cascade0_width(float half_width) {
  // For a half width of 10 the radius is sqrt(200 + 7.43) = 14.40, where 5.45 is the first split
  // of the 0 to 100 range.
  GpuDraw d = orthographic_draw(half_width, half_width, 0, 100);
  GpuShadowFramePolicy p{};
  // A function that returns a value cannot use ASSERT, so a refusal is recorded as a failure and
  // the zeroed policy's width is returned.
  EXPECT_EQ(gpu_shadow_frame_policy(&d, kTile, &p), 1);
  return p.cascades[0].width;
}

TEST(ShadowPolicy, ExtentStepsInEighthsOfAnOctave) {
  // Radii 14.40 and 14.54 share the step 2^(31/8); 15.79 is the next one.
  float a = cascade0_width(10), b = cascade0_width(10.1f), c = cascade0_width(11);
  // Leaves a border of one texel on each side of the tile, so the covered extent grows by 1024 /
  // 1022. For step 31 the width is 2 * 14.67 * 1024 / 1022, about 29.40.
  double margin = kTile / (kTile - 2.0);
  EXPECT_NEAR(a, 2 * std::exp2(31.0 / 8) * margin, 1e-3);
  // The camera's extent changed but the step did not, so the texel size stays the same as well.
  EXPECT_FLOAT_EQ(a, b);
  EXPECT_NEAR(c, 2 * std::exp2(32.0 / 8) * margin, 1e-3);
}

// Each row breaks one thing in a draw that is otherwise accepted. Clearing three diffuse floats
// leaves alpha at 1, so alpha does not keep a black light alive. The row with light_count 0 shows
// that a light stored past the count is ignored.
TEST(ShadowPolicy, Refusals) {
  struct Case {
    const char* name;
    void (*change)(GpuDraw&);
    unsigned tile;
  } cases[] = {
      {"a black directional light", [](GpuDraw& d) { std::memset(d.lights[0].diffuse, 0, 3 * sizeof(float)); }, kTile},
      {"only point lights", [](GpuDraw& d) { d.lights[0].type = 1; }, kTile},
      {"the light past light_count", [](GpuDraw& d) { d.lights[1] = d.lights[0], d.light_count = 0; }, kTile},
      {"a zero light direction", [](GpuDraw& d) { std::memset(d.lights[0].direction, 0, 3 * sizeof(float)); }, kTile},
      {"unlit", [](GpuDraw& d) { d.lighting = 0; }, kTile},
      {"programmable", [](GpuDraw& d) { d.programmable = 1; }, kTile},
      {"a singular world", [](GpuDraw& d) { std::memset(d.world, 0, sizeof d.world); }, kTile},
      {"a singular view-projection", [](GpuDraw& d) { std::memset(d.mvp + 8, 0, 4 * sizeof(float)); }, kTile},
      {"a camera looking away (w falls with depth)", [](GpuDraw& d) { d.mvp[11] = -1; }, kTile},
      {"a tile under 8 texels", [](GpuDraw&) {}, 7},
  };
  for (const Case& c : cases) {
    // Starts from a fresh draw, since several of the changes cannot be undone.
    GpuDraw d = perspective_draw(1, 100);
    c.change(d);
    GpuShadowFramePolicy p{};
    EXPECT_EQ(gpu_shadow_frame_policy(&d, c.tile, &p), 0) << c.name;
  }
  GpuDraw d = perspective_draw(1, 100);
  GpuShadowFramePolicy p{};
  // A null draw and a null output are refused as well, with a valid value in the other argument.
  EXPECT_EQ(gpu_shadow_frame_policy(nullptr, kTile, &p), 0);
  EXPECT_EQ(gpu_shadow_frame_policy(&d, kTile, nullptr), 0);
}

TEST(ShadowPolicy, TheFirstQualifyingLightCasts) {
  GpuDraw d = perspective_draw(1, 100);
  // The lights are tried in order. The point light and the black light are passed over, so the
  // third, which shines along x, is taken first.
  d.light_count = 3;
  d.lights[0].type = 1;  // a point light
  d.lights[1] = directional(0, 0, 1);
  std::memset(d.lights[1].diffuse, 0, 3 * sizeof(float));  // black
  d.lights[2] = directional(1, 0, 0);
  GpuShadowFramePolicy p{};
  ASSERT_EQ(gpu_shadow_frame_policy(&d, kTile, &p), 1);
  EXPECT_FLOAT_EQ(p.light_dir[0], 1);
  // A NaN channel is not black.
  d.lights[1].diffuse[2] = std::numeric_limits<float>::quiet_NaN();
  // The second light now qualifies and comes before the third, so the direction changes from x to
  // z.
  ASSERT_EQ(gpu_shadow_frame_policy(&d, kTile, &p), 1);
  EXPECT_FLOAT_EQ(p.light_dir[2], 1);
  // The NaN colour decides nothing but whether the light counts, and none of it may reach the
  // policy's own numbers.
  EXPECT_TRUE(all_finite(p));
}

TEST(ShadowPolicy, NaNAndInfinityInTheGeometryRefuse) {
  // Names a float array inside the draw. The function returns its first element and count gives
  // the number of elements to spoil.
  struct Field {
    std::string name;
    float* (*at)(GpuDraw&);
    int count;
  } fields[] = {
      {"mvp", [](GpuDraw& d) { return d.mvp; }, 16},
      {"world", [](GpuDraw& d) { return d.world; }, 16},
      {"light direction", [](GpuDraw& d) { return d.lights[0].direction; }, 3},
  };
  // Spoils one element at a time, 35 elements with three bad values each. A check that looked at
  // just part of a matrix would let some of them through.
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  for (const Field& f : fields) {
    for (int i = 0; i < f.count; ++i) {
      for (float v : bad) {
        GpuDraw d = perspective_draw(1, 100);
        f.at(d)[i] = v;
        GpuShadowFramePolicy p{};
        EXPECT_EQ(gpu_shadow_frame_policy(&d, kTile, &p), 0) << f.name << "[" << i << "] = " << v;
      }
    }
  }
}

// The light's matrix works on world positions. A fixed-function draw starts from local positions
// and needs world in front, while a programmable draw arrives in camera clip space and needs the
// camera's view-projection undone first.
TEST(ShadowPolicy, DrawMatrixTakesProgrammablePositionsBackToTheWorld) {
  GpuDraw d = perspective_draw(1, 100);
  // A world other than the identity shows that the policy separates world from mvp before it works
  // out the camera.
  translation(d.world, 3, 4, 5);
  float view[16], projection[16];
  identity(view);
  perspective(1.0f, 4.0f / 3.0f, 1, 100, projection);
  float vp[16];
  gpu_matrix_multiply(view, projection, vp);
  // The order is local to world and then to clip, so world stands on the left. The policy call
  // that follows depends on this product.
  gpu_matrix_multiply(d.world, vp, d.mvp);
  GpuShadowFramePolicy p{};
  ASSERT_EQ(gpu_shadow_frame_policy(&d, kTile, &p), 1);
  for (int c = 0; c < kGpuShadowCascades; ++c) {
    float fixed[16], expected[16];
    gpu_shadow_draw_matrix(&p, c, &d, fixed);
    // The fixed-function matrix is the plain product, so it is compared at float precision.
    gpu_matrix_multiply(d.world, p.cascades[c].light_view_proj, expected);
    for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(fixed[i], expected[i]) << c << " " << i;
    GpuDraw programmable = d;
    programmable.programmable = 1;
    float clip[16];
    gpu_shadow_draw_matrix(&p, c, &programmable, clip);
    // A world point taken to camera clip space and then through the caster
    // matrix lands where the light's view-projection puts it.
    float round_trip[16];
    gpu_matrix_multiply(vp, clip, round_trip);
    // Multiplying by vp must cancel the inverse held in the caster matrix. The looser tolerance
    // allows for the rounding that an inverse brings in.
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(round_trip[i], p.cascades[c].light_view_proj[i], 1e-4) << c << " " << i;
  }
}

}  // namespace
}  // namespace tarn::gpu
