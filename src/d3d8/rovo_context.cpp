// The substitution of the engine's visual context: at a createInstance that
// finds the engine's context classes registered, build roVoVisualContext's
// vtable from ozDx8VisualContext's, register the class and bind the engine's
// three context classes to it. It never stops the run: each reason it cannot
// go on is one line, and the engine keeps its own renderer.
#include <cstring>

#include "rovo_context_internal.hpp"
#include "tarn/d3d8/rovo.h"
#include "tarn/gpu/gpu.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/overrides.h"
#include "tarn/native/user32.h"

namespace tarn::d3d8::rovo {
namespace {

// The copied vtable's slots that touch the Direct3D device.
constexpr int kDeviceSlots[] = {
    7,   8,   25,  30,  34,  35,  36,  38,  46,  47,  50,  72,  73,  79,  82,  84,  86,  88,  90,  92,
    94,  96,  100, 113, 115, 117, 127, 128, 130, 133, 137, 139, 141, 143, 146, 147, 151, 153, 155, 157,
    159, 160, 162, 164, 166, 168, 170, 172, 173, 174, 175, 177, 186, 196, 203, 204, 205, 206, 207, 208,
    210, 218, 220, 222, 224, 226, 228, 230, 232, 234, 236, 238, 240, 242, 244, 246, 248, 250, 252, 254,
    273, 275, 276, 281, 283, 297, 302, 303, 308, 309, 314, 316, 321, 323, 328, 329, 331, 333};
// seed_vtable adds 4 x slot to the table address with no range check, so each entry must stay
// below kSlots. The last one, 333, is the table's final slot.
static_assert(sizeof kDeviceSlots / sizeof kDeviceSlots[0] == 98);

// Stack arguments of every slot (-1 unknown), for permissive mode.
constexpr int kSlotArgs[] = {
    -1, -1, -1, -1, -1, -1, -1, 1,  0,  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  // 0
    0,  -1, -1, -1, -1, 1,  2,  1,  3,  0,  1,  0,  0,  -1, 0,  1,  1,  0,  1,  0,   // 20
    1,  0,  1,  0,  1,  1,  3,  2,  0,  1,  3,  3,  1,  1,  1,  1,  1,  2,  1,  1,   // 40
    1,  0,  0,  1,  0,  1,  1,  0,  1,  1,  1,  3,  5,  3,  4,  1,  0,  1,  1,  2,   // 60
    1,  1,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  1,  2,  1,  2,  2,  1,  0,   // 80
    1,  0,  1,  1,  1,  1,  1,  1,  1,  1,  1,  0,  5,  1,  0,  1,  1,  2,  1,  5,   // 100
    6,  6,  6,  5,  7,  4,  6,  2,  1,  1,  1,  1,  2,  2,  3,  2,  1,  3,  3,  2,   // 120
    1,  2,  1,  -1, 1,  0,  1,  1,  0,  2,  1,  3,  3,  1,  0,  1,  0,  1,  0,  2,   // 140
    1,  0,  1,  0,  1,  0,  3,  3,  1,  0,  1,  0,  8,  6,  0,  0,  0,  1,  1,  1,   // 160
    0,  1,  1,  0,  1,  0,  6,  6,  4,  4,  4,  1,  0,  0,  1,  1,  0,  1,  2,  0,   // 180
    2,  1,  1,  1,  2,  2,  2,  2,  2,  2,  2,  1,  1,  0,  1,  1,  1,  1,  1,  0,   // 200
    1,  0,  1,  0,  1,  0,  4,  4,  1,  0,  1,  0,  1,  0,  1,  0,  1,  0,  1,  0,   // 220
    1,  0,  1,  0,  1,  0,  1,  0,  1,  1,  1,  0,  1,  0,  2,  1,  2,  0,  -1, 1,   // 240
    1,  1,  4,  4,  3,  2,  2,  0,  1,  1,  1,  1,  8,  3,  0,  1,  0,  1,  1,  2,   // 260
    1,  1,  0,  2,  1,  7,  6,  2,  -1, 3,  2,  3,  2,  5,  5,  3,  3,  8,  3,  1,   // 280
    1,  -1, 1,  1,  1,  1,  6,  6,  4,  1,  -1, 0,  1,  0,  3,  -1, 3,  -1, 6,  8,   // 300
    5,  8,  8,  1,  -1, 0,  1,  0,  3,  3,  0,  1,  4,  4};                         // 320
// The table is indexed by slot: the row marked 320 holds slots 320 to 333, which makes kSlots 334.
// Adding or dropping one number would shift the count of every slot after it.
static_assert(sizeof kSlotArgs / sizeof kSlotArgs[0] == kSlots);

constexpr std::uint32_t kGetClassMetaSlot = 20;

struct EngineClass {
  const char* name;
  std::uint32_t meta_slot;  // linked
};
// The order matters: engine_metas fills its array in this order, and rovo_context_install tests
// entries 0 and 2 by index.
constexpr EngineClass kBound[] = {
    {"ozVisualContext", kMetaVisualContext},
    {"ozDxVisualContext", kMetaDxVisualContext},
    {"ozDx8VisualContext", kMetaDx8VisualContext},
};

ZivClass g_class{};
// True once an attempt has reached a final outcome, success or failure. It stays false only while
// the engine's classes are still unregistered, so that a later createInstance tries again.
bool g_ran = false;

void attach_host_window() {
  gpu_device_set_window_provider(tarn::native::win32_sdl_window);
  gpu_device_attach_window(tarn::native::win32_sdl_window());
}

constexpr Gpu kBackend = {gpu_device_create, gpu_device_destroy, gpu_device_report, gpu_device_ready,
                          gpu_frame_begin,   gpu_frame_clear,    gpu_frame_viewport, gpu_frame_bind_target,
                          gpu_frame_end,     attach_host_window};
const Gpu* g_gpu = &kBackend;

// The slot is read on every call because the engine fills it during registration, after this body
// is already in the vtable. It pops 0 arguments, matching kSlotArgs[20].
void get_class_meta(VexmCpu* cpu) { ziv_ret(cpu, guest_read32(g_class.meta_slot), 0); }

// The engine's context classes' metas; false when a slot cannot be read.
bool engine_metas(std::uint32_t metas[3]) {
  for (int i = 0; i < 3; ++i) {
    // A meta of 0 still counts as a successful read: it means the class is not registered yet,
    // which the caller treats differently from an unreadable slot.
    if (!read_engine(kBound[i].meta_slot, &metas[i])) return false;
  }
  return true;
}

// ozDx8VisualContext's vtable into a new one: inherited entries copied, pure
// ones and the device-touching slots left 0. False when it cannot be read.
bool seed_vtable(std::uint32_t* vtable) {
  std::uint32_t source = ziv_lifted(kGfx, kDx8Vtable);
  // The entries read from the mapped table hold mapped addresses, so the pure-virtual address must
  // be moved the same way before comparing. With the module at 0x20000000, linked 0x10001000 would
  // be compared as 0x20001000.
  std::uint32_t pure = ziv_lifted(kGfx, kPureVirtual);
  std::uint32_t entries[kSlots];
  // The whole table is read before rovo_vtable_new runs, so a failure here uses up none of the
  // limited native vtables.
  if (!source || !pure || !guest_memory_try_read(source, entries, sizeof entries)) {
    tarn_log_error("roVo: cannot map ozDx8VisualContext's vtable\n");
    return false;
  }
  *vtable = rovo_vtable_new(kClassName, kSlots);
  int inherited = 0, still_pure = 0;
  for (int i = 0; i < kSlots; ++i) {
    if (entries[i] == pure) {
      ++still_pure;
      // The new table starts zeroed, so skipping the entry leaves a 0 that
      // rovo_vtable_fill_unimplemented later recognises.
      continue;
    }
    guest_write32(*vtable + 4u * static_cast<std::uint32_t>(i), entries[i]);
    ++inherited;
  }
  // This runs after the copy, or the engine's bodies would come back. The inherited count was
  // taken before it, so inherited plus still pure is 334 and the removed slots are not subtracted.
  for (int slot : kDeviceSlots) guest_write32(*vtable + 4u * static_cast<std::uint32_t>(slot), 0);
  tarn_log_info("  vtable seeded from ozDx8VisualContext 0x%08x: %d inherited, %d device-touching slots removed, %d "
                "still pure\n",
                source, inherited, static_cast<int>(sizeof kDeviceSlots / sizeof kDeviceSlots[0]), still_pure);
  return true;
}

int substitution_trigger() { return rovo_context_install(); }

}  // namespace

const Gpu& gpu() { return *g_gpu; }
// Null restores the built-in backend, so gpu() always has a table to return. Only the pointer is
// kept, so the caller's table must outlive its use.
void set_gpu(const Gpu* table) { g_gpu = table ? table : &kBackend; }
ZivClass& the_class() { return g_class; }

bool read_engine(std::uint32_t linked, std::uint32_t* value) {
  std::uint32_t at = ziv_lifted(kGfx, linked);
  return at && guest_memory_try_read(at, value, sizeof *value);
}

}  // namespace tarn::d3d8::rovo

