// The engine's instruments armed from runtime variables, the x87 mode every
// guest CPU record runs under, and dumps of guest memory for reports.
#pragma once

#include <cstdint>

#include "vexmill/jit.h"

namespace tarn::native {

// Arms the instruments on a new engine; 0 with a reason refuses it.
int x86_engine_jit_diag_configure(VexmJitEngine* engine, char* err, unsigned errlen);
void x86_engine_x87_census_attach(VexmCpu* cpu);
void x86_engine_x87_precision_attach(VexmCpu* cpu);
void guest_inspect_words(std::uint32_t addr, std::uint32_t count, const char* prefix);
void guest_inspect_stack(std::uint32_t esp, std::uint32_t count, const char* prefix);

}  // namespace tarn::native
