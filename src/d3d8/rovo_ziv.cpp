// Host-to-guest calls: a fresh CPU record, the arguments on the thread's
// private guest stack, and the dispatch loop until the guest returns to the
// host's sentinel. Also the look-ups of guest modules and exports the bridge
// starts from.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "tarn/d3d8/ziv.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/modules.h"
#include "tarn/native/pe_image.h"

namespace {

// Each thread calls on a stack of its own, so a call blocked on one thread
// never shares its words with another thread's. A thread's stack goes back
// to the spares when the thread ends; the guest heap is left alone there,
// since an ending thread may not hold the guest lock.
std::mutex g_spare_mutex;
std::vector<std::uint32_t> g_spare;

struct PrivateStack {
  std::uint32_t base = 0;
  ~PrivateStack() {
    if (!base) return;
    std::lock_guard<std::mutex> hold(g_spare_mutex);
    g_spare.push_back(base);
  }
};
thread_local PrivateStack t_stack;

std::uint32_t stack_base() {
  if (t_stack.base) return t_stack.base;
  {
    std::lock_guard<std::mutex> hold(g_spare_mutex);
    if (!g_spare.empty()) {
      t_stack.base = g_spare.back();
      g_spare.pop_back();
      return t_stack.base;
    }
  }
  t_stack.base = tarn::native::guest_malloc(kZivStackBytes);
  if (!t_stack.base) {
    tarn_log_error("ziv: cannot allocate a guest stack for host-to-guest calls\n");
    std::abort();
  }
  return t_stack.base;
}

// 8 KiB below the arguments of the innermost call still running on this
// thread's stack. Read from the live guest call frames rather than kept in a
// counter, so a guest longjmp that abandons calls also gives back their stack.
std::uint32_t free_top(std::uint32_t base) {
  const std::uint32_t empty = base + kZivStackBytes - 64;
  std::uint32_t top = empty;
  for (const X86GuestCallFrame* f = tarn::native::x86_guest_call_top(); f; f = f->prev) {
    std::uint32_t args = f->entry_esp + 4;
    if (args > base && args <= empty && args - kZivNestGap < top) top = args - kZivNestGap;
  }
  return top;
}

enum class Pops { caller, callee };

std::uint32_t call(std::uint32_t function, const std::uint32_t* self, const std::uint32_t* args, int count,
                   Pops pops) {
  std::uint32_t base = stack_base();
  VexmCpu cpu;
  vexm_cpu_reset(&cpu);
  auto bytes = static_cast<std::uint32_t>(count) * 4u;
  std::uint32_t top = free_top(base);
  if (top < base + kZivNestGap + bytes) {
    tarn_log_error("ziv: host-to-guest calls nest too deep for their %u KiB stack (a call at 0x%08x)\n",
                   kZivStackBytes / 1024, function);
    std::abort();
  }
  std::uint32_t esp = top - bytes;
  for (int i = 0; i < count; ++i) guest_write32(esp + 4u * static_cast<std::uint32_t>(i), args[i]);
  cpu.gpr[VEXM_ESP] = esp;
  if (self) cpu.gpr[VEXM_ECX] = *self;
  if (pops == Pops::caller) {
    x86_guest_call(&cpu, function);
  } else {
    x86_guest_call_args(&cpu, function, bytes);
  }
  return cpu.gpr[VEXM_EAX];
}

}  // namespace

std::uint32_t ziv_call_cdecl(std::uint32_t function, const std::uint32_t* args, int count) {
  return call(function, nullptr, args, count, Pops::caller);
}

std::uint32_t ziv_call_stdcall(std::uint32_t function, const std::uint32_t* args, int count) {
  return call(function, nullptr, args, count, Pops::callee);
}

std::uint32_t ziv_call_this(std::uint32_t function, std::uint32_t self, const std::uint32_t* args, int count) {
  return call(function, &self, args, count, Pops::callee);
}

void ziv_ret(VexmCpu* cpu, std::uint32_t value, int count) {
  cpu->gpr[VEXM_EAX] = value;
  cpu->gpr[VEXM_ESP] += 4u + 4u * static_cast<std::uint32_t>(count);
}

std::uint32_t ziv_module_base(const char* module) { return module ? x86_module_base(module) : 0; }

std::uint32_t ziv_export(const char* module, const char* symbol) {
  std::uint32_t base = ziv_module_base(module);
  if (!base || !symbol) return 0;
  std::uint32_t rva = pe_export_rva(base, symbol);
  return rva ? base + rva : 0;
}

std::uint32_t ziv_export_req(const char* module, const char* symbol) {
  std::uint32_t at = ziv_export(module, symbol);
  if (at) return at;
  tarn_log_fatal("ziv: %s does not export\n    %s\n  Registration cannot proceed on a NULL function pointer: zevIVUrud "
                 "would store it and call it much later, and the crash would name neither this symbol nor this "
                 "file.\n",
                 module, symbol);
}

std::uint32_t ziv_lifted(const char* module, std::uint32_t linked) {
  std::uint32_t base = ziv_module_base(module);
  if (!base || linked < kZivLinkedBase) return 0;
  return base + (linked - kZivLinkedBase);
}

std::uint32_t ziv_guest_str(const char* text) {
  auto bytes = static_cast<std::uint32_t>(std::strlen(text) + 1);
  std::uint32_t at = tarn::native::guest_malloc(bytes);
  if (!at) tarn_log_fatal("ziv: no guest memory for the string \"%s\"\n", text);
  guest_write_bytes(at, text, bytes);
  return at;
}
