// Button-prompt glyph quads: the atlas, the key-cap label sheet and one
// vertex buffer, made at a frame begin and kept until the device goes; each
// batch of queued quads becomes at most two ordinary draws into the open
// frame, atlas glyphs first.
#include <cstring>

#include "gpu_internal.hpp"
#include "tarn/gpu/prompt_atlas.h"
#include "tarn/log.h"
#include "tarn/ui/prompt_quads.h"

namespace {

using tarn::native::PromptQuad;
namespace atlas = tarn::gpu::prompt_atlas;

struct GlyphVertex {
  float x, y, z;
  std::uint32_t colour;
  float u, v;
};
static_assert(sizeof(GlyphVertex) == 24);

constexpr std::uint32_t kMaxQuads = 512;
constexpr std::uint32_t kQuadBytes = 6 * sizeof(GlyphVertex);
constexpr std::uint32_t kVertexBytes = kMaxQuads * kQuadBytes;
static_assert(kVertexBytes == 73728);

std::uint32_t g_atlas = 0, g_sheet = 0, g_vertices = 0;
bool g_sheet_uploaded = false;  // until then no generation is on the GPU
std::uint64_t g_sheet_generation = 0;
tarn::gpu::detail::PromptGlyphCounters g_count{};
// Built here for every call, so a batch allocates nothing.
GlyphVertex g_staged[kMaxQuads * 6];

bool ready() { return g_atlas && g_sheet && g_vertices; }

void release() {
  if (g_vertices) gpu_buffer_destroy(g_vertices);
  if (g_sheet) gpu_texture_destroy(g_sheet);
  if (g_atlas) gpu_texture_destroy(g_atlas);
  g_atlas = g_sheet = g_vertices = 0;
  g_sheet_uploaded = false;
  g_sheet_generation = 0;
}

void create() {
  g_atlas = gpu_texture_create(atlas::kWidth, atlas::kHeight, GPU_FORMAT_RGBA8, 1);
  if (g_atlas && !gpu_texture_upload(g_atlas, 0, tarn_prompt_atlas, atlas::kBytes)) {
    gpu_texture_destroy(g_atlas);
    g_atlas = 0;
  }
  g_sheet = gpu_texture_create(tarn::native::kKeycapSheetWidth, tarn::native::kKeycapSheetHeight, GPU_FORMAT_RGBA8, 1);
  g_vertices = gpu_buffer_create(GPU_BUFFER_VERTEX, kVertexBytes);
}

// Two triangles from the quad's corners; the bottom-origin v is flipped for
// the top-down textures.
void stage_quad(const PromptQuad& q, GlyphVertex* out) {
  const GlyphVertex tl{q.x0, 0, q.y0, q.colour, q.u0, 1 - q.v1}, tr{q.x1, 0, q.y0, q.colour, q.u1, 1 - q.v1},
      br{q.x1, 0, q.y1, q.colour, q.u1, 1 - q.v0}, bl{q.x0, 0, q.y1, q.colour, q.u0, 1 - q.v0};
  out[0] = tl, out[1] = tr, out[2] = br, out[3] = tl, out[4] = br, out[5] = bl;
}

GpuDraw glyph_draw(std::uint32_t texture, std::uint32_t first_quad, std::uint32_t quads, const float transform[16]) {
  GpuDraw d{};
  d.vertex_buffer = g_vertices;
  d.stride = sizeof(GlyphVertex);
  d.primitive = GPU_TRIANGLE_LIST;
  d.primitive_count = 2 * quads;
  d.first_vertex = 6 * first_quad;
  d.position_offset = 0;
  d.diffuse_offset = 12;
  d.uv_offset = 16;
  d.normal_offset = -1;
  d.specular_offset = -1;  // the glyph vertex has none
  std::memcpy(d.mvp, transform, sizeof d.mvp);
  d.texture0 = texture;
  d.texture_op = GPU_OP_MODULATE;
  d.alpha_op = GPU_OP_MODULATE;
  d.sampler0.clamp = 1;
  d.blend = 1;
  d.src_blend = GPU_BLEND_SRC_ALPHA;
  d.dst_blend = GPU_BLEND_INV_SRC_ALPHA;
  d.depth_func = GPU_COMPARE_ALWAYS;
  d.cull = GPU_CULL_NONE;
  return d;
}

// Uploads the label sheet when its generation is not the one on the GPU;
// false when the upload failed.
bool sheet_current() {
  std::uint64_t generation = 0;
  const std::uint8_t* sheet = tarn::native::keycap_label_sheet(&generation);
  if (g_sheet_uploaded && generation == g_sheet_generation) return true;
  if (!sheet || !gpu_texture_upload(g_sheet, 0, sheet, tarn::native::kKeycapSheetBytes)) return false;
  g_sheet_uploaded = true;
  g_sheet_generation = generation;
  ++g_count.sheet_uploads;
  return true;
}

// Why a whole batch was refused; each is logged once per run.
enum Refusal { kMissingInput, kTooMany, kNotReady, kNoFrame, kSheetUpload, kVertexUpload, kDraw, kRefusals };
constexpr const char* kRefusalText[kRefusals] = {
    "it came without its quads or its transform",
    "it holds more than 512 quads",
    "the atlas, label sheet or vertex buffer does not exist",
    "no frame is open",
    "the key-cap label sheet could not be uploaded",
    "its vertices could not be uploaded",
    "one of its draws was refused",
};
bool g_refusal_logged[kRefusals] = {};

int refuse(unsigned count, Refusal why) {
  g_count.refused += count;
  if (!g_refusal_logged[why]) {
    g_refusal_logged[why] = true;
    tarn_log_error(
        "prompt GPU: a batch of %u quad(s) was refused because %s; later batches refused for this reason "
        "are only counted.\n",
        count, kRefusalText[why]);
  }
  return 0;
}

}  // namespace

