/*
 * Builds small guest thread functions and lets guest code call C++ functions. Code and data come
 * from a bump arena in the scratch pages, which scratch_alloc advances and nothing gives back;
 * thread_fn assembles into it, and the other thread builders go through thread_fn. In the other
 * direction, host_call returns a guest address that leads through run_host_call to the C++
 * function. bring_up_threads has to come first, since it maps the pages and registers the import
 * tables.
 */
#include "guest_threads.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/host_imports.h"
#include "tarn/native/threads.h"
#include "tarn/native/thunks.h"

namespace ziz::host {
namespace {

// Below the stack that fresh_cpu places at the top of the scratch pages.
constexpr std::uint32_t kArenaEnd = kStackTop - 0x8000;
std::uint32_t g_next = kScratch + 0x1000;

struct HostCallRecord {
  HostCall fn;
  int args;
};
HostCallRecord g_calls[64];
int g_ncalls = 0;

// Pops the return address and the arguments as a stdcall callee does: with args 2, ESP rises by
// 12.
void run_host_call(VexmCpu* cpu) {
  auto* call = static_cast<HostCallRecord*>(x86_callback_ctx());
  std::uint32_t eax = call->fn(cpu);
  cpu->gpr[VEXM_EAX] = eax;
  cpu->gpr[VEXM_ESP] += 4 + 4 * static_cast<std::uint32_t>(call->args);
}

double monotonic_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

// A repeat call returns before guest_lock, so the lock depth does not grow.
void bring_up_threads(std::initializer_list<const char*> extra_sets) {
  static bool done = false;
  if (done) return;
  done = true;
  bring_up(extra_sets);
  bring_up_heap();
  tarn::native::host_imports_register_all();
  guest_lock();
}

std::uint32_t scratch_alloc(std::uint32_t bytes) {
  std::uint32_t at = g_next;
  // Rounds the next address up to 16: 4 bytes taken at 0x26301000 move it to 0x26301010.
  g_next = (g_next + bytes + 15) & ~15u;
  if (g_next > kArenaEnd) {
    std::fprintf(stderr, "guest threads: the scratch arena is spent\n");
    std::abort();
  }
  guest_fill_bytes(at, 0, bytes);
  return at;
}

std::uint32_t guest_cell() { return scratch_alloc(4); }

// The closing mov and ret take 8 of the 256 bytes, which leaves body 248.
std::uint32_t thread_fn(const std::function<void(Asm&)>& body, std::uint32_t result) {
  Asm a(scratch_alloc(256));
  body(a);
  return a.mov_eax(result).ret_n(4).place();
}

std::uint32_t counting_thread(std::uint32_t cell, std::uint32_t result) {
  return thread_fn([cell](Asm& a) { a.inc_mem(cell); }, result);
}

std::uint32_t host_call(HostCall fn, int args, const char* name) {
  HostCallRecord* record = &g_calls[g_ncalls++];
  *record = {fn, args};
  return x86_native_callback(run_host_call, "test", name, record);
}

std::uint32_t import_thunk(const char* dll, const char* name) {
  std::uint32_t thunk = x86_native_thunk(dll, name);
  if (!thunk) {
    std::fprintf(stderr, "guest threads: %s!%s has no thunk\n", dll, name);
    std::abort();
  }
  return thunk;
}

Asm& emit_call(Asm& a, std::uint32_t target, std::initializer_list<std::uint32_t> args) {
  for (auto w = std::rbegin(args); w != std::rend(args); ++w) a.push_imm(*w);
  return a.call(target);
}

std::uint32_t kernel32_thread(const char* row, std::initializer_list<std::uint32_t> args, std::uint32_t result,
                              std::uint32_t done) {
  std::uint32_t thunk = import_thunk("KERNEL32.dll", row);
  return thread_fn([&](Asm& a) {
    emit_call(a, thunk, args);
    if (result) a.bytes({0xA3}).imm32(result);
    // Counted after the store, so whoever sees the count finds the result written.
    a.inc_mem(done);
  });
}

bool wait_for(const std::function<bool()>& done, int ms) {
  double end = monotonic_ms() + ms;
  while (!done() && monotonic_ms() < end) guest_cond_wait_us(1000);
  // Asks once more, so a condition met during the last wait still counts.
  return done();
}

}  // namespace ziz::host
