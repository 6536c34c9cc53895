// The GPU backend on SDL's GPU API: one device, one frame at a time, a
// fixed table of buffers and textures named by handles, uploads batched into
// one copy pass per frame, off-screen and headless targets, and the draw
// record the Direct3D 8 host fills.
//
// Everything runs on the guest thread, except the reads that say otherwise.
#pragma once

#include <SDL3/SDL_gpu.h>
#include <SDL3/SDL_video.h>

#include <atomic>
#include <cstdint>

#include "tarn/gpu/gpu_codes.h"

// ---------------------------------------------------------------------------
// Vocabulary of the draw record and the resource table.

// Handle: 1-based index into the single table of buffers and textures; 0 is
// none. A destroyed handle's entry is reused, so every use checks it again.
inline constexpr std::uint32_t kGpuMaxResources = 4096;

// value, enumerator, name in logs, stored SDL format, block edge in texels,
// bytes per block.
#define TARN_GPU_FORMATS(X)                                                   \
  X(1, GPU_FORMAT_BGRA8, "BGRA8", SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM, 1, 4) \
  X(2, GPU_FORMAT_RGBA8, "RGBA8", SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM, 1, 4) \
  X(3, GPU_FORMAT_BGR8, "BGR8", SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM, 1, 4)   \
  X(4, GPU_FORMAT_BC1, "BC1/DXT1", SDL_GPU_TEXTUREFORMAT_BC1_RGBA_UNORM, 4, 8) \
  X(5, GPU_FORMAT_BC2, "BC2/DXT3", SDL_GPU_TEXTUREFORMAT_BC2_RGBA_UNORM, 4, 16) \
  X(6, GPU_FORMAT_BC3, "BC3/DXT5", SDL_GPU_TEXTUREFORMAT_BC3_RGBA_UNORM, 4, 16)

// BGR8 is stored as BGRA8: each upload of 3-byte pixels gains alpha 255.
enum GpuFormat : std::int32_t {
#define TARN_GPU_FORMAT_ENUM(value, name, log_name, sdl, block, block_bytes) name = value,
  TARN_GPU_FORMATS(TARN_GPU_FORMAT_ENUM)
#undef TARN_GPU_FORMAT_ENUM
};

// Any value other than 2 creates a vertex buffer.
enum GpuBufferKind : std::uint32_t { GPU_BUFFER_VERTEX = 1, GPU_BUFFER_INDEX = 2 };

// Blend factors for colour and alpha. Not Direct3D's order: its 3 and 5 and
// its 4 and 6 are exchanged here.
enum GpuBlend : std::uint32_t {
  GPU_BLEND_ZERO = 1,
  GPU_BLEND_ONE = 2,
  GPU_BLEND_SRC_ALPHA = 3,
  GPU_BLEND_INV_SRC_ALPHA = 4,
  GPU_BLEND_SRC_COLOR = 5,
  GPU_BLEND_INV_SRC_COLOR = 6,
  GPU_BLEND_DST_ALPHA = 7,
  GPU_BLEND_INV_DST_ALPHA = 8,
  GPU_BLEND_DST_COLOR = 9,
  GPU_BLEND_INV_DST_COLOR = 10,
};

#define TARN_GPU_CODE_ENUMERATOR(name, value) name = value,

enum GpuTexGen : std::uint32_t { TARN_GPU_TEXGENS(TARN_GPU_CODE_ENUMERATOR) };

// Counts per primitive: 3n, n+2 and 2n.
enum GpuPrimitive : std::uint32_t { GPU_TRIANGLE_LIST = 1, GPU_TRIANGLE_STRIP = 2, GPU_LINE_LIST = 3 };

// Direct3D's CULL numbering; 0 culls nothing, like 1.
enum GpuCull : std::uint32_t { GPU_CULL_NONE = 1, GPU_CULL_CLOCKWISE = 2, GPU_CULL_COUNTER_CLOCKWISE = 3 };

// Direct3D's CMPFUNC numbering.
enum GpuCompare : std::uint32_t {
  GPU_COMPARE_NEVER = 1,
  GPU_COMPARE_LESS = 2,
  GPU_COMPARE_EQUAL = 3,
  GPU_COMPARE_LESS_EQUAL = 4,
  GPU_COMPARE_GREATER = 5,
  GPU_COMPARE_NOT_EQUAL = 6,
  GPU_COMPARE_GREATER_EQUAL = 7,
  GPU_COMPARE_ALWAYS = 8,
};

