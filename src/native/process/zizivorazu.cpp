// Module initialisation: DllMain of every guest DLL, each run once every
// module it imports is done, so a module's imports are built before it.
#include <cstdint>

#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/modules.h"
#include "tarn/native/pe_image.h"
#include "tarn/native/startup.h"

namespace tarn::native {
namespace {

constexpr int MAX_INIT_MODULES = 24;
constexpr std::uint32_t kDllMainEsp = 0x260FFFB0;
constexpr std::uint32_t kDllProcessAttach = 1;

struct InitModule {
  X86Module* module;
  bool done;
};

// Some module not yet initialised imports another one that is not either.
bool waits_on_another(const InitModule* list, int n, int self) {
  std::uint32_t base = *list[self].module->base;
  for (int j = 0; j < n; ++j) {
    if (j != self && !list[j].done && pe_imports_module(base, list[j].module->name)) return true;
  }
  return false;
}

// 1 when DllMain answered TRUE (an EXE counts as done).
bool initialise(X86Module* m) {
  std::uint32_t base = *m->base;
  if (!pe_is_dll(base)) {
    tarn_log_info("  skip %-18s it is an EXE; its entry point is the program (use --run)\n", m->name);
    return true;
  }
  std::uint32_t entry = base + pe_entry_rva(base);
  VexmCpu cpu;
  vexm_cpu_reset(&cpu);
  cpu.gpr[VEXM_ESP] = kDllMainEsp;
  const std::uint32_t frame[4] = {kHostReturnSentinel, base, kDllProcessAttach, 0};
  guest_write_bytes(kDllMainEsp, frame, sizeof frame);
  tarn_log_info("  init %-18s entry 0x%08x\n", m->name, entry);
  x86_dispatch(&cpu, entry);
  tarn_log_info("       returned eax=0x%08x\n", cpu.gpr[VEXM_EAX]);
  return cpu.gpr[VEXM_EAX] != 0;
}

}  // namespace

int modules_init() {
  InitModule list[MAX_INIT_MODULES];
  int n = 0;
  for (X86Module* m = x86_modules(); m; m = m->next) {
    if (n == MAX_INIT_MODULES) {
      tarn_log_error("module_init: more than %d modules are linked; raise MAX_INIT_MODULES in src/native/zizivorazu. "
                     "Nothing was initialised.\n",
                     MAX_INIT_MODULES);
      return -1;
    }
    list[n++] = {m, false};
  }
  int done = 0;
  for (int pass = 0; pass < n && done < n; ++pass) {
    int before = done;
    for (int i = 0; i < n; ++i) {
      if (list[i].done || waits_on_another(list, n, i)) continue;
      if (!initialise(list[i].module)) return -1;
      list[i].done = true;
      ++done;
    }
    if (done == before) break;
  }
  if (done == n) return 0;
  tarn_log_error("module_init: %d of %d modules initialised; the rest import each other in a cycle, which this cannot "
                 "order\n",
                 done, n);
  return -1;
}

}  // namespace tarn::native
