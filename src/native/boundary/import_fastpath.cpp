// The import fast path: minimal bodies for the hottest imports, run from the
// dispatcher and as leaves. Each reads the return address first, removes
// its stack bytes and sets EIP itself, skipping a thunk call's bookkeeping.
#include <strings.h>

#include <cctype>
#include <cstring>

#include "native_internal.hpp"
#include "pellum/cvar.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/crt_x87.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/host_imports.h"
#include "tarn/native/kernel32.h"
#include "tarn/native/leaves.h"
#include "tarn/native/probes.h"
#include "tarn/native/thunks.h"
#include "tarn/native/win32_body.hpp"
#include "tarn/native/winmm.h"

namespace tarn::native {
namespace {

using detail::in_thunk_window;
using win32::arg;

// Two tables, indexed by thunk number, hold a handler and a leaf flag for each thunk. They are
// filled on first use, once host tables have been registered. x86_import_fastpath_dispatch looks
// up the thunk at EIP and runs its handler; the built-in handlers leave the guest at its return
// address and answer 1, while 0 means that no handler ran. Leaf queries read the same tables under
// the same switch.
ImportFastHandler s_import_handlers[kThunkMax];
std::uint8_t s_import_leaf_safe[kThunkMax];
bool s_imports_initialized = false;
int s_import_fastpath_enabled = 1;

// The division maps every address inside a thunk to the same index; callers check in_thunk_window
// first, as a lower address would wrap around.
std::uint32_t index_of(std::uint32_t thunk) { return (thunk - kThunkWindow) / kThunkSize; }

// Pops the return address and `args` words, and returns there.
int finish(VexmCpu* cpu, std::uint32_t eax, int args) {
  std::uint32_t r = win32::return_address(cpu);
  cpu->gpr[VEXM_EAX] = eax;
  // args counts the words the callee pops. A stdcall body with one argument adds 8 to ESP; a cdecl
  // body passes 0, adds 4 and leaves its arguments to the caller.
  cpu->gpr[VEXM_ESP] += 4 + 4 * static_cast<std::uint32_t>(args);
  cpu->eip = r;
  return 1;
}

void put64(std::uint32_t addr, std::uint64_t value) {
  guest_write32(addr, static_cast<std::uint32_t>(value));
  guest_write32(addr + 4, static_cast<std::uint32_t>(value >> 32));
}

// Does not use finish: EAX and ESP are left to x87_crt_ftol, and the return address is read before
// that call can change the registers.
int fast_ftol(VexmCpu* cpu) {
  std::uint32_t r = win32::return_address(cpu);
  x87_crt_ftol(cpu);
  cpu->eip = r;
  return 1;
}

// A null pointer compares below any string; two nulls are equal.
int fast_stricmp(VexmCpu* cpu) {
  const char* a = win32::text(arg(cpu, 0));
  const char* b = win32::text(arg(cpu, 1));
  int c = a && b ? strcasecmp(a, b) : (a ? 1 : 0) - (b ? 1 : 0);
  return finish(cpu, static_cast<std::uint32_t>(c), 0);
}

// One clock reading serves both the timers and the counter. The counter is in nanoseconds, which
// fast_query_performance_frequency must match: 16000000 ticks / 1000000000 = 0.016 s.
int fast_query_performance_counter(VexmCpu* cpu) {
  std::uint64_t n = guest_clock_ns();
  winmm_timers_pump_at(static_cast<double>(n) / 1e9);
  put64(arg(cpu, 0), n);
  return finish(cpu, 1, 1);
}

int fast_query_performance_frequency(VexmCpu* cpu) {
  put64(arg(cpu, 0), 1000000000ull);
  return finish(cpu, 1, 1);
}

// The host routines are defined only for EOF and unsigned char values.
template <int (*convert)(int)>
int fast_case(VexmCpu* cpu) {
  // The signed cast turns 0xFFFFFFFF into -1, which is EOF; a value such as 300 comes back
  // unchanged.
  auto c = static_cast<std::int32_t>(arg(cpu, 0));
  std::int32_t out = c >= -1 && c <= 255 ? convert(c) : c;
  return finish(cpu, static_cast<std::uint32_t>(out), 0);
}

int fast_strstr(VexmCpu* cpu) {
  std::uint32_t hay = arg(cpu, 0);
  std::uint32_t needle = arg(cpu, 1);
  const char* found = hay && needle ? std::strstr(win32::text(hay), win32::text(needle)) : nullptr;
  // The host pointer becomes a guest one by its offset: a match 5 bytes into a string at 0x1000
  // gives 0x1005.
  std::uint32_t at = found ? hay + static_cast<std::uint32_t>(found - win32::text(hay)) : 0;
  return finish(cpu, at, 0);
}

int fast_tls_get_value(VexmCpu* cpu) { return finish(cpu, k32_tls_get_value(arg(cpu, 0)), 1); }

constexpr const char* kCrt[] = {"MSVCR71.DLL", "MSVCRT.DLL"};
constexpr const char* kKernel32[] = {"KERNEL32.DLL"};

// X(import, DLL list, handler, leaf-safe). QueryPerformanceCounter pumps the
// timers, which can run guest code, so it is no leaf.
#define TARN_IMPORT_FASTPATH(X)                                           \
  X("_ftol", kCrt, fast_ftol, 1)                                          \
  X("_stricmp", kCrt, fast_stricmp, 1)                                    \
  X("_strcmpi", kCrt, fast_stricmp, 1)                                    \
  X("QueryPerformanceCounter", kKernel32, fast_query_performance_counter, 0) \
  X("QueryPerformanceFrequency", kKernel32, fast_query_performance_frequency, 1) \
  X("toupper", kCrt, fast_case<std::toupper>, 1)                          \
  X("tolower", kCrt, fast_case<std::tolower>, 1)                          \
  X("strstr", kCrt, fast_strstr, 1)                                       \
  X("TlsGetValue", kKernel32, fast_tls_get_value, 1)

void install(const char* name, const char* const* dlls, std::size_t ndlls, ImportFastHandler handler, int leaf_safe) {
  for (std::size_t i = 0; i < ndlls; ++i) {
    std::uint32_t thunk = x86_native_thunk(dlls[i], name);
    if (!in_thunk_window(thunk)) continue;
    s_import_handlers[index_of(thunk)] = handler;
    s_import_leaf_safe[index_of(thunk)] = static_cast<std::uint8_t>(leaf_safe);
  }
}

}  // namespace

void x86_import_fastpath_init() {
  if (s_imports_initialized) return;
  std::uint32_t surfaces = 0, rows = 0;
  host_imports_report(&surfaces, &rows);
  // Asked before the tables exist there is nothing to find yet.
  if (surfaces == 0) return;
  // Set only once a surface is registered, so an earlier call leaves it clear and the next one
  // tries again.
  s_imports_initialized = true;
// dlls must be the array itself, since sizeof on a pointer would give the wrong count; kCrt gives
// 2.
#define TARN_FASTPATH_INSTALL(name, dlls, handler, leaf) \
  install(name, dlls, sizeof dlls / sizeof dlls[0], handler, leaf);
  TARN_IMPORT_FASTPATH(TARN_FASTPATH_INSTALL)
#undef TARN_FASTPATH_INSTALL
  s_import_fastpath_enabled = pellum_cvar_flag("engine.import_fastpath", 1) ? 1 : 0;
}

int x86_import_fastpath_dispatch(VexmCpu* cpu) {
  x86_import_fastpath_init();
  std::uint32_t eip = cpu->eip;
  if (!s_import_fastpath_enabled || !in_thunk_window(eip)) return 0;
  std::uint32_t index = index_of(eip);
  ImportFastHandler handler = s_import_handlers[index];
  if (!handler) return 0;
  // Without g_hotep_cap the call is still noted, with 0 ns, but the clock is not read.
  if (!g_hotep_cap) {
    tarn::native::x86_thunk_probe_note(index, 0);
    return handler(cpu);
  }
  std::uint64_t start = tarn::native::x86_thunk_probe_clock_ns();
  // index was taken beforehand because the handler changes EIP.
  int done = handler(cpu);
  tarn::native::x86_thunk_probe_note(index, tarn::native::x86_thunk_probe_clock_ns() - start);
  return done;
}

int x86_import_fastpath_leaf_safe(std::uint32_t addr) {
  x86_import_fastpath_init();
  if (!s_import_fastpath_enabled || !in_thunk_window(addr)) return 0;
  std::uint32_t i = index_of(addr);
  return s_import_handlers[i] && s_import_leaf_safe[i];
}

// Only the switch changes; the tables stay filled, so turning it on again needs no new install.
int x86_import_fastpath_enable(int on) {
  s_import_fastpath_enabled = on ? 1 : 0;
  return s_import_fastpath_enabled;
}

int x86_import_fastpath_is_enabled() { return s_import_fastpath_enabled; }

int x86_import_fastpath_register(const char* dll, const char* name, ImportFastHandler handler) {
  std::uint32_t thunk = x86_native_thunk(dll, name);
  return thunk ? x86_import_fastpath_register_at(thunk, handler) : 0;
}

// Stores only the handler, not a leaf flag; a null handler takes the thunk off the fast path.
int x86_import_fastpath_register_at(std::uint32_t thunk, ImportFastHandler handler) {
  if (!in_thunk_window(thunk)) return 0;
  s_import_handlers[index_of(thunk)] = handler;
  return 1;
}

}  // namespace tarn::native
