// The device's three binding setters: each binding that names a host
// object holds exactly one reference on it, so the guest may release its
// own and keep drawing.
#include "d3d8_device_internal.hpp"
#include "d3d8_internal.hpp"
#include "tarn/log.h"

namespace tarn::d3d8 {

namespace {

// The new object gains its reference before the old one loses its own, so
// an object held only by the binding survives being rebound to itself.
void rebind(std::uint32_t& slot, std::uint32_t now) {
  if (now == slot) return;
  if (now) {
    if (D3D8Object* o = d3d8_object_from_guest(now)) d3d8_object_addref(o);
  }
  if (slot) {
    if (D3D8Object* o = d3d8_object_from_guest(slot)) d3d8_object_release(o);
  }
  slot = now;
}

// SetStreamSource and SetIndices alike: 0 unbinds, a non-object other than
// the current binding is refused, and the extra value is stored.
void bind_buffer(VexmCpu* cpu, const char* method, std::uint32_t& slot, std::uint32_t buffer, std::uint32_t& extra,
                 std::uint32_t value) {
  if (buffer && buffer != slot && !d3d8_object_from_guest(buffer)) {
    tarn_log_error("d3d8: %s was given 0x%08x, which is not a buffer this host made.\n", method, buffer);
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  rebind(slot, buffer);
  extra = value;
  d3d8_ret(cpu, D3D8_OK);
}

}  // namespace

void d3d8_dev_SetTexture(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t stage = d3d8_arg(cpu, 0), texture = d3d8_arg(cpu, 1);
  if (stage >= kD3D8Stages) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  std::uint32_t& slot = d3d8_device_state()->texture[stage];
  if (texture && texture != slot && !d3d8_object_from_guest(texture)) {
    tarn_log_error("d3d8: SetTexture(%u, 0x%08x) -- that is not a texture this host made.\n", stage, texture);
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  rebind(slot, texture);
  d3d8_ret(cpu, D3D8_OK);
}

void d3d8_dev_SetStreamSource(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t stream = d3d8_arg(cpu, 0);
  if (stream >= kD3D8Streams) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  D3D8Stream& s = d3d8_device_state()->stream[stream];
  bind_buffer(cpu, "SetStreamSource", s.buffer, d3d8_arg(cpu, 1), s.stride, d3d8_arg(cpu, 2));
}

void d3d8_dev_SetIndices(D3D8Object*, VexmCpu* cpu) {
  D3D8State* state = d3d8_device_state();
  bind_buffer(cpu, "SetIndices", state->index_buffer, d3d8_arg(cpu, 0), state->base_vertex_index, d3d8_arg(cpu, 1));
}

void d3d8_bound_objects_snapshot(D3D8BoundObjects* out, const D3D8State* state) {
  out->index_buffer = state->index_buffer;
  for (std::uint32_t i = 0; i < kD3D8Streams; ++i) out->stream[i] = state->stream[i].buffer;
  for (std::uint32_t i = 0; i < kD3D8Stages; ++i) out->texture[i] = state->texture[i];
}

void d3d8_bound_objects_follow(D3D8State* state, const D3D8BoundObjects* before) {
  auto follow = [](std::uint32_t& slot, std::uint32_t old) {
    std::uint32_t applied = slot;
    slot = old;
    rebind(slot, applied);
  };
  follow(state->index_buffer, before->index_buffer);
  for (std::uint32_t i = 0; i < kD3D8Streams; ++i) follow(state->stream[i].buffer, before->stream[i]);
  for (std::uint32_t i = 0; i < kD3D8Stages; ++i) follow(state->texture[i], before->texture[i]);
}

}  // namespace tarn::d3d8
