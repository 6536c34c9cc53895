// The guest call path, in the order a call takes it: host code calls guest
// code (x86_guest_call*, the checked call), every address is dispatched
// (x86_dispatch: triggers, a bound thunk, a resolved override, else the
// engine runs guest bytes), an override asks for the guest's own body
// (x86_guest_body*), and guest code running in the engine meets host bodies
// through the engine's callbacks (x86_engine_*), each call inside a frame of
// the per-thread stack of guest call frames. The diagnostics are told through
// one hook point, crossing_diag.hpp.
#include "tarn/native/dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crossing_diag.hpp"
#include "native_internal.hpp"
#include "tarn/log.h"
#include "tarn/native/engine.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/leaves.h"
#include "tarn/native/modules.h"
#include "tarn/native/overrides.h"
#include "tarn/native/setjmp.h"
#include "tarn/native/thunks.h"

namespace tarn::native {

ModuleNameMemo g_module_names;

}  // namespace tarn::native

namespace {

using namespace tarn::native;
using namespace tarn::native::detail;

constexpr std::uint32_t kLowPagesEnd = 0x000CFFFF;

thread_local X86GuestCallFrame* t_top = nullptr;
std::uint64_t g_deepest = 0;

std::uint32_t esp_of(const VexmCpu* cpu) { return cpu->gpr[VEXM_ESP]; }

// --- host code calls guest code ---

// caller: the host code that asked for the call, for the contract report.
int guest_call_checked(VexmCpu* cpu, std::uint32_t entry, std::uint32_t arg_bytes, void* caller) {
  std::uint32_t e = esp_of(cpu);
  cpu->gpr[VEXM_ESP] = e - 4;
  guest_write32(e - 4, kHostReturnSentinel);
  int rc = x86_dispatch(cpu, entry);
  std::uint32_t esp = esp_of(cpu);
  if (esp != e + arg_bytes) {
    crossing::contract_broken(entry, e, esp, arg_bytes, caller);
    std::abort();
  }
  return rc;
}

VexmCpu call_on_copy(VexmCpu call, std::uint32_t entry, std::initializer_list<std::uint32_t> args,
                     std::uint32_t arg_bytes, void* caller) {
  call.gpr[VEXM_ESP] -= static_cast<std::uint32_t>(4 * args.size());
  std::uint32_t at = call.gpr[VEXM_ESP];
  for (std::uint32_t a : args) {
    guest_write32(at, a);
    at += 4;
  }
  guest_call_checked(&call, entry, arg_bytes, caller);
  return call;
}

}  // namespace

int x86_guest_call_args(VexmCpu* cpu, std::uint32_t entry, std::uint32_t arg_bytes) {
  return guest_call_checked(cpu, entry, arg_bytes, __builtin_return_address(0));
}

int x86_guest_call(VexmCpu* cpu, std::uint32_t entry) {
  return guest_call_checked(cpu, entry, 0, __builtin_return_address(0));
}

VexmCpu x86_guest_call_copy(const VexmCpu& cpu, std::uint32_t entry, std::initializer_list<std::uint32_t> args,
                            std::uint32_t arg_bytes) {
  return call_on_copy(cpu, entry, args, arg_bytes, __builtin_return_address(0));
}

VexmCpu x86_guest_thiscall_copy(const VexmCpu& cpu, std::uint32_t entry, std::uint32_t self,
                                std::initializer_list<std::uint32_t> args, std::uint32_t arg_bytes) {
  VexmCpu call = cpu;
  call.gpr[VEXM_ECX] = self;
  return call_on_copy(call, entry, args, arg_bytes, __builtin_return_address(0));
}

// --- every address is dispatched ---

int x86_dispatch(VexmCpu* cpu, std::uint32_t addr) {
  crossing::dispatched(addr);
  if (x86_native_call_at(addr, cpu)) return 1;
  if (in_thunk_window(addr)) {
    // The window is never mapped: there is nothing here for the engine either.
    tarn_log_error("x86_dispatch: 0x%08x lies in the native thunk window past its %u bound thunk(s), so no host "
                   "function answers it and there are no guest bytes to run.\n",
                   addr, x86_thunk_count());
    std::abort();
  }
  if (engine_call(addr, cpu)) return 1;
  crossing::missing_body(cpu, addr);
  std::abort();
}

int x86_native_call_at(std::uint32_t addr, VexmCpu* cpu) {
  triggers_fire(addr);
  if (x86_native_thunk_call(addr, cpu)) return 1;
  if (overrides_pending()) {
    tarn_log_error("x86_native_call_at: guest code is running before x86_overrides_resolve(); %d override(s) would "
                   "be silently skipped.\n",
                   static_cast<int>(x86_override_count()));
    std::abort();
  }
  const OverrideRecord* o = override_owning(addr);
  if (!o) return 0;
  std::uint32_t esp_in = esp_of(cpu);
  o->fn(cpu);
  crossing::override_leave(addr, esp_in, cpu);
  return 1;
}

