// Internals of the engine-level renderer: the engine's addresses and the
// context object's fields it uses, the GPU calls its slots make (a table, so
// tests and the benchmark can watch them), and the slot installers.
#pragma once

#include <cstdint>

#include "tarn/d3d8/ziv.h"

namespace tarn::d3d8::rovo {

inline constexpr char kGfx[] = "libOZGfx.dll";
inline constexpr char kClassName[] = "roVoVisualContext";
inline constexpr int kSlots = 334;
inline constexpr std::uint32_t kInstanceSize = 0x558;

// Linked addresses in libOZGfx.dll.
inline constexpr std::uint32_t kMetaVisualContext = 0x10188BA0;
inline constexpr std::uint32_t kMetaDxVisualContext = 0x10189048;
inline constexpr std::uint32_t kMetaDx8VisualContext = 0x10189450;
inline constexpr std::uint32_t kDx8Vtable = 0x100DD0A0;
inline constexpr std::uint32_t kPureVirtual = 0x100CE258;
inline constexpr std::uint32_t kStatusOkPointer = 0x100CF4D4;
inline constexpr std::uint32_t kStatusFailPointer = 0x100CF4D0;
inline constexpr std::uint32_t kCurrentContext = 0x101895A8;
inline constexpr std::uint32_t kFrameCounter = 0x101895B0;
inline constexpr std::uint32_t kParentFunctionList = 0x10014A60;
inline constexpr std::uint32_t kParentClassMeta = 0x10009870;
inline constexpr std::uint32_t kBaseUserInstantiate = 0x100247F0;
inline constexpr std::uint32_t kUserRelease = 0x1002C410;
inline constexpr std::uint32_t kOpenAfterCreate = 0x1002FA60;
inline constexpr std::uint32_t kSetNativeWindowHandle = 0x1002C970;
inline constexpr std::uint32_t kSetNativeDeviceHandle = 0x1002C9D0;
inline constexpr std::uint32_t kSetViewport = 0x1002EC70;
inline constexpr std::uint32_t kSetRenderDestinationSize = 0x1002AD40;

// Fields of the context object.
enum Field : std::uint32_t {
  kListEntry = 0x014,
  kDriverPool = 0x018,
  kProfiling = 0x03C,
  kDirect3D = 0x140,
  kDevice = 0x144,
  kCaps = 0x148,
  kPresent = 0x150,
  kPresent2 = 0x154,
  kSkipEndDraw = 0x15C,
  kDestinationPool = 0x178,
  kDestinationIndex = 0x17C,
  kClearRed = 0x190,
  kClearDepth = 0x1A0,
  kClearStencil = 0x1A4,
  kViewportX = 0x1A8,
  kViewportMinZ = 0x1B8,
  kViewportMaxZ = 0x1BC,
  kTextureState = 0x330,
  kTextureData = 0x35C,
  kCapabilities = 0x534,
  kShaders = 0x53C,
};

// What the slots ask of the GPU backend.
struct Gpu {
  int (*create)();
  void (*destroy)();
  void (*report)();
  int (*ready)();
  int (*begin)();
  void (*clear)(std::uint32_t flags, float r, float g, float b, float a, float depth, std::uint32_t stencil);
  void (*viewport)(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height, float min_z, float max_z);
  void (*bind_target)(std::uint32_t index);
  void (*end)();
  void (*attach_host_window)();
};
const Gpu& gpu();
// Replaces the table (null: the backend's own again).
void set_gpu(const Gpu* table);

// The class, its vtable and meta once the substitution registered it.
ZivClass& the_class();
// Reads through a lifted address, checked readable; false when it is not.
bool read_engine(std::uint32_t linked, std::uint32_t* value);

}  // namespace tarn::d3d8::rovo

// A host body into the class's vtable, owner the class name.
void rovo_slot(int slot, void (*body)(VexmCpu*), const char* name);
// The host slots: lifecycle 7, 8, 25, 30, 34, 36, 38, 254; frame 47, 50,
// 174, 175, 177, 186.
void rovo_install_lifecycle();
void rovo_install_frame();
