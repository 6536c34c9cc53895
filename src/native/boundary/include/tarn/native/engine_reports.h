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
struct X86EngineJitPool;

// Returns the previous request flag; the slice loop prints at most one
// report per request however many arrive between slices.
int x86_engine_report_request();
void x86_engine_report_live_if_requested(const X86EngineJitPool* pool, std::uint64_t host_bodies);
void x86_engine_report_jit_totals(const X86EngineJitPool* pool);
void x86_engine_report_chain_census(const X86EngineJitPool* pool, const char* prefix);
void x86_engine_report_hot_blocks(const X86EngineJitPool* pool, const char* prefix);
void x86_engine_report_hot_blocks_from(const VexmJitProfile* profile, const char* prefix);
void x86_engine_x87_census_report(const char* prefix);
void guest_inspect_words(std::uint32_t addr, std::uint32_t count, const char* prefix);
void guest_inspect_stack(std::uint32_t esp, std::uint32_t count, const char* prefix);

}  // namespace tarn::native
