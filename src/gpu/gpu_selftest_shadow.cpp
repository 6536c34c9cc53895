// The shadow self-test: a lit receiver under a caster, drawn with and without
// shadows, without the caster, twice alike, and with a vs.1.1 caster in the
// fixed caster's place; and the world-space scenes it is drawn from.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu_internal.hpp"
#include "gpu_selftest.hpp"
#include "tarn/log.h"

namespace gpu_shadow_scene {
namespace {

constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

float dot3(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The common base of every draw here. Two strip triangles use four vertices, and with culling off
// the winding of a quad's corners does not matter. World and worldview are identity, so vertices
// are given directly in world units.
GpuDraw world_strip(std::uint32_t buffer, std::uint32_t stride) {
  GpuDraw d{};
  d.vertex_buffer = buffer;
  d.stride = stride;
  d.primitive = GPU_TRIANGLE_STRIP;
  d.primitive_count = 2;
  // Marks these attributes as absent. The zero left by d{} would not do, as 0 is a real offset,
  // the one the position uses.
  d.diffuse_offset = d.specular_offset = d.uv_offset = d.normal_offset = -1;
  d.depth_test = d.depth_write = 1;
  d.depth_func = GPU_COMPARE_LESS_EQUAL;
  d.cull = GPU_CULL_NONE;
  std::memcpy(d.world, kIdentity, sizeof kIdentity);
  std::memcpy(d.worldview, kIdentity, sizeof kIdentity);
  return d;
}

}  // namespace

// Corners run in zigzag order, x first and then z, as a four-vertex strip needs. The normals point
// straight up.
Quad level_quad(float x0, float z0, float x1, float z1, float y) {
  return {{{x0, y, z0, {0, 1, 0}}, {x1, y, z0, {0, 1, 0}}, {x0, y, z1, {0, 1, 0}}, {x1, y, z1, {0, 1, 0}}}};
}

// Does on the CPU what the mvp matrix of unlit_strip does to the same vertices, so a programmable
// caster can be given finished clip positions.
ClipQuad clip_quad(const Quad& quad, const float m[16]) {
  ClipQuad out{};
  for (int i = 0; i < 4; ++i) {
    const Vertex& p = quad.v[i];
    float* c = &out.v[i].x;
    // A row vector times the matrix, with the translation in m[12] to m[15]; x becomes p.x * m[0]
    // + p.y * m[4] + p.z * m[8] + m[12]. It relies on x, y, z and w lying next to each other in
    // ClipVertex.
    for (int k = 0; k < 4; ++k) c[k] = p.x * m[k] + p.y * m[4 + k] + p.z * m[8 + k] + m[12 + k];
  }
  return out;
}

// Builds right as up cross forward and writes the three axes into the columns. Nothing is
// normalized, so forward and up must be unit length and perpendicular. With forward (0, -1, 0) and
// up (0, 0, 1), right comes out as (1, 0, 0).
void view(const float eye[3], const float forward[3], const float up[3], float out[16]) {
  float right[3] = {up[1] * forward[2] - up[2] * forward[1], up[2] * forward[0] - up[0] * forward[2],
                    up[0] * forward[1] - up[1] * forward[0]};
  const float* axes[3] = {right, up, forward};
  std::memset(out, 0, 16 * sizeof(float));
  for (int a = 0; a < 3; ++a) {
    for (int i = 0; i < 3; ++i) out[4 * i + a] = axes[a][i];
    // Moves the eye to the origin. For an eye at y = 1 looking down, the forward term is 1, so the
    // plane y = 0 lies at depth 1 and a caster at 0.8 lies at 0.2.
    out[12 + a] = -dot3(axes[a], eye);
  }
  out[15] = 1;
}

// Maps depth zn to 0 and zf to 1, and the half extents to -1 and 1. The two planes must differ, as
// must the half extents from zero.
void orthographic(float half_width, float half_height, float zn, float zf, float out[16]) {
  std::memcpy(out, kIdentity, sizeof kIdentity);
  out[0] = 1 / half_width;
  out[5] = 1 / half_height;
  out[10] = 1 / (zf - zn);
  out[14] = -zn / (zf - zn);
}

void perspective(float fov_y, float aspect, float zn, float zf, float out[16]) {
  std::memset(out, 0, 16 * sizeof(float));
  float ys = 1.0f / std::tan(fov_y / 2);
  out[0] = ys / aspect;
  out[5] = ys;
  out[10] = zf / (zf - zn);
  // Copies view depth into w, so the later divide shrinks distant points; out[15] stays 0 for the
  // same reason. After the divide zn gives 0 and zf gives 1.
  out[11] = 1;
  out[14] = -zn * zf / (zf - zn);
}

GpuDraw lit_strip(std::uint32_t buffer, const float view_proj[16], const float light[3]) {
  GpuDraw d = unlit_strip(buffer, view_proj);
  // Undoes the -1 from world_strip, since lighting needs the normals that level_quad wrote.
  d.normal_offset = offsetof(Vertex, normal);
  d.lighting = 1;
  d.normalize_normals = 1;
  const float grey[4] = {0.8f, 0.8f, 0.8f, 1};
  std::memcpy(d.mat_diffuse, grey, sizeof grey);
  d.light_count = 1;
  GpuDrawLight& l = d.lights[0];
  l.type = 3;
  l.diffuse[0] = l.diffuse[1] = l.diffuse[2] = l.diffuse[3] = 1;
  std::memcpy(l.direction, light, sizeof l.direction);
  return d;
}

GpuDraw unlit_strip(std::uint32_t buffer, const float view_proj[16]) {
  GpuDraw d = world_strip(buffer, sizeof(Vertex));
  d.position_offset = 0;
  // The world matrix is identity, so view times projection is already the full transform.
  std::memcpy(d.mvp, view_proj, sizeof d.mvp);
  return d;
}

// Stores the two pointers, so the program and the constants must outlive the draw. The mvp stays
// zero because the positions in the buffer are already in clip space.
GpuDraw programmable_strip(std::uint32_t buffer, const tarn::gpu::GpuVsProgram* program,
                           const float (*constants)[4]) {
  GpuDraw d = world_strip(buffer, sizeof(ClipVertex));
  d.position_offset = 0;
  d.programmable = 1;
  d.vs_program = program;
  d.vs_constants = constants;
  return d;
}

// A program of one instruction that moves input register v0 to the output position, all four
// components. It lets clip_quad's vertices through unchanged.
tarn::gpu::GpuVsProgram position_program() {
  using namespace tarn::gpu;
  GpuVsProgram p{};
  gpu_vs_program_set_input(&p, 0, GPU_VS_INPUT_FLOAT4, 0);
  std::uint32_t source = GPU_VS_REG_V0 | 0xE4u << GPU_VS_SWIZZLE_SHIFT;  // x, y, z, w
  p.instructions[0][0] = GPU_VS_MOV | 0xFu << GPU_VS_MASK_SHIFT | GPU_VS_REG_OPOS << GPU_VS_DEST_SHIFT;
  p.instructions[0][1] = p.instructions[0][2] = p.instructions[0][3] = source;
  p.info[0] = 1;
  return p;
}

}  // namespace gpu_shadow_scene

using namespace gpu_check;
using namespace gpu_shadow_scene;

namespace {

constexpr unsigned kResolution = 512;
constexpr float kCasterHeight = 0.8f;
// A pixel is darker when its red, green and blue sum fell by more than this.
constexpr int kDarker = 60;

// Restores the shadow configuration the test found.
struct ShadowConfigGuard {
  int enabled = 1;
  unsigned resolution = 2048;
  ShadowConfigGuard() { tarn::gpu::detail::shadow_config(&enabled, &resolution); }
  // Runs on every return from the test, the early failures included, so a failed run does not
  // leave the 512 resolution or the disabled state behind.
  ~ShadowConfigGuard() { gpu_shadow_configure(enabled, resolution); }
};

int rgb_sum(std::uint32_t pixel) {
  return static_cast<int>((pixel >> 16 & 0xFF) + (pixel >> 8 & 0xFF) + (pixel & 0xFF));
}

// Pixels where `than` is darker than `from`.
unsigned count_darker(const Picture& from, const Picture& than) {
  unsigned n = 0;
  for (std::uint32_t y = 0; y < kSize; ++y) {
    // The difference is signed, so a pixel that became brighter is not counted. A sum falling from
    // 600 to 540 is not counted either, while 539 is.
    for (std::uint32_t x = 0; x < kSize; ++x) n += rgb_sum(from.at(x, y)) - rgb_sum(than.at(x, y)) > kDarker;
  }
  return n;
}

// Compares whole pixels, alpha included, with no tolerance.
unsigned count_equal(const Picture& a, const Picture& b) {
  unsigned n = 0;
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) n += a.at(x, y) == b.at(x, y);
  }
  return n;
}

