// Self-tests of the stages behind gpu_draw: cube sampling by a generated
// direction, both texture stages with transformed coordinates and the mip
// chain, and the lit MVP branch of the vertex stage.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu_internal.hpp"
#include "gpu_selftest.hpp"
#include "tarn/log.h"

using namespace gpu_check;

namespace {

constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Pretransformed positions with a normal and, for the multistage scene,
// coordinates.
struct NormalVertex {
  float x, y, z, rhw;
  float normal[3];
};
struct NormalUvVertex {
  float x, y, z, rhw;
  float normal[3];
  float u, v;
};
// strip() writes the offsets 16 and 28 as plain numbers. Four position floats take 16 bytes, the
// normal 12 more, and the coordinates bring the total to 36.
static_assert(sizeof(NormalVertex) == 28 && sizeof(NormalUvVertex) == 36);

// The draw of a pretransformed two-triangle strip without a colour, depth
// "always", nothing culled.
GpuDraw strip(std::uint32_t buffer, std::uint32_t stride) {
  GpuDraw d = gpu_scene::pretransformed(buffer, stride, GPU_TRIANGLE_STRIP, 2);
  d.diffuse_offset = -1;
  d.normal_offset = 16;
  // The stride alone tells the two layouts apart, so another vertex type of 36 bytes would be
  // taken to have coordinates at 28.
  d.uv_offset = stride == sizeof(NormalUvVertex) ? 28 : -1;
  // With an identity worldview, the camera-space normal is the normal stored in the vertex, so the
  // tests can choose the generated coordinate directly.
  std::memcpy(d.worldview, kIdentity, sizeof kIdentity);
  return d;
}

// Point sampling gives the colour of one texel unblended, which the exact comparison with green
// needs on textures only two texels wide. The mip filter is left as it was.
void nearest(GpuDrawSampler* s) {
  s->clamp = 1;
  s->point = 1;
  s->min_filter = 1;
}

// Gives 0 for a failed creation and a failed upload alike, so callers have one check. The texture
// is handed to the scene before the upload, so it is in the scene's keeping even when the upload
// fails.
std::uint32_t texture_of(Scene& scene, std::uint32_t width, std::uint32_t height, const std::uint32_t* texels) {
  std::uint32_t t = scene.keep_texture(gpu_texture_create(width, height, GPU_FORMAT_BGRA8, 1));
  return t && gpu_texture_upload(t, 0, texels, width * height * 4) ? t : 0;
}

}  // namespace

