// Host-to-guest calls: a fresh CPU record, the arguments on a private guest
// stack taken once from the guest heap, and the dispatch loop until the
// guest returns to the host's sentinel.
#include <cstdlib>

#include "tarn/d3d8/ziv.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_heap.h"

namespace {

// The top of the private stack free for the next call; 0 until the first.
std::uint32_t g_top = 0;

enum class Pops { caller, callee };

std::uint32_t call(std::uint32_t function, const std::uint32_t* self, const std::uint32_t* args, int count,
                   Pops pops) {
  if (g_top == 0) {
    std::uint32_t block = tarn::native::guest_malloc(kZivStackBytes);
    if (!block) {
      tarn_log_error("ziv: cannot allocate a guest stack for host-to-guest calls\n");
      std::abort();
    }
    g_top = block + kZivStackBytes - 64;
  }
  VexmCpu cpu;
  vexm_cpu_reset(&cpu);
  auto bytes = static_cast<std::uint32_t>(count) * 4u;
  std::uint32_t esp = g_top - bytes;
  for (int i = 0; i < count; ++i) guest_write32(esp + 4u * static_cast<std::uint32_t>(i), args[i]);
  cpu.gpr[VEXM_ESP] = esp;
  if (self) cpu.gpr[VEXM_ECX] = *self;
  std::uint32_t outer = g_top;
  g_top = esp - kZivNestGap;
  if (pops == Pops::caller) {
    x86_guest_call(&cpu, function);
  } else {
    x86_guest_call_args(&cpu, function, bytes);
  }
  g_top = outer;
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
