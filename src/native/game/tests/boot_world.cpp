#include "boot_world.hpp"

#include <cstdlib>

#include "guest_world.hpp"
#include "pellum/cvar.hpp"
#include "tarn/config/settings_store.h"
#include "tarn/native/boot_fixes.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/host_imports.h"
#include "tarn/native/pe_image.h"

namespace ziz::boot {

using namespace ziz::host;

void reset(const char* boot_map) {
  static bool up = false;
  if (!up) {
    up = true;
    bring_up_with_exe(ZIZ_BOOT_IMAGE);
    bring_up_kernel32();
    pe_bind_imports(kExeBase, tarn::native::resolve_import, nullptr, nullptr, nullptr);
    if (tarn::native::guest_heap_init(tarn::native::kGuestHeapBase, 0x10000) != 0) std::abort();
    tarn::config::settings_store_init();
  }
  VexmCpu cpu = fresh_cpu();
  x86_guest_call_args(&cpu, BOOT_STAND_IN_SETUP, 0);
  tarn::native::boot_fixes_reset_for_test();
  tarn::native::boot_fixes_set_continue_dispatch_for_test(nullptr);
  tarn::config::settings_store()->boot_mode = tarn::config::BootMode::normal;
  pellum::cvar::set_arg("boot_map", boot_map);
}

BootStandIn& stand_in() { return *static_cast<BootStandIn*>(guest_host_ptr(BOOT_STAND_IN_AT)); }

std::uint32_t guest_text(const std::string& text) {
  static std::uint32_t next = kScratch + 0x10000;
  if (next + text.size() + 1 > kScratch + 0x20000) next = kScratch + 0x10000;
  std::uint32_t at = next;
  guest_write_bytes(at, text.c_str(), static_cast<std::uint32_t>(text.size() + 1));
  // The step is the size plus 16, rounded down to a multiple of 8: a 28-character text moves next
  // by 40.
  next += (static_cast<std::uint32_t>(text.size()) + 16) & ~7u;
  return at;
}

std::uint32_t console(const std::string& command) {
  VexmCpu cpu = fresh_cpu();
  return x86_guest_thiscall_copy(cpu, kConsole, BOOT_CONSOLE_OBJECT, {guest_text(command)}, 4).gpr[VEXM_EAX] & 0xFF;
}

}  // namespace ziz::boot
