// The process-wide IDirect3D8: arming, Direct3DCreate8, one adapter with its
// modes, format checks, the identifier, the caps block and CreateDevice.
#include <cstring>

#include "d3d8_abi.hpp"
#include "d3d8_internal.hpp"
#include "tarn/d3d8/d3d8_device.h"
#include "tarn/d3d8/d3d8_resource.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/host_imports.h"
#include "tarn/ui/ui.h"

namespace tarn::d3d8 {

namespace {

using detail::store32;

constexpr std::uint32_t kSdkVersion = 220;
constexpr std::uint32_t kRefresh = 60;
constexpr std::uint32_t kMonitor = 0x110001;
constexpr std::uint32_t kDeviceHal = 1;
constexpr std::uint32_t kDesktopFormat = 22;

bool g_armed = false;
// The one IDirect3D8 of the process. Null until Direct3DCreate8 or d3d8_the_direct3d8_ensure makes
// it; later Direct3DCreate8 calls add a reference to it instead of making another.
D3D8Object* g_direct3d8 = nullptr;
// Handed to the object as its context, so it has to outlive the object; GetDeviceCaps reads it
// back through self.
D3D8CapsLimits g_limits{};
unsigned g_caps_calls = 0;

// --- modes -----------------------------------------------------------------

struct Size {
  std::uint32_t width, height;
};
constexpr Size kBaseModes[] = {{640, 480},   {800, 600},   {1024, 768},  {1152, 864}, {1280, 720},
                               {1280, 960},  {1280, 1024}, {1600, 1200}, {1920, 1080}};
constexpr int kBaseModeCount = sizeof kBaseModes / sizeof kBaseModes[0];
// Mode 2k is offered as X8R8G8B8, 2k + 1 as R5G6B5.
constexpr std::uint32_t kModeFormats[] = {22, 23};

// Latched by the first count, so the number of modes and the index of each stay the same between
// GetAdapterModeCount and the EnumAdapterModes calls that follow, even if the seed changes later.
bool g_modes_decided = false;
Size g_published{0, 0};

int mode_count() {
  if (!g_modes_decided) {
    g_modes_decided = true;
    Size seed{tarn::presentation::display_mode_seed_width(), tarn::presentation::display_mode_seed_height()};
    bool base = false;
    for (const Size& m : kBaseModes) base = base || (m.width == seed.width && m.height == seed.height);
    // A seed with a zero side, or one equal to a built-in size, adds nothing. A seed of 2560x1440
    // becomes size 9, which raises the count from 9 to 10 and the enumerated modes from 18 to 20.
    if (seed.width && seed.height && !base) {
      g_published = seed;
      tarn_log_info("d3d8: adapter enumerates the published %ux%u as mode %d\n", seed.width, seed.height,
                    kBaseModeCount);
    }
  }
  return kBaseModeCount + (g_published.width ? 1 : 0);
}

// Does no range check of its own: any index from 9 up yields g_published, which is 0x0 when no
// seed was added, so callers test against mode_count() first.
Size mode_size(int i) { return i < kBaseModeCount ? kBaseModes[i] : g_published; }

// --- formats ---------------------------------------------------------------

// Every format surfaces and textures know is a format the device offers.
constexpr std::uint32_t kTargetFormats[] = {21, 22, 23, 24, 25};
constexpr std::uint32_t kDepthFormats[] = {71, 73, 75, 77, 80};

template <std::size_t N>
bool among(std::uint32_t format, const std::uint32_t (&list)[N]) {
  for (std::uint32_t f : list) {
    if (f == format) return true;
  }
  return false;
}

std::uint32_t available(bool ok) { return ok ? D3D8_OK : D3D8_ERR_NOTAVAILABLE; }

// --- the methods -------------------------------------------------------------

void GetAdapterCount(D3D8Object*, VexmCpu* cpu) { d3d8_ret(cpu, 1); }

// D3DADAPTER_IDENTIFIER8: Driver[512], Description[512], DriverVersion at
// 1024, ids, the GUID, WHQLLevel at 1064.
constexpr std::uint32_t kIdentifierBytes = 1068;
void GetAdapterIdentifier(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t out = d3d8_arg(cpu, 2);
  if (!d3d8_guest_ptr(out, kIdentifierBytes, "identifier", D3D8Use::writes)) {
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  // Starts as zeros and is written whole, so fields not filled below reach the guest as 0 rather
  // than as leftover stack bytes.
  unsigned char id[kIdentifierBytes] = {};
  std::memcpy(id, "zizivorazu", sizeof "zizivorazu");
  std::memcpy(id + 512, "zizivorazu host Direct3D 8", sizeof "zizivorazu host Direct3D 8");
  constexpr std::uint32_t version_high = 0x00080000, whql = 1;
  // Offset 1028 is the high half of the 64-bit DriverVersion; the low half at 1024 stays 0.
  std::memcpy(id + 1028, &version_high, 4);
  std::memcpy(id + 1064, &whql, 4);
  guest_write_bytes(out, id, kIdentifierBytes);
  d3d8_ret(cpu, D3D8_OK);
}

void GetAdapterModeCount(D3D8Object*, VexmCpu* cpu) { d3d8_ret(cpu, 2u * static_cast<std::uint32_t>(mode_count())); }

// D3DDISPLAYMODE: Width, Height, RefreshRate, Format.
void write_mode(std::uint32_t out, Size size, std::uint32_t format) {
  const std::uint32_t mode[4] = {size.width, size.height, kRefresh, format};
  guest_write_bytes(out, mode, sizeof mode);
}

void EnumAdapterModes(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t index = d3d8_arg(cpu, 1), out = d3d8_arg(cpu, 2);
  // The bound is in modes, two per size, and keeps index / 2 inside the size table. Index 5 gives
  // size 2, 1024x768, with format 23.
  if (index >= 2u * static_cast<std::uint32_t>(mode_count())) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  if (!d3d8_guest_ptr(out, 16, "mode", D3D8Use::writes)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  write_mode(out, mode_size(static_cast<int>(index / 2)), kModeFormats[index % 2]);
  d3d8_ret(cpu, D3D8_OK);
}

void GetAdapterDisplayMode(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t out = d3d8_arg(cpu, 1);
  if (!d3d8_guest_ptr(out, 16, "mode", D3D8Use::writes)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  // The size reported if display_pixel_size leaves these values as they are.
  Size desktop{1280, 1024};
  tarn::presentation::display_pixel_size(&desktop.width, &desktop.height);
  write_mode(out, desktop, kDesktopFormat);
  d3d8_ret(cpu, D3D8_OK);
}

void CheckDeviceType(D3D8Object*, VexmCpu* cpu) {
  // Display and back buffer formats are each looked up on their own, so a pair such as 22 and 23
  // is accepted though the two differ.
  d3d8_ret(cpu, available(among(d3d8_arg(cpu, 2), kTargetFormats) && among(d3d8_arg(cpu, 3), kTargetFormats)));
}

void CheckDeviceFormat(D3D8Object*, VexmCpu* cpu) {
  d3d8_ret(cpu, available(detail::format_info(d3d8_arg(cpu, 5)) != nullptr));
}

// Type 0 is no multisampling, the one setting offered.
void CheckDeviceMultiSampleType(D3D8Object*, VexmCpu* cpu) { d3d8_ret(cpu, available(d3d8_arg(cpu, 4) == 0)); }

void CheckDepthStencilMatch(D3D8Object*, VexmCpu* cpu) {
  d3d8_ret(cpu, available(among(d3d8_arg(cpu, 3), kTargetFormats) && among(d3d8_arg(cpu, 4), kDepthFormats)));
}

void GetDeviceCaps(D3D8Object* self, VexmCpu* cpu) {
  std::uint32_t adapter = d3d8_arg(cpu, 0), type = d3d8_arg(cpu, 1), out = d3d8_arg(cpu, 2);
  if (!d3d8_guest_ptr(out, kD3D8CapsBytes, "caps block", D3D8Use::writes)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  if (type != kDeviceHal) return d3d8_ret(cpu, D3D8_ERR_NOTAVAILABLE);
  D3D8CapsLimits defaults;
  d3d8_caps_limits_default(&defaults);
  const auto* limits = static_cast<const D3D8CapsLimits*>(d3d8_object_ctx(self));
  D3D8Caps caps;
  d3d8_caps_fill(&caps, adapter, kDeviceHal, limits ? limits : &defaults);
  // The counter goes up on each successful call, but the block is dumped on the first one alone.
  if (g_caps_calls++ == 0) d3d8_caps_dump(&caps, "IDirect3D8::GetDeviceCaps");
  guest_write_bytes(out, caps.dword, kD3D8CapsBytes);
  d3d8_ret(cpu, D3D8_OK);
}

void GetAdapterMonitor(D3D8Object*, VexmCpu* cpu) { d3d8_ret(cpu, kMonitor); }

void CreateDevice(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t type = d3d8_arg(cpu, 1), params = d3d8_arg(cpu, 4), out = d3d8_arg(cpu, 5);
  // D3DPRESENT_PARAMETERS is 13 dwords.
  if (!d3d8_guest_ptr(params, 52, "present parameters", D3D8Use::reads) ||
      !d3d8_guest_ptr(out, 4, "device out-pointer", D3D8Use::writes)) {
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  if (type != kDeviceHal) return d3d8_ret(cpu, D3D8_ERR_NOTAVAILABLE);
  D3D8PresentParameters pp;
  // Copies the guest's block to a host struct before the device is made, since d3d8_device_create
  // takes a host pointer. The range tested above is 52 bytes, so D3D8PresentParameters must be no
  // larger than that.
  std::memcpy(&pp, guest_host_ptr(params), sizeof pp);
  D3D8Object* device = d3d8_device_create(d3d8_arg(cpu, 0), type, d3d8_arg(cpu, 2), d3d8_arg(cpu, 3), &pp);
  store32(out, d3d8_object_guest(device));
  d3d8_ret(cpu, device ? D3D8_OK : D3D8_ERR_NOTAVAILABLE);
}

// RegisterSoftwareDevice stays unimplemented.
constexpr std::nullptr_t RegisterSoftwareDevice = nullptr;
// The method table is built by name from the ABI list, so the shared reference-counting methods
// need these local names.
constexpr auto QueryInterface = d3d8_method_query_interface;
constexpr auto AddRef = d3d8_method_addref;
constexpr auto Release = d3d8_method_release;
const D3D8Method kDirect3D8Methods[] = {D3D8_ABI_IDirect3D8(D3D8_METHOD_NAMED)};

void make_direct3d8() {
  // The limits are filled before the object that points at them exists.
  d3d8_caps_limits_default(&g_limits);
  g_direct3d8 = d3d8_object_new(D3D8_IDirect3D8, &g_limits);
}

}  // namespace

void detail::install_direct3d8_table() {
  d3d8_iface_implement(D3D8_IDirect3D8, kDirect3D8Methods, sizeof kDirect3D8Methods / sizeof kDirect3D8Methods[0]);
}

void d3d8_host_enable() { g_armed = true; }
int d3d8_host_enabled() { return g_armed ? 1 : 0; }

std::uint32_t d3d8_the_direct3d8() { return d3d8_object_guest(g_direct3d8); }

int d3d8_the_direct3d8_addref() {
  // Answers 0 when there is no object, which GetDirect3D on the device turns into a failed call.
  if (!g_direct3d8) return 0;
  d3d8_object_addref(g_direct3d8);
  return 1;
}

long d3d8_the_direct3d8_refs() { return d3d8_object_refs(g_direct3d8); }

// Makes the object without a guest call, and does nothing if it exists. It installs the IDirect3D8
// table alone, not those of the device, surfaces or resources.
void d3d8_the_direct3d8_ensure() {
  if (g_direct3d8) return;
  detail::install_direct3d8_table();
  make_direct3d8();
}

}  // namespace tarn::d3d8

void imp_d3d8_Direct3DCreate8(VexmCpu* cpu) {
  using namespace tarn::d3d8;
  if (!g_armed) {
    tarn_log_error("d3d8: the host Direct3D 8 is LINKED but not ARMED. This run asked for --run; the renderer is armed "
                   "by --d3d8 (see ./run.sh, which passes it).\n");
    x86_missing_import("d3d8.dll", "Direct3DCreate8");
  }
  // On entry ESP points at the return address, so the one argument is 4 bytes above it.
  std::uint32_t version = guest_read32(cpu->gpr[VEXM_ESP] + 4);
  if (version != kSdkVersion) {
    tarn_log_info("d3d8: Direct3DCreate8(SDKVersion=%u); this host implements %u. Answering anyway -- the version "
                  "only selects which d3d8.dll a real system would bind.\n",
                  version, kSdkVersion);
  }
  if (g_direct3d8) {
    d3d8_object_addref(g_direct3d8);
  } else {
    // The device's table joins here, before the surface's.
    detail::install_direct3d8_table();
    d3d8_device_install();
    d3d8_surface_install();
    d3d8_resource_install();
    d3d8_leaf_methods_install();
    make_direct3d8();
    tarn_log_info("d3d8: Direct3DCreate8 -> IDirect3D8 at 0x%08x\n", d3d8_object_guest(g_direct3d8));
  }
  cpu->gpr[VEXM_EAX] = d3d8_object_guest(g_direct3d8);
  // The callee pops under stdcall: 4 bytes of return address and 4 of argument.
  cpu->gpr[VEXM_ESP] += 8;
}

namespace tarn::native {

void host_imports_register_d3d8() {
  // Static, so the row is still there after this function returns.
  static const HostImport kRows[] = {{"Direct3DCreate8", 0, imp_d3d8_Direct3DCreate8}};
  host_imports_register("d3d8.dll", kRows, 1);
}

}  // namespace tarn::native
