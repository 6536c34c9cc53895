// The one x86 engine of the process, over the guest address space, and the
// only way host code runs guest code: a guest call from an address until it
// returns through the return address on the guest stack, in run slices.
#pragma once

#include <cstdint>

#include "vexmill/jit.h"

namespace tarn::native {

// Guest page whose every byte is 0xCC: reaching it ends the running call.
inline constexpr std::uint32_t kEngineReturnAddress = 0x00080000;
// Slices of a guest call that has not returned; the entry point is exempt.
inline constexpr std::uint64_t kEngineSliceCap = 200000000;
inline constexpr std::uint64_t kEngineSliceSteps = 200000;

// Holder of the engine all guest threads share.
struct X86EngineJitThread {
  VexmJitEngine* engine;
  X86EngineJitThread* next;
};
struct X86EngineJitPool {
  const VexmMem* mem;
  X86EngineJitThread* primary;
  X86EngineJitThread* threads;
  VexmJitEngineStats retired;
};

int engine_init(char* err, unsigned errlen);
void engine_invalidate_memory(std::uint32_t addr, std::uint32_t size);
void engine_detach_thread();
int engine_active();
const char* engine_name();
void engine_program_entry(std::uint32_t addr);
void engine_note_callout();
int engine_call(std::uint32_t addr, VexmCpu* cpu);
// Runs guest code at addr until it returns through the word stored at esp;
// 1 done, 0 when no engine is active.
int engine_resume(std::uint32_t addr, VexmCpu* cpu, std::uint32_t esp);
void engine_where();
// For a fault at host pc, with the signal's context: when pc is in translated
// code, logs the guest's EIP, registers, x87 top and st0 and xmm0 as they
// were at the faulting instruction. Called from the crash report.
void engine_fault_state_report(std::uint64_t pc, const void* context);
void engine_report();
void engine_enter_service();
void x86_engine_diagnostic_install();

X86EngineJitPool* x86_engine_jit_pool_create(const VexmMem* mem, char* err, unsigned errlen);
VexmJitEngine* x86_engine_jit_pool_current(X86EngineJitPool* pool, char* err, unsigned errlen);
VexmJitEngine* x86_engine_jit_pool_primary(const X86EngineJitPool* pool);
void x86_engine_jit_pool_publish_stats(X86EngineJitPool* pool, VexmJitEngine* engine);
void x86_engine_jit_pool_detach_current(X86EngineJitPool* pool);
int x86_engine_jit_pool_invalidate(X86EngineJitPool* pool, std::uint32_t addr, std::uint32_t size, char* err,
                                   unsigned errlen);
void x86_engine_jit_pool_stats(const X86EngineJitPool* pool, VexmJitEngineStats* out);

// Runs a small program and a resumed body through the engine and asks the
// host-body predicate both ways; a pass puts the engine in service. 1
// passed (or no engine), 0 failed.
int engine_selftest();

}  // namespace tarn::native

[[noreturn]] void x86_seg_unset(const char* segment);
