// Draw translation: a draw request and the state mirror become one GpuDraw,
// or a refusal with its reason. Fans, which the GPU has no primitive for,
// are expanded into one shared index buffer after the range check has
// proved their indices lie inside their buffers.
#include <cstdlib>
#include <cstring>

#include "d3d8_draw_internal.hpp"
#include "tarn/gpu/gpu.h"
#include "tarn/log.h"
#include "tarn/native/guest_memory.h"

namespace {

using tarn::d3d8::detail::render_or;

// d3d8_build_draw is the entry point: it runs d3d8_build_draw_impl and cleans up the draw if that
// refuses. The build settles the vertex format and primitive first, then checks the vertex range,
// expands fans, fills in transform and lighting or the vertex program, and last lowers textures
// and the blend, depth and stencil state. A step that cannot express the guest's request ends the
// build with 0. Refusals, fans and multistage draws are tallied in one file-level struct, which
// the report prints.
constexpr std::uint32_t kShaderHandleBase = 0xF0000000;
// In bytes: room for 341 fan triangles at 12 bytes each, so small fans do not keep replacing the
// buffer.
constexpr std::uint32_t kFanBufferMinimum = 4096;

// The render states draw translation applies. ALPHAFUNC is not among them:
// the alpha test always compares GREATEREQUAL, so a guest's ALPHAFUNC has no
// effect and belongs in the report's not-read list.
constexpr std::uint32_t kReadStates[] = {7, 14, 15, 19, 20, 22, 23, 24, 27, 60, 137, 139, 141, 143, 145, 147, 148};

// These are Direct3D's own state numbers and index the mirror's render array directly, so they
// cannot be renumbered.
enum : std::uint32_t {
  kRsZEnable = 7,
  kRsZWriteEnable = 14,
  kRsAlphaTestEnable = 15,
  kRsSrcBlend = 19,
  kRsDestBlend = 20,
  kRsCullMode = 22,
  kRsZFunc = 23,
  kRsAlphaRef = 24,
  kRsAlphaBlendEnable = 27,
  kRsZBias = 47,
  kRsStencilEnable = 52,
  kRsStencilFail = 53,
  kRsStencilZFail = 54,
  kRsStencilPass = 55,
  kRsStencilFunc = 56,
  kRsStencilRef = 57,
  kRsStencilMask = 58,
  kRsStencilWriteMask = 59,
  kRsColorWriteEnable = 168,
};

tarn::d3d8::detail::DrawCounts g_counts;
bool g_primitive_logged = false;

// Shared by all fans: each expansion uploads its indices from offset 0 over the previous ones.
tarn::d3d8::detail::GrowingBuffer g_fan_ib = {};

unsigned long ul(std::uint64_t v) { return static_cast<unsigned long>(v); }

// Returns 0 so a caller can count and refuse in one statement. It also counts fans that failed for
// lack of memory or a buffer, not only unknown types.
int refuse_primitive() {
  ++g_counts.primitive_refusals;
  return 0;
}

// D3DBLEND to GpuBlend; 0 for a factor the backend does not have.
std::uint32_t gpu_blend_of(std::uint32_t d3d) {
  // Indexed by the D3DBLEND number, which starts at 1. Because 0 means unsupported, each GPU_BLEND
  // value listed must be nonzero. Factors from 11 up, such as SRCALPHASAT, fall off the end and
  // give 0.
  constexpr std::uint32_t kMap[] = {0,
                                    GPU_BLEND_ZERO,
                                    GPU_BLEND_ONE,
                                    GPU_BLEND_SRC_COLOR,
                                    GPU_BLEND_INV_SRC_COLOR,
                                    GPU_BLEND_SRC_ALPHA,
                                    GPU_BLEND_INV_SRC_ALPHA,
                                    GPU_BLEND_DST_ALPHA,
                                    GPU_BLEND_INV_DST_ALPHA,
                                    GPU_BLEND_DST_COLOR,
                                    GPU_BLEND_INV_DST_COLOR};
  return d3d < sizeof kMap / sizeof kMap[0] ? kMap[d3d] : 0;
}

std::uint32_t gpu_primitive_of(std::uint32_t type) {
  switch (type) {
    case kD3D8TriangleList: return GPU_TRIANGLE_LIST;
    case kD3D8TriangleStrip: return GPU_TRIANGLE_STRIP;
    case kD3D8LineList: return GPU_LINE_LIST;
    default: return 0;  // fans until expanded, and the refused types
  }
}

// Index j of the guest's index buffer, from the request's first index.
std::uint32_t guest_index(const D3D8DrawRequest* r, std::uint32_t j) {
  const void* base = guest_host_ptr(r->index_guest);
  // Added in 64 bits, so a large start index cannot wrap round to the front of the buffer. There
  // is no bounds check here; d3d8_draw_range_ok must have passed the draw.
  std::uint64_t at = std::uint64_t{r->start_index} + j;
  if (r->index_32bit) return static_cast<const std::uint32_t*>(base)[at];
  return static_cast<const std::uint16_t*>(base)[at];
}

// Turns a fan of n triangles into a list of 3n indices in the shared buffer. The draw is changed
// only after the upload has succeeded.
int expand_fan(const D3D8DrawRequest* r, GpuDraw* d) {
  std::uint32_t count = r->primitive_count;
  if (!count) {
    tarn_log_error("d3d8: a TRIANGLEFAN with 0 primitives.\n");
    return refuse_primitive();
  }
  bool indexed = r->index_buffer != 0;
  if (indexed && !r->index_guest) {
    tarn_log_error("d3d8: an indexed TRIANGLEFAN whose index buffer has no guest storage; the fan cannot be expanded "
                   "and the draw is refused.\n");
    return refuse_primitive();
  }
  // The element count fitted 32 bits, so count < 2^32 - 2 and this fits 64.
  std::uint64_t need = std::uint64_t{count} * 12;
  if (need > 0xFFFFFFFFu) return refuse_primitive();
  std::uint32_t bytes = static_cast<std::uint32_t>(need);
  if (!tarn::d3d8::detail::growing_buffer_reserve(&g_fan_ib, GPU_BUFFER_INDEX, bytes, kFanBufferMinimum)) {
    tarn_log_error("d3d8: no index buffer for a %u triangle fan.\n", count);
    return refuse_primitive();
  }
  auto* out = static_cast<std::uint32_t*>(std::malloc(bytes));
  if (!out) {
    tarn_log_error("d3d8: out of memory expanding a %u triangle fan.\n", count);
    return refuse_primitive();
  }
  tarn::d3d8::detail::fan_indices(r, out);
  // The result is kept so the host copy can be freed once, whether or not the upload worked.
  int uploaded = tarn::d3d8::detail::growing_buffer_upload(&g_fan_ib, out, bytes);
  std::free(out);
  if (!uploaded) return refuse_primitive();
  d->primitive = GPU_TRIANGLE_LIST;
  d->index_buffer = g_fan_ib.handle;
  // The list is 32-bit even when the guest's indices are 16-bit, since the base vertex is already
  // added in: index 65000 with base 1000 becomes 66000.
  d->index32 = 1;
  d->first_index = 0;
  // fan_indices has already added the base or start vertex to each index; leaving either set here
  // would apply it twice.
  d->base_vertex = 0;
  d->first_vertex = 0;
  ++g_counts.fans;
  g_counts.fan_triangles += count;
  return 1;
}

// Gathers statistics only and does not alter the draw. A stage counts when its colour operation
// (state 1) is set to something other than 1, Direct3D's disable value; with stage 1 at 4 and
// stage 2 at 1, extra is 1.
void note_multistage(const D3D8State* s) {
  int extra = 0;
  for (std::uint32_t stage = 1; stage < kD3D8Stages; ++stage) {
    const D3D8StateEntry& op = s->stage[stage][1];
    extra += op.set && op.value != 1;
  }
  if (!extra) return;
  ++g_counts.multistage;
  if (extra > g_counts.most_extra) g_counts.most_extra = extra;
}

// Fills the blend, depth, stencil, cull and alpha-test fields. States the guest never set take the
// fallback given in each call.
int output_merger(const D3D8State* s, GpuDraw* d) {
  d->blend = render_or(s, kRsAlphaBlendEnable, 0) != 0;
  // 2 is ONE and 1 is ZERO, so with the factors unset the source simply replaces the destination.
  std::uint32_t src = render_or(s, kRsSrcBlend, 2), dst = render_or(s, kRsDestBlend, 1);
  d->src_blend = gpu_blend_of(src);
  d->dst_blend = gpu_blend_of(dst);
  d->depth_test = render_or(s, kRsZEnable, 1) != 0;
  d->depth_write = render_or(s, kRsZWriteEnable, 1) != 0;
  std::uint32_t zfunc = render_or(s, kRsZFunc, GPU_COMPARE_LESS_EQUAL);
  // Values 1 to 8 pass through unchanged, which relies on the GPU compare numbers matching
  // Direct3D's. Anything else becomes LESS_EQUAL.
  d->depth_func = zfunc >= 1 && zfunc <= 8 ? zfunc : GPU_COMPARE_LESS_EQUAL;
  d->depth_bias = render_or(s, kRsZBias, 0);
  d->stencil_enable = render_or(s, kRsStencilEnable, 0) != 0;
  d->stencil_fail = render_or(s, kRsStencilFail, 1);
  d->stencil_depth_fail = render_or(s, kRsStencilZFail, 1);
  d->stencil_pass = render_or(s, kRsStencilPass, 1);
  d->stencil_func = render_or(s, kRsStencilFunc, GPU_COMPARE_ALWAYS);
  d->stencil_ref = render_or(s, kRsStencilRef, 0);
  d->stencil_mask = render_or(s, kRsStencilMask, 0xFFFFFFFF);
  d->stencil_write_mask = render_or(s, kRsStencilWriteMask, 0xFFFFFFFF);
  // 15 sets all four channel bits, so colour is written in full unless the guest masks it.
  d->color_write_mask = render_or(s, kRsColorWriteEnable, 15);
  std::uint32_t cull = render_or(s, kRsCullMode, GPU_CULL_COUNTER_CLOCKWISE);
  d->cull = cull == GPU_CULL_NONE || cull == GPU_CULL_CLOCKWISE ? cull : GPU_CULL_COUNTER_CLOCKWISE;
  d->alpha_test = render_or(s, kRsAlphaTestEnable, 0) != 0;
  // Only the low byte counts: 0x180 is taken as 0x80, giving 128/255, about 0.502.
  d->alpha_ref = static_cast<float>(render_or(s, kRsAlphaRef, 0) & 0xFF) / 255.0f;
  // Unsupported factors matter only while blending is on; with it off the draw goes through
  // whatever the factors are.
  if (d->blend && (!d->src_blend || !d->dst_blend)) {
    tarn_log_error("d3d8: blend factors %u/%u are not ones this backend has; refusing the draw.\n", src, dst);
    return 0;
  }
  return 1;
}

}  // namespace

