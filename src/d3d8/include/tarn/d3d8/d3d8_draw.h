// Draw translation: what one guest draw call collects into a request, and
// how the request and the state mirror become one GpuDraw or a refusal.
#pragma once

#include <cstdint>

#include "tarn/d3d8/d3d8_state.h"
#include "tarn/d3d8/d3d8_texture_diag.h"

struct GpuDraw;

// One draw as the device's bindings describe it: guest addresses and GPU
// handles only, built on the stack of each draw call and never kept.
struct D3D8DrawRequest {
  std::uint32_t vertex_buffer;
  std::uint32_t vertex_guest;
  std::uint32_t vertex_bytes;
  std::uint32_t vertex_stride;
  std::uint32_t start_vertex;
  std::uint32_t index_buffer;
  std::uint32_t index_32bit;
  std::uint32_t index_guest;
  std::uint32_t index_bytes;
  std::uint32_t start_index;
  std::uint32_t base_vertex_index;
  std::uint32_t min_index;
  std::uint32_t num_vertices;
  std::uint32_t texture0;
  std::uint32_t texture1;
  std::uint32_t texture0_guest;
  D3D8TextureProvenance texture0_provenance;
  std::uint32_t primitive_type;
  std::uint32_t primitive_count;
};
static_assert(sizeof(D3D8DrawRequest) == 32 * 4);

// A decoded FVF; an absent element has offset -1.
struct D3D8VertexLayout {
  std::uint32_t position_offset;
  std::uint32_t pretransformed;
  std::int32_t diffuse_offset;
  std::int32_t specular_offset;
  std::int32_t uv_offset;
  std::int32_t normal_offset;
  std::uint32_t stride;
};

// D3DPRIMITIVETYPE.
enum : std::uint32_t {
  kD3D8PointList = 1,
  kD3D8LineList = 2,
  kD3D8LineStrip = 3,
  kD3D8TriangleList = 4,
  kD3D8TriangleStrip = 5,
  kD3D8TriangleFan = 6,
};

// 1 built, 0 refused with its reason logged; a refused draw owns nothing.
int d3d8_build_draw(const D3D8State* state, const D3D8DrawRequest* request, GpuDraw* out);
int d3d8_build_draw_impl(const D3D8State* state, const D3D8DrawRequest* request, GpuDraw* out);
// Destroys a vertex buffer the draw owns.
void d3d8_release_draw(GpuDraw* draw);
// 1 decoded, 0 when the FVF has no position.
int d3d8_fvf_layout(std::uint32_t fvf, D3D8VertexLayout* out);
void d3d8_fvf_note(std::uint32_t fvf);
// Vertices (or indices) a draw reads, in 64 bits so that no count wraps;
// 0 for a type outside 1..6.
std::uint64_t d3d8_element_count(std::uint32_t primitive_type, std::uint32_t primitive_count);
void d3d8_combine_transform(const D3D8State* state, float out[16]);
void d3d8_worldview_transform(const D3D8State* state, float out[16]);
// Read by the heartbeat without a lock.
void d3d8_drawcall_multistage(std::uint64_t* draws, int* most);
void d3d8_drawcall_combiner_args(std::uint64_t* defaults, std::uint64_t* other, std::uint32_t first_other[4]);
void d3d8_drawcall_report();

