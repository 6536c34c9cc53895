// The methods the guest calls per draw or per buffer update, completed in
// place: translated code calls their slot's host body (still dispatch, with
// all its checks) instead of leaving to the dispatch loop.
#include <cstring>
#include <initializer_list>

#include "d3d8_internal.hpp"
#include "tarn/log.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/leaves.h"
#include "tarn/native/thunks.h"

namespace {

constexpr const char* kDeviceLeaves[] = {
    "SetTransform",      "GetTransform",         "SetViewport",          "GetViewport",     "SetMaterial",
    "SetLight",          "LightEnable",          "SetRenderState",       "GetRenderState",  "SetTexture",
    "GetTextureStageState", "SetTextureStageState", "DrawPrimitive",     "DrawIndexedPrimitive", "DrawPrimitiveUP",
    "SetVertexShader",   "GetVertexShader",      "SetVertexShaderConstant", "SetStreamSource", "SetIndices",
    "SetPixelShader"};
static_assert(sizeof kDeviceLeaves / sizeof kDeviceLeaves[0] == 21);

constexpr const char* kBufferLeaves[] = {"Lock", "Unlock"};

bool g_installed = false;

}  // namespace

namespace tarn::d3d8 {

namespace detail {

// The first slot of iface's vtable whose thunk carries the name.
void complete_in_place(D3D8IfaceId iface, const char* method) {
  std::uint32_t vtable = d3d8_iface_vtable(iface);
  for (int i = 0; i < d3d8_iface_method_count(iface); ++i) {
    std::uint32_t thunk = guest_read32(vtable + 4u * static_cast<std::uint32_t>(i));
    const char* name = x86_thunk_name(thunk, nullptr);
    if (name && std::strcmp(name, method) == 0) {
      x86_register_thunk_leaf(thunk);
      return;
    }
  }
  tarn_log_fatal("d3d8: %s has no method %s to complete in place; not continuing.\n", d3d8_iface_name(iface), method);
}

}  // namespace detail

void d3d8_leaf_methods_install() {
  if (g_installed) return;
  g_installed = true;
  for (const char* m : kDeviceLeaves) detail::complete_in_place(D3D8_IDirect3DDevice8, m);
  for (D3D8IfaceId buffer : {D3D8_IDirect3DVertexBuffer8, D3D8_IDirect3DIndexBuffer8}) {
    for (const char* m : kBufferLeaves) detail::complete_in_place(buffer, m);
  }
}

}  // namespace tarn::d3d8