enum GpuCombinerOp : std::uint32_t { TARN_GPU_COMBINER_OPS(TARN_GPU_CODE_ENUMERATOR) };
enum GpuCombinerArg : std::uint32_t { TARN_GPU_COMBINER_ARGS(TARN_GPU_CODE_ENUMERATOR) };

struct GpuDrawLight {
  std::int32_t type;  // 1 point, 2 spot, 3 directional
  float diffuse[4];
  float ambient[4];
  float position[3];   // world space
  float direction[3];  // world space
  float range;
  float attenuation[3];  // constant, linear, quadratic
};

struct GpuDrawSampler {
  std::uint32_t clamp;       // 1 clamp to edge, 0 repeat
  std::uint32_t point;       // 1 nearest magnification, 0 linear
  std::uint32_t mip_filter;  // 0 level 0 only, 1 nearest level, 2 linear
  float lod_bias;
  std::uint32_t min_filter;      // 1 point, 2 linear, 3 anisotropic
  std::uint32_t max_anisotropy;  // below 2 means 1
};

namespace tarn::gpu {

// The vs.1.1 interpreter's vocabulary: opcodes, input fetch types, register
// numbers and sizes.
enum GpuVsOp : std::uint32_t { TARN_GPU_VS_OPS(TARN_GPU_CODE_ENUMERATOR) };
#define TARN_GPU_VS_INPUT_ENUMERATOR(name, value, format) name = value,
enum GpuVsInputType : std::uint8_t { TARN_GPU_VS_INPUT_TYPES(TARN_GPU_VS_INPUT_ENUMERATOR) };
#undef TARN_GPU_VS_INPUT_ENUMERATOR
enum GpuVsRegister : std::uint32_t { TARN_GPU_VS_REGISTERS(TARN_GPU_CODE_ENUMERATOR) };
enum : std::uint32_t { TARN_GPU_VS_LIMITS(TARN_GPU_CODE_ENUMERATOR) };

enum : std::uint32_t { TARN_GPU_VS_ENCODING(TARN_GPU_CODE_ENUMERATOR) };

// Fetch type and byte offset of each vs.1.1 input register v0..v15. The
// type is the declaration type plus one (0 unused). Part of the pipeline
// key, so programs with the same layout share pipelines.
struct GpuVsInputLayout {
  std::uint8_t type[GPU_VS_INPUTS];
  std::uint16_t offset[GPU_VS_INPUTS];
};

// A decoded vs.1.1 program as the interpreter shader reads it; the first
// three fields are its uniform block byte for byte.
struct GpuVsProgram {
  std::uint32_t instructions[GPU_VS_MAX_INSTRUCTIONS][4];
  std::uint32_t input_types[GPU_VS_INPUTS];
  std::uint32_t info[4];  // word 0: the number of instructions
  GpuVsInputLayout layout;
};

// Declares input register v_n (0..15) of the program: its fetch type, and
// its byte offset in the vertex (kept only for a used input). 0 for an n
// outside 0..15, which changes nothing.
int gpu_vs_program_set_input(GpuVsProgram* program, std::uint32_t n, std::uint8_t type, std::uint16_t offset);

}  // namespace tarn::gpu