using namespace tarn::d3d8::rovo;

// The vtable address comes from g_class, so this can only be called once rovo_context_install has
// filled that structure.
void rovo_slot(int slot, void (*body)(VexmCpu*), const char* name) {
  rovo_vtable_set(g_class.vtable, slot, body, kClassName, name, &g_class);
}

int rovo_context_install() {
  if (g_ran) return 1;
  if (!ziv_module_base(kGfx)) {
    tarn_log_error("roVo: %s is not loaded; nothing was substituted.\n", kGfx);
    g_ran = true;
    return 1;
  }
  std::uint32_t metas[3] = {};
  if (!engine_metas(metas)) {
    tarn_log_error("roVo: cannot map the engine's visual-context meta slots in %s; nothing was substituted.\n", kGfx);
    g_ran = true;
    return 1;
  }
  // Only the first and last classes are waited for. A missing ozDxVisualContext does not delay the
  // substitution; the binding loop below just reports it.
  if (!metas[0] || !metas[2]) return 0;
  // Set before the work starts, so every failure from here on is final and no later createInstance
  // builds a second vtable.
  g_ran = true;
  tarn_log_info("\n=== roVoVisualContext: substituting the renderer ===\n");
  tarn_log_info("  ozVisualContext meta            0x%08x\n", metas[0]);
  std::uint32_t vtable = 0;
  if (!seed_vtable(&vtable)) return 1;
  // Both export names are null, so the parent's hooks are found through the linked addresses. The
  // meta slot starts at 0 because registration makes it, and the 0 after the instance size marks
  // the class as not abstract.
  g_class = {kClassName, kInstanceSize, 0,         kGfx,  nullptr, nullptr, kParentFunctionList, kParentClassMeta,
             0,          vtable,        kSlots,    nullptr};
  rovo_slot(kGetClassMetaSlot, get_class_meta, "getClassMeta");
  rovo_install_lifecycle();
  rovo_install_frame();
  // This has to follow the installs above: it fills only slots still 0, so whatever they and the
  // inherited copy left empty gets the reporting body.
  rovo_vtable_fill_unimplemented(vtable, kClassName, kSlots, kSlotArgs);
  if (!ziv_register_class(&g_class)) {
    tarn_log_error("roVo: registration failed; NOTHING was substituted.\n");
    return 1;
  }
  int bound = 0;
  for (const EngineClass& c : kBound) {
    std::uint32_t slot = ziv_lifted(kGfx, c.meta_slot);
    std::uint32_t meta = guest_read32(slot);
    // The resolver is written into the meta object itself.
    if (meta && !guest_memory_is_readable(meta, 64)) {
      tarn_log_error("roVo: cannot map %s's meta object 0x%08x; it is NOT rebound\n", c.name, meta);
      // One unreadable meta object does not end the loop; the other classes can still be bound.
      continue;
    }
    if (meta && ziv_bind_implementation(slot, &g_class)) {
      tarn_log_info("  %-20s -> roVoVisualContext\n", c.name);
      ++bound;
    } else {
      tarn_log_info("  %-20s not registered yet -- NOT rebound\n", c.name);
    }
  }
  if (bound) {
    tarn_log_info("  ozVisualContext now resolves to roVoVisualContext.\n  From here the engine dispatches into this "
                  "host, and every slot it needs that is\n  unimplemented reports its INDEX -- that list IS the "
                  "renderer's work queue.\n\n");
  } else {
    tarn_log_error("roVo: nothing was rebound; the engine will build its DirectX context as before.\n");
  }
  return 1;
}