int x86_native_thunk_call(std::uint32_t addr, VexmCpu* cpu) {
  const ThunkRecord* t = thunk_holding(addr);
  if (!t || !t->fn) return 0;
  std::uint32_t esp_in = esp_of(cpu);
  std::uint32_t index = (addr - kThunkWindow) / kThunkSize;
  crossing::thunk_enter(t, addr, cpu);
  void* saved = callback_ctx_exchange(t->ctx);
  t->fn(cpu);
  callback_ctx_exchange(saved);
  crossing::thunk_leave(t, addr, index, esp_in, cpu);
  return 1;
}

// --- an override asks for the guest's own body ---

namespace {

[[noreturn]] void guest_body_unresolved(const char* module, std::uint32_t va, const char* err) {
  pellum_log_error("tarn",
                   "x86_guest_body: %s 0x%08x could not be resolved: %s\n    A native override asked for the guest's "
                   "own body and\n    there is no address to run it at. Continuing would skip\n    the function "
                   "entirely.\n",
                   module, va, err);
  std::abort();
}

[[noreturn]] void guest_body_declined(const char* module, std::uint32_t va, std::uint32_t mapped) {
  tarn_log_error("x86_guest_body: the execution engine declined %s 0x%08x (mapped 0x%08x).\n    It is the only thing "
                 "that can run guest bytes in this build, so there is no second answer to fall back on.\n",
                 module, va, mapped);
  std::abort();
}

std::uint32_t resolve_guest_body(const char* module, std::uint32_t va) {
  char err[256];
  std::uint32_t mapped = 0;
  if (x86_override_resolve_check(module, va, &mapped, err, sizeof err) != 0) guest_body_unresolved(module, va, err);
  return mapped;
}

}  // namespace

int x86_guest_body(VexmCpu* cpu, const char* module, std::uint32_t va) {
  std::uint32_t mapped = resolve_guest_body(module, va);
  if (!engine_call(mapped, cpu)) guest_body_declined(module, va, mapped);
  return 1;
}

int x86_guest_body_try(VexmCpu* cpu, const char* module, std::uint32_t va, char* err, unsigned errlen) {
  std::uint32_t mapped = 0;
  if (x86_override_resolve_check(module, va, &mapped, err, errlen) != 0) return 0;
  return engine_call(mapped, cpu);
}

int x86_guest_body_resume(VexmCpu* cpu, const char* module, std::uint32_t va, std::uint32_t esp) {
  std::uint32_t mapped = resolve_guest_body(module, va);
  if (!engine_resume(mapped, cpu, esp)) guest_body_declined(module, va, mapped);
  return 1;
}

// --- guest code in the engine meets host bodies ---

namespace {

bool has_returned(const X86GuestCallFrame* f, const VexmCpu* cpu) {
  return cpu->eip == f->return_address && esp_of(cpu) >= f->entry_esp + 4;
}

// The visit whose triggers have just run: the next question at that address
// and stack answers "guest code" once.
struct TriggerPass {
  std::uint32_t eip, esp;
};
thread_local TriggerPass t_trigger_pass{};

// 1 when guest code at eip must stop for a trigger that has not fired. The
// frame's own entry was reached through x86_dispatch, which ran them already.
int trigger_stop(std::uint32_t eip, std::uint32_t esp, const X86GuestCallFrame* f) {
  if (t_trigger_pass.eip == eip && t_trigger_pass.eip != 0) {
    bool same = t_trigger_pass.esp == esp;
    t_trigger_pass = {};
    if (same) return 0;
  }
  if (!trigger_waiting_at(eip)) return 0;
  return f && eip == f->entry ? 0 : 1;
}

[[noreturn]] void no_canonical_context(std::uint32_t eip) {
  tarn_log_error("engine: dispatch at 0x%08x has no matching canonical CPU context\n", eip);
  std::abort();
}

// The body run at EIP on the guest's behalf: the return address is read
// before it and becomes EIP after it.
void run_body_at_eip(VexmCpu* cpu) {
  std::uint32_t eip = cpu->eip;
  // A fast handler returns to the caller itself.
  if (in_thunk_window(eip) && x86_import_fastpath_dispatch(cpu)) return;
  std::uint32_t r = guest_read32(esp_of(cpu));
  engine_note_callout();
  x86_dispatch(cpu, eip);
  cpu->eip = r;
}

}  // namespace

