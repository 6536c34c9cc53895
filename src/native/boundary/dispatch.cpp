// Host bodies met by guest code, and guest code run by host code: the
// engine's callbacks, the dispatcher, guest bodies of overrides, host-to-guest
// calls and the per-thread stack of guest call frames.
#include "tarn/native/dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "native_internal.hpp"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/engine.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/leaves.h"
#include "tarn/native/modules.h"
#include "tarn/native/overrides.h"
#include "tarn/native/probes.h"
#include "tarn/native/setjmp.h"
#include "tarn/native/threads.h"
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

const char* export_or_unknown(std::uint32_t addr) {
  const char* name = x86_native_name_at(addr);
  return name ? name : "?";
}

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

std::uint64_t memo_slot(const char* name) {
  return (reinterpret_cast<std::uint64_t>(name) * 0x9E3779B97F4A7C15ull) >> 56;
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

namespace {

void note_override_delta(std::uint32_t addr, std::uint32_t esp_in, std::uint32_t esp_out) {
  X86Module* m = x86_module_for(addr);
  x86_stackcheck_note("", m ? m->name : "?", m ? addr - *m->base + m->preferred : addr, esp_in, esp_out);
}

}  // namespace

int x86_native_thunk_call(std::uint32_t addr, VexmCpu* cpu) {
  const ThunkRecord* t = thunk_holding(addr);
  if (!t || !t->fn) return 0;
  std::uint32_t esp_in = esp_of(cpu);
  guest_thread_note_crossing(t->name, addr, guest_clock_coarse_now_s());
  g_sample_ep = addr;
  g_cpu_current = cpu;
  std::uint32_t index = (addr - kThunkWindow) / kThunkSize;
  if (g_hotep_cap) x86_probe_span_push();
  void* saved = callback_ctx_exchange(t->ctx);
  t->fn(cpu);
  callback_ctx_exchange(saved);
  if (g_hotep_cap) {
    x86_probe_thunk_end(index);
  } else {
    tarn::native::x86_thunk_probe_note(index, 0);
  }
  ring_note(t->name, addr, esp_in, esp_of(cpu));
  if (g_stackcheck_armed) x86_stackcheck_note("IMPORT:", t->name, addr, esp_in, esp_of(cpu));
  return 1;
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
  if (g_stackcheck_armed) note_override_delta(addr, esp_in, esp_of(cpu));
  return 1;
}

int x86_dispatch(VexmCpu* cpu, std::uint32_t addr) {
  x86_epcount_note(addr);
  if (x86_native_call_at(addr, cpu)) return 1;
  if (in_thunk_window(addr)) {
    // The window is never mapped: there is nothing here for the engine either.
    tarn_log_error("x86_dispatch: 0x%08x lies in the native thunk window past its %u bound thunk(s), so no host "
                   "function answers it and there are no guest bytes to run.\n",
                   addr, x86_thunk_count());
    std::abort();
  }
  if (engine_call(addr, cpu)) return 1;
  x86_report_missing_body(cpu, addr);
  std::abort();
}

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

namespace {

// caller: the host code that asked for the call, for the contract report.
int guest_call_checked(VexmCpu* cpu, std::uint32_t entry, std::uint32_t arg_bytes, void* caller) {
  std::uint32_t e = esp_of(cpu);
  cpu->gpr[VEXM_ESP] = e - 4;
  guest_write32(e - 4, kHostReturnSentinel);
  int rc = x86_dispatch(cpu, entry);
  std::uint32_t esp = esp_of(cpu);
  if (esp != e + arg_bytes) {
    tarn_log_error("x86_guest_call: 0x%08x (%s) violated its stack contract: ESP %08x -> %08x, expected %08x after "
                   "popping %u argument byte(s).\n",
                   entry, export_or_unknown(entry), e, esp, e + arg_bytes, arg_bytes);
    log_host_caller("  host caller: %s %s 0x%llx\n", "  host caller could not be resolved (return address 0x%llx).\n",
                    caller);
    x86_diag_dump();
    std::abort();
  }
  return rc;
}

}  // namespace

int x86_guest_call_args(VexmCpu* cpu, std::uint32_t entry, std::uint32_t arg_bytes) {
  return guest_call_checked(cpu, entry, arg_bytes, __builtin_return_address(0));
}

int x86_guest_call(VexmCpu* cpu, std::uint32_t entry) {
  return guest_call_checked(cpu, entry, 0, __builtin_return_address(0));
}

namespace {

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

void x86_diag_dump() {
  engine_where();
  x86_peek_report();
  x86_ring_dump();
}
