// JIT leaves: host functions translated code calls in place at guest CALL
// sites. A leaf runs inside the block that called it, so it may neither run
// guest code nor let another guest thread in.
#pragma once

#include <cstdint>

#include "vexmill/jit.h"

inline constexpr int kOverrideLeafSlots = 16;

// A leaf for the override at module!va (va at the preferred base); a repeat
// or a 17th leaf stops the process. Always 1, for static initialisers.
int x86_register_override_leaf(const char* module, std::uint32_t va, VexmLeafFn fn);
// What a leaf called in the lean form (VexmLeafForm) uses of the record:
// the guest registers it reads besides ESP and those it writes when it
// answers, and the bytes each answer pops (it pops them itself too, for
// the other sites).
struct LeanLeaf {
  std::uint8_t reads, writes, pops;
};
int x86_register_lean_override_leaf(const char* module, std::uint32_t va, VexmLeafFn fn, LeanLeaf form);
// Marks a bound thunk leaf-safe; an address without a thunk or a repeat
// stops the process.
void x86_register_thunk_leaf(std::uint32_t thunk);
// Stops the process when called inside a leaf, naming the leaf and `what`.
void x86_override_leaf_forbid(const char* what);
// The leaf resolver: the leaf for a CALL target, or null.
const void* x86_override_leaf_at(std::uint32_t target, void* user);
// Installs the leaf resolver on an engine unless leaves are off; 0 with the
// engine's reason.
int x86_override_leaves_install(VexmJitEngine* engine, char* err, unsigned errlen);
void x86_override_leaves_report();

namespace tarn::native {

using ImportFastHandler = int (*)(VexmCpu* cpu);

// The import fast path: minimal bodies for a few very frequent imports that
// set EIP to the return address themselves.
void x86_import_fastpath_init();
// 1 when the thunk at EIP has a fast handler and it answered.
int x86_import_fastpath_dispatch(VexmCpu* cpu);
int x86_import_fastpath_leaf_safe(std::uint32_t addr);
int x86_import_fastpath_enable(int on);
int x86_import_fastpath_is_enabled();
int x86_import_fastpath_register(const char* dll, const char* name, ImportFastHandler handler);
int x86_import_fastpath_register_at(std::uint32_t thunk, ImportFastHandler handler);

}  // namespace tarn::native
