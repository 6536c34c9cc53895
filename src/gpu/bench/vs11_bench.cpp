// GPU time of the vs.1.1 interpreter: 10,000 vertices through a
// 20-instruction program against the same geometry drawn fixed-function,
// and eight lights against none, each timed from submission to its fence
// in the same run; then the resident set over 300 headless frames of 2,000
// programmable draws (about 7 KiB of vertex uniforms each).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_support.hpp"
#include "gpu_internal.hpp"
#include "gpu_selftest.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace gpu = tarn::gpu;

// This is the side of the square target and also the period of the grid that degenerate_triangles
// lays its points on.
constexpr std::uint32_t kTarget = 256;
// Dividing by 3 gives 3,333 triangles, which use 9,999 of these vertices; the last one belongs to
// no triangle.
constexpr std::uint32_t kVertices = 10000;
constexpr int kDrawsPerFrame = 10;
// An odd count leaves a true middle frame for the median.
constexpr int kFrames = 15;

// Both draw paths read this layout through sizeof and offsetof, so fields may be reordered;
// changing a field's type also means changing its input type in program().
struct Vertex {
  float position[3];
  float normal[3];
  std::uint32_t colour;
};

// Triangles whose three corners coincide: each vertex is shaded, and the
// rasteriser drops the triangle, so the time is the vertices'.
std::vector<Vertex> degenerate_triangles() {
  std::vector<Vertex> v(kVertices);
  for (std::uint32_t i = 0; i < kVertices; ++i) {
    // Three consecutive vertices share one t and so one position. Vertices 771 to 773 give t =
    // 257, which is column 1 and row 1, so px = py = 1.5.
    std::uint32_t t = i / 3;
    float px = static_cast<float>(t % kTarget) + 0.5f, py = static_cast<float>(t / kTarget % kTarget) + 0.5f;
    // Pixel centres become clip coordinates, with y flipped because rows count downwards: 1.5 of
    // 256 becomes x = -0.988 and y = 0.988.
    v[i] = {{px / kTarget * 2 - 1, 1 - py / kTarget * 2, 0.5f}, {0.3f, 0.5f, 0.8f}, 0xFF808080u};
  }
  return v;
}

// A swizzle holds two bits for each component, x in the lowest. 0xE4 is 3, 2, 1, 0 read from the
// top, so each component selects itself, while 0x00 makes all four select x.
std::uint32_t source(std::uint32_t reg, bool x_only = false) {
  std::uint32_t swizzle = x_only ? 0x00 : 0xE4;  // xxxx or xyzw
  return reg | swizzle << gpu::GPU_VS_SWIZZLE_SHIFT;
}

// A transform, a normalised normal, one diffuse light and a coordinate:
// twenty instructions of the kinds a game's programs use.
gpu::GpuVsProgram program() {
  using namespace gpu;
  GpuVsProgram p{};
  // Input k feeds register v0 + k, and its offset counts from the start of a Vertex.
  gpu_vs_program_set_input(&p, 0, GPU_VS_INPUT_FLOAT3, offsetof(Vertex, position));
  gpu_vs_program_set_input(&p, 1, GPU_VS_INPUT_FLOAT3, offsetof(Vertex, normal));
  gpu_vs_program_set_input(&p, 2, GPU_VS_INPUT_D3DCOLOR, offsetof(Vertex, colour));
  const std::uint32_t v0 = GPU_VS_REG_V0, v1 = v0 + 1, v2 = v0 + 2, c = GPU_VS_REG_C0;
  const std::uint32_t r0 = GPU_VS_REG_R0, r1 = r0 + 1, r2 = r0 + 2, r3 = r0 + 3, r4 = r0 + 4;
  // Mask bits 1, 2, 4 and 8 select x, y, z and w, and an operand of 0 means there is none.
  // Constants c0 to c3 hold the transform, c4 to c6 the normal's matrix, c7 the light direction,
  // c8 the lower clamp, c9 and c10 the diffuse and ambient colours, c11 the upper clamp, and c12
  // to c14 the coordinate's scale and offsets. main fills them in this order, so the two must
  // change together.
  struct {
    std::uint32_t op, dst, mask, a, b, c;
  } code[] = {
      {GPU_VS_DP4, GPU_VS_REG_OPOS, 1, source(v0), source(c + 0), 0},
      {GPU_VS_DP4, GPU_VS_REG_OPOS, 2, source(v0), source(c + 1), 0},
      {GPU_VS_DP4, GPU_VS_REG_OPOS, 4, source(v0), source(c + 2), 0},
      {GPU_VS_DP4, GPU_VS_REG_OPOS, 8, source(v0), source(c + 3), 0},
      {GPU_VS_DP3, r0, 1, source(v1), source(c + 4), 0},
      {GPU_VS_DP3, r0, 2, source(v1), source(c + 5), 0},
      {GPU_VS_DP3, r0, 4, source(v1), source(c + 6), 0},
      {GPU_VS_DP3, r1, 1, source(r0), source(r0), 0},
      {GPU_VS_RSQ, r1, 1, source(r1, true), 0, 0},
      {GPU_VS_MUL, r0, 7, source(r0), source(r1, true), 0},
      {GPU_VS_DP3, r2, 1, source(r0), source(c + 7), 0},
      {GPU_VS_MAX, r2, 1, source(r2), source(c + 8), 0},
      {GPU_VS_MUL, r3, 15, source(v2), source(c + 9), 0},
      {GPU_VS_MAD, r3, 15, source(r3), source(r2, true), source(c + 10)},
      {GPU_VS_MIN, GPU_VS_REG_OD0, 7, source(r3), source(c + 11), 0},
      {GPU_VS_MOV, GPU_VS_REG_OD0, 8, source(v2), 0, 0},
      {GPU_VS_MUL, r4, 15, source(v0), source(c + 12), 0},
      {GPU_VS_ADD, GPU_VS_REG_OT0, 3, source(r4), source(c + 13), 0},
      {GPU_VS_SUB, r4, 15, source(r4), source(r0), 0},
      {GPU_VS_ADD, GPU_VS_REG_OT0, 12, source(r4), source(c + 14), 0},
  };
  // The printed report also says 20 instructions, so a longer or shorter table needs that text
  // changed too.
  static_assert(std::size(code) == 20);
  for (std::uint32_t k = 0; k < std::size(code); ++k) {
    std::uint32_t* w = p.instructions[k];
    w[0] = code[k].op | code[k].mask << GPU_VS_MASK_SHIFT | code[k].dst << GPU_VS_DEST_SHIFT;
    w[1] = code[k].a;
    // A missing operand repeats the first, so each source word names a register the instruction
    // already reads: MOV and RSQ carry a three times, DP4 only in its third word. An operand that
    // encoded to 0 would count as missing.
    w[2] = code[k].b ? code[k].b : code[k].a;
    w[3] = code[k].c ? code[k].c : code[k].a;
  }
  p.info[0] = std::size(code);
  return p;
}

