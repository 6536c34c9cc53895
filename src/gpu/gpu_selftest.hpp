// The GPU self-test battery: each test creates the device itself, drives the
// production entry points and destroys the device again.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "tarn/gpu/gpu.h"

struct GpuSelftest {
  const char* name;
  int (*run)();  // 0 passed, 77 skipped, anything else failed
};

// Runs the tests in order and logs one verdict per test and a summary.
int gpu_selftest_run_battery(std::span<const GpuSelftest> tests);
std::span<const GpuSelftest> gpu_selftest_battery();

// Logs the test's headline and creates the device; false after logging
// no_device when there is none.
bool gpu_selftest_open(const char* headline, const char* no_device);
// Tries to begin a windowed frame 60 times, 16 ms apart; attempts gets the
// number of tries it took.
bool gpu_selftest_begin_frame_soon(int* attempts);

int gpu_selftest_present();
int gpu_selftest_device();
int gpu_selftest_upload_reuse();
int gpu_selftest_upload_order();
int gpu_selftest_index_upload_order();
int gpu_selftest_frame_init();
int gpu_selftest_mid_frame_clear();
int gpu_selftest_cube_texgen();
int gpu_selftest_texture_factor();
int gpu_selftest_bc1_texture();
int gpu_selftest_multistage();
int gpu_selftest_shadow();
int gpu_selftest_prompt_glyphs();
int gpu_selftest_draw();
int gpu_selftest_lit_mvp_draw();
int gpu_selftest_frame_draw();

// What the drawing self-tests check pixels with.
namespace gpu_check {

inline constexpr std::uint32_t kSize = 64;
inline constexpr std::uint32_t kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF, kBlack = 0xFF000000,
                               kWhite = 0xFFFFFFFF;

// An off-screen target, square, cleared to opaque blue with depth 1.
bool begin_blue(std::uint32_t size = kSize);

// The off-screen target (or a texture) read back as 0xAARRGGBB pixels;
// empty when the read failed, and then every pixel reads 0.
struct Picture {
  std::vector<std::uint8_t> bgra;
  std::uint32_t w = 0;
  bool read(std::uint32_t width = kSize, std::uint32_t height = kSize);
  bool read_texture(SDL_GPUTexture* texture, std::uint32_t width, std::uint32_t height);
  std::uint32_t at(std::uint32_t x, std::uint32_t y) const;
};

struct PixelCheck {
  std::uint32_t x, y, want;
  const char* what;
};

// "gpu selftest: FAILED -- pixel (x,y) is ..." at error level.
void log_target_mismatch(const PixelCheck& c, std::uint32_t got);
// Logs every pixel that differs; true when none does.
bool pixels_match(const Picture& picture, std::initializer_list<PixelCheck> checks,
                  void (*log_mismatch)(const PixelCheck&, std::uint32_t) = log_target_mismatch);

// Pixels of the red glyph's fill in [x0, x1) x [y0, y1): strongly red, not
// the white of its letter or a grey glyph from another cell row, so a
// texture coordinate that missed the flip of v finds none.
template <typename Image>
std::uint32_t red_fill(const Image& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) {
  std::uint32_t n = 0;
  for (std::uint32_t y = y0; y < y1; ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) {
      std::uint32_t p = image.at(x, y);
      n += (p >> 16 & 0xFF) > 179 && (p >> 8 & 0xFF) < 80 && (p & 0xFF) < 80;
    }
  }
  return n;
}

// Owns what a test made, and the device, until the test returns.
struct Scene {
  std::vector<std::uint32_t> buffers, textures;
  ~Scene();
  std::uint32_t keep_buffer(std::uint32_t h);
  std::uint32_t keep_texture(std::uint32_t h);
};

}  // namespace gpu_check

