// vs.1.1 costs on lavapipe. Not a test: it prints ratios.
//   1. ns per vertex of the CPU executor over 65,535 vertices of a
//      20-instruction program, against the GPU interpreter's fenced time
//      for the same draw and against a plain scalar loop of the same
//      arithmetic.
//   2. Host ns per programmable draw of a 4,096-vertex buffer on the GPU
//      path against the CPU path.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "d3d8_vs_tokens.hpp"
#include "d3d8_world.hpp"
#include "guest_world.hpp"
#include "pellum/log.hpp"
#include "tarn/d3d8/d3d8_device.h"
#include "tarn/d3d8/d3d8_draw.h"
#include "tarn/d3d8/d3d8_vs.h"
#include "tarn/gpu/gpu.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_heap.h"

namespace {

using namespace tarn::d3d8;
using namespace tarn::d3d8::vs_tokens;

// A multiple of three, so the triangle list of 21,845 triangles uses each vertex once.
constexpr std::uint32_t kVertices = 65535;
constexpr std::uint32_t kSmall = 4096;
constexpr int kRounds = 5;

// The caller picks the clock: thread CPU time for work done on this thread, monotonic time for
// frames, because thread time does not advance while the thread sleeps waiting for the GPU.
double ns_now(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The layout has to match the declaration in shader(): three floats at bytes 0 to 11 and the
// packed colour at 12, a stride of 16.
struct Vertex {
  float x, y, z;
  std::uint32_t colour;
};

// v0 FLOAT3, v1 D3DCOLOR; 20 instructions.
std::uint32_t shader(std::uint32_t at) {
  const std::vector<std::uint32_t> decl = {reg(0, 2), reg(1, 4), kEnd};
  // The numbers at the right are running slot totals. The matrix instruction in the first row
  // takes four slots, so 17 rows make 20 instructions.
  const std::vector<std::uint32_t> func = function({
      {20, dst(kRastOut, 0), src(kInput, 0), src(kConst, 0)},                        // 4
      {5, dst(kTemp, 0), src(kInput, 1), src(kConst, 4)},                            // 5
      {4, dst(kTemp, 1), src(kTemp, 0), src(kConst, 5), src(kConst, 6)},             // 6
      {2, dst(kTemp, 2), src(kTemp, 1), src(kInput, 0)},                             // 7
      {3, dst(kTemp, 3), src(kTemp, 2), src(kConst, 7)},                             // 8
      {8, dst(kTemp, 4, 1), src(kTemp, 3), src(kConst, 8)},                          // 9
      {9, dst(kTemp, 4, 2), src(kTemp, 3), src(kConst, 9)},                          // 10
      {10, dst(kTemp, 5), src(kTemp, 1), src(kTemp, 2)},                             // 11
      {11, dst(kTemp, 6), src(kTemp, 5), src(kConst, 10)},                           // 12
      {5, dst(kTemp, 7), src(kTemp, 6), src(kTemp, 4, replicate(0))},                // 13
      {4, dst(kTemp, 8), src(kTemp, 7), src(kConst, 11), src(kTemp, 0)},             // 14
      {2, dst(kTemp, 9), src(kTemp, 8), src(kConst, 12)},                            // 15
      {5, dst(kTemp, 10), src(kTemp, 9), src(kConst, 13)},                           // 16
      {3, dst(kTemp, 11), src(kTemp, 10), src(kTemp, 2)},                            // 17
      {4, dst(kAttrOut, 0), src(kTemp, 11), src(kConst, 14), src(kConst, 15)},       // 18
      {1, dst(kTexOut, 0, 3), src(kTemp, 4)},                                        // 19
      {11, dst(kTexOut, 0, 4), src(kTemp, 8), src(kConst, 10)},                      // 20
  });
  guest_write_bytes(at, decl.data(), 4u * static_cast<std::uint32_t>(decl.size()));
  // The two token arrays share one guest area; the declaration's three dwords take 12 bytes, well
  // short of the 0x100 gap.
  guest_write_bytes(at + 0x100, func.data(), 4u * static_cast<std::uint32_t>(func.size()));
  return d3d8_vs_create(at, at + 0x100, 0);
}

float dot4(const float* a, const float* b) {
  float s = a[0] * b[0];
  s = s + a[1] * b[1];
  s = s + a[2] * b[2];
  return s + a[3] * b[3];
}

// The program's arithmetic written out per vertex, one vertex at a time.
void scalar(const float (*c)[4], const Vertex* in, std::uint32_t count, D3D8VSOutput* out) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const Vertex& v = in[i];
    // A FLOAT3 input has no fourth component, so w is filled with 1, which lets the fourth column
    // of c0 to c3 act as a translation.
    float v0[4] = {v.x, v.y, v.z, 1};
    // A D3DCOLOR is packed as 0xAARRGGBB and reaches the program as red, green, blue, alpha in 0
    // to 1: 0xFF000000 becomes (0, 0, 0, 1).
    float v1[4] = {((v.colour >> 16) & 0xFF) / 255.0f, ((v.colour >> 8) & 0xFF) / 255.0f, (v.colour & 0xFF) / 255.0f,
                   (v.colour >> 24) / 255.0f};
    float r[12][4];
    for (int k = 0; k < 4; ++k) out[i].position[k] = dot4(v0, c[k]);
    for (int k = 0; k < 4; ++k) {
      r[0][k] = v1[k] * c[4][k];
      r[1][k] = r[0][k] * c[5][k] + c[6][k];
      r[2][k] = r[1][k] + v0[k];
      r[3][k] = r[2][k] - c[7][k];
    }
    // The three-component and four-component dot products fill only r4.x and r4.y; the later steps
    // read no other part of r4.
    r[4][0] = r[3][0] * c[8][0] + r[3][1] * c[8][1] + r[3][2] * c[8][2];
    r[4][1] = dot4(r[3], c[9]);
    for (int k = 0; k < 4; ++k) {
      // r5 to r11 each build on earlier registers of the same component, so these lines have to
      // stay in program order.
      r[5][k] = r[1][k] < r[2][k] ? r[1][k] : r[2][k];
      r[6][k] = r[5][k] >= c[10][k] ? r[5][k] : c[10][k];
      r[7][k] = r[6][k] * r[4][0];
      r[8][k] = r[7][k] * c[11][k] + r[0][k];
      r[9][k] = r[8][k] + c[12][k];
      r[10][k] = r[9][k] * c[13][k];
      r[11][k] = r[10][k] - r[2][k];
      out[i].diffuse[k] = r[11][k] * c[14][k] + c[15][k];
    }
    out[i].texcoord[0] = r[4][0];
    out[i].texcoord[1] = r[4][1];
  }
}

}  // namespace

