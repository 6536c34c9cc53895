// roVoVisualContext's host slots: this is ECX, the arguments are on the guest
// stack, and each body pops them. Lifecycle slots build and release the GPU
// device around the engine's own bodies; frame slots drive the GPU frame.
#include <algorithm>
#include <cstddef>
#include <iterator>

#include "rovo_context_internal.hpp"
#include "tarn/d3d8/rovo.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"

namespace {

using namespace tarn::d3d8::rovo;

// Valid only while ECX still holds the value the caller entered with, so bodies that need the
// object later copy it into a local first.
std::uint32_t self(const VexmCpu* cpu) { return cpu->gpr[VEXM_ECX]; }
// Arguments count from zero and sit above the return address at [ESP]: arg 1 is read from ESP + 8.
// Read them before ziv_ret, which moves ESP past them.
std::uint32_t arg(const VexmCpu* cpu, int n) {
  return guest_read32(cpu->gpr[VEXM_ESP] + 4u + 4u * static_cast<std::uint32_t>(n));
}
std::uint32_t field(std::uint32_t object, std::uint32_t offset) { return guest_read32(object + offset); }
std::uint8_t field_byte(std::uint32_t object, std::uint32_t offset) {
  return *static_cast<const std::uint8_t*>(guest_host_ptr(object + offset));
}
// Guest calls take 32-bit words, so a float argument travels as its bit pattern: 1.0f becomes
// 0x3F800000, where a numeric cast would pass 1.
std::uint32_t float_bits(float f) {
  std::uint32_t bits;
  __builtin_memcpy(&bits, &f, sizeof bits);
  return bits;
}
// Depth limits outside the unit range are pulled to its nearest end before they reach the GPU
// table: -0.25 gives 0 and 1.5 gives 1.
float depth01(float z) { return std::clamp(z, 0.0f, 1.0f); }

// Logs a one-time note the first time its flag is seen clear.
bool first(bool* seen) {
  // The flag is set on the way through, so a caller that tests another condition must put it
  // before this call, or the note is used up without being logged.
  if (*seen) return false;
  *seen = true;
  return true;
}

// The engine's own virtual slot of this object, as a thiscall.
std::uint32_t own_virtual(std::uint32_t object, int slot, const std::uint32_t* args, int count) {
  // The object's first dword is its vtable address, and entries are four bytes wide: slot 29 is
  // read at vtable + 116. The lookup happens at call time, so whatever body sits in the slot then
  // is the one that runs.
  std::uint32_t fn = guest_read32(field(object, 0) + 4u * static_cast<std::uint32_t>(slot));
  return ziv_call_this(fn, object, args, count);
}

// Sends what the object holds now, not what a caller passed. The engine's own viewport body
// therefore has to run before this, or the GPU gets the previous rectangle.
void viewport_to_gpu(std::uint32_t object) {
  // The rectangle is four consecutive signed dwords from +0x1A8 to +0x1B4; the two depth limits
  // follow as floats at +0x1B8 and +0x1BC.
  auto i32 = [object](std::uint32_t offset) { return static_cast<std::int32_t>(field(object, offset)); };
  gpu().viewport(i32(kViewportX), i32(kViewportX + 4), i32(kViewportX + 8), i32(kViewportX + 12),
                 depth01(rovo_fieldf(object, kViewportMinZ)), depth01(rovo_fieldf(object, kViewportMaxZ)));
}

// --- lifecycle ---------------------------------------------------------------

struct Construction {
  const char* name;
  std::uint32_t linked;
};
// Run from top to bottom by user_instantiate. The repeated address is deliberate, since each row
// is one call; merging the two rows would drop the second call. Addresses are linked ones and must
// go through ziv_lifted before use.
constexpr Construction kConstruction[] = {
    {"initDefaultDxDeviceParameters", 0x1002C3A0},
    {"initRenderDestinations", 0x1002A760},
    {"initTexture", 0x10041480},
    {"initTextureStages", 0x10044B30},
    {"initLighting", 0x1003CD60},
    {"initMaterial", 0x1003DC40},
    {"initMatrices", 0x1003E700},
    {"0x10094490 (unnamed, called twice)", 0x10094490},
    {"0x10094490 (unnamed, second call)", 0x10094490},
    {"initRenderLists", 0x1002DEA0},
    {"initGeometry", 0x10034590},
    {"initVertexShader", 0x10049000},
    {"initPixelShader", 0x1003FC30},
    {"0x1002d230 (unnamed, last)", 0x1002D230},
};

struct ReportField {
  std::uint32_t offset;
  const char* label;
};
constexpr ReportField kReport[] = {
    {kListEntry, "ozVisualContext list entry   (base userInstantiate)"},
    {kDriverPool, "driver-data memory pool      (getDriverDataMemoryPool)"},
    {kDirect3D, "IDirect3D8                   (NULL BY DESIGN)"},
    {kDevice, "IDirect3DDevice8             (NULL BY DESIGN)"},
    {kCaps, "D3DCAPS8 block               (allocated, LEFT ZEROED)"},
    {kPresent, "present parameters           (allocated here)"},
    {kPresent2, "present parameters 2         (allocated here)"},
    {kDestinationPool, "render destination pool      (initRenderDestinations)"},
    {kTextureState, "texture state block          (initTexture)"},
    {kTextureData, "texture data list            (initTexture)"},
    {kCapabilities, "capability manager           (constructor)"},
    {kShaders, "vertex/pixel shader manager  (constructor)"},
};

struct Block {
  std::uint32_t offset, bytes;
};
// Guest blocks that user_instantiate allocates and zeroes when the object has no pointer at that
// offset. Sizes are in bytes.
constexpr Block kBlocks[] = {{kPresent, 52}, {kPresent2, 52}, {kCaps, 212}};

// Shared by all contexts, so just the first object constructed in the process is reported.
bool g_reported = false;

// Reads the fields after the construction helpers have run. The count includes the two device
// pointers labelled as null by design, so 2 is the expected figure when every other field was
// filled.
void report_construction(std::uint32_t object) {
  tarn_log_info("roVo: ran %zu of the engine's construction helpers; initDesktopDisplayFormat, initCg and the "
                "[this+0x534] and [this+0x53c] virtual calls are still owed\n",
                std::size(kConstruction));
  tarn_log_info("roVo: the constructed roVoVisualContext at 0x%08x --\n", object);
  int zero = 0;
  for (const ReportField& f : kReport) {
    std::uint32_t v = field(object, f.offset);
    if (!v) ++zero;
    tarn_log_info("        +0x%03x  %08x  %s\n", f.offset, v, f.label);
  }
  tarn_log_info("      %d of %zu are zero. The two marked BY DESIGN are meant to be;\n      any other zero is a "
                "construction step that did not happen, and it will\n      fault somewhere that does not mention "
                "construction.\n",
                zero, std::size(kReport));
}

// The engine's base body runs first and its result is what the guest gets back. The GPU device and
// parameter blocks come next, so they exist before the construction helpers run on the object. The
// result of create() is not examined here; open_context tests ready() and refuses when there is no
// device.
void user_instantiate(VexmCpu* cpu) {
  std::uint32_t object = self(cpu);
  std::uint32_t result = rovo_super(cpu, kBaseUserInstantiate, 1);
  gpu().create();
  for (const Block& b : kBlocks) {
    // A pointer that is already set is kept, so this never replaces a block the base body
    // supplied.
    if (field(object, b.offset)) continue;
    std::uint32_t block = tarn::native::guest_malloc(b.bytes);
    if (!block) {
      tarn_log_error("roVo: no guest memory for the parameter block at +0x%x\n", b.offset);
      return ziv_ret(cpu, result, 1);
    }
    // Zeroed before its address is stored in the object, so the engine's helpers find zeros and
    // not leftover heap contents.
    guest_fill_bytes(block, 0, b.bytes);
    guest_write32(object + b.offset, block);
  }
  for (const Construction& c : kConstruction) {
    std::uint32_t fn = ziv_lifted(kGfx, c.linked);
    // A helper that cannot be mapped is logged and skipped while the later ones still run.
    // ziv_lifted gives 0 when the module has no base or the address lies below the linked base.
    if (!fn) {
      tarn_log_error("roVo: cannot map %s\n", c.name);
      continue;
    }
    ziv_call_this(fn, object, nullptr, 0);
  }
  if (first(&g_reported)) report_construction(object);
  ziv_ret(cpu, result, 1);
}

// The report has to come before destroy(), while the device it describes still exists. The
// engine's base release runs last and supplies the return value.
void user_release(VexmCpu* cpu) {
  gpu().report();
  gpu().destroy();
  ziv_ret(cpu, rovo_super(cpu, kUserRelease, 0), 0);
}

bool g_driver_noted = false;
void detect_driver_database_properties(VexmCpu* cpu) {
  if (first(&g_driver_noted)) {
    tarn_log_info("roVo: detectDriverDatabaseProperties -- no DirectX adapter to identify, so no driver-quirk entry "
                  "applies and the engine's defaults stand.\n");
  }
  // Returns 0 and pops the one argument: ESP moves by 8, four bytes for the return address and
  // four for the argument.
  ziv_ret(cpu, 0, 1);
}

bool g_open_setup_noted = false, g_open_device_noted = false;
// Stands in for the engine's open by running its steps around the skipped device creation: virtual
// slot 29, the body at kOpenAfterCreate, then virtual slot 217, and last the engine's
// current-context pointer. The one stack argument is handed to rovo_ret_status with the outcome.
void open_context(VexmCpu* cpu) {
  std::uint32_t object = self(cpu), status = arg(cpu, 0);
  // Tested before any engine step, so a refused open leaves the object and the current-context
  // pointer untouched by this body.
  if (!gpu().ready()) {
    tarn_log_error("roVo: open() refused -- there is no GPU device.\n");
    return rovo_ret_status(cpu, status, rovo_status_fail(), 1);
  }
  own_virtual(object, 29, nullptr, 0);
  rovo_super(cpu, kOpenAfterCreate, 0);
  if (first(&g_open_setup_noted)) {
    tarn_log_info("roVo: open() skips setupAll -- it pushes cached render state into a D3D device, and there is none. "
                  "That state reaches the GPU when the state mirror exists.\n");
  }
  // A named variable because own_virtual takes its arguments as an array; this is an array of one.
  const std::uint32_t all = 0xFFFFFFFFu;
  own_virtual(object, 217, &all, 1);
  // This address maps to a data word in the engine, not a function, so it is checked for four
  // readable bytes before the write. Failing the check is logged but does not change the status
  // open returns.
  if (std::uint32_t current = ziv_lifted(kGfx, kCurrentContext);
      current && guest_memory_is_readable(current, 4)) {
    guest_write32(current, object);
  } else {
    tarn_log_error("roVo: cannot map the engine's current visual context; open() leaves it unset\n");
  }
  if (first(&g_open_device_noted)) {
    tarn_log_info("roVo: open() -- the host device already exists, so the engine's createDevice is the one call "
                  "skipped; the rest of its body ran.\n");
  }
  rovo_ret_status(cpu, status, rovo_status_ok(), 1);
}

// Computed from the device state at each call: 0 when ready, 1 when not. No earlier error is
// remembered.
void get_last_error(VexmCpu* cpu) { ziv_ret(cpu, gpu().ready() ? 0 : 1, 0); }

bool g_window_noted = false;
// The engine's body still receives the handle and decides the return value. The host window is
// attached on every call, not just the first, after that body has run.
void set_native_window_handle(VexmCpu* cpu) {
  std::uint32_t handle = arg(cpu, 0);
  std::uint32_t result = rovo_super(cpu, kSetNativeWindowHandle, 1);
  if (first(&g_window_noted)) {
    tarn_log_info("roVo: setNativeWindowHandle(0x%08x) -- the swapchain follows the host's SDL window, not this "
                  "handle\n",
                  handle);
  }
  gpu().attach_host_window();
  ziv_ret(cpu, result, 1);
}

void set_native_device_handle(VexmCpu* cpu) { ziv_ret(cpu, rovo_super(cpu, kSetNativeDeviceHandle, 1), 1); }

bool g_mode_noted = false;
void set_video_mode(VexmCpu* cpu) {
  std::uint32_t status = arg(cpu, 0), mode = arg(cpu, 1);
  if (first(&g_mode_noted)) {
    // The 24-byte check covers both reads, the byte at +0 and the dword at +20, which ends at byte
    // 24. An unreadable mode is logged as zeros and still accepted.
    unsigned kind = guest_memory_is_readable(mode, 24) ? field_byte(mode, 0) : 0;
    std::uint32_t flags = guest_memory_is_readable(mode, 24) ? field(mode, 20) : 0;
    tarn_log_info("roVo: setVideoMode(mode=%u, flags=0x%x) accepted; the swapchain follows the host window and is not "
                  "resized to match.\n",
                  kind, flags);
  }
  rovo_ret_status(cpu, status, rovo_status_ok(), 2);
}

// --- frame -------------------------------------------------------------------

constexpr std::uint32_t kDestinationEntryBytes = 56;
constexpr std::uint32_t kDestinationKindOffscreenOnly = 2;

// Binds a pool entry as the GPU target, records its index in the object and resets the depth range
// to 0..1 over the current rectangle. Only the low 16 bits of the first argument count, so
// 0x00010002 selects entry 2. The second is not read but still has to be popped. An unusable entry
// changes nothing, and the return is 0 either way.
void set_render_destination(VexmCpu* cpu) {
  std::uint32_t object = self(cpu), index = arg(cpu, 0) & 0xFFFFu;
  std::uint32_t pool = field(object, kDestinationPool);
  std::uint32_t entries = pool && guest_memory_is_readable(pool + 16, 4) ? field(pool, 16) : 0;
  // Entries are 56 bytes apart, so index 3 lies 168 bytes in.
  std::uint32_t entry = entries + index * kDestinationEntryBytes;
  // The array pointer is tested by itself because a null one plus a nonzero index gives a nonzero
  // address. The readability check must precede the read at +28.
  if (entries && guest_memory_is_readable(entry, kDestinationEntryBytes) &&
      field(entry, 28) != kDestinationKindOffscreenOnly) {
    gpu().bind_target(index);
    guest_write32(object + kDestinationIndex, index);
    const std::uint32_t args[6] = {field(object, kViewportX),      field(object, kViewportX + 4),
                                   field(object, kViewportX + 8),  field(object, kViewportX + 12),
                                   float_bits(0.0f),               float_bits(1.0f)};
    // Calls the engine's body directly and not through slot 186, so set_viewport does not run and
    // the GPU has to be updated by the next line.
    if (std::uint32_t fn = ziv_lifted(kGfx, kSetViewport)) ziv_call_this(fn, object, args, 6);
    viewport_to_gpu(object);
  }
  ziv_ret(cpu, 0, 2);
}

void set_render_destination_size(VexmCpu* cpu) { ziv_ret(cpu, rovo_super(cpu, kSetRenderDestinationSize, 3), 3); }

// begin() is not called without a ready device. The guest gets 1 only when both succeed, otherwise
// 0.
void begin_draw(VexmCpu* cpu) { ziv_ret(cpu, gpu().ready() && gpu().begin() ? 1 : 0, 0); }

bool g_profiling_noted = false;
// A nonzero byte at kSkipEndDraw bypasses both the frame counter and the GPU's end(); the guest
// still gets 0.
void end_draw(VexmCpu* cpu) {
  std::uint32_t object = self(cpu);
  if (!field_byte(object, kSkipEndDraw)) {
    // The profiling byte is tested first so that frames without profiling do not use up the
    // one-time note.
    if (field_byte(object, kProfiling) && first(&g_profiling_noted)) {
      pellum_log_error("tarn",
                       "roVo: the engine has frame profiling ON (this+0x3c), and this backend does NOT reproduce "
                       "endDraw's timing branch -- calling the timer at this+0x38 needs an FPU return path the "
                       "guest-call helper does not have. Frame times the engine reports will be wrong, not merely "
                       "absent.\n");
    }
    // The counter is 64 bits wide, kept as two guest dwords with the low one first, so eight bytes
    // must be readable. When the low word goes from 0xFFFFFFFF to 0, the carry is added to the
    // high word.
    std::uint32_t counter = ziv_lifted(kGfx, kFrameCounter);
    if (counter && guest_memory_is_readable(counter, 8)) {
      std::uint32_t low = guest_read32(counter) + 1;
      guest_write32(counter, low);
      if (low == 0) guest_write32(counter + 4, guest_read32(counter + 4) + 1);
    }
    gpu().end();
  }
  ziv_ret(cpu, 0, 0);
}

// The colour, depth and stencil come from the object's fields, not the stack; the argument carries
// just the flags, cut to their low three bits, so 0x0B becomes 3. The stencil is read as an
// integer, the other values as floats.
void clear_render_destination(VexmCpu* cpu) {
  std::uint32_t object = self(cpu);
  gpu().clear(arg(cpu, 0) & 7u, rovo_fieldf(object, kClearRed), rovo_fieldf(object, kClearRed + 4),
              rovo_fieldf(object, kClearRed + 8), rovo_fieldf(object, kClearRed + 12),
              rovo_fieldf(object, kClearDepth), field(object, kClearStencil));
  ziv_ret(cpu, 0, 1);
}

// The engine's body takes the six arguments first; the GPU is then given the object's resulting
// fields.
void set_viewport(VexmCpu* cpu) {
  std::uint32_t result = rovo_super(cpu, kSetViewport, 6);
  viewport_to_gpu(self(cpu));
  ziv_ret(cpu, result, 6);
}

// Each body must pop exactly as many arguments as the engine pushes for its slot, or the guest
// stack is shifted on return.
struct HostSlot {
  int slot;
  void (*body)(VexmCpu*);
  const char* name;
};
constexpr HostSlot kLifecycle[] = {
    {7, user_instantiate, "userInstantiate"},
    {8, user_release, "userRelease"},
    {25, detect_driver_database_properties, "detectDriverDatabaseProperties"},
    {30, open_context, "open"},
    {34, get_last_error, "getLastError"},
    {36, set_native_window_handle, "setNativeWindowHandle"},
    {38, set_native_device_handle, "setNativeDeviceHandle"},
    {254, set_video_mode, "setVideoMode"},
};
constexpr HostSlot kFrame[] = {
    {47, set_render_destination, "setRenderDestination"},
    {50, set_render_destination_size, "setRenderDestinationSize"},
    {174, begin_draw, "beginDraw"},
    {175, end_draw, "endDraw"},
    {177, clear_render_destination, "clearRenderDestination"},
    {186, set_viewport, "setViewport"},
};

// The array length is deduced, so a row added to either table is installed with no count to
// update.
template <std::size_t N>
void install(const HostSlot (&slots)[N]) {
  for (const HostSlot& s : slots) rovo_slot(s.slot, s.body, s.name);
}

}  // namespace

// The two tables share no slot number, so neither installer overwrites the other's entries.
void rovo_install_lifecycle() { install(kLifecycle); }
void rovo_install_frame() { install(kFrame); }
