// What the Direct3D 8 host's own files share: the object record, the
// interface table behind the guest vtables, and the method slots.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tarn/config.h"
#include "tarn/d3d8/d3d8.h"

// An implementation table is its interface's ABI list with each method
// name taken as the function of that name: D3D8_ABI_x(D3D8_METHOD_NAMED).
#define D3D8_METHOD_NAMED(slot, name, args) name,

struct D3D8Object {
  std::uint32_t guest;
  D3D8IfaceId iface;
  void* ctx;
  std::int64_t refs;
  D3D8Destructor destructor;
  std::uint32_t alive;
  D3D8Object* container;
};

struct MethodAbi {
  const char* name;
  std::int8_t args;
  int declared_slot;
};

// The context handed to one slot's thunk.
struct D3D8MethodSlot {
  D3D8IfaceId iface;
  const char* name;
  std::uint32_t slot;
  std::uint64_t hits;
};

struct D3D8Interface {
  const char* name;
  const MethodAbi* abi;
  int slots;
  D3D8Method* impl;         // null until installed
  D3D8MethodSlot* records;  // built with the vtable
  std::uint32_t vtable;     // 0 until built
};

namespace tarn::d3d8::detail {

constexpr std::uint32_t fourcc(const char (&c)[5]) {
  return static_cast<std::uint32_t>(c[0]) | static_cast<std::uint32_t>(c[1]) << 8 |
         static_cast<std::uint32_t>(c[2]) << 16 | static_cast<std::uint32_t>(c[3]) << 24;
}

// X(D3DFORMAT, bytes per pixel, GpuFormat or 0 when no texture is made in
// it, bytes per 4x4 block or 0): the formats surfaces and textures know.
#define D3D8_FORMATS(X)                      \
  X(20, 3, 3, 0) /* R8G8B8 */                \
  X(21, 4, 1, 0) /* A8R8G8B8 */              \
  X(22, 4, 1, 0) /* X8R8G8B8 */              \
  X(23, 2, 0, 0) /* R5G6B5 */                \
  X(24, 2, 0, 0) /* X1R5G5B5 */              \
  X(25, 2, 0, 0) /* A1R5G5B5 */              \
  X(26, 2, 0, 0) /* A4R4G4B4 */              \
  X(28, 1, 0, 0) /* A8 */                    \
  X(71, 4, 0, 0) /* D32 */                   \
  X(73, 2, 0, 0) /* D15S1 */                 \
  X(75, 4, 0, 0) /* D24S8 */                 \
  X(77, 4, 0, 0) /* D24X8 */                 \
  X(80, 2, 0, 0) /* D16 */                   \
  X(fourcc("DXT1"), 0, 4, 8)                 \
  X(fourcc("DXT2"), 0, 5, 16)                \
  X(fourcc("DXT3"), 0, 5, 16)                \
  X(fourcc("DXT4"), 0, 6, 16)                \
  X(fourcc("DXT5"), 0, 6, 16)

struct FormatInfo {
  std::uint32_t format;
  std::uint32_t bytes_per_pixel;
  std::int32_t gpu_format;
  std::uint32_t block_bytes;
};
// Null for a format not in the list.
const FormatInfo* format_info(std::uint32_t format);
// Null unless textures are made in the format.
const FormatInfo* texture_format(std::uint32_t format);

// Null for an id out of range.
D3D8Interface* iface_entry(D3D8IfaceId iface);
// The slot of iface named name, or -1.
int slot_of(D3D8IfaceId iface, const char* name);
// Every store into guest memory goes through the write watch.
void store32(std::uint32_t addr, std::uint32_t value);
// The IDirect3D8 implementation table, installed by Direct3DCreate8 and the
// ensure call.
void install_direct3d8_table();
// Registers the first slot of iface named method as an engine leaf; a name
// no slot carries stops the run.
void complete_in_place(D3D8IfaceId iface, const char* method);
// 1 once SIGUSR1 asked for the next frame's table; the next draw takes it.
int frame_table_signalled();

// A decimal switch from the environment overrides; fallback when unset or
// empty.
inline long override_number(tarn::config::ConfigOverride which, long fallback) {
  const char* text = tarn::config::config_override_get(which);
  return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

// A vertex shader made from declaration and function tokens copied into
// guest memory for the call; 0 when refused.
std::uint32_t selftest_shader(const std::vector<std::uint32_t>& declaration, const std::vector<std::uint32_t>& function);

// The battery's texture sub-tests; each answers its failures.
unsigned texlevel_selftest();
unsigned cube_selftest();
// The rasterising sub-tests, and the multi-stage counter's.
unsigned draw_selftest();
unsigned depth_selftest();
unsigned fan_selftest();
unsigned multistage_selftest();
unsigned lighting_selftest();
unsigned vs_comparison_selftest();

}  // namespace tarn::d3d8::detail
