// The boundary between guest and host code: the engine's callbacks that find
// and run host bodies at guest addresses, host-to-guest calls, and the
// per-thread stack of guest call frames that ties them together.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "vexmill/cpu.h"

struct X86Module;

// One per engine_resume, on the host stack.
struct X86GuestCallFrame {
  X86GuestCallFrame* prev;
  VexmCpu* cpu;
  std::uint32_t entry;           // inside this frame, entry is guest code
  std::uint32_t return_address;  // the word at the entry ESP
  std::uint32_t entry_esp;
  std::uint64_t depth;           // 1 for the outermost frame
};

// Host body at addr, else guest code at addr; aborts when neither runs.
int x86_dispatch(VexmCpu* cpu, std::uint32_t addr);
// Triggers at addr, then a thunk or resolved override; 1 when a body ran.
int x86_native_call_at(std::uint32_t addr, VexmCpu* cpu);
// The body of the bound thunk holding addr; 0 when there is none.
int x86_native_thunk_call(std::uint32_t addr, VexmCpu* cpu);
// From inside an override: the guest's own body of module!va (va at the
// preferred base), with the stack as the override received it. Aborts when
// it cannot run; the _try form answers 0 instead.
int x86_guest_body(VexmCpu* cpu, const char* module, std::uint32_t va);
int x86_guest_body_try(VexmCpu* cpu, const char* module, std::uint32_t va, char* err, unsigned errlen);
// Guest code from module!va until it returns through the word at esp.
int x86_guest_body_resume(VexmCpu* cpu, const char* module, std::uint32_t va, std::uint32_t esp);
// The caller pushed the arguments (ESP points at the first); arg_bytes is
// what the callee pops. Aborts when ESP does not end at ESP + arg_bytes.
int x86_guest_call_args(VexmCpu* cpu, std::uint32_t entry, std::uint32_t arg_bytes);
int x86_guest_call(VexmCpu* cpu, std::uint32_t entry);
// A guest call on a copy of cpu, so the caller's registers stay as they
// were: args pushed below its ESP (the first at the lowest address),
// arg_bytes what the callee pops; answers the copy after the return (EAX,
// the x87 stack). The thiscall form also sets ECX to self.
VexmCpu x86_guest_call_copy(const VexmCpu& cpu, std::uint32_t entry, std::initializer_list<std::uint32_t> args,
                            std::uint32_t arg_bytes);
VexmCpu x86_guest_thiscall_copy(const VexmCpu& cpu, std::uint32_t entry, std::uint32_t self,
                                std::initializer_list<std::uint32_t> args, std::uint32_t arg_bytes);
// The dump of every fatal path.
void x86_diag_dump();

namespace tarn::native {

// The return address host code pushes before it calls guest code: a guest
// call returning to it ends the dispatch.
inline constexpr std::uint32_t kHostReturnSentinel = 0xDEADBEEF;

int x86_engine_host_body_at(std::uint32_t eip, std::uint32_t entry);
int x86_engine_intercepts_addr(std::uint32_t eip);
// The engine's callbacks.
int x86_engine_jit_intercept(const VexmCpu* cpu, void* user, void* frame);
int x86_engine_jit_boundary(std::uint32_t eip, void* user);
int x86_engine_jit_dispatch(VexmCpu* cpu, void* user, void* frame);
std::uint32_t x86_engine_jit_run_stop(void* frame);
// Runs the host body at EIP for the slice loop.
void x86_engine_run_host_at(VexmCpu* cpu, const X86GuestCallFrame* frame);

void x86_guest_call_push(X86GuestCallFrame* frame, VexmCpu* cpu, std::uint32_t entry, std::uint32_t return_address,
                         std::uint32_t esp);
void x86_guest_call_pop(X86GuestCallFrame* frame);
void x86_guest_call_restore(X86GuestCallFrame* frame);
X86GuestCallFrame* x86_guest_call_top();
std::uint64_t x86_guest_call_depth();
std::uint64_t x86_guest_call_deepest();
void x86_guest_call_reset_deepest();

// Module records found by the address of a module-name string (not its
// text); a key is 0 while its slot is free.
struct ModuleNameMemo {
  std::atomic<std::uint64_t> keys[256];
  X86Module* values[256];
};
extern ModuleNameMemo g_module_names;
X86Module* module_name_memo_get(ModuleNameMemo* memo, const char* name);
void module_name_memo_put(ModuleNameMemo* memo, const char* name, X86Module* module);

}  // namespace tarn::native