namespace tarn::gpu {

void gpu_prompt_glyphs_frame_begin() {
  tarn::native::prompt_quads_reset();
  if (!ready() && detail::device()) {
    create();
    if (!ready()) {
      release();
      tarn_log_error(
          "prompt GPU: atlas, label sheet or vertex-buffer creation failed; native prompt batches will be refused.\n");
      return;
    }
  }
  if (!ready()) return;
  ++g_count.ready_frames;
  // Labels lettered since the last upload; the sheet of no label waits for
  // a batch that draws one.
  std::uint64_t generation = 0;
  tarn::native::keycap_label_sheet(&generation);
  if (generation != 0) sheet_current();
}

void gpu_prompt_glyphs_shutdown() { release(); }

int gpu_prompt_glyphs_render(const tarn::native::PromptQuad* quads, unsigned count, const float transform[16]) {
  ++g_count.calls;
  if (count == 0) return 1;
  if (!quads || !transform) return refuse(count, kMissingInput);
  if (count > kMaxQuads) return refuse(count, kTooMany);
  if (!ready()) return refuse(count, kNotReady);
  if (!gpu_frame_in_progress()) return refuse(count, kNoFrame);

  std::uint32_t atlas_quads = 0;
  for (unsigned i = 0; i < count; ++i) atlas_quads += quads[i].source == 0;
  std::uint32_t atlas_at = 0, label_at = atlas_quads;
  for (unsigned i = 0; i < count; ++i) stage_quad(quads[i], &g_staged[6 * (quads[i].source ? label_at++ : atlas_at++)]);

  // A label lettered since the frame began is uploaded before it is drawn.
  const std::uint32_t labels = count - atlas_quads;
  if (labels && !sheet_current()) return refuse(count, kSheetUpload);
  if (!gpu_buffer_upload(g_vertices, 0, g_staged, count * kQuadBytes)) return refuse(count, kVertexUpload);
  if (atlas_quads) {
    GpuDraw d = glyph_draw(g_atlas, 0, atlas_quads, transform);
    if (!gpu_draw(&d)) return refuse(count, kDraw);
  }
  if (labels) {
    GpuDraw d = glyph_draw(g_sheet, atlas_quads, labels, transform);
    if (!gpu_draw(&d)) return refuse(count, kDraw);
  }
  g_count.drawn += count;
  return 1;
}

void gpu_prompt_glyphs_report() {
  tarn_log_info(
      "  Prompt GPU: %lu text-boundary call(s), %lu glyph quad(s) submitted, %lu refused; resources ready at %lu frame "
      "begin(s)\n",
      g_count.calls, g_count.drawn, g_count.refused, g_count.ready_frames);
  if (!g_count.calls) {
    tarn_log_info(
        "        ZERO text-boundary calls -- the engine override never ran; this says nothing about atlas "
        "pixels.\n");
  }
}

}  // namespace tarn::gpu

namespace tarn::gpu::detail {

PromptGlyphCounters prompt_glyph_counters() { return g_count; }

void prompt_glyph_counters_reset() {
  g_count = {};
  for (bool& logged : g_refusal_logged) logged = false;
}

std::uint32_t prompt_glyph_resource(int which) { return which == 0 ? g_atlas : which == 1 ? g_sheet : g_vertices; }

GpuDraw prompt_glyph_draw(std::uint32_t texture, std::uint32_t first_quad, std::uint32_t quads,
                          const float transform[16]) {
  return glyph_draw(texture, first_quad, quads, transform);
}

}  // namespace tarn::gpu::detail
