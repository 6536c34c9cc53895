// The device's draw methods: each collects the bindings into a draw
// request, has it translated, submits the built draw and releases what it
// owns. A refusal by the GPU backend still answers D3D_OK; it shows only in
// the counts.
#include "d3d8_device_internal.hpp"
#include "d3d8_draw_internal.hpp"
#include "d3d8_internal.hpp"
#include "tarn/d3d8/d3d8_resource.h"
#include "tarn/gpu/gpu.h"
#include "tarn/log.h"
#include "tarn/native/guest_memory.h"

namespace tarn::d3d8 {

namespace {

using detail::device_record;

// Holds the inline vertices of DrawPrimitiveUP and is kept from call to call, until
// d3d8_draw_methods_reset gives it up.
detail::GrowingBuffer g_up = {};

// Address 0 stands for an empty binding and gives null without a lookup.
D3D8Object* object_at(std::uint32_t guest) { return guest ? d3d8_object_from_guest(guest) : nullptr; }

// 1 filled, 0 when stream 0 is required and nothing is bound there.
int fill_request(D3D8DrawRequest* r, std::uint32_t type, std::uint32_t count, int indexed, int need_stream0) {
  const D3D8State& s = device_record().state;
  D3D8Object* stream0 = object_at(s.stream[0].buffer);
  D3D8Object* indices = indexed ? object_at(s.index_buffer) : nullptr;
  D3D8Object* texture0 = object_at(s.texture[0]);
  *r = {};
  r->texture0_guest = s.texture[0];
  // need_stream0 is 1 for draws from bound vertices and 0 for DrawPrimitiveUP, which brings its
  // own. On this refusal the request is only partly filled, so the caller must not submit it.
  if (need_stream0 && !stream0) {
    tarn_log_error("d3d8: a draw with no vertex buffer on stream 0.\n");
    return 0;
  }
  if (stream0) {
    d3d8_resource_note_drawn(stream0);
    r->vertex_buffer = d3d8_resource_buffer(stream0);
    r->vertex_guest = d3d8_resource_guest_bytes(stream0);
    r->vertex_bytes = d3d8_resource_bytes(stream0);
    r->vertex_stride = s.stream[0].stride;
  }
  if (indices) {
    d3d8_resource_note_drawn(indices);
    r->index_buffer = d3d8_resource_buffer(indices);
    r->index_32bit = static_cast<std::uint32_t>(d3d8_resource_index_is_32bit(indices));
    r->index_guest = d3d8_resource_guest_bytes(indices);
    r->index_bytes = d3d8_resource_bytes(indices);
  }
  r->texture0 = d3d8_texture_stage_resolve(0, s.texture[0]);
  r->texture1 = d3d8_texture_stage_resolve(1, s.texture[1]);
  if (texture0) d3d8_resource_texture_provenance(texture0, &r->texture0_provenance);
  r->primitive_type = type;
  r->primitive_count = count;
  return 1;
}

// Sets the guest's return value on both paths, so callers make this their last step.
void translate_and_submit(VexmCpu* cpu, const D3D8DrawRequest& r) {
  GpuDraw draw;
  if (!d3d8_build_draw(&device_record().state, &r, &draw)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  if (gpu_draw(&draw)) ++device_record().draws;
  // Release has to follow gpu_draw, which still needs the draw, and it runs whether or not the
  // backend accepted it.
  d3d8_release_draw(&draw);
  d3d8_ret(cpu, D3D8_OK);
}

}  // namespace

void d3d8_dev_DrawPrimitive(D3D8Object*, VexmCpu* cpu) {
  D3D8DrawRequest r;
  if (!fill_request(&r, d3d8_arg(cpu, 0), d3d8_arg(cpu, 2), 0, 1)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  r.start_vertex = d3d8_arg(cpu, 1);
  translate_and_submit(cpu, r);
}

void d3d8_dev_DrawIndexedPrimitive(D3D8Object*, VexmCpu* cpu) {
  D3D8DrawRequest r;
  if (!fill_request(&r, d3d8_arg(cpu, 0), d3d8_arg(cpu, 4), 1, 1)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  // fill_request returns 1 even when no index buffer is bound and leaves the handle at 0, so the
  // refusal has to happen here.
  if (!r.index_buffer) {
    tarn_log_error("d3d8: DrawIndexedPrimitive with no index buffer bound.\n");
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  r.start_index = d3d8_arg(cpu, 3);
  // In D3D8 the base vertex is not an argument of the draw; SetIndices supplies it, so it is taken
  // from the device state.
  r.base_vertex_index = device_record().state.base_vertex_index;
  r.min_index = d3d8_arg(cpu, 1);
  r.num_vertices = d3d8_arg(cpu, 2);
  translate_and_submit(cpu, r);
}

void d3d8_dev_DrawPrimitiveUP(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t type = d3d8_arg(cpu, 0), count = d3d8_arg(cpu, 1), data = d3d8_arg(cpu, 2), stride = d3d8_arg(cpu, 3);
  if (!data) {
    d3d8_guest_ptr(data, 1, "inline vertex data", D3D8Use::reads);
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  if (!stride) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  if (type < kD3D8PointList || type > kD3D8TriangleFan) {
    tarn_log_error("d3d8: DrawPrimitiveUP primitive type %u is outside D3D8's 1..6 range.\n", type);
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  std::uint64_t vertices = d3d8_element_count(type, count);
  if (vertices > 0xFFFFFFFFu) {
    tarn_log_error("d3d8: DrawPrimitiveUP vertex count overflow for %u primitive(s) of type %u.\n", count, type);
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  // Both factors fit in 32 bits, so the 64-bit product cannot overflow. With 0x10000000 vertices
  // of stride 32 it is 0x200000000, whose low 32 bits are 0; without the check below, the cast
  // would turn that into an empty upload.
  std::uint64_t bytes = vertices * stride;
  if (bytes > 0xFFFFFFFFu) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  auto size = static_cast<std::uint32_t>(bytes);
  // The guest's bytes are read whole, so all of them must be guest memory.
  const void* host = d3d8_guest_ptr(data, size ? size : 1, "inline vertex data", D3D8Use::reads);
  if (!host) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  if (!detail::growing_buffer_reserve(&g_up, GPU_BUFFER_VERTEX, size, 1) ||
      !detail::growing_buffer_upload(&g_up, host, size)) {
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  D3D8DrawRequest r;
  // With need_stream0 at 0 this returns 1, so the result can be ignored. It may copy a bound
  // stream 0 into the request, so the four vertex fields must be set after it, or the draw would
  // read the bound buffer instead of the inline data.
  fill_request(&r, type, count, 0, 0);
  r.vertex_buffer = g_up.handle;
  r.vertex_guest = data;
  r.vertex_bytes = size;
  r.vertex_stride = stride;
  translate_and_submit(cpu, r);
}

void d3d8_draw_methods_reset() {
  // The buffer is destroyed only while the backend still reports the serial stored with the
  // handle. On a mismatch the handle no longer stands for this buffer, so it is just forgotten.
  if (g_up.handle && gpu_buffer_serial(g_up.handle) == g_up.serial) gpu_buffer_destroy(g_up.handle);
  detail::growing_buffer_forget(&g_up);
}

// Neither pointer may be null. The handle is only lent: g_up keeps ownership, and a reset can
// destroy the buffer.
void d3d8_draw_up_buffer(std::uint32_t* handle, std::uint32_t* bytes) {
  *handle = g_up.handle;
  *bytes = g_up.bytes;
}

}  // namespace tarn::d3d8