// One draw, by value. Zero-filled before it is filled, so zero is the meaning
// of every field a writer leaves alone; an absent vertex element has offset
// -1. "Carried" fields are traced but not applied.
struct GpuDraw {
  std::uint32_t vertex_buffer;
  std::uint32_t owns_vertex_buffer;  // the creator destroys it after the draw
  std::uint32_t stride;
  std::uint32_t first_vertex;
  std::uint32_t index_buffer;  // 0: not indexed
  std::uint32_t index32;
  std::uint32_t first_index;
  std::int32_t base_vertex;
  std::uint32_t primitive;
  std::uint32_t primitive_count;
  std::int32_t position_offset;  // negative: no position (refused)
  std::uint32_t pretransformed;  // x, y, z, 1/w in screen pixels
  std::uint32_t programmable;
  const tarn::gpu::GpuVsProgram* vs_program;  // null: fixed function, or vertices the CPU already ran
  const float (*vs_constants)[4];  // 256 registers
  std::int32_t diffuse_offset;
  std::int32_t specular_offset;
  std::int32_t uv_offset;
  std::int32_t normal_offset;
  float mvp[16];  // row-major, row vectors: world x view x projection
  float world[16];
  std::uint32_t lighting;
  std::uint32_t color_vertex;
  std::uint32_t normalize_normals;
  std::uint32_t diffuse_source;  // 0 material, 1 vertex diffuse, 2 vertex specular
  std::uint32_t ambient_source;
  std::uint32_t emissive_source;
  std::int32_t light_count;  // 0..8
  float global_ambient[4];
  float mat_diffuse[4];
  float mat_ambient[4];
  float mat_emissive[4];
  GpuDrawLight lights[8];
  std::uint32_t texture0;
  std::uint32_t tex0_width, tex0_height, tex0_format, tex0_levels, tex0_faces, tex0_uploads;  // traces only
  std::uint64_t tex0_level_mask;
  std::uint64_t tex0_hash;
  std::uint64_t tex0_revision;
  std::uint32_t tex0_described;
  std::uint32_t tex0_base_present;
  std::uint32_t texture_op;  // 0 turns stage 0 off; texture0 is then not looked at
  std::uint32_t texgen;
  float worldview[16];
  std::uint32_t texture_transform;  // coordinate count in the low byte, 256 projected
  float texture_matrix[16];
  std::uint32_t color_arg1, color_arg2;
  std::uint32_t alpha_op;  // 0: the same as texture_op
  std::uint32_t alpha_arg1, alpha_arg2;
  float tfactor[4];
  GpuDrawSampler sampler0;
  std::uint32_t texture1;  // 2D only
  std::uint32_t stage1_color_op;
  std::uint32_t stage1_color_arg1, stage1_color_arg2;
  std::uint32_t stage1_alpha_op;
  std::uint32_t stage1_alpha_arg1, stage1_alpha_arg2;
  std::uint32_t texgen1;
  std::uint32_t texture_transform1;
  float texture_matrix1[16];
  GpuDrawSampler sampler1;
  std::uint32_t blend;
  std::uint32_t src_blend, dst_blend;  // GpuBlend, checked only while blending
  std::uint32_t depth_test;
  std::uint32_t depth_write;
  std::uint32_t depth_func;
  std::uint32_t depth_bias;  // carried
  std::uint32_t stencil_enable, stencil_fail, stencil_depth_fail, stencil_pass, stencil_func, stencil_ref,
      stencil_mask, stencil_write_mask;  // carried
  std::uint32_t color_write_mask;        // carried
  std::uint32_t cull;
  std::uint32_t alpha_test;
  float alpha_ref;  // 0..1
};

int gpu_blend_supported(std::uint32_t blend);

// A counter other threads read without a lock.
using GpuCounter = std::atomic<std::uint64_t>;

// ---------------------------------------------------------------------------
// Device, window and frames.

// The pending clear of a frame's pass; flags are Direct3D's clear bits.
enum : std::uint32_t { GPU_CLEAR_COLOR = 1, GPU_CLEAR_DEPTH = 2, GPU_CLEAR_STENCIL = 4 };
struct GpuPassClear {
  std::uint32_t flags;
  float r, g, b, a;
  float depth;
  std::uint32_t stencil;
};

// Configures shadows from the player settings and creates the device once;
// 1 when a device exists afterwards.
int gpu_device_create();
// Claims the window's swapchain; null only releases the claimed one.
int gpu_device_attach_window(SDL_Window* window);
// Asked for a window at creation and at each frame begin while none is claimed.
void gpu_device_set_window_provider(SDL_Window* (*provider)());
// What draws over each presented frame (the host's overlay), given the
// frame's command buffer, its final texture and size and the window (null
// for headless frames), and what releases it with the device; a null
// overlay, or a null member, draws or releases nothing.
struct GpuOverlay {
  void (*render)(SDL_GPUDevice* device, SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* target, std::uint32_t width,
                 std::uint32_t height, SDL_Window* window);
  void (*shutdown)();
};
void gpu_device_set_overlay(const GpuOverlay* overlay);
void gpu_device_destroy();
// Returns once every submitted command buffer has finished; a no-op without a
// device. Called before exit(), which would otherwise destroy the driver's
// statics under its queue thread.
void gpu_device_wait_idle();
// These four, gpu_frames_presented, gpu_frame_limit_reached and
// gpu_device_frame_percentiles may be read from any thread.
int gpu_device_ready();
const char* gpu_device_backend();
void gpu_device_presentation_size(std::uint32_t* width, std::uint32_t* height);
void gpu_device_perf(std::uint64_t* sum_ns, std::uint64_t* min_ns, std::uint64_t* max_ns, std::uint64_t* end_submits,
                     std::uint64_t* intervals, const GpuCounter** histogram);
