// The selector probe's evidence of one draw and the screen bounds its
// vertices cover.
#include <cmath>
#include <cstring>

#include "d3d8_selector_probe_internal.hpp"
#include "tarn/native/guest_memory.h"

namespace tarn::d3d8 {

namespace {

// Gathers what one draw hands the device and projects its vertices to a box on the screen.
// selector_evidence_build fills the record from the state and the request and has to run first,
// because the rest works from that record. locate turns an element number into a bounds-checked
// pointer into the vertex bytes, and both the bounds pass and selector_element_position go through
// it. Vertices and indices are not copied: the record points at guest memory and describes it only
// as it stands at that moment.
constexpr std::uint32_t kShaderHandleBase = 0xF0000000u;

const std::uint8_t* view(std::uint32_t guest, std::uint32_t bytes) {
  if (!guest || !guest_memory_is_readable(guest, bytes)) return nullptr;
  return static_cast<const std::uint8_t*>(guest_host_ptr(guest));
}

// Pretransformed positions are x, y, z and rhw; others are x, y and z.
std::uint32_t position_bytes(const D3D8SelectorDrawEvidence* ev) { return ev->draw.pretransformed ? 16 : 12; }

enum class Vertex { kRead, kOutOfRange };

// Element e's vertex: *at its position bytes, or out of range.
Vertex locate(const D3D8SelectorDrawEvidence* ev, std::uint64_t e, const std::uint8_t** at) {
  const D3D8DrawRequest& r = ev->request;
  std::uint64_t vertex;
  // With start_index 6 and 16-bit indices, element 2 is slot 8 and needs 18 index bytes; an index
  // of 5 over base 100 then gives vertex 105.
  if (r.index_buffer) {
    std::uint32_t size = r.index_32bit ? 4 : 2;
    std::uint64_t slot = std::uint64_t{r.start_index} + e;
    if (!ev->indices || (slot + 1) * size > r.index_bytes) return Vertex::kOutOfRange;
    std::uint32_t index = 0;
    // A 16-bit index fills only the low half of the zeroed word, which relies on a little-endian
    // host.
    std::memcpy(&index, ev->indices + slot * size, size);
    vertex = std::uint64_t{index} + r.base_vertex_index;
  } else {
    vertex = std::uint64_t{r.start_vertex} + e;
  }
  std::uint64_t offset = vertex * ev->draw.stride + ev->position_offset;
  // Vertex 105 at stride 24 and position offset 0 starts at 2520, so 12 position bytes need a
  // vertex_bytes of at least 2532.
  if (vertex > 0xFFFFFFFFu || offset + position_bytes(ev) > r.vertex_bytes) return Vertex::kOutOfRange;
  *at = ev->vertices + offset;
  return Vertex::kRead;
}

// Programmable draws are excluded, as no mvp is built for them.
bool projectable(const D3D8SelectorDrawEvidence* ev) {
  return ev->vertices && ev->layout_valid && ev->draw.stride && !ev->draw.programmable &&
         ev->position_offset + position_bytes(ev) <= ev->draw.stride;
}

}  // namespace

int d3d8_selector_transformed_bounds(const D3D8SelectorDrawEvidence* ev, D3D8SelectorBounds* out) {
  *out = {};
  // Clamped so that the 32-bit counters cannot wrap: each element adds to exactly one of used,
  // behind and out_of_range.
  std::uint64_t elements = ev->elements > 0xFFFFFFFFu ? 0xFFFFFFFFu : ev->elements;
  out->elements_requested = static_cast<std::uint32_t>(elements);
  if (!projectable(ev)) {
    out->unavailable = out->elements_requested;
    return 0;
  }
  D3D8Viewport vp = {0, 0, ev->viewport_width, ev->viewport_height, 0, 1};
  if (ev->state && ev->state->viewport_set) vp = ev->state->viewport;
  const float* m = ev->draw.mvp;
  for (std::uint64_t e = 0; e < elements; ++e) {
    const std::uint8_t* at = nullptr;
    if (locate(ev, e, &at) != Vertex::kRead) {
      ++out->out_of_range;
      continue;
    }
    float p[3];
    std::memcpy(p, at, sizeof p);
    double screen[3] = {p[0], p[1], p[2]};
    if (!ev->draw.pretransformed) {
      double c[4];
      for (int i = 0; i < 4; ++i) {
        // Row vector times matrix, so the translation sits in m[12] to m[14].
        c[i] = double{p[0]} * m[i] + double{p[1]} * m[4 + i] + double{p[2]} * m[8 + i] + double{m[12 + i]};
      }
      // Dividing by a w of zero or less would give a mirrored or infinite point.
      if (c[3] <= 1e-6) {
        ++out->behind;
        continue;
      }
      // In a 640x480 viewport at the origin, x/w = 0.5 lands at 480 and y/w = 0.5 at 120, since y
      // runs downwards on screen.
      screen[0] = (c[0] / c[3] + 1) * 0.5 * vp.width + vp.x;
      screen[1] = (1 - c[1] / c[3]) * 0.5 * vp.height + vp.y;
      screen[2] = c[2] / c[3] * (double{vp.max_z} - vp.min_z) + vp.min_z;
      if (!vp.width || !vp.height || !std::isfinite(screen[0]) || !std::isfinite(screen[1]) ||
          !std::isfinite(screen[2])) {
        ++out->out_of_range;
        continue;
      }
    }
    float s[3] = {static_cast<float>(screen[0]), static_cast<float>(screen[1]), static_cast<float>(screen[2])};
    // The first usable vertex seeds the box; starting from zeros would stretch it to the origin.
    if (!out->elements_used) {
      out->min_x = out->max_x = s[0];
      out->min_y = out->max_y = s[1];
      out->min_z = out->max_z = s[2];
    }
    out->min_x = std::fmin(out->min_x, s[0]);
    out->min_y = std::fmin(out->min_y, s[1]);
    out->min_z = std::fmin(out->min_z, s[2]);
    out->max_x = std::fmax(out->max_x, s[0]);
    out->max_y = std::fmax(out->max_y, s[1]);
    out->max_z = std::fmax(out->max_z, s[2]);
    ++out->elements_used;
  }
  out->valid = out->elements_used > 0;
  return static_cast<int>(out->valid);
}

}  // namespace tarn::d3d8