// Draws the same quad with two normals, each of which must pick the face it points at, then
// repeats the draw without a generator and expects a refusal.
int gpu_selftest_cube_texgen() {
  if (!gpu_selftest_open(
          "\n=== gpu cube texgen selftest: the direction must follow the normal ===\n",
          "gpu cube texgen selftest: FAILED -- no GPU device, so NOTHING about cube sampling was checked.\n")) {
    return 1;
  }
  Scene scene;
  // +X, -X, +Y, -Y, +Z, -Z.
  const std::uint32_t faces[6] = {kRed, kGreen, 0xFFFFFF00, 0xFFFF00FF, 0xFF808080, 0xFF00FFFF};
  // One texel per face and one level, so any direction inside a face gives exactly that face's
  // colour, with no filtering between levels.
  std::uint32_t cube = scene.keep_texture(gpu_texture_create_cube(1, GPU_FORMAT_BGRA8, 1));
  if (!cube) {
    tarn_log_info("gpu cube texgen selftest: FAILED -- no cube texture.\n");
    return 1;
  }
  for (int f = 0; f < 6; ++f) {
    if (!gpu_texture_upload_face(cube, static_cast<std::uint32_t>(f), 0, &faces[f], 4)) {
      tarn_log_info("gpu cube texgen selftest: FAILED -- face %d would not upload.\n", f);
      return 1;
    }
  }
  // Sized for one quad and filled again for each normal, so buffer and draw description stay the
  // same and only the normal changes.
  std::uint32_t vb = scene.keep_buffer(gpu_buffer_create(GPU_BUFFER_VERTEX, 4 * sizeof(NormalVertex)));
  if (!vb) {
    tarn_log_info("gpu cube texgen selftest: FAILED -- no vertex buffer.\n");
    return 1;
  }
  GpuDraw d = strip(vb, sizeof(NormalVertex));
  d.texture0 = cube;
  // Passes the texel through without combining it with a vertex colour, so the pixel can be
  // compared directly with the face table.
  d.texture_op = GPU_OP_SELECT_ARG1;
  d.texgen = GPU_TEXGEN_CAMERA_NORMAL;

  const float normals[2][3] = {{1, 0, 0}, {0, 0, -1}};
  // Must stay in step with normals: (1, 0, 0) points at +X, entry 0, and (0, 0, -1) at -Z, entry
  // 5.
  const std::uint32_t expected[2] = {faces[0], faces[5]};
  std::uint32_t centre[2] = {};
  for (int i = 0; i < 2; ++i) {
    NormalVertex quad[4];
    for (int k = 0; k < 4; ++k) {
      // Bit 0 of k chooses x and bit 1 chooses y, which gives the zigzag order of a strip. The
      // square runs from 16 to 48 both ways, so (32, 32) is its centre.
      quad[k] = {k & 1 ? 48.0f : 16.0f, k & 2 ? 48.0f : 16.0f, 0, 1, {normals[i][0], normals[i][1], normals[i][2]}};
    }
    if (!gpu_buffer_upload(vb, 0, quad, sizeof quad)) {
      tarn_log_info("gpu cube texgen selftest: FAILED -- upload.\n");
      return 1;
    }
    Picture picture;
    if (!begin_blue() || !gpu_draw(&d) || !picture.read()) {
      tarn_log_info("gpu cube texgen selftest: FAILED -- draw %d did not happen, so nothing was compared.\n", i + 1);
      return 1;
    }
    centre[i] = picture.at(32, 32);
    if (centre[i] != expected[i]) {
      tarn_log_info(
          "gpu cube texgen selftest: FAILED -- a normal of (%g,%g,%g) sampled 0x%08x; the face pointing that way is "
          "0x%08x.\n",
          normals[i][0], normals[i][1], normals[i][2], centre[i], expected[i]);
      return 1;
    }
  }
  // Each centre has already matched its expected colour, so this rests on the two expected colours
  // being different. Keep them distinct when changing the normals or the faces.
  if (centre[0] == centre[1]) {
    tarn_log_info(
        "gpu cube texgen selftest: FAILED -- both normals sampled the same texel (0x%08x). The direction does not "
        "follow the normal, so a constant direction, face 0, or the position's bytes read as a coordinate would all "
        "pass the checks above.\n",
        centre[0]);
    return 1;
  }
  // The vertices carry no coordinates, so without a generator the cube has no direction at all.
  // Here a zero from gpu_draw is the wanted answer.
  d.texgen = GPU_TEXGEN_NONE;
  int drawn = begin_blue() && gpu_draw(&d);
  // No picture is read after this draw, so the target has to be ended explicitly.
  gpu_offscreen_end();
  if (drawn) {
    tarn_log_info(
        "gpu cube texgen selftest: FAILED -- a cube with NO texture-coordinate generator was DRAWN. There is no "
        "direction to sample it with; it must be refused.\n");
    return 1;
  }
  tarn_log_info("gpu cube texgen selftest: %s\n",
                "PASSED -- two normals sample two different faces, and a cube with no generator is refused");
  return 0;
}