void gpu_device_frame_percentiles(std::uint64_t* p50, std::uint64_t* p95, std::uint64_t* p99, std::uint64_t* count);
// The game's logical back buffer; an open frame is ended first when the
// targets change. 0 on refusal.
int gpu_device_set_backbuffer_size(std::uint32_t width, std::uint32_t height);
void gpu_set_offscreen_target(SDL_GPUTexture* texture, std::uint32_t width, std::uint32_t height);
void gpu_device_report();

std::uint64_t gpu_frames_presented();
int gpu_frame_limit_reached();

int gpu_frame_begin();
void gpu_frame_end();
int gpu_frame_in_progress();
void gpu_frame_clear(std::uint32_t flags, float r, float g, float b, float a, float depth, std::uint32_t stencil);
void gpu_frame_bind_target(std::uint32_t index);
void gpu_frame_viewport(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height, float min_z,
                        float max_z);
void gpu_pass_begin();

int gpu_frame_command_acquire();
std::uint64_t gpu_frame_epoch();
std::uint64_t gpu_frame_epoch_closed();

SDL_GPUTextureFormat gpu_depth_format();
SDL_GPUTexture* gpu_depth_target(std::uint32_t width, std::uint32_t height);
void gpu_depth_forget();

// ---------------------------------------------------------------------------
// Resources: buffers and textures behind handles.

std::uint32_t gpu_buffer_create(std::uint32_t kind, std::uint32_t bytes);
int gpu_buffer_upload(std::uint32_t handle, std::uint32_t offset, const void* data, std::uint32_t bytes);
std::uint64_t gpu_buffer_serial(std::uint32_t handle);
void gpu_buffer_destroy(std::uint32_t handle);

std::uint32_t gpu_texture_create(std::uint32_t width, std::uint32_t height, GpuFormat format, std::uint32_t levels);
std::uint32_t gpu_texture_create_cube(std::uint32_t edge, GpuFormat format, std::uint32_t levels);
int gpu_texture_is_cube(std::uint32_t handle);
int gpu_texture_upload_face(std::uint32_t handle, std::uint32_t face, std::uint32_t level, const void* data,
                            std::uint32_t bytes);
int gpu_texture_upload(std::uint32_t handle, std::uint32_t level, const void* data, std::uint32_t bytes);
void gpu_texture_destroy(std::uint32_t handle);

void gpu_bgr8_to_bgra8(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t pixels);
std::uint32_t gpu_texture_level_bytes(GpuFormat format, std::uint32_t width, std::uint32_t height);
SDL_GPUTextureFormat gpu_texture_sdl_format(GpuFormat format);
const char* gpu_texture_format_name(GpuFormat format);
void gpu_texture_request_format_support_report();
void gpu_texture_flush_format_support_report();

// ---------------------------------------------------------------------------
// Draws.

// Draws one record into the open frame: 1 drawn (or skipped by the draw
// trace's filters), 0 refused with one line naming the cause.
int gpu_draw(const GpuDraw* draw);
// Read by the heartbeat from its own thread.
void gpu_draw_counts(std::uint64_t* drawn, std::uint64_t* refused);
void gpu_draw_report();
// Forces every pipeline's depth test off, for diagnosing occlusion.
void gpu_draw_diagnostic_disable_depth(int on);
std::uint64_t gpu_frame_draws_so_far();
// 1 when a programmable draw reached the backend in the frame that ended last.
int gpu_frame_had_programmable();

// Host timing totals and the upload counters; any pointer may be null.
void gpu_draw_perf(std::uint64_t* draw_ns, std::uint64_t* upload_ns, std::uint64_t* upload_alloc_ns,
                   std::uint64_t* upload_record_ns, std::uint64_t* staging_pages_created, std::uint64_t* uploads,
                   std::uint64_t* upload_batches);
// Releases the draw resources of the device.
void gpu_draw_shutdown();

// ---------------------------------------------------------------------------
// Off-screen and headless targets, read back synchronously as BGRA bytes.

int gpu_readback_texture_rgba(SDL_GPUDevice* device, SDL_GPUTexture* texture, std::uint32_t width,
                              std::uint32_t height, void* dst, std::uint32_t dst_bytes);
int gpu_offscreen_begin(std::uint32_t width, std::uint32_t height, float r, float g, float b, float a);
int gpu_offscreen_next_no_clear();
int gpu_offscreen_read(void* dst, std::uint32_t dst_bytes);
void gpu_offscreen_end();

