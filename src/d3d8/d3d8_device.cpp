// The device: creation and teardown, the scene methods that drive the GPU
// frame, the mirror setters, resources, gamma, vertex-shader methods with
// their two censuses, live resolution and the device's reports.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "d3d8_abi.hpp"
#include "d3d8_device_internal.hpp"
#include "d3d8_internal.hpp"
#include "tarn/d3d8/d3d8_draw.h"
#include "tarn/gpu/gpu.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"
#include "tarn/native/thunks.h"
#include "tarn/native/user32.h"

namespace tarn::d3d8 {

namespace detail {
namespace {
// One record serves the process. d3d8_device_create zeroes and fills it, the device object carries
// its address as context, and the methods here reach it through device_record(), not through their
// first argument.
DeviceRecord g_record;
}
DeviceRecord& device_record() { return g_record; }
}  // namespace detail

namespace {

using detail::device_record;
using detail::store32;

// D3DCREATE_SOFTWARE_VERTEXPROCESSING; 0x40 is the hardware flag.
constexpr std::uint32_t kSoftwareVertexProcessing = 0x20;
constexpr std::uint32_t kUsageRenderTarget = 1, kUsageDepthStencil = 2;
constexpr std::uint32_t kPoolSystemMem = 2;
constexpr std::uint32_t kTextureMemory = 0x10000000;
// Splits SetVertexShader values: anything above is a shader handle, the rest is an FVF code. The
// comparisons are strict, so 0xF0000000 itself counts as an FVF code.
constexpr std::uint32_t kShaderHandleBase = 0xF0000000;

bool g_created = false;
D3D8Object* g_device = nullptr;
D3D8Object* g_back_buffer = nullptr;
// Starts as the same object as g_back_buffer; SetRenderTarget compares the two pointers to tell
// whether drawing goes to the back buffer.
D3D8Object* g_render_target = nullptr;
D3D8Object* g_depth = nullptr;
bool g_curved_logged = false;
int g_caps_dumps = 0;
// A Clear made while no frame is open (before BeginScene, or after Present)
// waits for the next frame to open; a later one replaces it.
bool g_clear_waits = false;
GpuPassClear g_waiting_clear{};

// What a live resize changes: the record's parameters and state, and the surfaces that follow the
// back buffer size. The pointers are borrowed, so they are cleared at teardown. A null params
// means nothing is bound; a null depth means the device has no automatic depth surface.
struct LiveBinding {
  D3D8PresentParameters* params;
  D3D8Surface* back_buffer;
  D3D8Surface* depth;
  D3D8State* state;
} g_live = {};

constexpr int kCensusSize = 16;
constexpr int kCallersPerSite = 6;

struct VsBinding {
  std::uint32_t value;
  std::uint64_t calls;
};
VsBinding g_vs_bindings[kCensusSize];
int g_vs_binding_count = 0;
std::uint64_t g_vs_binding_dropped = 0;

// One guest call site of SetVertexShaderConstant, keyed by its return address. low is the lowest
// register it wrote and high is one past the last, so writes of c10 to c13 and c0 to c1 give 0 and
// 14. callers holds export entries from a single stack scan, and scanned stays true even when that
// scan found none.
struct ConstSite {
  std::uint32_t ret;
  std::uint64_t calls;
  std::uint32_t low, high;
  std::uint32_t callers[kCallersPerSite];
  std::uint32_t caller_count;
  bool scanned;
};
ConstSite g_sites[kCensusSize];
int g_site_count = 0;
// g_const_calls counts every accepted call; g_const_past counts the part of them that came from
// sites the full table had no room for.
std::uint64_t g_const_calls = 0, g_const_past = 0;

// Matches a 64-bit counter to %lu. Where unsigned long is 32 bits, the printed figure is the low
// half.
unsigned long ul(std::uint64_t v) { return static_cast<unsigned long>(v); }

D3D8State& mirror() { return device_record().state; }

// Holds on entry to a method, while ESP still points at the return address; it has to be read
// before the method returns to the guest.
std::uint32_t ret_addr(VexmCpu* cpu) { return guest_read32(cpu->gpr[VEXM_ESP]); }

void store_words(std::uint32_t at, std::initializer_list<std::uint32_t> words) {
  for (std::uint32_t w : words) {
    store32(at, w);
    at += 4;
  }
}

// Hands a surface object back with a reference of its own.
void hand_back(VexmCpu* cpu, std::uint32_t out, D3D8Object* object) {
  // COM getters give the caller a reference it must release. Without this one, the guest's Release
  // would take away the device's own. out and object must both have been checked by the caller.
  d3d8_object_addref(object);
  store32(out, d3d8_object_guest(object));
  d3d8_ret(cpu, D3D8_OK);
}

void note_vs_binding(std::uint32_t value) {
  for (int i = 0; i < g_vs_binding_count; ++i) {
    if (g_vs_bindings[i].value == value) {
      ++g_vs_bindings[i].calls;
      return;
    }
  }
  // The table keeps the first 16 distinct values; later new ones are just counted together, while
  // values already in it go on being counted one by one.
  if (g_vs_binding_count == kCensusSize) {
    ++g_vs_binding_dropped;
    return;
  }
  g_vs_bindings[g_vs_binding_count++] = {value, 1};
}

// Export entries of registered modules found in the words above the
// caller's frame; a stale word reads the same as a live one.
void scan_callers(ConstSite& site, std::uint32_t esp) {
  // Reads up to 128 words, from esp + 4 to esp + 512, and skips the return address itself, which
  // the site already records. It ends early at an unreadable word or when six callers are held.
  for (std::uint32_t at = esp + 4; at <= esp + 512 && site.caller_count < kCallersPerSite; at += 4) {
    if (!guest_memory_is_readable(at, 4)) break;
    std::uint32_t word = guest_read32(at);
    if (!x86_module_for(word)) continue;
    const char* name = nullptr;
    std::uint32_t entry = x86_native_entry_containing(word, &name);
    if (!entry || !name) continue;
    // Drops a repeat only next to itself: A, A, B, A is kept as A, B, A.
    if (site.caller_count && site.callers[site.caller_count - 1] == entry) continue;
    site.callers[site.caller_count++] = entry;
  }
  site.scanned = true;
}

// Finds the site of this call by return address, or opens a new one, and widens its register
// range. The search is linear, which a table of 16 allows. A call from a 17th site is counted as
// past the census and gets no scan.
void note_constant_call(VexmCpu* cpu, std::uint32_t reg, std::uint32_t count) {
  std::uint32_t ret = ret_addr(cpu);
  ++g_const_calls;
  ConstSite* site = nullptr;
  for (int i = 0; i < g_site_count && !site; ++i) {
    if (g_sites[i].ret == ret) site = &g_sites[i];
  }
  if (site) {
    ++site->calls;
    if (reg < site->low) site->low = reg;
    if (reg + count > site->high) site->high = reg + count;
  } else if (g_site_count == kCensusSize) {
    ++g_const_past;
    return;
  } else {
    site = &g_sites[g_site_count++];
    *site = {ret, 1, reg, reg + count, {}, 0, false};
  }
  // The stack is walked once for each site, on its first call, so later calls from the same place
  // cost a table search and no further walk.
  if (!site->scanned) scan_callers(*site, cpu->gpr[VEXM_ESP]);
}

bool identity_ramp(const std::uint16_t (&ramp)[3][256]) {
  for (const auto& channel : ramp) {
    for (int i = 0; i < 256; ++i) {
      // 257 spreads 8 bits evenly over 16: 0 gives 0, 128 gives 32896 and 255 gives 65535. One
      // entry that differs makes the ramp curved.
      if (channel[i] != static_cast<std::uint16_t>(i * 257)) return false;
    }
  }
  return true;
}

void apply_viewport(const D3D8Viewport& v) {
  gpu_frame_viewport(static_cast<std::int32_t>(v.x), static_cast<std::int32_t>(v.y),
                                static_cast<std::int32_t>(v.width), static_cast<std::int32_t>(v.height), v.min_z,
                                v.max_z);
}

// Runs as the device object's destructor. The draw state, the shaders and the live-resolution
// pointers are dropped first and the GPU device last, so nothing here is released after the device
// it may depend on.
void device_destroyed(D3D8Object*) {
  tarn_log_info("d3d8: the engine released the device; tearing down the GPU device with it.\n");
  d3d8_draw_methods_reset();
  d3d8_vs_reset();
  d3d8_live_resolution_unbind();
  gpu_device_destroy();
}

// The methods, in slot order.

void TestCooperativeLevel(D3D8Object*, VexmCpu* cpu) { d3d8_ret(cpu, D3D8_OK); }
void GetAvailableTextureMem(D3D8Object*, VexmCpu* cpu) { d3d8_ret(cpu, kTextureMemory); }
void ResourceManagerDiscardBytes(D3D8Object*, VexmCpu* cpu) { d3d8_ret(cpu, D3D8_OK); }

void GetDirect3D(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t out = d3d8_arg(cpu, 0);
  if (!d3d8_guest_ptr(out, 4, "IDirect3D8 out-pointer", D3D8Use::writes)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  // The reference is taken before the pointer is handed out, and its 0 result doubles as the test
  // for an existing object. On failure the out-pointer is zeroed so the guest does not go on with
  // an old value.
  if (!d3d8_the_direct3d8_addref()) {
    tarn_log_error("d3d8: GetDirect3D, but no IDirect3D8 exists in this process -- this device was not made by one.\n");
    store32(out, 0);
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  store32(out, d3d8_the_direct3d8());
  d3d8_ret(cpu, D3D8_OK);
}

void GetDeviceCaps(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t out = d3d8_arg(cpu, 0);
  if (!d3d8_guest_ptr(out, kD3D8CapsBytes, "caps block", D3D8Use::writes)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  auto& r = device_record();
  D3D8Caps caps;
  d3d8_caps_fill(&caps, r.adapter, r.device_type ? r.device_type : 1, &r.limits);
  if (g_caps_dumps++ == 0) d3d8_caps_dump(&caps, "IDirect3DDevice8::GetDeviceCaps");
  guest_write_bytes(out, caps.dword, kD3D8CapsBytes);
  d3d8_ret(cpu, D3D8_OK);
}

void GetDisplayMode(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t out = d3d8_arg(cpu, 0);
  if (!d3d8_guest_ptr(out, 16, "mode", D3D8Use::writes)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  // Reports the back buffer's size and format as the display mode. d3d8_live_resolution_apply
  // updates the size in the same parameters, so a resize shows here as well.
  const auto& p = device_record().params;
  store_words(out, {p.back_buffer_width, p.back_buffer_height, 60, p.back_buffer_format});
  d3d8_ret(cpu, D3D8_OK);
}

void GetCreationParameters(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t out = d3d8_arg(cpu, 0);
  if (!d3d8_guest_ptr(out, 16, "creation parameters", D3D8Use::writes)) {
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  const auto& r = device_record();
  store_words(out, {r.adapter, r.device_type, r.focus_window, r.behaviour_flags});
  d3d8_ret(cpu, D3D8_OK);
}

void SetCursorProperties(D3D8Object*, VexmCpu* cpu) { d3d8_ret(cpu, 0); }
void SetCursorPosition(D3D8Object*, VexmCpu* cpu) { d3d8_ret(cpu, 0); }
// The result is the previous visibility, not an error code, so 0 says the cursor was hidden.
void ShowCursor(D3D8Object*, VexmCpu* cpu) { d3d8_ret(cpu, 0); }

void Present(D3D8Object*, VexmCpu* cpu) {
  // The GPU frame ends here and not in EndScene, which does nothing, so draws made between the two
  // still belong to the frame.
  gpu_frame_end();
  ++device_record().presents;
  d3d8_ret(cpu, D3D8_OK);
}

void GetBackBuffer(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t index = d3d8_arg(cpu, 0), type = d3d8_arg(cpu, 1), out = d3d8_arg(cpu, 2);
  if (!d3d8_guest_ptr(out, 4, "back buffer out-pointer", D3D8Use::writes)) {
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  if (index != 0 || type != 0 || !g_back_buffer) {
    tarn_log_error("d3d8: GetBackBuffer(index=%u, type=%u) -- this device presents one mono back buffer.\n", index,
                   type);
    store32(out, 0);
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  hand_back(cpu, out, g_back_buffer);
}

void SetGammaRamp(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t in = d3d8_arg(cpu, 1);
  auto& r = device_record();
  const void* ramp = d3d8_guest_ptr(in, sizeof r.gamma, "gamma ramp", D3D8Use::reads);
  // The Direct3D method has no result to fail with, so a bad pointer leaves the recorded ramp
  // alone and still answers D3D8_OK.
  if (!ramp) return d3d8_ret(cpu, D3D8_OK);
  std::memcpy(r.gamma, ramp, sizeof r.gamma);
  r.ramp_set = 1;
  // curved_count rises with each curved ramp, while the long message is logged for the first
  // alone. A later identity ramp clears curved but not the count.
  r.curved = identity_ramp(r.gamma) ? 0 : 1;
  if (r.curved) {
    ++r.curved_count;
    if (!g_curved_logged) {
      g_curved_logged = true;
      tarn_log_error("d3d8: SetGammaRamp was given a CURVED ramp, and this backend cannot programme one.\n  It "
                     "presents through a Vulkan swapchain; there is no hardware ramp to set, and applying it belongs "
                     "in the presentation pass.\n  The ramp is recorded and readable, but the picture will be brighter "
                     "or darker than the game intends until it is.\n");
    }
  }
  d3d8_ret(cpu, D3D8_OK);
}

void GetGammaRamp(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t out = d3d8_arg(cpu, 0);
  auto& r = device_record();
  if (!d3d8_guest_ptr(out, sizeof r.gamma, "gamma ramp", D3D8Use::writes)) return d3d8_ret(cpu, D3D8_OK);
  std::uint16_t ramp[3][256];
  // Before the first SetGammaRamp the stored ramp is all zeros, which would read as a black
  // picture, so the identity ramp is built instead.
  if (r.ramp_set) {
    std::memcpy(ramp, r.gamma, sizeof ramp);
  } else {
    for (auto& channel : ramp) {
      for (int i = 0; i < 256; ++i) channel[i] = static_cast<std::uint16_t>(i * 257);
    }
  }
  guest_write_bytes(out, ramp, sizeof ramp);
  d3d8_ret(cpu, D3D8_OK);
}

// Writes the made resource, or 0, and answers by whether it was made.
void answer_made(VexmCpu* cpu, std::uint32_t out, D3D8Object* made, std::uint32_t refusal) {
  // The destructor is attached before the guest learns the address. A null result skips this and
  // answers with the caller's refusal code.
  if (made) d3d8_resource_attach_destructor(made);
  store32(out, d3d8_object_guest(made));
  d3d8_ret(cpu, made ? D3D8_OK : refusal);
}

bool out_ok(std::uint32_t out) { return d3d8_guest_ptr(out, 4, "resource out-pointer", D3D8Use::writes) != nullptr; }

void CreateTexture(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t out = d3d8_arg(cpu, 6);
  // The out-pointer is tested before anything is made, so no resource is created that could not be
  // handed back. The other creation methods keep the same order.
  if (!out_ok(out)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  answer_made(cpu, out,
              d3d8_texture_new(d3d8_arg(cpu, 0), d3d8_arg(cpu, 1), d3d8_arg(cpu, 2), d3d8_arg(cpu, 3),
                               d3d8_arg(cpu, 4), d3d8_arg(cpu, 5)),
              D3D8_ERR_INVALIDCALL);
}

void CreateCubeTexture(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t out = d3d8_arg(cpu, 5);
  if (!out_ok(out)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  answer_made(
      cpu, out,
      d3d8_cubetexture_new(d3d8_arg(cpu, 0), d3d8_arg(cpu, 1), d3d8_arg(cpu, 2), d3d8_arg(cpu, 3), d3d8_arg(cpu, 4)),
      D3D8_ERR_INVALIDCALL);
}

void CreateVertexBuffer(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t out = d3d8_arg(cpu, 4);
  if (!out_ok(out)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  answer_made(cpu, out, d3d8_vertexbuffer_new(d3d8_arg(cpu, 0), d3d8_arg(cpu, 1), d3d8_arg(cpu, 2), d3d8_arg(cpu, 3)),
              D3D8_ERR_INVALIDCALL);
}

void CreateIndexBuffer(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t out = d3d8_arg(cpu, 4);
  if (!out_ok(out)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  answer_made(cpu, out, d3d8_indexbuffer_new(d3d8_arg(cpu, 0), d3d8_arg(cpu, 1), d3d8_arg(cpu, 2), d3d8_arg(cpu, 3)),
              D3D8_ERR_INVALIDCALL);
}

void CreateImageSurface(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t out = d3d8_arg(cpu, 3);
  if (!out_ok(out)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  D3D8Object* made = d3d8_surface_new(D3D8_SURFACE_SYSTEM_MEMORY, d3d8_arg(cpu, 0), d3d8_arg(cpu, 1),
                                      d3d8_arg(cpu, 2), 0, kPoolSystemMem);
  // Image surfaces do not go through answer_made: no resource destructor is attached here, and a
  // failure answers out of memory instead of an invalid call.
  store32(out, d3d8_object_guest(made));
  d3d8_ret(cpu, made ? D3D8_OK : D3D8_E_OUTOFMEMORY);
}

void SetRenderTarget(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t target = d3d8_arg(cpu, 0);
  // A null target keeps the current one, as Direct3D 8 defines it; the binding below is then just
  // repeated.
  if (target) {
    D3D8Object* surface = d3d8_object_from_guest(target);
    if (!surface || !d3d8_surface_of(surface)) {
      tarn_log_error("d3d8: SetRenderTarget was given 0x%08x, which is not a surface this host made.\n", target);
      return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
    }
    g_render_target = surface;
  }
  gpu_frame_bind_target(g_render_target == g_back_buffer ? 0 : 1);
  d3d8_ret(cpu, D3D8_OK);
}

void GetRenderTarget(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t out = d3d8_arg(cpu, 0);
  if (!d3d8_guest_ptr(out, 4, "render target out-pointer", D3D8Use::writes) || !g_render_target) {
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  hand_back(cpu, out, g_render_target);
}

void GetDepthStencilSurface(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t out = d3d8_arg(cpu, 0);
  if (!d3d8_guest_ptr(out, 4, "depth surface out-pointer", D3D8Use::writes)) {
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  if (!g_depth) {
    tarn_log_error("d3d8: GetDepthStencilSurface, but CreateDevice was called with EnableAutoDepthStencil false, so "
                   "there is none.\n");
    store32(out, 0);
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  hand_back(cpu, out, g_depth);
}

void BeginScene(D3D8Object*, VexmCpu* cpu) {
  ++device_record().scenes;
  // scenes counts the attempt even when no frame opens. In that case a waiting clear stays waiting
  // for the next BeginScene that succeeds.
  if (!gpu_frame_begin()) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  if (g_clear_waits) {
    g_clear_waits = false;
    const GpuPassClear& c = g_waiting_clear;
    gpu_frame_clear(c.flags, c.r, c.g, c.b, c.a, c.depth, c.stencil);
  }
  d3d8_ret(cpu, D3D8_OK);
}

void EndScene(D3D8Object*, VexmCpu* cpu) { d3d8_ret(cpu, D3D8_OK); }

// The whole target is cleared whatever the rectangles say.
void Clear(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t flags = d3d8_arg(cpu, 2) & 7, color = d3d8_arg(cpu, 3), stencil = d3d8_arg(cpu, 5);
  // Colours come as ARGB bytes. 0x80FF4000 gives red 1.0, green 64/255 or about 0.25, blue 0 and
  // alpha 128/255 or about 0.5.
  auto channel = [color](int shift) { return static_cast<float>((color >> shift) & 0xFF) / 255.0f; };
  GpuPassClear c{flags, channel(16), channel(8), channel(0), channel(24), d3d8_argf(cpu, 4), stencil};
  if (gpu_frame_in_progress()) {
    gpu_frame_clear(c.flags, c.r, c.g, c.b, c.a, c.depth, c.stencil);
  } else {
    g_waiting_clear = c;
    g_clear_waits = true;
  }
  ++device_record().clears;
  d3d8_ret(cpu, D3D8_OK);
}

void SetTransform(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t which = d3d8_arg(cpu, 0), in = d3d8_arg(cpu, 1);
  // The index comes straight from the guest and is tested before it reaches the array. A matrix is
  // copied whole or not at all, so a refused call leaves the old one.
  if (which >= kD3D8Transforms) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  const void* m = d3d8_guest_ptr(in, sizeof(D3D8Matrix), "matrix", D3D8Use::reads);
  if (!m) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  std::memcpy(&mirror().transform[which], m, sizeof(D3D8Matrix));
  mirror().transform_set[which] = 1;
  d3d8_ret(cpu, D3D8_OK);
}

void GetTransform(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t which = d3d8_arg(cpu, 0), out = d3d8_arg(cpu, 1);
  if (which >= kD3D8Transforms) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  if (!d3d8_guest_ptr(out, sizeof(D3D8Matrix), "matrix", D3D8Use::writes)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  guest_write_bytes(out, &mirror().transform[which], sizeof(D3D8Matrix));
  d3d8_ret(cpu, D3D8_OK);
}

void SetViewport(D3D8Object*, VexmCpu* cpu) {
  const void* v = d3d8_guest_ptr(d3d8_arg(cpu, 0), sizeof(D3D8Viewport), "viewport", D3D8Use::reads);
  if (!v) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  std::memcpy(&mirror().viewport, v, sizeof(D3D8Viewport));
  mirror().viewport_set = 1;
  apply_viewport(mirror().viewport);
  d3d8_ret(cpu, D3D8_OK);
}

void GetViewport(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t out = d3d8_arg(cpu, 0);
  if (!d3d8_guest_ptr(out, sizeof(D3D8Viewport), "viewport", D3D8Use::writes)) {
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  guest_write_bytes(out, &mirror().viewport, sizeof(D3D8Viewport));
  d3d8_ret(cpu, D3D8_OK);
}

constexpr std::uint32_t kRsLighting = 137, kRsAmbient = 139;

void SetRenderState(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t which = d3d8_arg(cpu, 0), value = d3d8_arg(cpu, 1);
  if (which == kRsLighting) d3d8_lightlog("SETRENDERSTATE", "LIGHTING=%lu", ul(value));
  if (which == kRsAmbient) d3d8_lightlog("SETRENDERSTATE", "AMBIENT=%08lx", ul(value));
  d3d8_ret(cpu, d3d8_state_set_render(&mirror(), which, value) ? D3D8_OK : D3D8_ERR_INVALIDCALL);
}

void GetRenderState(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t which = d3d8_arg(cpu, 0), out = d3d8_arg(cpu, 1);
  if (!d3d8_guest_ptr(out, 4, "value", D3D8Use::writes)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  std::uint32_t value = 0;
  if (!d3d8_state_get_render(&mirror(), which, &value)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  store32(out, value);
  d3d8_ret(cpu, D3D8_OK);
}

void ApplyStateBlock(D3D8Object*, VexmCpu* cpu) {
  D3D8BoundObjects before;
  // The bindings are recorded before the block overwrites them, since afterwards the old ones
  // could not be told from the new. d3d8_bound_objects_follow then runs whether the apply
  // succeeded or not, so it sees the mirror as the apply left it in either case.
  d3d8_bound_objects_snapshot(&before, &mirror());
  int ok = d3d8_sb_apply(d3d8_arg(cpu, 0), &mirror());
  d3d8_bound_objects_follow(&mirror(), &before);
  d3d8_ret(cpu, ok ? D3D8_OK : D3D8_ERR_INVALIDCALL);
}

void CaptureStateBlock(D3D8Object*, VexmCpu* cpu) {
  d3d8_ret(cpu, d3d8_sb_capture(d3d8_arg(cpu, 0), &mirror()) ? D3D8_OK : D3D8_ERR_INVALIDCALL);
}

void DeleteStateBlock(D3D8Object*, VexmCpu* cpu) {
  d3d8_ret(cpu, d3d8_sb_delete(d3d8_arg(cpu, 0)) ? D3D8_OK : D3D8_ERR_INVALIDCALL);
}

void CreateStateBlock(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t type = d3d8_arg(cpu, 0), out = d3d8_arg(cpu, 1);
  if (!d3d8_guest_ptr(out, 4, "state block token", D3D8Use::writes)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  std::uint32_t token = 0;
  int ok = d3d8_sb_create(type, &mirror(), &token);
  // A failed creation writes token 0 rather than leaving the dword as it was.
  store32(out, ok ? token : 0);
  d3d8_ret(cpu, ok ? D3D8_OK : D3D8_ERR_INVALIDCALL);
}

void GetTextureStageState(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t stage = d3d8_arg(cpu, 0), type = d3d8_arg(cpu, 1), out = d3d8_arg(cpu, 2);
  if (!d3d8_guest_ptr(out, 4, "value", D3D8Use::writes)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  std::uint32_t value = 0;
  if (!d3d8_state_get_stage(&mirror(), stage, type, &value)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  store32(out, value);
  d3d8_ret(cpu, D3D8_OK);
}

void SetTextureStageState(D3D8Object*, VexmCpu* cpu) {
  int ok = d3d8_state_set_stage(&mirror(), d3d8_arg(cpu, 0), d3d8_arg(cpu, 1), d3d8_arg(cpu, 2));
  d3d8_ret(cpu, ok ? D3D8_OK : D3D8_ERR_INVALIDCALL);
}

void ValidateDevice(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t out = d3d8_arg(cpu, 0);
  // Any state is reported as valid in a single pass; a bad pointer just goes without the count.
  if (d3d8_guest_ptr(out, 4, "pass count", D3D8Use::writes)) store32(out, 1);
  d3d8_ret(cpu, D3D8_OK);
}

void CreateVertexShader(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t decl = d3d8_arg(cpu, 0), func = d3d8_arg(cpu, 1), out = d3d8_arg(cpu, 2), usage = d3d8_arg(cpu, 3);
  if (!d3d8_guest_ptr(decl, 4, "vertex declaration", D3D8Use::reads) ||
      !d3d8_guest_ptr(out, 4, "shader handle", D3D8Use::writes)) {
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  if (!func) d3d8_guest_ptr(func, 4, "vertex shader bytecode", D3D8Use::reads);
  // func may be null, which asks for a declaration with no program. A handle of 0 is the failure
  // answer and is what the guest then finds in out.
  std::uint32_t handle = d3d8_vs_create(decl, func, usage);
  store32(out, handle);
  d3d8_ret(cpu, handle ? D3D8_OK : D3D8_ERR_INVALIDCALL);
}

void SetVertexShader(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t value = d3d8_arg(cpu, 0);
  // Counted before the handle is tested, so the census also shows values that were refused.
  note_vs_binding(value);
  // d3d8_vs_get must find a handle before it is mirrored; an FVF code is taken as it is. A refused
  // value leaves the old binding.
  if (value > kShaderHandleBase && !d3d8_vs_get(value, "SetVertexShader")) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  mirror().vertex_shader = value;
  d3d8_ret(cpu, D3D8_OK);
}

void GetVertexShader(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t out = d3d8_arg(cpu, 0);
  if (!d3d8_guest_ptr(out, 4, "handle", D3D8Use::writes)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  store32(out, mirror().vertex_shader);
  d3d8_ret(cpu, D3D8_OK);
}

void DeleteVertexShader(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t handle = d3d8_arg(cpu, 0);
  // Unbinds first, so the mirror does not keep a handle whose shader is gone. This happens even if
  // the delete is then refused.
  if (mirror().vertex_shader == handle) mirror().vertex_shader = 0;
  d3d8_ret(cpu, d3d8_vs_delete(handle) ? D3D8_OK : D3D8_ERR_INVALIDCALL);
}

// The guest bytes of ConstantCount registers from Register, or null.
void* constants(VexmCpu* cpu, D3D8Use use) {
  std::uint32_t reg = d3d8_arg(cpu, 0), data = d3d8_arg(cpu, 1), count = d3d8_arg(cpu, 2);
  // Subtracting avoids the wrap of reg + count: with reg 4 and count 0xFFFFFFFF the sum would be 3
  // and pass. The bound on count also keeps count * 16 from overflowing below.
  if (reg >= kD3D8VsConstants || count > kD3D8VsConstants - reg) return nullptr;
  return d3d8_guest_ptr(data, count * 16, "constants", use);
}

void SetVertexShaderConstant(D3D8Object*, VexmCpu* cpu) {
  const void* data = constants(cpu, D3D8Use::reads);
  if (!data) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  std::uint32_t reg = d3d8_arg(cpu, 0), count = d3d8_arg(cpu, 2);
  // Runs after the range test, so the census holds accepted calls alone, and before d3d8_ret,
  // while the guest's return address is still at ESP.
  note_constant_call(cpu, reg, count);
  std::memcpy(mirror().vs_constant[reg], data, 16u * count);
  d3d8_ret(cpu, D3D8_OK);
}

void GetVertexShaderConstant(D3D8Object*, VexmCpu* cpu) {
  if (!constants(cpu, D3D8Use::writes)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  std::uint32_t reg = d3d8_arg(cpu, 0), count = d3d8_arg(cpu, 2);
  guest_write_bytes(d3d8_arg(cpu, 1), mirror().vs_constant[reg], 16u * count);
  d3d8_ret(cpu, D3D8_OK);
}

// GetVertexShaderDeclaration and GetVertexShaderFunction: a NULL buffer
// asks for the byte count; a short one is refused.
void shader_bytes(VexmCpu* cpu, const char* caller,
                  const std::uint32_t* (*read)(const D3D8VertexShader*, std::uint32_t*)) {
  std::uint32_t data = d3d8_arg(cpu, 1), size_at = d3d8_arg(cpu, 2);
  const D3D8VertexShader* shader = d3d8_vs_get(d3d8_arg(cpu, 0), caller);
  if (!shader || !d3d8_guest_ptr(size_at, 4, "byte count", D3D8Use::writes)) {
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  std::uint32_t bytes = 0;
  const std::uint32_t* tokens = read(shader, &bytes);
  if (!data) {
    store32(size_at, bytes);
    return d3d8_ret(cpu, D3D8_OK);
  }
  // The guest's own count must cover the whole stream; nothing is cut to fit. The needed size is
  // not written back on refusal, so the guest learns it by asking with a null buffer.
  if (guest_read32(size_at) < bytes) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  if (bytes) {
    if (!d3d8_guest_ptr(data, bytes, "vertex shader bytecode", D3D8Use::writes)) {
      return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
    }
    guest_write_bytes(data, tokens, bytes);
  }
  d3d8_ret(cpu, D3D8_OK);
}

void GetVertexShaderDeclaration(D3D8Object*, VexmCpu* cpu) {
  shader_bytes(cpu, "GetVertexShaderDeclaration", d3d8_vs_declaration);
}
void GetVertexShaderFunction(D3D8Object*, VexmCpu* cpu) {
  shader_bytes(cpu, "GetVertexShaderFunction", d3d8_vs_function);
}

void SetPixelShader(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t handle = d3d8_arg(cpu, 0);
  // Only 0, which unbinds, is accepted, so the mirrored pixel shader is 0 after a successful call.
  if (handle) {
    tarn_log_error("d3d8: SetPixelShader(0x%08x) -- this host has never created a pixel shader, so that handle cannot "
                   "be one of its.\n  There is no ps.1.x translator here; CreatePixelShader reports itself by name and "
                   "is the work item.\n  Refusing rather than binding nothing, which would draw the fixed-function "
                   "result in a shader's place.\n",
                   handle);
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  mirror().pixel_shader = 0;
  d3d8_ret(cpu, D3D8_OK);
}

void GetPixelShader(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t out = d3d8_arg(cpu, 0);
  if (!d3d8_guest_ptr(out, 4, "handle", D3D8Use::writes)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  store32(out, mirror().pixel_shader);
  d3d8_ret(cpu, D3D8_OK);
}

// The table below is filled by name, so methods defined elsewhere get a local alias under their
// slot's name.
constexpr auto QueryInterface = d3d8_method_query_interface;
constexpr auto AddRef = d3d8_method_addref;
constexpr auto Release = d3d8_method_release;
constexpr auto SetTexture = d3d8_dev_SetTexture;
constexpr auto SetStreamSource = d3d8_dev_SetStreamSource;
constexpr auto SetIndices = d3d8_dev_SetIndices;
constexpr auto SetMaterial = d3d8_dev_SetMaterial;
constexpr auto SetLight = d3d8_dev_SetLight;
constexpr auto LightEnable = d3d8_dev_LightEnable;
constexpr auto DrawPrimitive = d3d8_dev_DrawPrimitive;
constexpr auto DrawIndexedPrimitive = d3d8_dev_DrawIndexedPrimitive;
constexpr auto DrawPrimitiveUP = d3d8_dev_DrawPrimitiveUP;
// X(name): the slots no method answers yet; each stops the run (or is
// walked past in permissive mode) by name.
#define D3D8_DEVICE_UNANSWERED(X)                                                                                   \
  X(CreateAdditionalSwapChain) X(Reset) X(GetRasterStatus) X(CreateVolumeTexture) X(CreateRenderTarget)             \
  X(CreateDepthStencilSurface) X(CopyRects) X(UpdateTexture) X(GetFrontBuffer) X(MultiplyTransform) X(GetMaterial) \
  X(GetLight) X(GetLightEnable) X(SetClipPlane) X(GetClipPlane)                                                  \
  X(BeginStateBlock) X(EndStateBlock) X(SetClipStatus) X(GetClipStatus) X(GetTexture) X(GetInfo)                   \
  X(SetPaletteEntries) X(GetPaletteEntries) X(SetCurrentTexturePalette) X(GetCurrentTexturePalette)                \
  X(DrawIndexedPrimitiveUP) X(ProcessVertices)         \
  X(GetStreamSource) X(GetIndices) X(CreatePixelShader) X(DeletePixelShader) X(SetPixelShaderConstant)             \
  X(GetPixelShaderConstant) X(GetPixelShaderFunction) X(DrawRectPatch) X(DrawTriPatch) X(DeletePatch)
// Gives each unanswered slot a null entry under its own name. Writing one of these methods means
// taking its name out of the list, or the two definitions clash.
#define D3D8_UNANSWERED_NULL(name) constexpr std::nullptr_t name = nullptr;
D3D8_DEVICE_UNANSWERED(D3D8_UNANSWERED_NULL)
#undef D3D8_UNANSWERED_NULL
const D3D8Method kMethods[] = {D3D8_ABI_IDirect3DDevice8(D3D8_METHOD_NAMED)};

}  // namespace

namespace detail {
// The two GPU calls that a live resize makes, held as pointers behind a mutable reference, so a
// caller can put others in their place. d3d8_live_resolution_apply goes through them.
ResizeGpu& resize_gpu() {
  static ResizeGpu gpu = {gpu_frame_in_progress, gpu_device_set_backbuffer_size};
  return gpu;
}
}  // namespace detail

void d3d8_device_install() {
  d3d8_iface_implement(D3D8_IDirect3DDevice8, kMethods, sizeof kMethods / sizeof kMethods[0]);
}

D3D8Object* d3d8_device_create(std::uint32_t adapter, std::uint32_t device_type, std::uint32_t focus_window,
                               std::uint32_t behaviour_flags, const D3D8PresentParameters* params) {
  if (g_created) {
    tarn_log_error("d3d8: CreateDevice called a second time. This host keeps one device; the first is still alive.\n");
    return nullptr;
  }
  g_created = true;
  auto& r = device_record();
  // params must not point into this record, as it is wiped before the parameters are copied.
  // Zeroing also restarts the scene, clear, draw and present counts and marks the gamma ramp as
  // unset.
  std::memset(&r, 0, sizeof r);
  r.adapter = adapter;
  r.device_type = device_type;
  r.focus_window = focus_window;
  r.behaviour_flags = behaviour_flags;
  r.params = *params;
  d3d8_caps_limits_default(&r.limits);
  d3d8_state_reset(&r.state);
  const D3D8PresentParameters& p = r.params;
  tarn_log_info("d3d8: CreateDevice adapter=%u %s %ux%u fmt=%u backbuffers=%u depth=%s(%u) hwnd=0x%08x\n", adapter,
                behaviour_flags & kSoftwareVertexProcessing ? "software-vertex" : "hardware-vertex",
                p.back_buffer_width, p.back_buffer_height, p.back_buffer_format, p.back_buffer_count,
                p.auto_depth_stencil ? "auto" : "none", p.auto_depth_stencil_format, p.device_window);
  if (!gpu_device_create() ||
      !gpu_device_set_backbuffer_size(p.back_buffer_width, p.back_buffer_height)) {
    tarn_log_error("d3d8: host GPU device/backbuffer creation failed.\n");
    return nullptr;
  }
  // The provider is registered first so a window that appears later can still be found. Having
  // none yet is logged and is not a failure.
  gpu_device_set_window_provider(tarn::native::win32_sdl_window);
  SDL_Window* window = tarn::native::win32_sdl_window();
  if (!window || !gpu_device_attach_window(window)) {
    tarn_log_info("d3d8: no host window to present into yet; the swapchain will be claimed when one exists.\n");
  }
  g_back_buffer = d3d8_surface_new(D3D8_SURFACE_BACK_BUFFER, p.back_buffer_width, p.back_buffer_height,
                                   p.back_buffer_format, kUsageRenderTarget, 0);
  if (!g_back_buffer) {
    tarn_log_error("d3d8: the back buffer surface could not be made.\n");
    return nullptr;
  }
  g_render_target = g_back_buffer;
  // Without automatic depth g_depth stays null, and GetDepthStencilSurface refuses.
  if (p.auto_depth_stencil) {
    g_depth = d3d8_surface_new(D3D8_SURFACE_DEPTH, p.back_buffer_width, p.back_buffer_height,
                               p.auto_depth_stencil_format, kUsageDepthStencil, 0);
    if (!g_depth) {
      tarn_log_error("d3d8: the automatic depth/stencil surface could not be made.\n");
      return nullptr;
    }
  }
  // Binds the record's own copies, not the caller's params, so a later resize changes what the
  // device methods report.
  d3d8_live_resolution_bind(&r.params, d3d8_surface_of(g_back_buffer), g_depth ? d3d8_surface_of(g_depth) : nullptr,
                            &r.state);
  g_device = d3d8_object_new(D3D8_IDirect3DDevice8, &r);
  // Ties GPU teardown to the object's lifetime: device_destroyed runs when the object is
  // destroyed.
  d3d8_object_set_destructor(g_device, device_destroyed);
  tarn_log_info("d3d8: IDirect3DDevice8 at 0x%08x\n", d3d8_object_guest(g_device));
  return g_device;
}

D3D8State* d3d8_device_state() { return &device_record().state; }
int d3d8_device_gamma_curved() { return static_cast<int>(device_record().curved); }

// Writes all four counts, as zeros while there is no device, and returns whether there is one.
// None of the pointers may be null.
int d3d8_device_counts(std::uint64_t* scenes, std::uint64_t* presents, std::uint64_t* clears, std::uint64_t* draws) {
  const auto& r = device_record();
  bool any = g_device != nullptr;
  *scenes = any ? r.scenes : 0;
  *presents = any ? r.presents : 0;
  *clears = any ? r.clears : 0;
  *draws = any ? r.draws : 0;
  return any ? 1 : 0;
}

void d3d8_vertex_shader_binding_line(char* buffer, std::size_t size) {
  if (!buffer || !size) return;
  unsigned handles = 0;
  for (int i = 0; i < g_vs_binding_count; ++i) handles += g_vs_bindings[i].value > kShaderHandleBase;
  std::size_t n = static_cast<std::size_t>(std::snprintf(
      buffer, size, "%d distinct SetVertexShader value(s), %u of them SHADER handles:", g_vs_binding_count, handles));
  // snprintf returns the length it wanted, so after a cut n can exceed size; testing n + 20 < size
  // first keeps size - n from wrapping.
  if (!g_vs_binding_count && n + 20 < size) {
    std::snprintf(buffer + n, size - n, " the engine bound NONE");
    return;
  }
  // An entry takes at most 12 characters, as in " 0xf0000001*", so 20 free bytes hold it and the
  // terminator. Values that do not fit are left out.
  for (int i = 0; i < g_vs_binding_count && n + 20 < size; ++i) {
    std::uint32_t v = g_vs_bindings[i].value;
    n += static_cast<std::size_t>(std::snprintf(buffer + n, size - n, " 0x%x%s", v, v > kShaderHandleBase ? "*" : ""));
  }
}

void d3d8_vertex_shader_binding_report() {
  char more[96] = "";
  if (g_vs_binding_dropped) {
    std::snprintf(more, sizeof more, ", and %lu call(s) with further values this table could not hold",
                  ul(g_vs_binding_dropped));
  }
  tarn_log_info("  d3d8 SetVertexShader: %d distinct value(s)%s\n", g_vs_binding_count, more);
  if (!g_vs_binding_count) {
    tarn_log_info("        the engine NEVER bound a vertex format or a shader. Every draw used whatever was current at "
                  "device creation.\n");
  }
  for (int i = 0; i < g_vs_binding_count; ++i) {
    std::uint32_t v = g_vs_bindings[i].value;
    tarn_log_info("        0x%08x  x%-8lu  %s\n", v, ul(g_vs_bindings[i].calls),
                  v > kShaderHandleBase ? "a SHADER HANDLE (above 0xF0000000)" : "an FVF code");
  }
}

// Returns the length the full line needs, as snprintf does, which can exceed size when the line
// was cut; 0 when there is no buffer.
int d3d8_vsconst_caller_line(char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  return std::snprintf(buffer, static_cast<std::size_t>(size), "SetVertexShaderConstant: %lu call(s) from %d distinct site(s)%s",
                       ul(g_const_calls), g_site_count, g_const_past ? " (MORE than the census holds)" : "");
}

namespace {

// Module name, offset of the nearest export at or below addr from the
// module's base, and that export's name.
struct Placed {
  const char* module = "";
  std::uint32_t offset = 0;
  const char* name = "(unnamed)";
};
Placed place(std::uint32_t addr) {
  Placed p;
  X86Module* m = x86_module_for(addr);
  if (!m) return p;
  p.module = m->name;
  const char* name = nullptr;
  std::uint32_t entry = x86_native_entry_containing(addr, &name);
  std::uint32_t base = m->base ? *m->base : 0;
  // The offset is that of the export, not of addr: with base 0x10000000 and an export at
  // 0x10001200, an address of 0x10001234 gives 0x1200. With no export found it is that of addr
  // itself.
  p.offset = (entry ? entry : addr) - base;
  if (name) p.name = name;
  return p;
}

}  // namespace

void d3d8_vsconst_caller_report() {
  tarn_log_error("SetVertexShaderConstant: %lu call(s) from %d distinct call site(s) (census holds %d):\n",
                 ul(g_const_calls), g_site_count, kCensusSize);
  if (!g_site_count) {
    tarn_log_error("  NONE. Either no shader constant was ever set, or the census never ran -- not that the callers "
                   "are unknown.\n");
  }
  for (int i = 0; i < g_site_count; ++i) {
    const ConstSite& s = g_sites[i];
    Placed at = place(s.ret);
    tarn_log_error("  ret 0x%08x  %10lu call(s)  c[%u..%u]  %s%s+0x%x  %s\n", s.ret, ul(s.calls), s.low, s.high,
                   at.module, *at.module ? "!" : "", at.offset, at.name);
    if (!s.caller_count) {
      tarn_log_error("      (no caller above it was identified on the stack -- not that there is none)\n");
    }
    for (std::uint32_t c = 0; c < s.caller_count; ++c) {
      Placed up = place(s.callers[c]);
      tarn_log_error("      above [%d] %s+0x%x  %s\n", static_cast<int>(c), up.module, up.offset, up.name);
    }
    tarn_log_error("      ^ a STACK SCAN, not an unwind: a stale return address in a dead frame reads the same as a "
                   "live one. Leads to confirm, not a call chain.\n");
  }
  if (g_const_past) tarn_log_error("  and %lu call(s) from sites past the census.\n", ul(g_const_past));
}

void d3d8_device_report() {
  // g_created is set as creation starts, so a failed attempt leaves it true with g_device null;
  // both are needed for the figures below to mean anything.
  if (!g_created || !g_device) {
    tarn_log_info("  d3d8: no device was ever created -- the engine did not get as far as CreateDevice.\n");
    return;
  }
  const auto& r = device_record();
  tarn_log_info("  d3d8: %lu scene(s) begun, %lu clear(s), %lu draw(s), %lu present(s)\n", ul(r.scenes),
                ul(r.clears), ul(r.draws), ul(r.presents));
  tarn_log_info("        %lu draw(s) had a texture BOUND that this host could not resolve (of %lu draws) -- those are "
                "untextured with nothing to show for it\n",
                ul(d3d8_texture_stage_unresolved()), ul(r.draws));
  d3d8_state_report(&r.state);
  d3d8_sb_report();
  d3d8_vs_report();
  d3d8_surface_report();
  d3d8_resource_report();
  d3d8_drawcall_report();
  gpu_draw_report();
  d3d8_object_report();
  gpu_device_report();
}

void d3d8_live_resolution_bind(D3D8PresentParameters* params, D3D8Surface* back_buffer, D3D8Surface* depth,
                               D3D8State* state) {
  g_live = {params, back_buffer, depth, state};
}

void d3d8_live_resolution_unbind() { g_live = {}; }

// Checks everything first, then asks the GPU, and changes the host's records last, so each refusal
// leaves the recorded size as it was. Returns 1 on success and 0 otherwise; message gets one line
// either way and may be null.
int d3d8_live_resolution_apply(std::uint32_t width, std::uint32_t height, char* message, int size) {
  auto say = [&](int result, const char* format, auto... args) {
    if (message && size > 0) std::snprintf(message, static_cast<std::size_t>(size), format, args...);
    return result;
  };
  if (!g_live.params) return say(0, "no active D3D8 backbuffer");
  if (width < 1 || width > 16384 || height < 1 || height > 16384) {
    return say(0, "resolution is outside the supported range");
  }
  D3D8Surface* bb = g_live.back_buffer;
  D3D8Surface* depth = g_live.depth;
  // A surface with 0 bytes per pixel would end up with a pitch and size of 0. A missing depth
  // surface is accepted.
  if (!bb || bb->kind != D3D8_SURFACE_BACK_BUFFER || !bb->bytes_per_pixel ||
      (depth && (depth->kind != D3D8_SURFACE_DEPTH || !depth->bytes_per_pixel))) {
    return say(0, "active D3D8 surfaces are inconsistent");
  }
  detail::ResizeGpu& gpu = detail::resize_gpu();
  if (gpu.frame_in_progress()) return say(0, "cannot resize during an open D3D8 frame");
  if (!gpu.set_backbuffer_size(width, height)) {
    return say(0, "host GPU refused the logical backbuffer size");
  }
  g_live.params->back_buffer_width = width;
  g_live.params->back_buffer_height = height;
  for (D3D8Surface* s : {bb, depth}) {
    if (!s) continue;
    s->width = width;
    s->height = height;
    // pitch has to be set before size, which is derived from it: 1920x1080 at 4 bytes gives 7680
    // and 8294400. At the 16384 limit, 4 bytes give 2^30, which still fits 32 bits.
    s->pitch = width * s->bytes_per_pixel;
    s->size = s->pitch * height;
  }
  // The old viewport may reach past the new edges, so it is replaced by the full back buffer with
  // depth 0 to 1, in the mirror and in the GPU frame alike. A viewport the game had set is lost
  // and has to be set again.
  g_live.state->viewport = {0, 0, width, height, 0.0f, 1.0f};
  g_live.state->viewport_set = 1;
  apply_viewport(g_live.state->viewport);
  return say(1, "game backbuffer is now %ux%u", width, height);
}

}  // namespace tarn::d3d8