namespace tarn::d3d8::detail {

// Growing replaces the buffer and does not copy the old content, so the caller must upload
// everything it needs afterwards. A new buffer gets exactly the larger of need and minimum: 5000
// with a minimum of 4096 makes 5000.
int growing_buffer_reserve(GrowingBuffer* b, std::uint32_t kind, std::uint32_t need, std::uint32_t minimum) {
  // Must come before the destroy below. A different serial means the handle may now belong to
  // someone else, and destroying it would take away their buffer.
  if (b->handle && gpu_buffer_serial(b->handle) != b->serial) growing_buffer_forget(b);
  if (b->handle && need <= b->bytes) return 1;
  if (b->handle) gpu_buffer_destroy(b->handle);
  std::uint32_t size = need > minimum ? need : minimum;
  b->handle = gpu_buffer_create(kind, size);
  // After a failed create all three fields are 0, so the next call starts afresh instead of using
  // a dead handle.
  b->bytes = b->handle ? size : 0;
  b->serial = b->handle ? gpu_buffer_serial(b->handle) : 0;
  return b->handle != 0;
}

int growing_buffer_upload(GrowingBuffer* b, const void* data, std::uint32_t bytes) {
  if (!gpu_buffer_upload(b->handle, 0, data, bytes)) return 0;
  // The upload gives the buffer new content, so the serial is read again; with the old one kept,
  // the next reserve would take its own buffer for a stranger's and forget it.
  b->serial = gpu_buffer_serial(b->handle);
  return 1;
}

// Drops the record without destroying the GPU buffer; it is meant for handles that are no longer
// ours.
void growing_buffer_forget(GrowingBuffer* b) { *b = {}; }

// Triangle k is the centre, then elements k + 1 and k + 2. With base 100 and indices 0, 1, 2, 3,
// two triangles give 100 101 102 and 100 102 103. The last element read is primitive_count + 1,
// within the n + 2 elements the range check covers.
void fan_indices(const D3D8DrawRequest* r, std::uint32_t* out) {
  if (r->index_buffer) {
    std::uint32_t b = r->base_vertex_index, centre = guest_index(r, 0) + b;
    for (std::uint32_t k = 0; k < r->primitive_count; ++k) {
      out[3 * k] = centre;
      out[3 * k + 1] = guest_index(r, k + 1) + b;
      out[3 * k + 2] = guest_index(r, k + 2) + b;
    }
    return;
  }
  // Without indices the vertices run on from the start vertex: start 10 with two triangles gives
  // 10 11 12 and 10 12 13.
  std::uint32_t s = r->start_vertex;
  for (std::uint32_t k = 0; k < r->primitive_count; ++k) {
    out[3 * k] = s;
    out[3 * k + 1] = s + k + 1;
    out[3 * k + 2] = s + k + 2;
  }
}

DrawCounts draw_counts() { return g_counts; }
void fan_buffer(std::uint32_t* handle, std::uint32_t* bytes) {
  *handle = g_fan_ib.handle;
  *bytes = g_fan_ib.bytes;
}

}  // namespace tarn::d3d8::detail