namespace tarn::d3d8 {

// 1 when the draw stays inside its vertex buffer (or cannot be measured by
// stride), 0 refused, logged and counted.
int d3d8_draw_range_ok(const D3D8DrawRequest* request, std::uint32_t stride);
// The largest of count indices from first, through the index-range cache.
std::uint32_t d3d8_index_max(std::uint64_t serial, const void* indices, int index32, std::uint32_t first,
                             std::uint32_t count);
void d3d8_draw_range_report();
// Counters of the range check: checked, outside, unverifiable, cache hits,
// scans.
struct D3D8RangeCounts {
  std::uint64_t checked, outside, unverifiable, hits, scans;
};
void d3d8_draw_range_counts(D3D8RangeCounts* out);

// Texture stages.
std::uint32_t d3d8_texture_stage_resolve(std::uint32_t stage, std::uint32_t guest);
// Argument code of a D3DTA value, -1 when unsupported (logged once).
int d3d8_texture_arg(std::uint32_t value, const char* state_name);
// Stage 0 fields, then stage 1 and the refusal of stages 2 to 7: 1 or 0.
int d3d8_texture_stage0_lower(const D3D8State* state, const D3D8DrawRequest* request, std::uint32_t vertex_format,
                              GpuDraw* draw);
int d3d8_texture_stage1_lower(const D3D8State* state, std::uint32_t texture1, GpuDraw* draw);
void d3d8_argb_to_rgba(std::uint32_t color, float out[4]);
void d3d8_texture_stage_report();

// Lighting and material of a fixed-function draw, and the notes the light
// diagnostics read: each GPU light slot's D3D index (-1 outside 0..7), the
// last raw AMBIENT and the last view position.
void d3d8_fill_lighting(const D3D8State* state, GpuDraw* draw);
void d3d8_lighting_report();
void d3d8_light_note_source(int slot, int index);
int d3d8_light_source_index(int slot);
void d3d8_light_note_ambient(std::uint32_t raw);
void d3d8_light_note_viewpos(float x, float y, float z);
std::uint32_t d3d8_light_noted_ambient();
const float* d3d8_light_noted_viewpos();

// The light dump of lit draws in a busy frame, and the survey of every
// fixed-function draw; both off unless their switches are set.
void d3d8_light_dump(const GpuDraw* draw);
void d3d8_light_dump_report();
void d3d8_light_survey(const GpuDraw* draw);
void d3d8_light_survey_report();
// The brightest luma the draw's lighting could give with N.L = 1.
double survey_bound(const GpuDraw* draw, int ignore_distance);
// TARN_LIGHT_DUMP_MIN, read once: the draws a frame must have submitted.
long d3d8_light_dump_min();
// The programmable source of a shader draw: 1 filled, 0 refused.
int d3d8_vs_draw_source(const D3D8State* state, const D3D8DrawRequest* request, GpuDraw* draw);

// The selector probe's hooks around each translation.
struct D3D8SelectorProbeTicket {
  std::uint32_t matched;
  std::uint64_t frame;
  std::uint64_t order;
};
void d3d8_selector_probe_build_request(const D3D8State* state, const D3D8DrawRequest* request, std::uint64_t frame,
                                       D3D8SelectorProbeTicket* ticket);
void d3d8_selector_probe_result(const D3D8SelectorProbeTicket* ticket, int result);

// The frame table's note of every built draw.
void frame_table_note(const D3D8State* state, const D3D8DrawRequest* request, const GpuDraw* draw,
                      std::uint32_t stride, int position_offset, int normal_offset, std::uint32_t vertex_format);
// The row of a programmable draw, its vertices run on the CPU executor.
void d3d8_vs_frame_row(std::uint64_t draw_number, const D3D8State* state, const D3D8DrawRequest* request,
                       const GpuDraw* draw);
// While the table lists a frame, once per arming: the constant probe and
// the TARN_VSCONST file. Called before a programmable draw's source.
void frame_table_constants(const D3D8State* state);
// The colour a material source gives one vertex (room: its bytes to the end
// of the buffer), each channel 0..1.
void d3d8_frame_material_rgb(const GpuDraw* draw, std::uint32_t source, const std::uint8_t* vertex,
                             std::uint32_t room, const float material[4], double out[3]);
// The draw self-test's check of its pretransformed red triangle on a green
// clear, pixels 0xAARRGGBB row by row; the failures.
unsigned d3d8_screen_space_pixels_check(const std::uint32_t* pixels, std::uint32_t width, std::uint32_t height);

}  // namespace tarn::d3d8
