// Self-tests that draw through gpu_draw into a 64 x 64 off-screen target (or
// a real frame's scene) and read the pixels back, with no engine involved.
#include <SDL3/SDL.h>

#include <cstring>
#include <vector>

#include "gpu_internal.hpp"
#include "gpu_selftest.hpp"
#include "tarn/gpu/prompt_atlas.h"
#include "tarn/log.h"
#include "tarn/ui/prompt_quads.h"

using namespace gpu_scene;

using namespace gpu_check;

namespace {

// Draws small known scenes and compares chosen pixels of the picture read back with exact colours.
// gpu_scene builds the vertices and the GpuDraw records, gpu_check reads pictures and owns
// handles, and the tests join the two: fill buffers, begin a blue target or a real frame, draw,
// read, compare. Each test holds a Scene, which frees its buffers, its textures and the device on
// every return that follows. A failed read makes pixels read as 0, which matches none of the
// opaque colours expected.
void log_scene_mismatch(const PixelCheck& c, std::uint32_t got) {
  tarn_log_info("gpu frame-draw selftest: FAILED -- %s (%u,%u) is 0x%08x, expected 0x%08x (%s)\n", "scene pixel", c.x,
                c.y, got, c.want, c.what);
}

}  // namespace

namespace gpu_check {

// The colour 0, 0, 1, 1 reads back as 0xFF0000FF, kBlue, so a pixel that no draw touched can be
// told from the red and green shapes and from black.
bool begin_blue(std::uint32_t size) { return gpu_offscreen_begin(size, size, 0, 0, 1, 1) != 0; }

// Sizes the buffer at four bytes a pixel, 16384 for 64 x 64, before asking for the copy. A failed
// copy empties it again, and emptiness is the failure mark that at() looks for.
bool Picture::read(std::uint32_t width, std::uint32_t height) {
  bgra.assign(std::size_t{width} * height * 4, 0);
  w = width;
  if (!gpu_offscreen_read(bgra.data(), static_cast<std::uint32_t>(bgra.size()))) bgra.clear();
  return !bgra.empty();
}

// Keeps the same contract as read, but for a texture the caller names, such as the scene of a real
// frame. at() decodes these bytes as B, G, R, A too, so the texture has to deliver them in that
// order.
bool Picture::read_texture(SDL_GPUTexture* texture, std::uint32_t width, std::uint32_t height) {
  bgra.assign(std::size_t{width} * height * 4, 0);
  w = width;
  if (!gpu_readback_texture_rgba(tarn::gpu::detail::device(), texture, width, height, bgra.data(),
                                 static_cast<std::uint32_t>(bgra.size()))) {
    bgra.clear();
  }
  return !bgra.empty();
}

// x and y must lie inside the picture last read. Rows are packed without padding, so in a picture
// 64 wide pixel (32, 32) starts at byte (32 * 64 + 32) * 4 = 8320. Bytes 00 00 FF FF there become
// 0xFFFF0000, which is kRed.
std::uint32_t Picture::at(std::uint32_t x, std::uint32_t y) const {
  if (bgra.empty()) return 0;
  const std::uint8_t* p = bgra.data() + (std::size_t{y} * w + x) * 4;
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

void log_target_mismatch(const PixelCheck& c, std::uint32_t got) {
  tarn_log_error("gpu selftest: FAILED -- pixel (%d,%d) is 0x%08x, expected 0x%08x (%s)", static_cast<int>(c.x),
                 static_cast<int>(c.y), got, c.want, c.what);
}

// The comparison is exact, with no tolerance, so points to check belong well inside or well
// outside a shape and not on its edge. It carries on after a mismatch, so one run logs all the
// wrong pixels.
bool pixels_match(const Picture& picture, std::initializer_list<PixelCheck> checks,
                  void (*log_mismatch)(const PixelCheck&, std::uint32_t)) {
  bool ok = true;
  for (const PixelCheck& c : checks) {
    std::uint32_t got = picture.at(c.x, c.y);
    if (got == c.want) continue;
    ok = false;
    log_mismatch(c, got);
  }
  return ok;
}

// Buffers and textures go before the device they were made on. As this runs on every return, a
// test must not destroy the device or a kept handle itself.
Scene::~Scene() {
  for (std::uint32_t b : buffers) gpu_buffer_destroy(b);
  for (std::uint32_t t : textures) gpu_texture_destroy(t);
  gpu_device_destroy();
}

// Passes the handle through, so a create call can be wrapped in place and its result still tested
// for 0. A 0 is not stored, which leaves the destructor with real handles only.
std::uint32_t Scene::keep_buffer(std::uint32_t h) {
  if (h) buffers.push_back(h);
  return h;
}

std::uint32_t Scene::keep_texture(std::uint32_t h) {
  if (h) textures.push_back(h);
  return h;
}

}  // namespace gpu_check

namespace gpu_scene {

// The reciprocal w is 1 at every corner, so there is no perspective and x and y are plain pixel
// positions.
Triangle triangle(float x0, float y0, float x1, float y1, float x2, float y2, float z, std::uint32_t colour) {
  return {{{x0, y0, z, 1, colour}, {x1, y1, z, 1, colour}, {x2, y2, z, 1, colour}}};
}

// The apex is (32, 2) and the base runs from (2, 62) to (62, 62). Halfway down, at y = 32, it
// spans x from 17 to 47, so the centre pixel is well clear of the edges.
Triangle usual(float z, std::uint32_t colour) { return triangle(32, 2, 62, 62, 2, 62, z, colour); }
// At y = 32 this one spans x from 10 to 22 and the right one from 42 to 54. The two do not
// overlap, so neither draw can paint over the other's test pixel and both can be seen in one
// picture.
Triangle left(std::uint32_t colour) { return triangle(16, 20, 28, 44, 4, 44, 0, colour); }
Triangle right(std::uint32_t colour) { return triangle(48, 20, 60, 44, 36, 44, 0, colour); }

// The corners are in strip order: top left, top right, bottom left, bottom right. Swapping the
// last two would fold the strip over itself. Each side is 32 pixels for a coordinate range of 1,
// so pixel (32, 32) samples close to the middle of the texture.
Quad quad(std::uint32_t colour) {
  return {{{16, 16, 0, 1, colour, 0, 0},
           {48, 16, 0, 1, colour, 1, 0},
           {16, 48, 0, 1, colour, 0, 1},
           {48, 48, 0, 1, colour, 1, 1}}};
}

// A buffer that cannot be filled is destroyed here, because the caller gets only 0 and would have
// no handle left to free. On success the caller owns the buffer, and the tests pass it straight to
// Scene::keep_buffer.
std::uint32_t vertex_buffer(const void* data, std::uint32_t bytes) {
  std::uint32_t h = gpu_buffer_create(GPU_BUFFER_VERTEX, bytes);
  if (h && !gpu_buffer_upload(h, 0, data, bytes)) {
    gpu_buffer_destroy(h);
    return 0;
  }
  return h;
}

// Starts from an all-zero GpuDraw, so the first vertex, index buffer, texture and operator stay 0
// unless a caller sets them afterwards. The offsets follow the vertex structs: four floats put the
// colour at byte 16, and its four bytes put the coordinates at 20. A change to those structs has
// to be carried over here.
GpuDraw pretransformed(std::uint32_t buffer, std::uint32_t stride, std::uint32_t primitive, std::uint32_t primitives) {
  GpuDraw d{};
  d.vertex_buffer = buffer;
  d.stride = stride;
  d.primitive = primitive;
  d.primitive_count = primitives;
  d.pretransformed = 1;
  d.diffuse_offset = 16;
  d.specular_offset = -1;
  // The stride alone tells the two layouts apart: 28 has coordinates at byte 20, while 20 has none
  // and gets -1, like the specular colour and the normal that neither layout carries.
  d.uv_offset = stride == sizeof(TexturedVertex) ? 20 : -1;
  d.normal_offset = -1;
  d.depth_test = 1;
  d.depth_write = 1;
  // Every fragment passes, so a later draw covers an earlier one whatever its z, while depth is
  // still written.
  d.depth_func = GPU_COMPARE_ALWAYS;
  d.cull = GPU_CULL_NONE;
  return d;
}

// count is in triangles but first_vertex is in vertices: the second triangle of an array starts at
// first_vertex 3.
GpuDraw triangles(std::uint32_t buffer, std::uint32_t first_vertex, std::uint32_t count) {
  GpuDraw d = pretransformed(buffer, sizeof(Vertex), GPU_TRIANGLE_LIST, count);
  d.first_vertex = first_vertex;
  return d;
}

// The row vector (x, 0, y, 1) becomes (2x/w - 1, 1 - 2y/h, 0.5, 1). On a 64 x 64 target (0, 0, 0)
// lands on (-1, 1), the top left, and (64, 0, 64) on (1, -1), the bottom right. The second row is
// zero, so the middle coordinate has no effect, and depth is fixed at 0.5.
std::array<float, 16> pixel_transform(std::uint32_t width, std::uint32_t height) {
  float w = static_cast<float>(width), h = static_cast<float>(height);
  return {2 / w, 0, 0, 0, 0, 0, 0, 0, 0, -2 / h, 0, 0, -1, 1, 0.5f, 1};
}

// The cell table starts at kFirstCode, so code has to be one the atlas holds; a smaller one would
// index in front of the table. The cell's first u, v corner goes with (x0, y0) and its second with
// (x1, y1).
tarn::native::PromptQuad atlas_quad(std::uint16_t code, float x0, float y0, float x1, float y1, std::uint32_t colour) {
  const TarnPromptCell& c = tarn_prompt_cells[code - tarn::gpu::prompt_atlas::kFirstCode];
  return {x0, y0, x1, y1, c.u0, c.v0, c.u1, c.v1, colour, code, 0, 0};
}

// The buffer must hold four TexturedVertex in the order quad() gives them. The colour arguments
// stay 0, which stands for texture first and diffuse second.
GpuDraw textured_quad(std::uint32_t buffer, std::uint32_t texture, std::uint32_t op) {
  GpuDraw d = pretransformed(buffer, sizeof(TexturedVertex), GPU_TRIANGLE_STRIP, 2);
  d.texture0 = texture;
  d.texture_op = op;
  return d;
}

}  // namespace gpu_scene

// Checks that a recorded draw keeps the vertex data it was given when the buffer is rewritten
// later in the same frame. Both draws use one handle and one GpuDraw. If the first draw saw the
// new bytes, both triangles would land on the right and (16, 32) would stay blue.
int gpu_selftest_upload_order() {
  if (!gpu_selftest_open("\n=== gpu upload-order selftest: draw, discard, draw retains both buffer generations ===\n",
                         "gpu upload-order selftest: FAILED -- no GPU device.\n")) {
    return 1;
  }
  Scene scene;
  Triangle red = left(kRed), green = right(kGreen);
  std::uint32_t vb = scene.keep_buffer(vertex_buffer(&red, sizeof red));
  Picture picture;
  if (vb && begin_blue()) {
    GpuDraw d = triangles(vb, 0, 1);
    gpu_draw(&d);
    gpu_buffer_upload(vb, 0, &green, sizeof green);
    gpu_draw(&d);
    picture.read();
  }
  std::uint32_t l = picture.at(16, 32), r = picture.at(48, 32);
  // When the buffer, the target or the read failed, the picture is empty and both values are 0, so
  // those failures end up here as well and cannot pass.
  if (l != kRed || r != kGreen) {
    tarn_log_info(
        "gpu upload-order selftest: FAILED -- left pixel 0x%08x, right pixel 0x%08x; expected the first red draw and "
        "second green draw to coexist.\n",
        l, r);
    return 1;
  }
  tarn_log_info(
      "gpu upload-order selftest: PASSED -- the first red draw retained its buffer generation and the second used the "
      "green rewrite.\n");
  return 0;
}

// Here the vertices stay as they are and only the indices change: 0, 1, 2 pick the red triangle on
// the left and 3, 4, 5 the green one on the right. A second draw with the old indices would paint
// red on the left again and leave (48, 32) blue.
int gpu_selftest_index_upload_order() {
  if (!gpu_selftest_open("\n=== gpu index upload-order selftest: a rewritten index buffer is bound again ===\n",
                         "gpu index upload-order selftest: FAILED -- no GPU device.\n")) {
    return 1;
  }
  Scene scene;
  Triangle both[2] = {left(kRed), right(kGreen)};
  const std::uint16_t red[3] = {0, 1, 2}, green[3] = {3, 4, 5};
  std::uint32_t vb = scene.keep_buffer(vertex_buffer(both, sizeof both));
  std::uint32_t ib = scene.keep_buffer(gpu_buffer_create(GPU_BUFFER_INDEX, sizeof red));
  Picture picture;
  if (vb && ib && gpu_buffer_upload(ib, 0, red, sizeof red) && begin_blue()) {
    GpuDraw d = triangles(vb, 0, 1);
    // Both draws name the same index buffer, so nothing in the draw record itself shows that the
    // indices have changed in between.
    d.index_buffer = ib;
    gpu_draw(&d);
    gpu_buffer_upload(ib, 0, green, sizeof green);
    gpu_draw(&d);
    picture.read();
  }
  std::uint32_t l = picture.at(16, 32), r = picture.at(48, 32);
  if (l != kRed || r != kGreen) {
    tarn_log_info(
        "gpu index upload-order selftest: FAILED -- left pixel 0x%08x, right pixel 0x%08x; expected the red draw and "
        "the green draw from the rewritten indices to coexist.\n",
        l, r);
    return 1;
  }
  tarn_log_info("gpu index upload-order selftest: PASSED -- the second draw used the rewritten indices.\n");
  return 0;
}

int gpu_selftest_frame_init() {
  if (!gpu_selftest_open("\n=== gpu frame-init selftest: untouched pixels start black ===\n",
                         "gpu frame-init selftest: FAILED -- no GPU device.\n")) {
    return 1;
  }
  Scene scene;
  // Logs the closing line and hands the code back, so an exit can report and return in one
  // statement. The specific reason is logged before it.
  auto verdict = [](int rc) {
    tarn_log_info("gpu frame-init selftest: %s\n",
                  rc ? "FAILED"
                     : "PASSED -- a sparse frame draws its content and initializes both untouched edges "
                       "to black");
    return rc;
  };
  // At y = 32 this spans x from 24 to 40, and it stays between y = 16 and y = 48, so the corners
  // checked below are never drawn on.
  Triangle centre = triangle(32, 16, 48, 48, 16, 48, 0, kRed);
  std::uint32_t vb = scene.keep_buffer(vertex_buffer(&centre, sizeof centre));
  if (!vb) {
    tarn_log_info("gpu frame-init selftest: FAILED -- no vertex buffer.\n");
    return verdict(1);
  }
  // The blue frame has to come first. If the frame begun without a clear kept the old contents,
  // its corners would read blue and not black.
  if (!begin_blue() || !gpu_offscreen_next_no_clear()) {
    tarn_log_info("gpu frame-init selftest: FAILED -- could not start the two off-screen frames.\n");
    return verdict(1);
  }
  GpuDraw d = triangles(vb, 0, 1);
  Picture picture;
  if (!gpu_draw(&d) || !picture.read()) {
    tarn_log_info("gpu frame-init selftest: FAILED -- partial draw/readback did not complete.\n");
    return verdict(1);
  }
  // Checked before the edges, because a frame in which nothing was drawn could be black all over
  // and would satisfy the edge check alone.
  if (picture.at(32, 32) != kRed) {
    tarn_log_info("gpu frame-init selftest: FAILED -- partial draw is 0x%08x, expected red.\n", picture.at(32, 32));
    return verdict(1);
  }
  if (picture.at(1, 1) != kBlack || picture.at(62, 62) != kBlack) {
    tarn_log_info("gpu frame-init selftest: FAILED -- untouched edges are 0x%08x and 0x%08x, expected opaque black.\n",
                  picture.at(1, 1), picture.at(62, 62));
    return verdict(1);
  }
  return verdict(0);
}

// Draws the same triangle in two separate frames, follows it with a depth-only clear in one and a
// colour clear in the other, and compares both pictures at the end.
int gpu_selftest_mid_frame_clear() {
  if (!gpu_selftest_open("\n=== gpu mid-frame clear selftest: the clear happens and the frame survives it ===\n",
                         "gpu mid-frame clear selftest: FAILED -- no GPU device.\n")) {
    return 1;
  }
  Scene scene;
  auto verdict = [](int rc) {
    tarn_log_info(
        "gpu mid-frame clear selftest: %s\n",
        rc ? "FAILED" : "PASSED -- a depth-only clear leaves the picture alone and a colour clear replaces it");
    return rc;
  };
  Triangle red = usual(0.5f, kRed);
  std::uint32_t vb = scene.keep_buffer(vertex_buffer(&red, sizeof red));
  if (!vb) {
    tarn_log_info("gpu mid-frame clear selftest: FAILED -- no vertex buffer.\n");
    return verdict(1);
  }
  GpuDraw d = triangles(vb, 0, 1);
  if (!begin_blue() || !gpu_draw(&d)) {
    tarn_log_info("gpu mid-frame clear selftest: FAILED -- the first draw did not happen, so nothing was compared.\n");
    return verdict(1);
  }
  // Only the depth flag is set, so the black given here must have no effect. It differs from the
  // red triangle and from the blue background, so a clear that touched colour would show at both
  // pixels.
  gpu_frame_clear(GPU_CLEAR_DEPTH, 0, 0, 0, 1, 1.0f, 0);
  Picture after_depth;
  if (!after_depth.read()) {
    tarn_log_info("gpu mid-frame clear selftest: FAILED -- no read back.\n");
    return verdict(1);
  }
  // Starts again from a blue target with the triangle drawn, so the colour clear is not judged on
  // what the first half left behind.
  if (!begin_blue() || !gpu_draw(&d)) {
    tarn_log_info("gpu mid-frame clear selftest: FAILED -- the second draw did not happen.\n");
    return verdict(1);
  }
  gpu_frame_clear(GPU_CLEAR_COLOR, 0, 1, 0, 1, 1.0f, 0);
  Picture after_colour;
  if (!after_colour.read()) {
    tarn_log_info("gpu mid-frame clear selftest: FAILED -- no read back.\n");
    return verdict(1);
  }
  bool ok =
      pixels_match(after_depth, {{32, 32, kRed, "the triangle, which a DEPTH-only clear must not erase"},
                                 {1, 1, kBlue, "the background, which a depth-only clear must also leave alone"}});
  // The call stands in front of && ok so that it runs, and logs its mismatch, even when the depth
  // half has already failed.
  ok = pixels_match(after_colour, {{32, 32, kGreen,
                                    "the middle after a mid-frame COLOUR clear to green -- still red here means the "
                                    "clear was dropped"}}) &&
       ok;
  return verdict(ok ? 0 : 1);
}

// Draws a green quad twice with MODULATE and looks at the centre each time. Green (0, 1, 0) times
// the red factor (1, 0, 0) is black, while the default arguments multiply the white texture by the
// green diffuse and give green. The second draw is the control: without it, a combiner that turned
// everything black would pass.
int gpu_selftest_texture_factor() {
  if (!gpu_selftest_open(
          "\n=== gpu tfactor selftest: the factor must reach the combiner ===\n",
          "gpu tfactor selftest: FAILED -- no GPU device, so NOTHING about the texture factor was checked.\n")) {
    return 1;
  }
  Scene scene;
  Quad green = quad(kGreen);
  std::uint32_t vb = scene.keep_buffer(vertex_buffer(&green, sizeof green));
  if (!vb) {
    tarn_log_info("gpu tfactor selftest: FAILED -- no vertex buffer.\n");
    return 1;
  }
  std::uint32_t white = scene.keep_texture(gpu_texture_create(1, 1, GPU_FORMAT_BGRA8, 1));
  // A single white texel leaves whatever it is multiplied with unchanged, and makes the result
  // independent of the texture coordinates.
  if (!white || !gpu_texture_upload(white, 0, &kWhite, sizeof kWhite)) {
    tarn_log_info("gpu tfactor selftest: FAILED -- no white texture.\n");
    return 1;
  }
  GpuDraw named = textured_quad(vb, white, GPU_OP_MODULATE);
  const float red[4] = {1, 0, 0, 1};
  std::memcpy(named.tfactor, red, sizeof red);
  named.color_arg1 = GPU_ARG_DIFFUSE;
  named.color_arg2 = GPU_ARG_TFACTOR;
  // As a copy it still carries the red factor, so the colour arguments are the only difference
  // between the two draws.
  GpuDraw defaults = named;
  defaults.color_arg1 = defaults.color_arg2 = 0;  // texture and diffuse
  std::uint32_t centre[2] = {};
  const GpuDraw* draws[2] = {&named, &defaults};
  for (int i = 0; i < 2; ++i) {
    Picture picture;
    // Each draw gets its own freshly cleared target, so the second cannot read back a pixel left
    // by the first.
    if (!begin_blue() || !gpu_draw(draws[i]) || !picture.read()) {
      tarn_log_info("gpu tfactor selftest: FAILED -- draw %d did not happen.\n", i + 1);
      return 1;
    }
    centre[i] = picture.at(32, 32);
  }
  if (centre[0] != kBlack) {
    tarn_log_info(
        "gpu tfactor selftest: FAILED -- green modulated by a red texture factor came back 0x%08x, not black. The "
        "factor is not reaching the combiner.\n",
        centre[0]);
    return 1;
  }
  if (centre[1] == centre[0]) {
    tarn_log_info(
        "gpu tfactor selftest: FAILED -- naming the texture factor and leaving the arguments at their defaults give "
        "the SAME pixel (0x%08x), so this test cannot tell the two apart and the check above proves nothing.\n",
        centre[0]);
    return 1;
  }
  tarn_log_info(
      "gpu tfactor selftest: PASSED -- the texture factor reaches the combiner, and it differs from the default "
      "arguments\n");
  return 0;
}

// A 4 x 4 BC1 texture is one block of 8 bytes: two little-endian 16-bit end colours, here 0xF800
// twice, then two index bits per texel. Index 0 is the first end colour, so every texel is opaque
// red.
int gpu_selftest_bc1_texture() {
  if (!gpu_selftest_open("\n=== gpu BC1 texture selftest: compressed texel through the shipping shader ===\n",
                         "gpu BC1 texture selftest: FAILED -- no GPU device.\n")) {
    return 1;
  }
  Scene scene;
  // Both end colours pure red in R5G6B5, every texel index 0.
  const std::uint8_t block[8] = {0x00, 0xF8, 0x00, 0xF8, 0, 0, 0, 0};
  Quad white = quad(kWhite);
  std::uint32_t vb = scene.keep_buffer(vertex_buffer(&white, sizeof white));
  std::uint32_t texture = scene.keep_texture(gpu_texture_create(4, 4, GPU_FORMAT_BC1, 1));
  if (!vb || !texture || !gpu_texture_upload(texture, 0, block, sizeof block)) {
    tarn_log_info("gpu BC1 texture selftest: FAILED -- could not create and upload the DXT1 control block.\n");
    return 1;
  }
  // SELECT_ARG1 takes the texture alone. The quad is white, so a centre that came from the diffuse
  // colour would read white and not red.
  GpuDraw d = textured_quad(vb, texture, GPU_OP_SELECT_ARG1);
  Picture picture;
  if (!begin_blue() || !gpu_draw(&d) || !picture.read()) {
    tarn_log_info("gpu BC1 texture selftest: FAILED -- draw/readback did not complete.\n");
    return 1;
  }
  if (picture.at(32, 32) != kRed) {
    tarn_log_info(
        "gpu BC1 texture selftest: FAILED -- centre is 0x%08x, expected opaque red. The device advertised BC1 but the "
        "shipping texture path did not produce its texel.\n",
        picture.at(32, 32));
    return 1;
  }
  tarn_log_info("gpu BC1 texture selftest: PASSED -- uploaded DXT1 sampled as opaque red.\n");
  return 0;
}

// Gives each step its own message, so the log shows which one stopped the test. The centre pixel
// proves that the triangle was drawn, and the two top corners that it did not fill the target.
int gpu_selftest_draw() {
  if (!gpu_selftest_open("\n=== gpu draw selftest: geometry, with no engine involved ===\n",
                         "gpu draw selftest: FAILED -- no GPU device.\n")) {
    return 1;
  }
  Scene scene;
  Triangle red = usual(0, kRed);
  std::uint32_t vb = scene.keep_buffer(vertex_buffer(&red, sizeof red));
  if (!vb) {
    tarn_log_info("gpu draw selftest: FAILED -- the vertex buffer could not be made or filled.\n");
    return 1;
  }
  if (!begin_blue()) {
    tarn_log_info("gpu draw selftest: FAILED -- no off-screen target.\n");
    return 1;
  }
  GpuDraw d = triangles(vb, 0, 1);
  if (!gpu_draw(&d)) {
    tarn_log_info("gpu draw selftest: FAILED -- the draw was refused.\n");
    return 1;
  }
  Picture picture;
  if (!picture.read()) {
    tarn_log_info(
        "gpu draw selftest: FAILED -- the target could not be read back, so nothing about the pixels is "
        "known.\n");
    return 1;
  }
  gpu_draw_report();
  bool ok = pixels_match(picture, {{32, 32, kRed, "the middle of the triangle"},
                                   {1, 1, kBlue, "a corner OUTSIDE the triangle, which must still be the clear colour"},
                                   {62, 1, kBlue, "the other top corner, outside the triangle"}});
  tarn_log_info("gpu draw selftest: %s\n", ok ? "PASSED -- a triangle was rasterised and read back" : "FAILED");
  return ok ? 0 : 1;
}

// Returns 77 only while the host has no video or no window; once a window exists, every failure
// returns 1. The picture comes from the scene texture of a begun and ended frame, not from the
// off-screen target.
int gpu_selftest_frame_draw() {
  tarn_log_info("\n=== gpu frame-draw selftest: the production frame path, a real draw in the scene texture ===\n");
  if (!SDL_WasInit(SDL_INIT_VIDEO) && !SDL_InitSubSystem(SDL_INIT_VIDEO)) {
    tarn_log_info(
        "gpu frame-draw selftest: SKIPPED -- no video subsystem on this host (%s), so there is no windowed frame "
        "path to drive. This is not a pass.\n",
        SDL_GetError());
    return 77;
  }
  SDL_Window* window = SDL_CreateWindow("tarn frame-draw selftest", kSize, kSize, 0);
  if (!window) {
    tarn_log_info("gpu frame-draw selftest: SKIPPED -- no window on this host (%s). This is not a pass.\n",
                  SDL_GetError());
    return 77;
  }
  SDL_SyncWindow(window);
  // Failure is the starting value: the branches below only log, and rc changes only once the
  // pixels have been compared.
  int rc = 1;
  {
    // The block around this Scene closes before SDL_DestroyWindow, so the buffer and the device
    // attached to the window are gone before the window is.
    Scene scene;
    Triangle red = usual(0, kRed);
    int attempts = 0;
    if (!gpu_device_create() || !gpu_device_attach_window(window)) {
      tarn_log_info(
          "gpu frame-draw selftest: FAILED -- the device or its swapchain could not be made for a window that "
          "exists.\n");
    } else if (!gpu_device_set_backbuffer_size(kSize, kSize)) {
      tarn_log_info(
          "gpu frame-draw selftest: FAILED -- the logical backbuffer could not be sized, so there is no scene to draw "
          "into.\n");
    } else if (std::uint32_t vb = scene.keep_buffer(vertex_buffer(&red, sizeof red)); !vb) {
      tarn_log_info("gpu frame-draw selftest: FAILED -- the vertex buffer could not be made or filled.\n");
    } else if (!gpu_selftest_begin_frame_soon(&attempts)) {
      tarn_log_info(
          "gpu frame-draw selftest: FAILED -- no frame began in 60 attempts, so the path this test exists for never "
          "ran.\n");
    } else {
      gpu_frame_clear(GPU_CLEAR_COLOR | GPU_CLEAR_DEPTH, 0, 0, 1, 1, 1.0f, 0);
      GpuDraw d = triangles(vb, 0, 1);
      int drawn = gpu_draw(&d);
      // The result of the draw is kept and judged later, so the frame is ended even when the draw
      // was refused, and the scene texture is fetched only after that.
      gpu_frame_end();
      std::uint32_t w = 0, h = 0;
      SDL_GPUTexture* texture = gpu_present_scene(tarn::gpu::detail::device(), &w, &h);
      Picture picture;
      if (!drawn) {
        tarn_log_info("gpu frame-draw selftest: FAILED -- the draw was refused inside a real frame.\n");
      } else if (!texture || w != kSize || h != kSize) {
        tarn_log_info(
            "gpu frame-draw selftest: FAILED -- the scene texture is %ux%u and %s, so the draw's own target cannot "
            "be read.\n",
            w, h, texture ? "present" : "absent");
      } else if (!picture.read_texture(texture, w, h)) {
        tarn_log_info(
            "gpu frame-draw selftest: FAILED -- the scene could not be read back, so nothing about its pixels is "
            "known.\n");
      } else {
        bool ok = pixels_match(picture,
                               {{32, 32, kRed, "the middle of the triangle"},
                                {1, 1, kBlue, "a corner outside the triangle, which must still be the clear colour"}},
                               log_scene_mismatch);
        rc = ok ? 0 : 1;
        if (!ok) {
          tarn_log_info("gpu frame-draw selftest: FAILED\n");
        } else {
          tarn_log_info(
              "gpu frame-draw selftest: PASSED -- a triangle drawn through the production frame path reached the "
              "scene texture (%d frame attempt(s))\n",
              attempts);
        }
      }
    }
  }
  SDL_DestroyWindow(window);
  return rc;
}
