// The engine reads its file search path from the registry; the guest's drive
// C: is the installation directory, so the path becomes "C:\" once the
// engine's own function has run. The three functions are reached at fixed
// offsets of one engine build, so the module and the offsets are checked
// before anything is called there.
#include <strings.h>

#include <cstdint>
#include <cstdlib>

#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"
#include "tarn/native/overrides.h"
#include "tarn/setup/engine_files.h"

namespace {

constexpr char kModule[] = "zevIVUrud.dll";
constexpr std::uint32_t kPreferredBase = 0x10000000;
constexpr std::uint32_t kFromRegistryVa = 0x10031540;
constexpr std::uint32_t kSetterOffset = 0x31480;  // cdecl, one argument: the path
constexpr std::uint32_t kGetterOffset = 0x315D0;  // no arguments; EAX: the path kept
// "C:\" and its terminator, as one little-endian word.
constexpr std::uint32_t kInstallDrive = 0x005C3A43;

// The guest's copy of the path, made once and kept for the run: an engine
// that keeps the pointer it was given must go on reading "C:\".
std::uint32_t g_install_drive = 0;

[[noreturn]] void fail(const char* why) {
  tarn_log_error("ENGINE FILES: cannot configure search path: %s\n", why);
  std::abort();
}

X86Module* engine_module() {
  for (X86Module* m = x86_modules(); m; m = m->next) {
    if (m->name && strcasecmp(m->name, kModule) == 0) return m;
  }
  return nullptr;
}

bool mapped_at_valid_base(const X86Module* m) { return m->base && *m->base && m->preferred == kPreferredBase; }

bool holds(const X86Module* m, std::uint32_t offset) {
  return m->size > offset && guest_memory_is_readable(*m->base + offset, 1);
}

}  // namespace

void tarn_override_set_search_path_from_registry(VexmCpu* cpu) {
  if (!cpu) fail("no guest context for file-path setup");
  x86_guest_body(cpu, kModule, kFromRegistryVa);
  X86Module* m = engine_module();
  if (!m) fail("zevIVUrud is not linked");
  if (!mapped_at_valid_base(m)) fail("zevIVUrud is not mapped at a valid base");
  if (!holds(m, kSetterOffset) || !mapped_at_valid_base(m) || !holds(m, kGetterOffset))
    fail("the zevIVUrud file-search entry point is outside the mapped image -- this is not the build it was measured "
         "on");
  const std::uint32_t base = *m->base;
  if (g_install_drive == 0) {
    g_install_drive = tarn::native::guest_malloc(4);
    if (g_install_drive == 0) fail("the guest heap could not hold the search path");
  }
  guest_write32(g_install_drive, kInstallDrive);
  x86_guest_call_copy(*cpu, base + kSetterOffset, {g_install_drive}, 0);
  const std::uint32_t kept = x86_guest_call_copy(*cpu, base + kGetterOffset, {}, 0).gpr[VEXM_EAX];
  std::uint32_t text = 0;
  if (kept == 0 || !guest_memory_try_read(kept, &text, 4) || text != kInstallDrive)
    fail("ozFile did not retain the virtual install search path");
  tarn_log_error("ENGINE FILES: ozFile search path is %s\n", "C:\\");
}

int tarn_engine_file_path_register_override() {
  return x86_register_override(kModule, kFromRegistryVa, tarn_override_set_search_path_from_registry);
}

namespace {
[[maybe_unused]] const int g_registered = tarn_engine_file_path_register_override();
}  // namespace
