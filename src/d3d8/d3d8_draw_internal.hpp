// What the draw translation's files share.
#pragma once

#include <cstdint>

#include "tarn/d3d8/d3d8_draw.h"

namespace tarn::d3d8::detail {

void fvf_report();
// Transform which of the mirror, or the identity when never set.
void transform_or_identity(const D3D8State* state, std::uint32_t which, float out[16]);
// The value of a render or stage state, or fallback when never set.
inline std::uint32_t render_or(const D3D8State* s, std::uint32_t which, std::uint32_t fallback) {
  return s->render[which].set ? s->render[which].value : fallback;
}
inline std::uint32_t stage_or(const D3D8State* s, std::uint32_t stage, std::uint32_t type, std::uint32_t fallback) {
  return s->stage[stage][type].set ? s->stage[stage][type].value : fallback;
}

// A GPU buffer kept across draws that only grows. It remembers the content
// serial of its last write, so a handle the backend destroyed with its
// device (and may have handed out again) is forgotten, never written.
struct GrowingBuffer {
  std::uint32_t handle;
  std::uint32_t bytes;
  std::uint64_t serial;
};
// Room for need bytes, in a buffer of at least minimum bytes: 1, or 0 when
// no buffer could be made (capacity 0).
int growing_buffer_reserve(GrowingBuffer* b, std::uint32_t kind, std::uint32_t need, std::uint32_t minimum);
int growing_buffer_upload(GrowingBuffer* b, const void* data, std::uint32_t bytes);
void growing_buffer_forget(GrowingBuffer* b);

// The three indices of each triangle of a fan the range check passed:
// 3 x primitive_count words into out.
void fan_indices(const D3D8DrawRequest* r, std::uint32_t* out);
void fan_buffer(std::uint32_t* handle, std::uint32_t* bytes);

struct DrawCounts {
  std::uint64_t primitive_refusals, format_refusals, fans, fan_triangles, multistage;
  int most_extra;
};
DrawCounts draw_counts();

}  // namespace tarn::d3d8::detail