int d3d8_drawcall_reads_state(std::uint32_t which) {
  for (std::uint32_t s : kReadStates) {
    if (s == which) return 1;
  }
  return 0;
}

// How many vertices or indices the primitives read: 4 strip triangles read 6, 4 list triangles 12.
// Computed in 64 bits so callers can detect a count too large for 32. Unknown types give 0, but a
// strip or fan of 0 primitives still gives 1 or 2.
std::uint64_t d3d8_element_count(std::uint32_t type, std::uint32_t count) {
  std::uint64_t n = count;
  switch (type) {
    case kD3D8PointList: return n;
    case kD3D8LineList: return 2 * n;
    case kD3D8LineStrip: return n + 1;
    case kD3D8TriangleList: return 3 * n;
    case kD3D8TriangleStrip:
    case kD3D8TriangleFan: return n + 2;
    default: return 0;
  }
}

// Destroys the vertex buffer only when the draw owns it; one borrowed from the request is just
// dropped. The fields are cleared, so a second call does nothing.
void d3d8_release_draw(GpuDraw* draw) {
  if (draw->owns_vertex_buffer && draw->vertex_buffer) gpu_buffer_destroy(draw->vertex_buffer);
  draw->vertex_buffer = 0;
  draw->owns_vertex_buffer = 0;
}

