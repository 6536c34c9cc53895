// The Direct3D 8 host: COM objects in guest memory whose vtable slots all
// lead to one dispatcher, the process-wide IDirect3D8 with its modes and
// caps, the exit report and the self-test battery.
//
// A host method is void fn(D3D8Object*, VexmCpu*). It reads argument i
// (0-based, after this) at guest [ESP+8+4i] and answers exactly once with
// d3d8_ret, which sets EAX and pops 8 + 4 x the slot's argument count.
#pragma once

#include <cstdint>

#include "vexmill/cpu.h"

// HRESULTs the host answers.
inline constexpr std::uint32_t D3D8_OK = 0;
inline constexpr std::uint32_t D3D8_ERR_INVALIDCALL = 0x8876086C;
inline constexpr std::uint32_t D3D8_ERR_NOTAVAILABLE = 0x8876086A;
inline constexpr std::uint32_t D3D8_E_NOINTERFACE = 0x80004002;
inline constexpr std::uint32_t D3D8_E_OUTOFMEMORY = 0x8007000E;

// The shell's second word: the bytes "D3D8" in memory order.
inline constexpr std::uint32_t kD3D8Tag = 0x38443344;
inline constexpr std::uint32_t kD3D8ShellBytes = 12;

// X(id, name): every interface the guest can meet, in id order.
#define D3D8_INTERFACES(X)             \
  X(0, IDirect3D8)                     \
  X(1, IDirect3DDevice8)               \
  X(2, IDirect3DBaseTexture8)          \
  X(3, IDirect3DTexture8)              \
  X(4, IDirect3DCubeTexture8)          \
  X(5, IDirect3DVolumeTexture8)        \
  X(6, IDirect3DVertexBuffer8)         \
  X(7, IDirect3DIndexBuffer8)          \
  X(8, IDirect3DSurface8)              \
  X(9, IDirect3DVolume8)               \
  X(10, IDirect3DSwapChain8)

enum D3D8IfaceId : std::uint32_t {
#define D3D8_IFACE_ENUM(id, name) D3D8_##name = id,
  D3D8_INTERFACES(D3D8_IFACE_ENUM)
#undef D3D8_IFACE_ENUM
};
inline constexpr int kD3D8InterfaceCount = 11;

struct D3D8Object;
using D3D8Method = void (*)(D3D8Object* self, VexmCpu* cpu);
using D3D8Destructor = void (*)(D3D8Object* self);

// Objects. d3d8_object_new never returns null: failures stop the run.
D3D8Object* d3d8_object_new(D3D8IfaceId iface, void* context);
// Null for 0, a missing tag, an index past the table, or a shell the
// indexed object does not own. Released objects are still found.
D3D8Object* d3d8_object_from_guest(std::uint32_t address);
std::uint32_t d3d8_object_guest(const D3D8Object* object);
void* d3d8_object_ctx(const D3D8Object* object);
D3D8IfaceId d3d8_object_iface(const D3D8Object* object);
void d3d8_object_set_destructor(D3D8Object* object, D3D8Destructor destructor);
// A sub-object counts on its outermost container.
void d3d8_object_set_owner(D3D8Object* object, D3D8Object* container);
long d3d8_object_addref(D3D8Object* object);
long d3d8_object_release(D3D8Object* object);
long d3d8_object_refs(const D3D8Object* object);
void d3d8_object_report();

// Interfaces.
const char* d3d8_iface_name(D3D8IfaceId iface);
int d3d8_iface_method_count(D3D8IfaceId iface);
// The guest vtable, built on first use.
std::uint32_t d3d8_iface_vtable(D3D8IfaceId iface);
// count must be the slot count; null entries are unimplemented.
void d3d8_iface_implement(D3D8IfaceId iface, const D3D8Method* table, int count);

// Inside a host method.
std::uint32_t d3d8_arg(VexmCpu* cpu, int i);
float d3d8_argf(VexmCpu* cpu, int i);
void d3d8_ret(VexmCpu* cpu, std::uint32_t result);

// How a method uses the guest bytes it was handed.
enum class D3D8Use { reads, writes };
// The host view of [address, address + size) when guest memory holds it
// (readable, and writable for writes); otherwise one line naming the
// current method and what, and null: the method answers
// D3D8_ERR_INVALIDCALL.
void* d3d8_guest_ptr(std::uint32_t address, std::uint32_t size, const char* what, D3D8Use use);
const char* d3d8_current_method();

// Shared answers of the IUnknown slots.
void d3d8_method_addref(D3D8Object* self, VexmCpu* cpu);
void d3d8_method_release(D3D8Object* self, VexmCpu* cpu);
void d3d8_method_query_interface(D3D8Object* self, VexmCpu* cpu);

// Permissive mode: unimplemented methods answer 0 instead of stopping.
void d3d8_permissive(int on);
void d3d8_permissive_report();
unsigned d3d8_com_selftest();

// The host import body of d3d8.dll!Direct3DCreate8.
void imp_d3d8_Direct3DCreate8(VexmCpu* cpu);

// The draw-dump arming: F9 and SIGUSR1.
void d3d8_frame_table_arm();
void d3d8_frame_table_install_signal();

namespace tarn::d3d8 {

struct D3D8CapsLimits {
  std::uint32_t max_texture_size;
  std::uint32_t max_volume_extent;
  std::uint32_t max_anisotropy;
  std::uint32_t simultaneous_textures;
};
void d3d8_caps_limits_default(D3D8CapsLimits* limits);

// The D3DCAPS8 block, 212 bytes in the public field order.
inline constexpr int kD3D8CapsFields = 53;
inline constexpr std::uint32_t kD3D8CapsBytes = kD3D8CapsFields * 4;
struct D3D8Caps {
  std::uint32_t dword[kD3D8CapsFields];
};
void d3d8_caps_fill(D3D8Caps* caps, std::uint32_t adapter, std::uint32_t device_type, const D3D8CapsLimits* limits);
void d3d8_caps_dump(const D3D8Caps* caps, const char* source);

void d3d8_host_enable();
int d3d8_host_enabled();

std::uint32_t d3d8_the_direct3d8();
int d3d8_the_direct3d8_addref();
long d3d8_the_direct3d8_refs();
void d3d8_the_direct3d8_ensure();
// Marks the per-draw and buffer-update methods as engine leaves, once.
void d3d8_leaf_methods_install();

// The method in vtable entry slot of object, called through its guest
// vtable on a private stack; the method's EAX.
std::uint32_t d3d8_selftest_call(D3D8Object* object, int slot, const std::uint32_t* args, int count);

void d3d8_host_report();
// The number of failed checks.
int d3d8_host_selftest();
// The process status for a failure count: the count up to 76, then 76, so
// it never reads "skipped" (77) nor wraps to "passed" at 256.
int d3d8_selftest_exit_status(int failures);

}  // namespace tarn::d3d8