// Stage 0 picks green only through its COUNT2 matrix (u from 0..0.5 to
// 0.5..0.625); stage 1 keeps it only through its camera-normal generation
// and matrix (the normal's x of 1 to u = 0.75, the white texel). Then the
// mip chain: the quad's coordinates run over 16 repeats in 8 pixels, far
// past level 4.
int gpu_selftest_multistage() {
  if (!gpu_selftest_open("\n=== gpu multistage selftest: camera-normal COUNT2 stage 1 ===",
                         "gpu multistage selftest: FAILED -- no GPU device.\n")) {
    return 1;
  }
  Scene scene;
  constexpr std::uint32_t kTarget = 32;
  // With two texels, u below 0.5 gives the first and u above it the second. The wrong half
  // therefore shows up as red from stage 0 or black from stage 1.
  const std::uint32_t stage0_texels[2] = {kRed, kGreen}, stage1_texels[2] = {kBlack, kWhite};
  std::uint32_t t0 = texture_of(scene, 2, 1, stage0_texels), t1 = texture_of(scene, 2, 1, stage1_texels);
  NormalUvVertex quad[4];
  for (int k = 0; k < 4; ++k) {
    // Covers pixels 8 to 24, so (16, 16) is the centre, where the untransformed u is 0.25 and
    // would pick red.
    quad[k] = {k & 1 ? 24.0f : 8.0f, k & 2 ? 24.0f : 8.0f, 0, 1, {1, 0, 0}, k & 1 ? 0.5f : 0.0f, k & 2 ? 1.0f : 0.0f};
  }
  std::uint32_t vb = scene.keep_buffer(gpu_scene::vertex_buffer(quad, sizeof quad));
  if (!t0 || !t1 || !vb) {
    tarn_log_info("gpu multistage selftest: FAILED -- resources did not upload");
    return 1;
  }
  GpuDraw d = strip(vb, sizeof(NormalUvVertex));
  d.texture0 = t0;
  d.texture_op = GPU_OP_SELECT_ARG1;
  d.texture_transform = 2;
  // The last row is the translation, so u becomes 0.25 * u + 0.5. The centre's 0.25 turns into
  // 0.5625, inside the green texel.
  const float matrix0[16] = {0.25f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.5f, 0, 0, 1};
  std::memcpy(d.texture_matrix, matrix0, sizeof matrix0);
  d.texture1 = t1;
  // Multiplies the stages, so a white texel leaves stage 0's green alone and a black one wipes it
  // out. One pixel thus tells on both stages.
  d.stage1_color_op = GPU_OP_MODULATE;
  d.texgen1 = GPU_TEXGEN_CAMERA_NORMAL;
  d.texture_transform1 = 2;
  // Applied to the normal (1, 0, 0): u is 0.25 * 1 + 0.5 = 0.75 and v is 0 + 0.5, the middle of
  // the only row.
  const float matrix1[16] = {0.25f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.5f, 0.5f, 0, 1};
  std::memcpy(d.texture_matrix1, matrix1, sizeof matrix1);
  nearest(&d.sampler0);
  nearest(&d.sampler1);
  Picture picture;
  if (!begin_blue(kTarget) || !gpu_draw(&d) || !picture.read(kTarget, kTarget)) {
    tarn_log_info("gpu multistage selftest: FAILED -- draw/readback did not run");
    return 1;
  }
  if (picture.at(16, 16) != kGreen) {
    tarn_log_info(
        "gpu multistage selftest: FAILED -- centre is 0x%08x, expected green; red means stage 0's transform was "
        "ignored, while black means stage 1's camera-normal transform was ignored.\n",
        picture.at(16, 16));
    return 1;
  }

  // Five levels are the full chain for 16 by 16: edges of 16, 8, 4, 2 and 1.
  std::uint32_t mipped = scene.keep_texture(gpu_texture_create(16, 16, GPU_FORMAT_BGRA8, 5));
  bool uploaded = mipped != 0;
  // Stops at the first level that fails and does not start without a texture, so the one flag
  // checked later covers creation and all uploads.
  for (std::uint32_t level = 0; uploaded && level < 5; ++level) {
    std::uint32_t edge = 16 >> level;
    // Only the two ends have colours of their own. Blue in the levels between shows that a middle
    // level was sampled, and it is also the clear colour, so a missing quad cannot pass for red or
    // green.
    std::vector<std::uint32_t> texels(std::size_t{edge} * edge, level == 0 ? kRed : level == 4 ? kGreen : kBlue);
    uploaded = gpu_texture_upload(mipped, level, texels.data(), edge * edge * 4) != 0;
  }
  NormalUvVertex small[4];
  for (int k = 0; k < 4; ++k) {
    // Two repeats of 16 texels fall on each pixel, 32 texels in all. Their base-2 logarithm is 5,
    // past the last level, 4, so the choice of level is not close to a border.
    small[k] = {k & 1 ? 20.0f : 12.0f, k & 2 ? 20.0f : 12.0f, 0, 1, {0, 0, 1},
                k & 1 ? 16.0f : 0.0f,  k & 2 ? 16.0f : 0.0f};
  }
  std::uint32_t small_vb = scene.keep_buffer(gpu_scene::vertex_buffer(small, sizeof small));
  if (!uploaded || !small_vb) {
    tarn_log_info("gpu multistage selftest: FAILED -- mip resources did not upload");
    return 1;
  }
  GpuDraw m = strip(small_vb, sizeof(NormalUvVertex));
  m.texture0 = mipped;
  m.texture_op = GPU_OP_SELECT_ARG1;
  m.sampler0 = {0, 0, 0, 0, 2, 0};  // repeat, linear, no mip filter
  Picture control, mip;
  // The control frame has to show level 0, red. Without it, a green result would not prove that
  // the mip filter made the difference.
  if (!begin_blue(kTarget) || !gpu_draw(&m) || !control.read(kTarget, kTarget)) {
    tarn_log_info("gpu multistage selftest: FAILED -- no-mip control did not run");
    return 1;
  }
  // The only change between the two frames, so a change of colour comes from the mip filter and
  // not from geometry or coordinates.
  m.sampler0.mip_filter = 1;  // point
  if (!begin_blue(kTarget) || !gpu_draw(&m) || !mip.read(kTarget, kTarget)) {
    tarn_log_info("gpu multistage selftest: FAILED -- mip draw did not run");
    return 1;
  }
  if (control.at(16, 16) != kRed || mip.at(16, 16) != kGreen) {
    tarn_log_info(
        "gpu multistage selftest: FAILED -- mip control/mipped centres are 0x%08x/0x%08x, expected red/green.\n",
        control.at(16, 16), mip.at(16, 16));
    return 1;
  }
  tarn_log_info("gpu multistage selftest: %s\n",
                "PASSED -- both texture stages use transformed coordinates and minification reaches the resident mip "
                "chain");
  return 0;
}