// Releases the draw itself on refusal, so the caller has nothing to clean up after a 0. The build
// zeroes out at the start, so a draw that still owns a buffer must be released before it is passed
// in again. The probe is told the outcome either way.
int d3d8_build_draw(const D3D8State* state, const D3D8DrawRequest* request, GpuDraw* out) {
  tarn::d3d8::D3D8SelectorProbeTicket ticket;
  tarn::d3d8::d3d8_selector_probe_build_request(state, request, gpu_frames_presented(), &ticket);
  int built = d3d8_build_draw_impl(state, request, out);
  if (!built) d3d8_release_draw(out);
  tarn::d3d8::d3d8_selector_probe_result(&ticket, built);
  return built;
}

int d3d8_build_draw_impl(const D3D8State* s, const D3D8DrawRequest* r, GpuDraw* d) {
  std::uint32_t format = s->vertex_shader;
  // Done before the first return, because d3d8_build_draw calls d3d8_release_draw on a refused
  // draw and that reads its fields.
  std::memset(d, 0, sizeof *d);
  if (!r->vertex_buffer) {
    tarn_log_error("d3d8: a draw with no stream source bound.\n");
    return 0;
  }
  // The mirror keeps both kinds in one field: values above the base are vertex shader handles, the
  // rest are FVF codes.
  bool programmable = format > kShaderHandleBase;
  D3D8VertexLayout layout = {0, 0, -1, -1, -1, -1, 0};
  if (!programmable) {
    d3d8_fvf_note(format);
    if (!d3d8_fvf_layout(format, &layout)) {
      tarn_log_error("d3d8: FVF 0x%08x has no position.\n", format);
      ++g_counts.format_refusals;
      return 0;
    }
  }
  d->primitive_count = r->primitive_count;
  d->primitive = gpu_primitive_of(r->primitive_type);
  // A fan also maps to 0 but goes on, as expand_fan sets its primitive later.
  if (!d->primitive && r->primitive_type != kD3D8TriangleFan) {
    if (!g_primitive_logged) {
      g_primitive_logged = true;
      tarn_log_error("d3d8: primitive type %u (a strip of lines, or points) is not implemented; the draw is refused. "
                     "Reported once.\n",
                     r->primitive_type);
    }
    return refuse_primitive();
  }
  // Counted in 64 bits: a count past 32 bits would wrap every size after it.
  if (d3d8_element_count(r->primitive_type, r->primitive_count) > 0xFFFFFFFFu) {
    tarn_log_error("d3d8: %u primitive(s) of type %u read more than 2^32 vertices; the draw is refused.\n",
                   r->primitive_count, r->primitive_type);
    return refuse_primitive();
  }
  d->vertex_buffer = r->vertex_buffer;
  // The stride given with the stream wins; the one derived from the FVF is used only when that is
  // 0.
  d->stride = r->vertex_stride ? r->vertex_stride : layout.stride;
  d->first_vertex = r->start_vertex;
  d->index_buffer = r->index_buffer;
  d->index32 = r->index_32bit;
  d->first_index = r->start_index;
  d->base_vertex = static_cast<std::int32_t>(r->base_vertex_index);
  // Must stay ahead of expand_fan, which reads the guest's indices with no bounds check of its
  // own.
  if (!tarn::d3d8::d3d8_draw_range_ok(r, d->stride)) return 0;
  if (r->primitive_type == kD3D8TriangleFan && !expand_fan(r, d)) return 0;

  if (!programmable) {
    d->position_offset = static_cast<std::int32_t>(layout.position_offset);
    d->pretransformed = layout.pretransformed;
    d->diffuse_offset = layout.diffuse_offset;
    d->specular_offset = layout.specular_offset;
    d->uv_offset = layout.uv_offset;
    d->normal_offset = layout.normal_offset;
    d3d8_combine_transform(s, d->mvp);
    tarn::d3d8::d3d8_fill_lighting(s, d);
    // Checked after d3d8_fill_lighting, which is given the draw to fill in. The accepted sources
    // are 0, 1 and 2.
    if (d->diffuse_source > 2 || d->ambient_source > 2 || d->emissive_source > 2) {
      tarn_log_error("d3d8: material color source %u/%u/%u is not MATERIAL, COLOR1, or COLOR2; draw refused.\n",
                     d->diffuse_source, d->ambient_source, d->emissive_source);
      return 0;
    }
  } else {
    tarn::d3d8::frame_table_constants(s);
    if (!tarn::d3d8::d3d8_vs_draw_source(s, r, d)) {
      ++g_counts.format_refusals;
      return 0;
    }
    d3d8_combine_transform(s, d->mvp);
  }
  // Runs before the texture and blend steps, so draws those refuse are still in the multistage
  // count.
  note_multistage(s);
  if (!tarn::d3d8::d3d8_texture_stage0_lower(s, r, format, d)) return 0;
  if (!output_merger(s, d)) return 0;
  // Reached only by draws that passed each step. The offsets are -1 for a vertex shader, where no
  // FVF layout was worked out.
  tarn::d3d8::frame_table_note(s, r, d, d->stride, programmable ? -1 : d->position_offset,
                               programmable ? -1 : d->normal_offset, format);
  return 1;
}