// The identity reads the same by rows and by columns, so the matrix order of the draw record does
// not matter here.
void identity(float* m) {
  const float one[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  std::memcpy(m, one, sizeof one);
}

// The other two records start from this one, so the three timings share their geometry and state
// and differ only in what lit_draw or programmable_draw changes.
GpuDraw fixed_draw(std::uint32_t vb) {
  GpuDraw d{};
  d.vertex_buffer = vb;
  d.stride = sizeof(Vertex);
  d.primitive = GPU_TRIANGLE_LIST;
  d.primitive_count = kVertices / 3;
  d.position_offset = offsetof(Vertex, position);
  d.normal_offset = offsetof(Vertex, normal);
  d.diffuse_offset = offsetof(Vertex, colour);
  d.uv_offset = d.specular_offset = -1;
  d.depth_func = GPU_COMPARE_ALWAYS;
  d.cull = GPU_CULL_NONE;
  identity(d.mvp);
  identity(d.world);
  identity(d.worldview);
  return d;
}

GpuDraw lit_draw(std::uint32_t vb) {
  GpuDraw d = fixed_draw(vb);
  d.lighting = 1;
  d.light_count = 8;
  for (int i = 0; i < 8; ++i) {
    GpuDrawLight& l = d.lights[i];
    l.type = 1;  // point lights: the costly kind
    l.diffuse[0] = l.diffuse[1] = l.diffuse[2] = 0.1f;
    l.ambient[0] = 0.01f;
    l.position[0] = static_cast<float>(i) - 4, l.position[1] = 1, l.position[2] = -2;
    // The vertices lie within -1 to 1 and the farthest light is about 6 units from them, so a
    // range of 100 leaves no light out.
    l.range = 100;
    l.attenuation[0] = 1, l.attenuation[1] = 0.1f;
  }
  d.mat_diffuse[3] = 1;
  return d;
}

// The record keeps only the two pointers, so the program and the constants must outlive each draw
// made from it.
GpuDraw programmable_draw(std::uint32_t vb, const gpu::GpuVsProgram* p, const float (*constants)[4]) {
  GpuDraw d = fixed_draw(vb);
  d.programmable = 1;
  d.vs_program = p;
  d.vs_constants = constants;
  d.position_offset = 0;
  d.diffuse_offset = 0;
  d.uv_offset = 0;
  d.normal_offset = d.specular_offset = -1;
  return d;
}

// Milliseconds from submission to the fence of frames of kDrawsPerFrame
// draws of the record, per draw; the median frame of kFrames after one to
// warm up.
double gpu_ms_per_draw(const GpuDraw& d) {
  SDL_GPUDevice* device = gpu::detail::device();
  std::vector<double> frames;
  gpu_offscreen_begin(kTarget, kTarget, 0, 0, 0, 1);
  // The loop runs kFrames + 1 times, 16 in all, because frame 0 is timed but not kept.
  for (int f = 0; f <= kFrames; ++f) {
    gpu_offscreen_next_no_clear();
    for (int i = 0; i < kDrawsPerFrame; ++i) {
      if (!gpu_draw(&d)) {
        std::fprintf(stderr, "gpu_vs11_bench: a draw was refused\n");
        std::exit(1);
      }
    }
    // Earlier work is drained before the clock starts, otherwise its remainder would be counted in
    // this frame. The draws are issued before that point too, so the time spent in gpu_draw is
    // left out.
    SDL_WaitForGPUIdle(device);
    auto start = Clock::now();
    gpu::detail::frame_close(true, GPU_FRAME_WAIT);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (f) frames.push_back(ms / kDrawsPerFrame);
  }
  gpu_offscreen_end();
  std::sort(frames.begin(), frames.end());
  // With 15 sorted times this is index 7, with seven on either side, so a single slow frame does
  // not move the result.
  return frames[frames.size() / 2];
}

// Headless frames as a --no-window run draws them, three in flight.
void resident_set(std::uint32_t vb, const gpu::GpuVsProgram* p, const float (*constants)[4]) {
  constexpr int kRssFrames = 300, kRssDraws = 2000, kSettled = 50;
  gpu_device_headless(1, kTarget, kTarget);
  GpuDraw d = programmable_draw(vb, p, constants);
  // One triangle a draw keeps the vertex work small, so the uniforms of each draw dominate the
  // load.
  d.primitive_count = 1;
  long settled = 0;
  for (int f = 1; f <= kRssFrames; ++f) {
    if (!gpu_frame_begin()) {
      std::fprintf(stderr, "gpu_vs11_bench: no headless frame\n");
      std::exit(1);
    }
    for (int i = 0; i < kRssDraws; ++i) {
      // The modulus keeps first_vertex + 2 inside the buffer. With 2,000 draws the largest start
      // is 5,997, so it takes effect only if kRssDraws grows.
      d.first_vertex = static_cast<std::uint32_t>(i) * 3 % (kVertices - 2);
      gpu_draw(&d);
    }
    gpu_frame_end();
    // The baseline is read after 50 frames, so memory taken while starting up does not count as
    // growth.
    if (f == kSettled) settled = gpu_bench::rss_kib();
  }
  // The last reading is taken once the GPU is idle, whereas frames may still be in flight at the
  // baseline.
  SDL_WaitForGPUIdle(gpu::detail::device());
  long last = gpu_bench::rss_kib();
  std::printf(
      "gpu_vs11_bench: resident set over %d frames of %d programmable draws (%zu bytes of vertex uniforms each): "
      "%ld KiB after frame %d, %ld KiB after frame %d (%+ld KiB)\n",
      kRssFrames, kRssDraws, sizeof(gpu::VertexState) + gpu::kVs11ProgramBytes + gpu::kVs11ConstantsBytes, settled,
      kSettled, last, kRssFrames, last - settled);
  gpu_device_headless(0, 0, 0);
}

}  // namespace

