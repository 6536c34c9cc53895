// The GPU self-test battery: each test creates the device itself, drives the
// production entry points and destroys the device again.
#pragma once

#include <cstdint>
#include <span>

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

int gpu_selftest_device();
int gpu_selftest_upload_reuse();
int gpu_selftest_upload_order();
int gpu_selftest_index_upload_order();
int gpu_selftest_frame_init();
int gpu_selftest_mid_frame_clear();
int gpu_selftest_texture_factor();
int gpu_selftest_bc1_texture();
int gpu_selftest_draw();
int gpu_selftest_frame_draw();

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

}  // namespace gpu_scene