// The scenes of the drawing self-tests, on a 64 x 64 target, for the unit
// tests too.
namespace gpu_scene {

// Pretransformed: screen pixels, reciprocal w, and a colour whose bytes are
// B, G, R, A.
struct Vertex {
  float x, y, z, rhw;
  std::uint32_t colour;
};
struct TexturedVertex {
  float x, y, z, rhw;
  std::uint32_t colour;
  float u, v;
};
static_assert(sizeof(Vertex) == 20 && sizeof(TexturedVertex) == 28);

struct Triangle {
  Vertex v[3];
};
Triangle triangle(float x0, float y0, float x1, float y1, float x2, float y2, float z, std::uint32_t colour);
// Covers (32, 32); (1, 1) and (62, 1) lie outside.
Triangle usual(float z, std::uint32_t colour);
// Around (16, 32) and (48, 32).
Triangle left(std::uint32_t colour);
Triangle right(std::uint32_t colour);

// (16, 16) to (48, 48) as a two-triangle strip, coordinates 0..1.
struct Quad {
  TexturedVertex v[4];
};
Quad quad(std::uint32_t colour);

// A live vertex buffer holding the bytes; 0 when it could not be made or
// filled.
std::uint32_t vertex_buffer(const void* data, std::uint32_t bytes);

// Depth test on with comparison "always", nothing culled, stage 0 off.
GpuDraw pretransformed(std::uint32_t buffer, std::uint32_t stride, std::uint32_t primitive, std::uint32_t primitives);
GpuDraw triangles(std::uint32_t buffer, std::uint32_t first_vertex, std::uint32_t count);
GpuDraw textured_quad(std::uint32_t buffer, std::uint32_t texture, std::uint32_t op);

// Row-vector transform taking (x, 0, y) to the pixels of a width x height
// target, rows from the top, as prompt batches are given theirs.
std::array<float, 16> pixel_transform(std::uint32_t width, std::uint32_t height);
// A prompt quad over the atlas cell of a glyph codepoint (callers include
// tarn/ui/prompt_quads.h).
tarn::native::PromptQuad atlas_quad(std::uint16_t code, float x0, float y0, float x1, float y1, std::uint32_t colour);

}  // namespace gpu_scene

// World-space scenes lit by one directional light, for the shadow self-test,
// its unit tests and the shadow benchmark. Left-handed, row vectors.
namespace gpu_shadow_scene {

// A position and its normal.
struct Vertex {
  float x, y, z;
  float normal[3];
};
struct ClipVertex {
  float x, y, z, w;
};
static_assert(sizeof(Vertex) == 24 && sizeof(ClipVertex) == 16);

// A level quad at height y over [x0, x1] x [z0, z1], facing up, as a
// two-triangle strip.
struct Quad {
  Vertex v[4];
};
Quad level_quad(float x0, float z0, float x1, float z1, float y);
struct ClipQuad {
  ClipVertex v[4];
};
// The quad's corners in the camera's clip space, for a programmable caster.
ClipQuad clip_quad(const Quad& quad, const float view_proj[16]);

// The camera at eye looking along forward, with up on screen.
void view(const float eye[3], const float forward[3], const float up[3], float out[16]);
void orthographic(float half_width, float half_height, float zn, float zf, float out[16]);
void perspective(float fov_y, float aspect, float zn, float zf, float out[16]);

// A lit opaque strip of Vertex at the world origin, its material grey 0.8,
// lit by one white directional light travelling along light: a receiver.
GpuDraw lit_strip(std::uint32_t buffer, const float view_proj[16], const float light[3]);
// The same strip unlit, which only casts.
GpuDraw unlit_strip(std::uint32_t buffer, const float view_proj[16]);
// A strip of ClipVertex run through the program.
GpuDraw programmable_strip(std::uint32_t buffer, const tarn::gpu::GpuVsProgram* program,
                           const float (*constants)[4]);
// MOV oPos, v0, with v0 four floats at offset 0.
tarn::gpu::GpuVsProgram position_program();

}  // namespace gpu_shadow_scene