int main() {
  // Log lines are dropped during the run so that they do not mix with the results; the default
  // sink is put back before each exit's message.
  pellum::set_sink([](pellum::Level, std::string_view) {});
  ziz::host::bring_up();
  ziz::host::bring_up_heap();
  if (!gpu_device_create()) {
    pellum::set_sink(nullptr);
    std::fprintf(stderr, "d3d8 vs bench: no GPU device (is a Vulkan driver installed?)\n");
    return 1;
  }
  std::uint32_t handle = shader(ziz::d3d8::kData);
  auto state = std::make_unique<D3D8State>();
  d3d8_state_reset(state.get());
  state->vertex_shader = handle;
  // Fills c0 to c15, the registers the program reads, with distinct values from 0.25 in c0.x to
  // 0.88 in c15.w.
  for (int k = 0; k < 16; ++k) {
    for (int c = 0; c < 4; ++c) state->vs_constant[k][c] = 0.25f + 0.01f * static_cast<float>(k * 4 + c);
  }
  std::vector<Vertex> vertices(kVertices);
  for (std::uint32_t i = 0; i < kVertices; ++i) {
    // f runs from 0 to just under 1, so x climbs from -1 while y falls from 1. The colour's low 24
    // bits come from a product that wraps at 32 bits: vertex 1 gets 0xFF3779B1.
    float f = static_cast<float>(i) / kVertices;
    vertices[i] = {f * 2 - 1, 1 - f * 2, 0.5f, 0xFF000000u | (i * 2654435761u & 0xFFFFFF)};
  }
  std::vector<D3D8VSOutput> out(kVertices), check(kVertices);
  // Each figure keeps its lowest round, since interruptions can only add time; the huge start
  // value loses to the first round.
  double cpu = 1e30, plain = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    double t0 = ns_now(CLOCK_THREAD_CPUTIME_ID);
    d3d8_vs_execute(handle, state->vs_constant, vertices.data(), kVertices * sizeof(Vertex), sizeof(Vertex), 0,
                    kVertices, out.data());
    double t1 = ns_now(CLOCK_THREAD_CPUTIME_ID);
    scalar(state->vs_constant, vertices.data(), kVertices, check.data());
    double t2 = ns_now(CLOCK_THREAD_CPUTIME_ID);
    cpu = std::min(cpu, (t1 - t0) / kVertices);
    plain = std::min(plain, (t2 - t1) / kVertices);
  }

  // The same draw on the GPU interpreter, fenced by the read-back, less an
  // empty frame's own cost.
  std::uint32_t vb = gpu_buffer_create(GPU_BUFFER_VERTEX, kVertices * sizeof(Vertex));
  // The vertices exist twice, in guest memory and in a GPU buffer, and the request names both, so
  // one request can serve either path.
  std::uint32_t guest = tarn::native::guest_malloc(kVertices * sizeof(Vertex));
  guest_write_bytes(guest, vertices.data(), kVertices * sizeof(Vertex));
  gpu_buffer_upload(vb, 0, vertices.data(), kVertices * sizeof(Vertex));
  D3D8DrawRequest r = {};
  r.vertex_buffer = vb;
  r.vertex_guest = guest;
  r.vertex_bytes = kVertices * sizeof(Vertex);
  r.vertex_stride = sizeof(Vertex);
  r.primitive_type = kD3D8TriangleList;
  r.primitive_count = kVertices / 3;
  d3d8_state_set_render(state.get(), 22, 1);
  GpuDraw draw;
  // Without a GPU program attached, the frames below would time something other than the
  // interpreter, so the run stops here.
  if (!d3d8_build_draw(state.get(), &r, &draw) || !draw.vs_program) {
    pellum::set_sink(nullptr);
    std::fprintf(stderr, "d3d8 vs bench: the programmable draw did not take the GPU path\n");
    return 1;
  }
  std::vector<std::uint32_t> pixels(64 * 64);
  // The draw is built once beforehand, so a frame covers begin, draw and read-back only. The
  // read-back ends the timed span because it has to wait for the GPU; closing the frame is left
  // out.
  auto frame = [&](bool with_draw) {
    double t0 = ns_now(CLOCK_MONOTONIC);
    gpu_offscreen_begin(64, 64, 0, 0, 0, 1);
    if (with_draw) gpu_draw(&draw);
    gpu_offscreen_read(pixels.data(), 64 * 64 * 4);
    double t = ns_now(CLOCK_MONOTONIC) - t0;
    gpu_offscreen_end();
    return t;
  };
  // One frame is run and its time discarded, so first-use costs stay out of the rounds.
  frame(true);
  double gpu = 1e30, empty = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    gpu = std::min(gpu, frame(true));
    empty = std::min(empty, frame(false));
  }
  // Taking off the empty frame leaves the draw's share: 1,510,700 ns against 200,000 ns would give
  // 1,310,700 / 65,535 = 20 ns per vertex.
  double gpu_per_vertex = (gpu - empty) / kVertices;

  // Host cost per draw of a 4,096-vertex buffer on each path.
  D3D8DrawRequest small = r;
  // The copied request still points at the large buffers; the byte length cuts it to the first
  // 65,536 bytes, and 4,096 vertices make 1,365 whole triangles.
  small.vertex_bytes = kSmall * sizeof(Vertex);
  small.primitive_count = kSmall / 3;
  constexpr int kDraws = 2000;
  double on_gpu = 1e30, on_cpu = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    double t0 = ns_now(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < kDraws; ++i) {
      // Nothing is submitted to the GPU here: only the host's work to build and release a draw is
      // timed. This overwrites draw, so the frames above have to be finished with it.
      d3d8_build_draw(state.get(), &small, &draw);
      d3d8_release_draw(&draw);
    }
    double t1 = ns_now(CLOCK_THREAD_CPUTIME_ID);
    // The CPU path runs a twentieth as many draws, 100 instead of 2,000, because each may shade
    // all 4,096 vertices; its time is divided by the same 100.
    for (int i = 0; i < kDraws / 20; ++i) {
      GpuDraw forced = {};
      // The route has to be forced, since this shader has just been shown to take the GPU path.
      d3d8_vs_draw_source_on(state.get(), &small, kD3D8VsCpu, &forced);
      d3d8_release_draw(&forced);
    }
    double t2 = ns_now(CLOCK_THREAD_CPUTIME_ID);
    on_gpu = std::min(on_gpu, (t1 - t0) / kDraws);
    on_cpu = std::min(on_cpu, (t2 - t1) / (kDraws / 20));
  }
  pellum::set_sink(nullptr);
  std::printf("a 20-instruction vs.1.1 program over %u vertices, best of %d rounds:\n", kVertices, kRounds);
  std::printf("  CPU executor %.2f ns per vertex; GPU interpreter (fenced, less an empty frame) %.2f ns per vertex; "
              "ratio %.2f\n",
              cpu, gpu_per_vertex, cpu / gpu_per_vertex);
  std::printf("  CPU executor against a plain scalar loop of the same arithmetic (%.2f ns per vertex): %.2fx\n", plain,
              cpu / plain);
  std::printf("host ns per programmable draw of a %u-vertex buffer: GPU path %.0f ns; CPU path %.0f ns; ratio %.4f\n",
              kSmall, on_gpu, on_cpu, on_gpu / on_cpu);
  gpu_device_destroy();
  return 0;
}
