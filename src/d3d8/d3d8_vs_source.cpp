// Programmable draw sources: a shader's program packed once for the GPU's
// vs.1.1 interpreter, which runs it on the guest's own vertex buffer, or,
// when that interpreter cannot fetch its inputs, the whole stream-0 buffer
// shaded on the CPU into a vertex buffer made for the draw. The choice is
// made per shader at its first draw and kept.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pellum/log.hpp"
#include "tarn/d3d8/d3d8_device.h"
#include "tarn/d3d8/d3d8_vs.h"
#include "tarn/gpu/gpu.h"
#include "tarn/log.h"
#include "tarn/native/guest_memory.h"

namespace tarn::d3d8 {

namespace {

// Fills the vertex side of a GpuDraw for a shader draw by one of two routes. d3d8_vs_gpu_program
// looks up or makes the decision for the shader's slot; a packed program leads to gpu_source,
// which points the draw at it, and its absence leads to cpu_source, which shades the vertices and
// hands the draw a new buffer. The decisions live in a table indexed by store slot and are tied to
// the slot's generation. Both routes return 1 when the draw is filled and 0 when it is refused.
enum : std::uint8_t { kUndecided = 0, kGpu = 1, kCpu = 255 };
constexpr std::uint32_t kOutputStride = sizeof(D3D8VSOutput);
// Up to this many vertices, the output size in bytes still fits the 32 bits that the buffer calls
// are given.
constexpr std::uint32_t kMostOutputs = 0xFFFFFFFFu / kOutputStride;
// The interpreter's register field: a relative constant's raw number must
// fit it.
constexpr std::uint32_t kGpuRegisterLimit = 512;

struct Route {
  std::uint16_t generation;
  std::uint8_t decision;
  tarn::gpu::GpuVsProgram program;
};
// Static storage starts at zero, which reads as kUndecided.
Route g_routes[kD3D8VsSlots];

std::atomic<std::uint64_t> g_gpu_draws{0}, g_gpu_vertices{0};

// The format must take its values as 32-bit unsigned, in order; text beyond 191 characters is cut.
void info(const char* format, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  char text[192];
  std::snprintf(text, sizeof text, format, a, b, c);
  pellum::log(pellum::Level::info, "d3d8", text);
}

// Packs the register into bits 0 to 8, the swizzle into 9 to 16, negate into 17 and relative into
// 18. Register 5 with selectors 0, 1, 2, 3 has swizzle 0xE4 and becomes 0x1C805.
std::uint32_t source_word(const D3D8VSSource& s) {
  std::uint32_t swizzle = 0;
  for (int c = 0; c < 4; ++c) swizzle |= std::uint32_t{s.swizzle[c]} << (2 * c);
  return s.reg | swizzle << 9 | std::uint32_t{s.negate} << 17 | std::uint32_t{s.relative} << 18;
}

// The decision for a program, and the packing when it goes to the GPU.
std::uint8_t decide(std::uint32_t handle, const D3D8VSProgram& p, tarn::gpu::GpuVsProgram* out) {
  if (p.inputs[16].declared) {
    info("VS 0x%08x declares input v%u; the GPU program has %u, so its draws run on the CPU executor", handle, 16, 16);
    return kCpu;
  }
  std::memset(out, 0, sizeof *out);
  for (std::uint32_t n = 0; n < 16; ++n) {
    const D3D8VSInput& in = p.inputs[n];
    if (in.declared && in.type > 5) {
      info("VS 0x%08x input v%u has type %u, which the GPU program cannot fetch, so its draws run on the CPU executor",
           handle, n, in.type);
      return kCpu;
    }
    // Types are stored one higher so that 0 can mean undeclared: type 0 becomes 1 and type 5
    // becomes 6.
    tarn::gpu::gpu_vs_program_set_input(out, n, static_cast<std::uint8_t>(in.declared ? in.type + 1 : 0), in.offset);
  }
  for (std::uint32_t i = 0; i < p.count; ++i) {
    const D3D8VSInstruction& in = p.code[i];
    int sources = d3d8_vs_source_count(in.opcode);
    for (int s = 0; s < sources; ++s) {
      // A number of 512 or more would spill into the swizzle bits of source_word.
      if (in.src[s].relative && in.src[s].reg >= kGpuRegisterLimit) {
        info("VS 0x%08x reads c[a0.x + %u], past the GPU program's %u-register field, so its draws run on the CPU "
             "executor",
             handle, in.src[s].reg, kGpuRegisterLimit);
        return kCpu;
      }
    }
    std::uint32_t* w = out->instructions[i];
    // Opcode 9 with mask 2 and destination 3 packs to 0x30209.
    w[0] = in.opcode | std::uint32_t{in.mask} << 8 | std::uint32_t{in.dest} << 16;
    // Operands the opcode lacks repeat source 0, so each word holds a well-formed source.
    for (int s = 0; s < 3; ++s) w[1 + s] = source_word(in.src[s < sources ? s : 0]);
  }
  out->info[0] = p.count;
  return kGpu;
}

}  // namespace

// Returns the packed program, or null when the shader runs on the CPU or has no program. The
// pointer leads into g_routes, so its contents change once the slot is decided again for another
// shader. The extent is written for CPU shaders too.
const tarn::gpu::GpuVsProgram* d3d8_vs_gpu_program(std::uint32_t handle, std::uint32_t* extent) {
  const D3D8VertexShader* shader = d3d8_vs_get(handle, "draw");
  const D3D8VSProgram* p = d3d8_vs_program(shader);
  if (!p) return nullptr;
  Route& r = g_routes[d3d8_vs_slot(shader)];
  // The generation catches a slot reused by a new shader; the kUndecided test is needed as well,
  // since an untouched entry could match a generation of 0.
  if (r.generation != shader->generation || r.decision == kUndecided) {
    r.generation = shader->generation;
    r.decision = decide(handle, *p, &r.program);
  }
  if (extent) *extent = p->extent;
  return r.decision == kGpu ? &r.program : nullptr;
}

// Shades from vertex 0 through the whole buffer, not just the drawn span, so the draw's indices
// and start vertex still point at the same vertices.
int cpu_source(const D3D8State* state, const D3D8DrawRequest* r, GpuDraw* d) {
  if (!r->vertex_guest || !r->vertex_bytes || !r->vertex_stride) {
    tarn_log_error("d3d8: programmable draw has no host-visible stream-0 bytes (guest=0x%08x bytes=%u stride=%u).\n",
                   r->vertex_guest, r->vertex_bytes, r->vertex_stride);
    return 0;
  }
  std::uint32_t vertices = r->vertex_bytes / r->vertex_stride;
  // Trailing bytes short of a full vertex are dropped: 100 bytes at stride 36 give 2 vertices. A
  // buffer smaller than one stride is refused.
  if (r->vertex_bytes < r->vertex_stride || vertices > kMostOutputs) {
    tarn_log_error("d3d8: programmable draw derives %u vertices from %u bytes at stride %u.\n", vertices,
                   r->vertex_bytes, r->vertex_stride);
    return 0;
  }
  if (!guest_memory_is_readable(r->vertex_guest, r->vertex_bytes)) return 0;
  auto* out = static_cast<D3D8VSOutput*>(std::malloc(std::size_t{vertices} * kOutputStride));
  if (!out) return 0;
  int ok = d3d8_vs_execute(state->vertex_shader, state->vs_constant, guest_host_ptr(r->vertex_guest), r->vertex_bytes,
                           r->vertex_stride, 0, vertices, out);
  // Failures from here on leave buffer at 0 instead of returning, so the free below runs on each
  // path.
  std::uint32_t buffer = ok ? gpu_buffer_create(GPU_BUFFER_VERTEX, vertices * kOutputStride) : 0;
  if (buffer && !gpu_buffer_upload(buffer, 0, out, vertices * kOutputStride)) {
    gpu_buffer_destroy(buffer);
    buffer = 0;
  }
  std::free(out);
  if (!buffer) return 0;
  d->vertex_buffer = buffer;
  // The draw now owns the buffer, and d3d8_release_draw is what destroys it.
  d->owns_vertex_buffer = 1;
  d->stride = kOutputStride;
  d->vs_program = nullptr;
  d->vs_constants = nullptr;
  d->position_offset = 0;
  d->pretransformed = 0;
  d->programmable = 1;
  // These offsets must follow the D3D8VSOutput layout; -1 marks an element it does not supply.
  d->diffuse_offset = 16;
  d->specular_offset = -1;
  d->uv_offset = 32;
  d->normal_offset = -1;
  return 1;
}

namespace {

// Leaves d->vertex_buffer as the caller set it, since the guest's own vertices are used.
int gpu_source(const D3D8State* state, const D3D8DrawRequest* r, const tarn::gpu::GpuVsProgram* program,
               std::uint32_t extent, GpuDraw* d) {
  if (!r->vertex_stride) {
    tarn_log_error("d3d8: programmable draw has a stream-0 stride of zero.\n");
    return 0;
  }
  // An input ending past the stride would read into the next vertex, and past the buffer on the
  // last one.
  if (r->vertex_stride < extent) {
    tarn_log_error("d3d8: the vertex declaration reads to byte %u, past stride %u.\n", extent, r->vertex_stride);
    return 0;
  }
  d->stride = r->vertex_stride;
  d->vs_program = program;
  // Borrowed from the state, not copied, so the constants must stay unchanged until the draw has
  // used them.
  d->vs_constants = state->vs_constant;
  d->position_offset = 0;
  d->pretransformed = 0;
  d->programmable = 1;
  d->diffuse_offset = 0;
  d->specular_offset = -1;
  d->uv_offset = 0;
  d->normal_offset = -1;
  g_gpu_draws.fetch_add(1, std::memory_order_relaxed);
  // Counts all the vertices the buffer holds, not the ones this draw reads.
  g_gpu_vertices.fetch_add(r->vertex_bytes / r->vertex_stride, std::memory_order_relaxed);
  return 1;
}

}  // namespace

// Forces one executor. When the GPU is asked for and the shader has no packed program, the answer
// is 0, with no fallback to the CPU.
int d3d8_vs_draw_source_on(const D3D8State* state, const D3D8DrawRequest* r, int executor, GpuDraw* d) {
  if (executor == kD3D8VsCpu) return cpu_source(state, r, d);
  std::uint32_t extent = 0;
  const tarn::gpu::GpuVsProgram* program = d3d8_vs_gpu_program(state->vertex_shader, &extent);
  return program ? gpu_source(state, r, program, extent, d) : 0;
}

// Only a missing GPU program leads to the CPU; a draw that gpu_source refuses is not tried again
// there.
int d3d8_vs_draw_source(const D3D8State* state, const D3D8DrawRequest* r, GpuDraw* d) {
  std::uint32_t extent = 0;
  const tarn::gpu::GpuVsProgram* program = d3d8_vs_gpu_program(state->vertex_shader, &extent);
  return program ? gpu_source(state, r, program, extent, d) : cpu_source(state, r, d);
}

void d3d8_vs_draw_gpu_counts(std::uint64_t* draws, std::uint64_t* vertices) {
  *draws = g_gpu_draws.load(std::memory_order_relaxed);
  *vertices = g_gpu_vertices.load(std::memory_order_relaxed);
}

}  // namespace tarn::d3d8
