// JIT leaves. No leaf is registered yet, so engines get no resolver and
// every call reaches its target through interception and dispatch.
#include "tarn/native/leaves.h"

#include <cstdio>
#include <cstdlib>

#include "tarn/log.h"
#include "tarn/native/overrides.h"
#include "tarn/native/thunks.h"

namespace {

// The guest call target of the leaf running on this thread; 0 outside leaves.
thread_local std::uint32_t t_leaf_target = 0;

}  // namespace

void x86_override_leaf_forbid(const char* what) {
  if (t_leaf_target == 0) return;
  char leaf[192];
  const char* owner = nullptr;
  const char* module = nullptr;
  std::uint32_t va = 0;
  if (const char* name = x86_thunk_name(t_leaf_target, &owner)) {
    std::snprintf(leaf, sizeof leaf, "%s!%s", owner, name);
  } else if (x86_override_at(t_leaf_target, &module, &va)) {
    std::snprintf(leaf, sizeof leaf, "%s!0x%08x", module, va);
  } else {
    std::snprintf(leaf, sizeof leaf, "0x%08x", t_leaf_target);
  }
  tarn_log_error("\n*** the JIT leaf for %s %s. A leaf runs inside the translated block that called it, and anything "
                 "that can run guest code or let another thread in can retire that block; not continuing.\n",
                 leaf, what);
  std::abort();
}

int x86_override_leaves_install(VexmJitEngine*, char*, unsigned) { return 1; }