// Draws in list order over a fresh blue target. A refused draw ends the target here, because the
// read that would follow is skipped.
bool draw_frame(std::initializer_list<const GpuDraw*> draws, Picture* out) {
  if (!begin_blue()) return false;
  for (const GpuDraw* d : draws) {
    if (!gpu_draw(d)) {
      gpu_offscreen_end();
      return false;
    }
  }
  return out->read();
}

// The edge nearest `nominal` along one axis of the caster's plane that lies
// on a texel boundary of cascade 0, and off the screen's pixel centres, so
// that neither a fixed nor a programmable caster can round across either.
// texel(v) and screen(v) are affine in v.
template <typename Texel, typename Screen>
float snapped_edge(float nominal, Texel texel, Screen screen) {
  // Two samples give the whole affine map, so a texel k can be turned back into v as (k - t0) /
  // slope. The slope must not be zero, which along_x and along_z see to by choosing the axis that
  // moves.
  float t0 = texel(0.0f), slope = texel(1.0f) - t0;
  float k0 = std::round(texel(nominal));
  for (int step = 0; step < 16; ++step) {
    // Tries the nearest boundary first and then alternates outward: 0, +1, -1, +2, -2, up to +8 on
    // the last step.
    float k = k0 + static_cast<float>(step % 2 ? (step + 1) / 2 : -(step / 2));
    float v = (k - t0) / slope;
    float s = screen(v);
    // Pixel centres have the fraction 0.5. A position of 14.53 is only 0.03 away and is rejected;
    // 14.60 is accepted.
    if (std::fabs(s - std::floor(s) - 0.5f) > 0.05f) return v;
  }
  return nominal;
}

}  // namespace