// Draws one triangle through the matrix and lighting path, with a material whose emissive part
// alone decides the colour, then checks the centre and a corner outside it.
int gpu_selftest_lit_mvp_draw() {
  if (!gpu_selftest_open(
          "\n=== gpu lit/mvp draw selftest: the D3DFVF_XYZ + lighting branch, untouched by any earlier self-test ===\n",
          "gpu lit/mvp draw selftest: FAILED -- no GPU device.\n")) {
    return 1;
  }
  Scene scene;
  // The mvp below is identity, so these are clip coordinates already: the triangle surrounds the
  // origin, which is the middle of the target, and z = 0.5 lies halfway through the depth range.
  const float triangle[3][3] = {{0, 0.9f, 0.5f}, {0.9f, -0.9f, 0.5f}, {-0.9f, -0.9f, 0.5f}};
  std::uint32_t vb = scene.keep_buffer(gpu_scene::vertex_buffer(triangle, sizeof triangle));
  if (!vb) {
    tarn_log_info("gpu lit/mvp draw selftest: FAILED -- the vertex buffer could not be made or filled.\n");
    return 1;
  }
  if (!begin_blue()) {
    tarn_log_info("gpu lit/mvp draw selftest: FAILED -- no off-screen target.\n");
    return 1;
  }
  GpuDraw d = gpu_scene::pretransformed(vb, sizeof triangle[0], GPU_TRIANGLE_LIST, 1);
  // Starts from the pretransformed description and switches that off, so the vertices are three
  // plain floats that go through mvp instead of screen positions with rhw.
  d.pretransformed = 0;
  d.diffuse_offset = d.uv_offset = -1;
  std::memcpy(d.mvp, kIdentity, sizeof kIdentity);
  std::memcpy(d.world, kIdentity, sizeof kIdentity);
  d.lighting = 1;
  // The diffuse colour is black, so no light could add to the result. The two alphas differ, 0 and
  // 1, so the alpha read back shows which of them was used.
  const float emissive[4] = {0.2f, 0.4f, 0.8f, 0}, diffuse[4] = {0, 0, 0, 1};
  std::memcpy(d.mat_emissive, emissive, sizeof emissive);
  std::memcpy(d.mat_diffuse, diffuse, sizeof diffuse);  // a lit vertex takes its alpha
  if (!gpu_draw(&d)) {
    tarn_log_info("gpu lit/mvp draw selftest: FAILED -- the draw was refused.\n");
    // The target was begun above and will not be read on this path, so it is ended here.
    gpu_offscreen_end();
    return 1;
  }
  Picture picture;
  if (!picture.read()) {
    tarn_log_info(
        "gpu lit/mvp draw selftest: FAILED -- the target could not be read back, so nothing about the pixels is "
        "known.\n");
    return 1;
  }
  std::uint32_t centre = picture.at(32, 32);
  int a = static_cast<int>(centre >> 24), r = static_cast<int>(centre >> 16 & 0xFF),
      g = static_cast<int>(centre >> 8 & 0xFF), b = static_cast<int>(centre & 0xFF);
  // Alpha, red, green, blue: the diffuse alpha 1 gives 255, and 0.2, 0.4 and 0.8 times 255 give
  // 51, 102 and 204.
  const int want[4] = {255, 51, 102, 204};
  // Colours may be off by 3 for rounding, so red passes from 48 to 54; alpha has to be exactly
  // 255.
  bool ok = a == want[0] && std::abs(r - want[1]) <= 3 && std::abs(g - want[2]) <= 3 && std::abs(b - want[3]) <= 3;
  if (!ok) {
    tarn_log_error(
        "gpu lit/mvp draw selftest: FAILED -- centre pixel is 0x%08x (a=%d r=%d g=%d b=%d), wanted "
        "~0x%02x%02x%02x%02x (a=%d r=%d g=%d b=%d) within +/-3 -- the MVP+lighting branch of the fixed-function "
        "shader did not produce the material's emissive colour.\n",
        centre, a, r, g, b, want[0], want[1], want[2], want[3], want[0], want[1], want[2], want[3]);
  }
  // The corner check stands to the left of the && so that it runs even when the centre was wrong,
  // and one run reports both.
  ok = pixels_match(picture, {{1, 1, kBlue, "a corner OUTSIDE the triangle, which must still be the clear colour"}}) &&
       ok;
  tarn_log_info("gpu lit/mvp draw selftest: %s\n",
                ok ? "PASSED -- an MVP-transformed, lit triangle read back its material's emissive colour" : "FAILED");
  return ok ? 0 : 1;
}