// A non-zero size pins the headless target; otherwise it follows the back
// buffer (800 x 600 until one is set).
void gpu_device_headless(int on, std::uint32_t width, std::uint32_t height);
SDL_GPUTexture* gpu_headless_target();
int gpu_headless_active();
std::uint32_t gpu_headless_width();
std::uint32_t gpu_headless_height();
std::uint64_t gpu_headless_frames();
void gpu_headless_note_frame();
void gpu_headless_follow_backbuffer(std::uint32_t width, std::uint32_t height);
int gpu_device_headless_size(std::uint32_t* width, std::uint32_t* height, char* error, int error_size);
int gpu_device_headless_read(void* dst, std::uint32_t dst_bytes, std::uint32_t* width, std::uint32_t* height);

// ---------------------------------------------------------------------------
// Shadows, capture, timing and self-tests.

// Resolution 512, 1024, 2048 or 4096; anything else is 2048.
void gpu_shadow_configure(int enabled, unsigned resolution);

// Runs on the guest thread after every frame submission.
void gpu_capture_set_frame_observer(void (*observer)());

// The capture of the next finished frame, as the player sees it, on the
// guest thread between frames. A request answers 0 with the reason when
// refused; the result answers 1 done (BGRA rows top to bottom, valid until
// discard or the next capture), 0 pending, -1 failed or never requested
// (with the reason). Pixels are bounded by 16,777,216 per frame.
int gpu_capture_request(char* error, int size);
int gpu_capture_result(const std::uint8_t** pixels, std::uint32_t* width, std::uint32_t* height, char* error,
                       int size);
void gpu_capture_discard();

struct PresentLumaStats {
  double mean_luma;
  std::uint32_t max_channel;
  std::uint32_t samples;
  std::uint32_t nonblack;
};
// Luma of about 4096 sampled pixels of a BGRA image; all zero for none.
void present_luma_stats(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                        PresentLumaStats* out);

// 0 passed, 77 skipped, anything else the first failure's code.
int gpu_host_selftest();

namespace tarn::native {
struct PromptQuad;
}

namespace tarn::gpu {
// Draws one text batch's prompt quads into the open frame with the game's
// world x view x projection: atlas glyphs, then key-cap labels, as at most
// two draws. 1 drawn (or nothing to draw), 0 refused as a whole: no frame,
// a missing quad list or transform, more than 512 quads, or no resources.
int gpu_prompt_glyphs_render(const tarn::native::PromptQuad* quads, unsigned count, const float transform[16]);
// End of run: calls, quads drawn and refused, and frames with the resources.
void gpu_prompt_glyphs_report();
}  // namespace tarn::gpu

namespace tarn::gpu {

void gpu_frame_timing_reset();
// The heartbeat's two perf lines, from its own thread.
void gpu_frame_timing_report_interval();

// ---------------------------------------------------------------------------
// Shadow policy: which draws cast and receive, the light, and where the four
// cascades lie, from draw records alone. Matrices are 16 floats, row-major,
// used with row vectors (p' = p x M).

// out = a x b; out may be either input.
void gpu_matrix_multiply(const float a[16], const float b[16], float out[16]);

enum : unsigned { GPU_SHADOW_CASTER = 1, GPU_SHADOW_RECEIVER = 2 };
unsigned gpu_shadow_draw_roles(const GpuDraw* draw);

inline constexpr int kGpuShadowCascades = 4;

struct GpuShadowCascade {
  float light_view_proj[16];  // world to light clip: x, y in -1..1, z in 0..1
  float near_depth;           // camera depths of the cascade's start,
  float blend_start;          // of the start of its blend into the next,
  float far_depth;            // and of its split
  float width, height;        // the tile in world units
  float texel;                // world size of one texel
  float depth_range;          // length of the depth window in world units
  float compare_bias;         // one texel in light-clip depth units
  float normal_offset;        // 1.5 texels in world units
  float filter_scale;         // filter step of the lookup in texels, 1 to 1.5
};

struct GpuShadowFramePolicy {
  GpuShadowCascade cascades[kGpuShadowCascades];
  float unproject[16];   // camera clip to world
  float light_dir[3];    // unit, the way the light travels
  float depth_plane[4];  // camera depth of p is dot((p, 1), depth_plane)
  float near_depth, far_depth;
};

// From the first suitable lit draw of a frame, with tile the edge of one
// cascade tile in texels; 1 when a policy was made (out may be partly
// written otherwise).
int gpu_shadow_frame_policy(const GpuDraw* draw, unsigned tile, GpuShadowFramePolicy* out);
// The caster matrix of cascade c: the draw's world (or, for programmable
// draws whose positions are camera clip space, the unprojection) times the
// cascade's light view-projection.
void gpu_shadow_draw_matrix(const GpuShadowFramePolicy* policy, int cascade, const GpuDraw* draw, float out[16]);

}  // namespace tarn::gpu