int rovo_context_arm() {
  std::uint32_t create = ziv_create_instance_export();
  if (!create) {
    tarn_log_error("roVo: zevIVUrud does not export createInstance; cannot arm the substitution.\n");
    return 1;
  }
  // Nothing is substituted yet: the engine's classes are looked up only when the guest reaches
  // createInstance.
  x86_at_first_call(create, substitution_trigger,
                    "the engine's first createInstance -- when pools and ZIV are up, which is when ozVisualContext may "
                    "be rebound");
  tarn_log_info("roVo: substitution armed on ozMetaObject::createInstance 0x%08x\n", create);
  return 0;
}

std::uint32_t rovo_super(VexmCpu* cpu, std::uint32_t linked, int count) {
  // The limit is the size of args below: eight arguments fit, nine would write past its end.
  if (count >= 9) {
    tarn_log_error("roVo: rovo_super(0x%08x) with %d arguments, more than it can forward. Refusing rather than "
                   "truncating.\n",
                   linked, count);
    return 0;
  }
  std::uint32_t body = ziv_lifted(kGfx, linked);
  if (!body) {
    tarn_log_error("roVo: cannot map the engine body at linked 0x%08x -- %s is not loaded. The slot that super-called "
                   "it has no answer to give.\n",
                   linked, kGfx);
    return 0;
  }
  std::uint32_t args[8] = {};
  std::uint32_t esp = cpu->gpr[VEXM_ESP];
  // The word at ESP is the return address, so argument 0 is at ESP + 4 and argument 1 at ESP + 8.
  // The arguments are copied, not popped, so the calling slot must still return with its own
  // count.
  for (int i = 0; i < count; ++i) args[i] = guest_read32(esp + 4u + 4u * static_cast<std::uint32_t>(i));
  return ziv_call_this(body, cpu->gpr[VEXM_ECX], args, count);
}

