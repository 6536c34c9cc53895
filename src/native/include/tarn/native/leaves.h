// JIT leaves: host functions translated code calls in place at guest CALL
// sites. A leaf runs inside the block that called it, so it may neither run
// guest code nor let another guest thread in.
#pragma once

#include "vexmill/jit.h"

// Stops the process when called inside a leaf, naming the leaf and `what`.
void x86_override_leaf_forbid(const char* what);
// Installs the leaf resolver on an engine; 0 with the engine's reason.
int x86_override_leaves_install(VexmJitEngine* engine, char* err, unsigned errlen);