void d3d8_drawcall_multistage(std::uint64_t* draws, int* most) {
  *draws = g_counts.multistage;
  *most = g_counts.most_extra;
}

// Prints the lighting, format and range reports first, then this file's tallies. The refusal and
// fan lines appear only when their counts are not 0; the multistage line is always printed.
void d3d8_drawcall_report() {
  tarn::d3d8::d3d8_lighting_report();
  tarn::d3d8::detail::fvf_report();
  tarn::d3d8::d3d8_draw_range_report();
  if (g_counts.primitive_refusals) {
    tarn_log_info("        %lu draw(s) refused for an unimplemented primitive type\n", ul(g_counts.primitive_refusals));
  }
  if (g_counts.fans) {
    tarn_log_info("        %lu TRIANGLEFAN(s) expanded into %lu triangle(s) -- Vulkan has no fan primitive, so each "
                  "becomes an index list\n",
                  ul(g_counts.fans), ul(g_counts.fan_triangles));
  }
  if (g_counts.format_refusals) {
    tarn_log_info("        %lu draw(s) refused for a vertex format this host cannot express (a real vertex shader, or "
                  "no position)\n",
                  ul(g_counts.format_refusals));
  }
  tarn_log_info("        %lu draw(s) enabled a texture stage beyond stage 0 (up to %d extra); stage 1 is lowered, and "
                "any enabled stage 2+ is REFUSED rather than omitted\n",
                ul(g_counts.multistage), g_counts.most_extra);
  tarn::d3d8::d3d8_texture_stage_report();
}