int main() {
  if (!gpu_bench::open_device("gpu_vs11_bench")) return 1;
  std::vector<Vertex> vertices = degenerate_triangles();
  std::uint32_t vb =
      gpu_scene::vertex_buffer(vertices.data(), static_cast<std::uint32_t>(vertices.size() * sizeof(Vertex)));
  gpu::GpuVsProgram p = program();
  // Static storage starts at zero, so the two loops below need to write only the ones.
  static float constants[gpu::GPU_VS_CONSTANTS][4];
  for (int i = 0; i < 4; ++i) constants[i][i] = 1;  // the transform: identity
  // Rows 4 to 6 receive ones at columns 0 to 2, a 3x3 identity for the normal.
  for (int i = 4; i < 7; ++i) constants[i][i - 4] = 1;
  const float rest[8][4] = {{0.3f, 0.5f, -0.8f, 0}, {0, 0, 0, 0},       {0.9f, 0.9f, 0.9f, 1}, {0.1f, 0.1f, 0.1f, 0},
                            {1, 1, 1, 1},           {0.5f, 0.5f, 0, 0}, {0.5f, 0.5f, 0, 0},    {0, 0, 0.25f, 0.25f}};
  // The eight rows land in c7 to c14, in the order in which program() reads them.
  std::memcpy(constants[7], rest, sizeof rest);

  // The unlit fixed-function time is the divisor of both ratios printed below.
  double fixed = gpu_ms_per_draw(fixed_draw(vb));
  double programmable = gpu_ms_per_draw(programmable_draw(vb, &p, constants));
  double lit = gpu_ms_per_draw(lit_draw(vb));
  std::printf(
      "gpu_vs11_bench: %u vertices through a 20-instruction program take %.3f ms of GPU time, fixed-function %.3f "
      "ms: the interpreter takes %.2fx the fixed-function time\n",
      kVertices, programmable, fixed, programmable / fixed);
  std::printf(
      "gpu_vs11_bench: %u vertices lit by 8 point lights take %.3f ms of GPU time, unlit %.3f ms: %.2fx the unlit "
      "time\n",
      kVertices, lit, fixed, lit / fixed);
  // This switches the device to headless frames, so it runs after the timings.
  resident_set(vb, &p, constants);
  gpu_buffer_destroy(vb);
  gpu_device_destroy();
  return 0;
}