int gpu_selftest_shadow() {
  if (!gpu_selftest_open("\n=== gpu shadow selftest: sampled light-depth occlusion ===\n",
                         "gpu shadow selftest: FAILED -- no GPU device.\n")) {
    return 1;
  }
  Scene scene;
  // Taken before the first configure call, or it would save the test's own settings.
  ShadowConfigGuard config;
  gpu_shadow_configure(1, kResolution);

  // Looking straight down at the plane y = 0 from y = 1; world x runs right
  // on screen and world z up. The light comes in slanted along x, so the
  // shadow falls beside the caster.
  const float eye[3] = {0, 1, 0}, forward[3] = {0, -1, 0}, up[3] = {0, 0, 1};
  float camera[16], projection[16], view_proj[16];
  view(eye, forward, up, camera);
  // Shows world x and z from -1 to 1, so the plane, which reaches 1.5, fills the whole target and
  // leaves no background.
  orthographic(1, 1, 0, 100, projection);
  tarn::gpu::gpu_matrix_multiply(camera, projection, view_proj);
  // Unit vector along (1, -2, 0). A caster 0.8 above the plane throws its shadow 0.8 / 2 = 0.4
  // towards +x, so edges near -0.55 and -0.15 shadow roughly -0.15 to 0.25, just beside the
  // caster.
  const float light[3] = {0.4472136f, -0.8944272f, 0};

  Quad plane = level_quad(-1.5f, -1.5f, 1.5f, 1.5f, 0);
  std::uint32_t plane_vb = scene.keep_buffer(gpu_scene::vertex_buffer(&plane, sizeof plane));
  GpuDraw receiver = lit_strip(plane_vb, view_proj, light);
  tarn::gpu::GpuShadowFramePolicy policy{};
  // Asks for the light matrices before drawing, because the caster's edges are fitted to them. A
  // failure is not reported at once; it keeps drawn false further down, so nothing is drawn with
  // the edges.
  bool have_policy = tarn::gpu::gpu_shadow_frame_policy(&receiver, kResolution / 2, &policy) != 0;

  const float* lvp = policy.cascades[0].light_view_proj;
  const float tile = kResolution / 2;
  // Turns light clip space into texels at the caster's height: clip -1, 0 and 1 give 0, 128 and
  // 256. The v direction is flipped, so there clip 1 gives 0.
  auto texel_u = [&](float x, float z) {
    return (0.5f + 0.5f * (x * lvp[0] + kCasterHeight * lvp[4] + z * lvp[8] + lvp[12])) * tile;
  };
  auto texel_v = [&](float x, float z) {
    return (0.5f - 0.5f * (x * lvp[1] + kCasterHeight * lvp[5] + z * lvp[9] + lvp[13])) * tile;
  };
  // The light lies in the x-y plane, so one texel axis follows x and the
  // other z; pick each by which one moves.
  auto along_x = [&](float x) {
    return std::fabs(texel_u(1, 0) - texel_u(0, 0)) > std::fabs(texel_v(1, 0) - texel_v(0, 0)) ? texel_u(x, 0)
                                                                                                  : texel_v(x, 0);
  };
  auto along_z = [&](float z) {
    return std::fabs(texel_u(0, 1) - texel_u(0, 0)) > std::fabs(texel_v(0, 1) - texel_v(0, 0)) ? texel_u(0, z)
                                                                                                  : texel_v(0, z);
  };
  // The camera's own mapping in pixels: x = -1 is the left edge and x = 1 the right. Screen rows
  // run downwards, so z = 1 is the top.
  auto screen_x = [](float x) { return (x + 1) * 0.5f * static_cast<float>(kSize); };
  auto screen_z = [](float z) { return (1 - z) * 0.5f * static_cast<float>(kSize); };
  Quad caster_quad = level_quad(snapped_edge(-0.55f, along_x, screen_x), snapped_edge(-0.25f, along_z, screen_z),
                                snapped_edge(-0.15f, along_x, screen_x), snapped_edge(0.25f, along_z, screen_z),
                                kCasterHeight);
  // Made from the snapped quad, not the nominal one, so both casters have the same corners.
  ClipQuad clip = clip_quad(caster_quad, view_proj);
  std::uint32_t caster_vb = scene.keep_buffer(gpu_scene::vertex_buffer(&caster_quad, sizeof caster_quad));
  std::uint32_t clip_vb = scene.keep_buffer(gpu_scene::vertex_buffer(&clip, sizeof clip));
  GpuDraw caster = unlit_strip(caster_vb, view_proj);
  tarn::gpu::GpuVsProgram program = position_program();
  // The program reads no constants, but the draw is still given a full, zeroed register set. It
  // lives until the end of the test, as the draw keeps a pointer to it.
  std::vector<float> constants(tarn::gpu::GPU_VS_CONSTANTS * 4, 0.0f);
  GpuDraw vs_caster =
      programmable_strip(clip_vb, &program, reinterpret_cast<const float(*)[4]>(constants.data()));

  Picture off, on, alone, again, programmable;
  bool drawn = have_policy && plane_vb && caster_vb && clip_vb;
  gpu_shadow_configure(0, kResolution);
  drawn = drawn && draw_frame({&receiver, &caster}, &off);
  gpu_shadow_configure(1, kResolution);
  // Each frame differs from on in one thing: off has the pass disabled, alone has no caster, and
  // again differs in nothing.
  drawn = drawn && draw_frame({&receiver, &caster}, &on) && draw_frame({&receiver}, &alone) &&
          draw_frame({&receiver, &caster}, &again);
  if (!drawn) {
    tarn_log_info("gpu shadow selftest: FAILED -- the shadow scene could not be drawn.\n");
    return 1;
  }
  if (on.bgra != again.bgra) {
    tarn_log_info(
        "gpu shadow selftest: FAILED -- a second shadow pass with the same caster drew a different image from the "
        "first.\n");
    return 1;
  }
  // The first count ties the dark pixels to the shadow pass, the second to the caster. The third
  // is the control: an image that went dark all over would satisfy the first two.
  unsigned darkened = count_darker(off, on), vanished = count_darker(alone, on), unchanged = count_equal(off, on);
  if (darkened < 20 || vanished < 20 || unchanged < 1000) {
    tarn_log_info(
        "gpu shadow selftest: FAILED -- %u pixels darkened with the pass, %u depended on the caster, %u stayed "
        "unchanged. The test requires all three answers.\n",
        darkened, vanished, unchanged);
    return 1;
  }
  if (!draw_frame({&receiver, &vs_caster}, &programmable)) {
    tarn_log_info("gpu shadow selftest: FAILED -- the VS 1.1 caster could not be drawn.\n");
    return 1;
  }
  // An exact match can be asked for because the edges were kept away from texel and pixel-centre
  // ties, where a tiny difference between the two transforms could flip a pixel.
  unsigned differ = kSize * kSize - count_equal(on, programmable);
  if (count_darker(alone, programmable) <= 19 || differ != 0) {
    tarn_log_info("gpu shadow selftest: FAILED -- the fixed caster shadowed %u pixels; the VS 1.1 caster's image "
                  "differs from it in %u.\n",
                  vanished, differ);
    return 1;
  }
  tarn_log_info(
      "gpu shadow selftest: PASSED -- %u pixels darkened only when the shadow pass was sampled; %u vanished when the "
      "caster was removed; %u control pixels stayed unchanged; a VS 1.1 caster shadowed the same pixels.\n",
      darkened, vanished, unchanged);
  return 0;
}