namespace {

// Two reads are needed: the linked address holds a pointer, and the status is the value behind it.
// A 0 result can therefore mean a failed look-up as well as a status of 0.
std::uint32_t status_through(std::uint32_t linked) {
  std::uint32_t pointer = 0, status = 0;
  if (!read_engine(linked, &pointer) || !pointer) return 0;
  return guest_memory_try_read(pointer, &status, sizeof status) ? status : 0;
}

}  // namespace

std::uint32_t rovo_status_ok() { return status_through(kStatusOkPointer); }
std::uint32_t rovo_status_fail() { return status_through(kStatusFailPointer); }

void rovo_ret_status(VexmCpu* cpu, std::uint32_t status_pointer, std::uint32_t status, int count) {
  if (status_pointer) guest_write32(status_pointer, status);
  // EAX gets the pointer, not the status. The count is passed on unchanged, so a hidden pointer
  // that lies on the stack must be included in it.
  ziv_ret(cpu, status_pointer, count);
}

float rovo_argf(const VexmCpu* cpu, int n) {
  // The extra 4 skips the return address: argument 2 is read at ESP + 12. This holds only while
  // ESP is as it was on entry to the slot.
  return rovo_fieldf(cpu->gpr[VEXM_ESP], 4u + 4u * static_cast<std::uint32_t>(n));
}

float rovo_fieldf(std::uint32_t object, std::uint32_t offset) {
  std::uint32_t bits = guest_read32(object + offset);
  float f;
  // The bits are copied, not converted: 0x3f800000 becomes 1.0, where a cast would give
  // 1065353216.
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