namespace tarn::native {

int x86_engine_host_body_at(std::uint32_t eip, std::uint32_t entry) {
  if (eip - kEngineReturnAddress <= kLowPagesEnd - kEngineReturnAddress) return in_thunk_window(eip) ? 1 : 0;
  if (eip == entry) return 0;
  return override_bloom_hit(eip) && x86_native_body_at(eip);
}

int x86_engine_intercepts_addr(std::uint32_t eip) {
  if (eip == kEngineReturnAddress || in_thunk_window(eip)) return 1;
  return override_bloom_hit(eip) && x86_native_body_at(eip);
}

int x86_engine_jit_intercept(const VexmCpu* cpu, void*, void* frame) {
  std::uint32_t eip = cpu->eip;
  if (eip == kEngineReturnAddress || in_thunk_window(eip)) return 1;
  auto* f = static_cast<const X86GuestCallFrame*>(frame);
  if (f && has_returned(f, cpu)) return 1;
  // Inside the frame an override's guest body pushed, its address is guest code.
  if (override_bloom_hit(eip) && !(f && eip == f->entry) && x86_native_body_at(eip)) return 1;
  return trigger_stop(eip, esp_of(cpu), f);
}

int x86_engine_jit_boundary(std::uint32_t eip, void*) {
  if (eip == kEngineReturnAddress || in_thunk_window(eip)) return 1;
  if (override_bloom_hit(eip) && x86_native_body_at(eip)) return 1;
  if (trigger_waiting_at(eip)) return 1;
  return x86_setjmp3_thunk(eip);
}

int x86_engine_jit_dispatch(VexmCpu* cpu, void*, void* frame) {
  auto* f = static_cast<X86GuestCallFrame*>(frame);
  std::uint32_t eip = cpu->eip;
  if (!f || f->cpu != cpu) no_canonical_context(eip);
  if (has_returned(f, cpu)) return 1;
  if (eip == f->entry) {
    if (eip == kEngineReturnAddress || !x86_engine_host_body_at(eip, eip)) return 1;
  } else if (x86_setjmp3_thunk(eip) || eip == kEngineReturnAddress) {
    return 1;
  } else if (!x86_engine_host_body_at(eip, f->entry)) {
    if (!trigger_stop(eip, esp_of(cpu), f)) return 1;
    // Guest code waits here: the triggers run, then the guest's own code.
    triggers_fire(eip);
    t_trigger_pass = {eip, esp_of(cpu)};
    return 0;
  }
  run_body_at_eip(cpu);
  return 0;
}

std::uint32_t x86_engine_jit_run_stop(void* frame) {
  return frame ? static_cast<X86GuestCallFrame*>(frame)->return_address : 0;
}

void x86_engine_run_host_at(VexmCpu* cpu, const X86GuestCallFrame* frame) {
  if (!frame || frame->cpu != cpu) no_canonical_context(cpu->eip);
  run_body_at_eip(cpu);
}

// --- the per-thread stack of guest call frames ---

void x86_guest_call_push(X86GuestCallFrame* frame, VexmCpu* cpu, std::uint32_t entry, std::uint32_t return_address,
                         std::uint32_t esp) {
  *frame = {t_top, cpu, entry, return_address, esp, t_top ? t_top->depth + 1 : 1};
  t_top = frame;
  if (frame->depth > g_deepest) g_deepest = frame->depth;
}

void x86_guest_call_pop(X86GuestCallFrame* frame) {
  if (frame != t_top) {
    tarn_log_error("x86_guest_call_pop: the guest call frame of 0x%08x ended while the frame of 0x%08x is the "
                   "innermost one on this thread; guest calls must end in the order they began.\n",
                   frame->entry, t_top ? t_top->entry : 0);
    std::abort();
  }
  t_top = frame->prev;
}

void x86_guest_call_restore(X86GuestCallFrame* frame) { t_top = frame; }

X86GuestCallFrame* x86_guest_call_top() { return t_top; }

std::uint64_t x86_guest_call_depth() { return t_top ? t_top->depth : 0; }

std::uint64_t x86_guest_call_deepest() { return g_deepest; }

void x86_guest_call_reset_deepest() { g_deepest = 0; }

// --- module records by the address of their name string ---

namespace {

std::uint64_t memo_slot(const char* name) {
  return (reinterpret_cast<std::uint64_t>(name) * 0x9E3779B97F4A7C15ull) >> 56;
}

}  // namespace

X86Module* module_name_memo_get(ModuleNameMemo* memo, const char* name) {
  auto key = reinterpret_cast<std::uint64_t>(name);
  std::uint64_t slot = memo_slot(name);
  for (int i = 0; i < 256; ++i, slot = (slot + 1) & 255) {
    std::uint64_t k = memo->keys[slot].load(std::memory_order_acquire);
    if (k == key) return memo->values[slot];
    if (k == 0) return nullptr;
  }
  return nullptr;
}

void module_name_memo_put(ModuleNameMemo* memo, const char* name, X86Module* module) {
  auto key = reinterpret_cast<std::uint64_t>(name);
  std::uint64_t slot = memo_slot(name);
  for (int i = 0; i < 256; ++i, slot = (slot + 1) & 255) {
    std::uint64_t expected = 0;
    if (memo->keys[slot].compare_exchange_strong(expected, key, std::memory_order_acq_rel) || expected == key) {
      memo->values[slot] = module;
      return;
    }
  }
}

}  // namespace tarn::native