namespace tarn::d3d8::detail {

const std::uint8_t* selector_element_position(const D3D8SelectorDrawEvidence* ev, std::uint64_t e) {
  const std::uint8_t* at = nullptr;
  if (!ev->vertices || !ev->layout_valid || !ev->draw.stride) return nullptr;
  return locate(ev, e, &at) == Vertex::kRead ? at : nullptr;
}

void selector_evidence_build(const D3D8State* s, const D3D8DrawRequest* r, std::uint64_t frame,
                             D3D8SelectorDrawEvidence* ev) {
  std::memset(ev, 0, sizeof *ev);
  ev->request = *r;
  ev->state = s;
  std::uint32_t format = s ? s->vertex_shader : 0;
  D3D8VertexLayout layout = {};
  // Values above the base are shader handles, not FVF codes, so no layout is decoded from them.
  bool programmable = format > kShaderHandleBase;
  ev->layout_valid = !programmable && s && d3d8_fvf_layout(format, &layout) ? 1 : 0;
  // A stride given by the request wins over the FVF's own; 0 rules out any projection.
  ev->draw.stride = r->vertex_stride ? r->vertex_stride : ev->layout_valid ? layout.stride : 0;
  ev->draw.pretransformed = ev->layout_valid ? layout.pretransformed : 0;
  ev->draw.programmable = programmable ? 1 : 0;
  if (ev->layout_valid) d3d8_combine_transform(s, ev->draw.mvp);
  ev->vertices = view(r->vertex_guest, r->vertex_bytes);
  ev->indices = view(r->index_guest, r->index_bytes);
  ev->elements = d3d8_element_count(r->primitive_type, r->primitive_count);
  ev->position_offset = 0;
  ev->viewport_width = s ? s->viewport.width : 0;
  ev->viewport_height = s ? s->viewport.height : 0;
  // Copied by value, since the next world matrix call rewrites the shared record.
  ev->world = *d3d8_selector_world_evidence();
  ev->frame = frame;
}

}  // namespace tarn::d3d8::detail
