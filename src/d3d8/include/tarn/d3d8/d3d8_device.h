// The one IDirect3DDevice8 of a process: its record, the vertex-shader
// store behind its shader methods, the bindings and their references, live
// resolution and the counters the heartbeat reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tarn/d3d8/d3d8.h"
#include "tarn/d3d8/d3d8_state.h"

struct D3D8Surface;

// The public D3DPRESENT_PARAMETERS layout.
struct D3D8PresentParameters {
  std::uint32_t back_buffer_width, back_buffer_height, back_buffer_format, back_buffer_count;
  std::uint32_t multisample_type, swap_effect, device_window, windowed;
  std::uint32_t auto_depth_stencil, auto_depth_stencil_format, flags, refresh_rate, presentation_interval;
};
static_assert(sizeof(D3D8PresentParameters) == 52);

// One slot of the vertex-shader table.
inline constexpr int kD3D8VsSlots = 64;
inline constexpr std::uint32_t kD3D8VsDeclTokens = 256;
inline constexpr std::uint32_t kD3D8VsFuncTokens = 4096;
struct D3D8VertexShader {
  std::uint32_t live;
  std::uint16_t generation;
  std::uint32_t usage;
  std::uint32_t declaration[kD3D8VsDeclTokens];
  std::uint32_t function[kD3D8VsFuncTokens];
  std::uint16_t declaration_count;
  std::uint16_t function_count;
};

// Snapshot of the 25 bindings, index buffer first.
struct D3D8BoundObjects {
  std::uint32_t index_buffer;
  std::uint32_t stream[kD3D8Streams];
  std::uint32_t texture[kD3D8Stages];
};

namespace tarn::d3d8 {

void d3d8_device_install();
D3D8Object* d3d8_device_create(std::uint32_t adapter, std::uint32_t device_type, std::uint32_t focus_window,
                               std::uint32_t behaviour_flags, const D3D8PresentParameters* params);
D3D8State* d3d8_device_state();
int d3d8_device_gamma_curved();
int d3d8_device_counts(std::uint64_t* scenes, std::uint64_t* presents, std::uint64_t* clears, std::uint64_t* draws);
void d3d8_vertex_shader_binding_line(char* buffer, std::size_t size);
int d3d8_vsconst_caller_line(char* buffer, int size);
void d3d8_vertex_shader_binding_report();
void d3d8_vsconst_caller_report();
void d3d8_device_report();
// 0 until the CPU executor and the GPU draw sources exist.
void d3d8_vs_execution_counts(std::uint64_t* draws, std::uint64_t* invocations);
void d3d8_vs_draw_gpu_counts(std::uint64_t* draws, std::uint64_t* vertices);
// Draws whose bound texture resolved to no GPU texture.
std::uint64_t d3d8_texture_stage_unresolved();

void d3d8_live_resolution_bind(D3D8PresentParameters* params, D3D8Surface* back_buffer, D3D8Surface* depth,
                               D3D8State* state);
void d3d8_live_resolution_unbind();
// 1 with "game backbuffer is now WxH", or 0 with the reason.
int d3d8_live_resolution_apply(std::uint32_t width, std::uint32_t height, char* message, int size);

// The vertex-shader store. Tokens are host views of guest memory that the
// caller has checked as far as it could; the scans stop at unreadable pages.
std::uint32_t d3d8_vs_create(std::uint32_t declaration, std::uint32_t function, std::uint32_t usage);
D3D8VertexShader* d3d8_vs_get(std::uint32_t handle, const char* caller);
// The slot index of a shader of the store, 0..63.
int d3d8_vs_slot(const D3D8VertexShader* shader);
int d3d8_vs_delete(std::uint32_t handle);
void d3d8_vs_reset();
const std::uint32_t* d3d8_vs_declaration(const D3D8VertexShader* shader, std::uint32_t* bytes);
const std::uint32_t* d3d8_vs_function(const D3D8VertexShader* shader, std::uint32_t* bytes);
void d3d8_vs_report();
void d3d8_vs_beat_report();

// Bindings and their references.
void d3d8_dev_SetTexture(D3D8Object* self, VexmCpu* cpu);
void d3d8_dev_SetStreamSource(D3D8Object* self, VexmCpu* cpu);
void d3d8_dev_SetIndices(D3D8Object* self, VexmCpu* cpu);

// Material and lights, with the SetLight census. The last diffuse answers
// 0 for an index above 255 or a slot no SetLight reached.
void d3d8_dev_SetMaterial(D3D8Object* self, VexmCpu* cpu);
void d3d8_dev_SetLight(D3D8Object* self, VexmCpu* cpu);
void d3d8_dev_LightEnable(D3D8Object* self, VexmCpu* cpu);
int d3d8_last_setlight_diffuse(std::uint32_t index, float rgb[3]);
void d3d8_setlight_report();
unsigned d3d8_light_selftest();
// Light 51 of the lighting sub-test: white, directional, toward +z.
void d3d8_light_selftest_configure(D3D8State* state);

// The draw methods; the reset forgets the inline-vertex buffer with the
// GPU device.
void d3d8_dev_DrawPrimitive(D3D8Object* self, VexmCpu* cpu);
void d3d8_dev_DrawIndexedPrimitive(D3D8Object* self, VexmCpu* cpu);
void d3d8_dev_DrawPrimitiveUP(D3D8Object* self, VexmCpu* cpu);
void d3d8_draw_methods_reset();
// The inline-vertex buffer's handle and capacity, for tests.
void d3d8_draw_up_buffer(std::uint32_t* handle, std::uint32_t* bytes);
void d3d8_bound_objects_snapshot(D3D8BoundObjects* out, const D3D8State* state);
void d3d8_bound_objects_follow(D3D8State* state, const D3D8BoundObjects* before);

// One light-log line when TARN_LIGHTLOG names a file.
void d3d8_lightlog(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
// 1 while the light log is written, so callers can skip formatting a line.
int d3d8_lightlog_on();

unsigned d3d8_ps_selftest();
unsigned d3d8_binding_selftest();
unsigned d3d8_gamma_selftest();
unsigned d3d8_getdirect3d_selftest();

}  // namespace tarn::d3d8
