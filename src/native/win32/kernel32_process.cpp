// KERNEL32: the process, its errors and stops, the environment, thread-local
// storage, time and the fixed machine the guest is told it runs on.
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel32_internal.hpp"
#include "tarn/config.h"
#include "tarn/gpu/gpu.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/modules.h"
#include "tarn/native/winmm.h"

namespace tarn::native {
namespace {

using win32::arg;
using win32::text;

constexpr std::uint32_t kCurrentProcess = 0xFFFFFFFF;
// FORMAT_MESSAGE_ALLOCATE_BUFFER: the callee allocates the text and hands back its address.
constexpr std::uint32_t kFormatAllocateBuffer = 0x100;
// Size of the 32-bit STARTUPINFOA, which also goes into its first field.
constexpr std::uint32_t kStartupInfoSize = 68;
constexpr std::uint32_t kSystemInfoSize = 36;
constexpr std::uint32_t kHighestFeature = 10;
constexpr std::uint32_t kAllocationGranularity = 0x10000;
constexpr std::uint32_t kLowestAddress = 0x10000;
constexpr std::uint32_t kHighestAddress = 0x34FFFFFF;
constexpr std::uint32_t kProcessorPentium = 586;
// FILETIME counts 100 ns steps from 1601; this is the distance to 1970, 11644473600 seconds times
// 10000000.
constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ull;
constexpr char kSystemDirectory[] = "C:\\Windows\\System32";

std::uint32_t g_last_error = 0;
std::uint32_t g_priority_class = 0x20;  // NORMAL_PRIORITY_CLASS
// Kept only so that the next SetUnhandledExceptionFilter can return it as the previous filter.
std::uint32_t g_exception_filter = 0;
bool g_filter_logged = false;
// This and the two environment fields are guest addresses, zero until the first request builds the
// block; later requests return the same address.
std::uint32_t g_command_line = 0;
std::uint32_t g_environment = 0;
std::uint32_t g_environment_wide = 0;

// One row for each thread slot, one column for each index. g_tls_used is shared by all rows, so an
// index is allocated for every thread at once.
std::uint32_t g_tls_store[kTlsStores][kTlsIndices];
std::uint8_t g_tls_used[kTlsIndices];
// The row of the guest thread now running; k32_tls_switch moves it.
std::uint32_t* g_tls = g_tls_store[kMainThreadTlsStore];

// Low half first, the layout of both FILETIME and LARGE_INTEGER in guest memory.
void put64(std::uint32_t addr, std::uint64_t value) {
  guest_write32(addr, static_cast<std::uint32_t>(value));
  guest_write32(addr + 4, static_cast<std::uint32_t>(value >> 32));
}

void put_zeroed(std::uint32_t addr, std::uint32_t size) { guest_fill_bytes(addr, 0, size); }

// Ends the run for calls that cannot be answered: the message comes first, then the diagnostic
// dump, then abort. As it does not return, its callers need no return value.
[[noreturn]] __attribute__((format(printf, 1, 2))) void stop(const char* format, ...) {
  va_list args;
  va_start(args, format);
  tarn_log_message(PELLUM_LOG_ERROR, format, args);
  va_end(args);
  x86_diag_dump();
  std::abort();
}

[[noreturn]] void exit_process(std::uint32_t status) { process_exit(static_cast<int>(status)); }

// One block of "NAME=VALUE\0" entries and a final NUL, `width` bytes a
// character, built in guest memory at the first request.
struct EnvironmentBlock {
  std::uint32_t width;
  // Guest address of the block, or 0 while the size is only being measured.
  std::uint32_t at;
  // Bytes counted so far, which is also the offset for the next character.
  std::uint32_t bytes;
};

// Serves both passes of environment_block: it counts in each, but writes only when the block has
// an address. The terminator is handled before the loop ends, so "A=1" adds 4 bytes at width 1 and
// 8 at width 2.
void environment_entry(const char* entry, void* user) {
  auto* b = static_cast<EnvironmentBlock*>(user);
  for (const char* c = entry;; ++c) {
    if (b->at) {
      std::uint16_t ch = static_cast<unsigned char>(*c);
      // At width 1 only the first byte of the unit is copied, which is the character itself on a
      // little-endian host.
      guest_write_bytes(b->at + b->bytes, &ch, b->width);
    }
    b->bytes += b->width;
    if (*c == 0) break;
  }
}

std::uint32_t environment_block(std::uint32_t* cached, std::uint32_t width) {
  // A built block is not refreshed, so later changes to the environment do not show in it.
  if (*cached) return *cached;
  EnvironmentBlock measure{width, 0, 0};
  tarn::config::guest_environment_visit(environment_entry, &measure);
  // The extra character is the final NUL that closes the list. Both visits must yield the same
  // entries, or the second would not fit the size measured by the first.
  std::uint32_t block = guest_malloc(measure.bytes + width);
  // The cache stays zero on failure, so a later request tries again.
  if (block == 0) return 0;
  EnvironmentBlock fill{width, block, 0};
  tarn::config::guest_environment_visit(environment_entry, &fill);
  guest_fill_bytes(block + fill.bytes, 0, width);
  *cached = block;
  return block;
}

// The range test must come first, as it guards the array access.
bool tls_allocated(std::uint32_t index) { return index < kTlsIndices && g_tls_used[index]; }

std::uint64_t process_cpu_time_100ns() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  // Seconds and nanoseconds become 100 ns units: 1.5 s gives 15000000.
  return static_cast<std::uint64_t>(ts.tv_sec) * 10000000ull + static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

// Creation, exit and kernel times are reported as zero, and all CPU time of the process counts as
// user time. Null pointers are skipped.
std::uint32_t process_times(VexmCpu* cpu) {
  for (int i = 1; i <= 3; ++i) {
    if (std::uint32_t p = arg(cpu, i)) put64(p, 0);
  }
  if (std::uint32_t user = arg(cpu, 4)) put64(user, process_cpu_time_100ns());
  return 1;
}

std::uint32_t online_processors() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // A failed query gives -1 and is raised to 1. The upper limit of 32 is the number of bits in the
  // processor mask that GetSystemInfo builds.
  return n < 1 ? 1 : n > 32 ? 32 : static_cast<std::uint32_t>(n);
}

}  // namespace

void process_exit(int status) {
  // The GPU has to be idle before std::exit runs exit handlers and static destructors.
  gpu_device_wait_idle();
  std::exit(status);
}

void k32_set_last_error(std::uint32_t value) { g_last_error = value; }

std::uint32_t k32_last_error() { return g_last_error; }

// TlsGetValue and TlsSetValue reach their values through g_tls, so this must be called before
// another guest thread runs, or it would see the previous thread's values.
void k32_tls_switch(int store) {
  if (store < 0 || store >= kTlsStores) {
    tarn_log_error("kernel32: k32_tls_switch(%d) is outside the %d TLS slot(s) this host has. The thread would "
                   "share another thread's TLS, so it is refused rather than aliased.\n",
                   store, kTlsStores);
    std::abort();
  }
  g_tls = g_tls_store[store];
}

std::uint32_t k32_tls_get_value(std::uint32_t index) {
  if (!tls_allocated(index)) {
    tarn_log_error("kernel32: TlsGetValue(%u) on an unallocated index\n", index);
    return k32::fail(k32::kErrorInvalidParameter);
  }
  // A stored value may itself be 0, so the guest tells it from a failure by the last error, which
  // must therefore be cleared on success.
  k32_set_last_error(0);
  return g_tls[index];
}

// Reads any thread's slot without switching to it and without touching the last error. It does not
// ask whether the index is allocated, and gives 0 outside the table.
std::uint32_t k32_tls_peek(int store, std::uint32_t index) {
  return store < 0 || store >= kTlsStores || index >= kTlsIndices ? 0 : g_tls_store[store][index];
}

int k32_tls_slot_count() { return kTlsStores; }

void k32_unimpl(const char* name, const char* reason) {
  stop("kernel32: %s is reached but not implemented.\n  %s\n", name, reason);
}

namespace k32 {

// --- process, errors and stops ---

std::uint32_t DebugBreak(VexmCpu*) {
  stop("kernel32: DebugBreak -- guest code asked for a debugger. There is none, and continuing past a deliberate "
       "break would run code that expects to have been inspected.\n");
}

std::uint32_t ExitProcess(VexmCpu* cpu) {
  std::uint32_t status = arg(cpu, 0);
  // The caller's address shows which module decided to quit; it is printed raw and, where a module
  // is found, as an address within that module.
  std::uint32_t from = win32::return_address(cpu);
  const char* module = nullptr;
  // Holds the raw address until the lookup replaces it, so the log line has a usable value for
  // unmapped callers too.
  std::uint32_t va = from;
  x86_guest_addr_of(from, &module, &va);
  tarn_log_info("\nkernel32: the guest called ExitProcess(%u) from 0x%08x (%s 0x%08x). It is QUITTING on purpose -- "
                "this is not a crash.\n",
                status, from, module ? module : "unmapped", va);
  if (tarn::config::config_override_get(tarn::config::TARN_EXIT_RING)) {
    tarn_log_info("  TARN_EXIT_RING is set: the boundary ring follows, so what led to the decision can be read.\n");
    x86_diag_dump();
  } else {
    tarn_log_info("  Set TARN_EXIT_RING=1 to dump the boundary ring here and see what led to it.\n");
  }
  exit_process(status);
}

std::uint32_t FormatMessageA(VexmCpu* cpu) {
  std::uint32_t flags = arg(cpu, 0);
  std::uint32_t buffer = arg(cpu, 4);
  std::uint32_t size = arg(cpu, 5);
  // Room enough for any code: 12 characters of text, at most 10 digits and the terminator make 23.
  char message[32];
  auto length = static_cast<std::uint32_t>(std::snprintf(message, sizeof message, "Win32 error %u", arg(cpu, 2)));
  if (flags & kFormatAllocateBuffer) {
    // The buffer argument is where the address of a new block goes.
    if (buffer == 0) return fail(kErrorInvalidParameter);
    // With the allocate flag the size argument is a minimum. Code 5 gives "Win32 error 5", 13
    // characters, so a size of 0 still allocates 14 bytes and a size of 100 allocates 100.
    std::uint32_t block = guest_malloc(length + 1 > size ? length + 1 : size);
    if (block == 0) return fail(kErrorNotEnoughMemory);
    guest_write_bytes(block, message, length + 1);
    guest_write32(buffer, block);
    return length;
  }
  // The size must exceed the length to leave room for the terminator; a message that does not fit
  // is refused, not cut.
  if (buffer == 0 || length >= size) return fail(kErrorInsufficientBuffer);
  guest_write_bytes(buffer, message, length + 1);
  return length;
}

std::uint32_t GetCommandLineA(VexmCpu*) {
  // Built once, because the guest may keep the pointer and expects the same address from later
  // calls.
  if (g_command_line == 0) {
    const char* line = guest_command_line();
    auto n = static_cast<std::uint32_t>(std::strlen(line) + 1);
    g_command_line = guest_malloc(n);
    if (g_command_line) guest_write_bytes(g_command_line, line, n);
  }
  return g_command_line;
}

std::uint32_t GetCurrentProcess(VexmCpu*) { return kCurrentProcess; }

std::uint32_t GetCurrentProcessId(VexmCpu*) { return static_cast<std::uint32_t>(getpid()); }

std::uint32_t GetLastError(VexmCpu*) { return g_last_error; }

std::uint32_t GetPriorityClass(VexmCpu*) { return g_priority_class; }

std::uint32_t GetStartupInfoA(VexmCpu* cpu) {
  std::uint32_t info = arg(cpu, 0);
  // Zero flags tell the guest that no window position, show state or standard handles were passed
  // to it.
  put_zeroed(info, kStartupInfoSize);
  guest_write32(info, kStartupInfoSize);
  return 0;
}

std::uint32_t IsDebuggerPresent(VexmCpu*) { return 0; }

std::uint32_t OutputDebugStringA(VexmCpu* cpu) {
  const char* s = text(arg(cpu, 0));
  tarn_log_error("[guest] %s", s ? s : "(null)");
  return 0;
}

std::uint32_t RaiseException(VexmCpu* cpu) {
  stop("kernel32: RaiseException(code 0x%08x, flags 0x%08x) -- guest code is RAISING an exception and this host has no "
       "SEH dispatcher to deliver it to.\n  Code 0xE06D7363 is a C++ throw; 0x80000003 is a breakpoint. Either way the "
       "guest decided something is wrong before this layer was involved.\n",
       arg(cpu, 0), arg(cpu, 1));
}

std::uint32_t RtlUnwind(VexmCpu* cpu) {
  stop("kernel32: RtlUnwind(target 0x%08x, code 0x%08x) -- SEH unwinding is NOT implemented. The CRT is unwinding out "
       "of an exception, and returning from here would resume in a frame it has already discarded.\n  This is a real "
       "exception in guest code, not a missing stub: find what threw.\n",
       arg(cpu, 0), arg(cpu, 1));
}

std::uint32_t SetEnvironmentVariableA(VexmCpu* cpu) {
  const char* name = text(arg(cpu, 0));
  // The name is checked before the environment is touched, so an empty or missing name changes
  // nothing.
  if (!name || !*name || tarn::config::guest_environment_set(name, text(arg(cpu, 1))) != 0) return 0;
  tarn_log_info("kernel32: SetEnvironmentVariableA(\"%s\") changed the host environment; any environment BLOCK "
                "already handed to the guest still holds the old value.\n",
                name);
  return 1;
}

std::uint32_t SetLastError(VexmCpu* cpu) {
  g_last_error = arg(cpu, 0);
  return 0;
}

std::uint32_t SetPriorityClass(VexmCpu* cpu) {
  // Only remembered for GetPriorityClass; the host's own scheduling is left alone.
  g_priority_class = arg(cpu, 1);
  return 1;
}

std::uint32_t SetUnhandledExceptionFilter(VexmCpu* cpu) {
  // Read before the overwrite, since Win32 returns the filter that was replaced.
  std::uint32_t previous = g_exception_filter;
  g_exception_filter = arg(cpu, 0);
  if (!g_filter_logged) {
    g_filter_logged = true;
    tarn_log_info("kernel32: SetUnhandledExceptionFilter(0x%08x) is recorded but will never be CALLED -- this host "
                  "has no SEH dispatcher. A crash reports through tarnnative's own handler instead.\n",
                  g_exception_filter);
  }
  return previous;
}

// The process handle in argument 0 is not examined: the process that ends is this one.
std::uint32_t TerminateProcess(VexmCpu* cpu) {
  std::uint32_t status = arg(cpu, 1);
  tarn_log_info("kernel32: TerminateProcess(exit code %u) -- guest code is killing the process.\n", status);
  exit_process(status);
}

// --- environment ---

std::uint32_t FreeEnvironmentStringsA(VexmCpu*) { return 1; }

// The blocks are cached and given out again, so releasing one here would leave environment_block
// with a dead address.
std::uint32_t FreeEnvironmentStringsW(VexmCpu*) { return 1; }

std::uint32_t GetEnvironmentStrings(VexmCpu*) { return environment_block(&g_environment, 1); }

std::uint32_t GetEnvironmentStringsW(VexmCpu*) { return environment_block(&g_environment_wide, 2); }

// --- thread-local storage ---

std::uint32_t TlsAlloc(VexmCpu*) {
  // The lowest free index is taken, so a freed one is soon used again.
  for (std::uint32_t i = 0; i < kTlsIndices; ++i) {
    if (g_tls_used[i]) continue;
    g_tls_used[i] = 1;
    // A reused index may still hold values from its former owner, and a new index must read as 0
    // in every thread, not just the current one.
    for (auto& store : g_tls_store) store[i] = 0;
    return i;
  }
  // Failure cannot be 0, which is a valid index; Win32 uses 0xFFFFFFFF.
  return fail(kErrorInvalidParameter, 0xFFFFFFFF);
}

std::uint32_t TlsFree(VexmCpu* cpu) {
  std::uint32_t index = arg(cpu, 0);
  if (!tls_allocated(index)) {
    tarn_log_error("kernel32: TlsFree(%u) on an index that was never allocated\n", index);
    return fail(kErrorInvalidParameter);
  }
  // The stored values are left behind; TlsAlloc clears them when it gives the index out again.
  g_tls_used[index] = 0;
  return 1;
}

std::uint32_t TlsGetValue(VexmCpu* cpu) { return k32_tls_get_value(arg(cpu, 0)); }

std::uint32_t TlsSetValue(VexmCpu* cpu) {
  std::uint32_t index = arg(cpu, 0);
  if (!tls_allocated(index)) {
    tarn_log_error("kernel32: TlsSetValue(%u) on an unallocated index\n", index);
    return fail(kErrorInvalidParameter);
  }
  // Writes the current thread's row only; the other threads keep their own value under the same
  // index.
  g_tls[index] = arg(cpu, 1);
  return 1;
}

// --- time ---

std::uint32_t GetProcessTimes(VexmCpu* cpu) { return process_times(cpu); }

std::uint32_t GetSystemTimeAsFileTime(VexmCpu* cpu) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The time is cut to whole microseconds before it is scaled: 2500 ns becomes 2 and then 20 units
  // of 100 ns.
  std::uint64_t micros = static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
  put64(arg(cpu, 0), static_cast<std::uint64_t>(ts.tv_sec) * 10000000ull + micros * 10 + kUnixEpochAsFileTime);
  return 0;
}

std::uint32_t GetThreadTimes(VexmCpu* cpu) { return process_times(cpu); }

// The cut to 32 bits makes the count wrap after about 49.7 days, as it does in Win32.
std::uint32_t GetTickCount(VexmCpu*) { return static_cast<std::uint32_t>(guest_clock_ns() / 1000000); }

std::uint32_t QueryPerformanceCounter(VexmCpu* cpu) {
  std::uint64_t ns = guest_clock_ns();
  // A guest that waits by polling this counter gets its multimedia timers served here. The pump
  // and the result use one clock reading, so they agree on the time.
  winmm_timers_pump_at(static_cast<double>(ns) / 1e9);
  put64(arg(cpu, 0), ns);
  return 1;
}

std::uint32_t QueryPerformanceFrequency(VexmCpu* cpu) {
  // The counter above is in nanoseconds, so this must stay at one billion per second.
  put64(arg(cpu, 0), 1000000000ull);
  return 1;
}

// --- system ---

std::uint32_t GetSystemDirectoryA(VexmCpu* cpu) {
  constexpr auto kLength = static_cast<std::uint32_t>(sizeof kSystemDirectory - 1);
  // The path has 19 characters, so it is written only when the buffer holds at least 20 bytes,
  // terminator included.
  if (arg(cpu, 1) > kLength) guest_write_bytes(arg(cpu, 0), kSystemDirectory, kLength + 1);
  return kLength;
}

std::uint32_t GetSystemInfo(VexmCpu* cpu) {
  std::uint32_t info = arg(cpu, 0);
  std::uint32_t processors = online_processors();
  // Shifting a 32-bit value by 32 is undefined, so a full mask is spelled out; 4 processors give
  // 0xF.
  std::uint32_t mask = processors == 32 ? 0xFFFFFFFFu : (1u << processors) - 1;
  // Architecture 0 (x86) first; the last word is level 6, revision 0.
  const std::uint32_t fields[9] = {0,          kGuestPageSize,    kLowestAddress,         kHighestAddress, mask,
                                   processors, kProcessorPentium, kAllocationGranularity, 6};
  put_zeroed(info, kSystemInfoSize);
  guest_write_bytes(info, fields, sizeof fields);
  return 0;
}

// The low byte is major version 5, the next is minor version 1, and the upper half 0x0A28 is build
// 2600, which must agree with GetVersionExA.
std::uint32_t GetVersion(VexmCpu*) { return 0x0A280105; }

std::uint32_t GetVersionExA(VexmCpu* cpu) {
  std::uint32_t info = arg(cpu, 0);
  // Major, minor, build and platform 2, which is Windows NT. They go in at offset 4, because the
  // first field is the size that the guest filled in.
  const std::uint32_t fields[4] = {5, 1, 2600, 2};
  guest_write_bytes(info + 4, fields, sizeof fields);
  // An empty service pack string, which follows the five 32-bit fields.
  guest_fill_bytes(info + 20, 0, 1);
  return 1;
}

std::uint32_t IsProcessorFeaturePresent(VexmCpu* cpu) { return arg(cpu, 0) <= kHighestFeature ? 1 : 0; }

}  // namespace k32
}  // namespace tarn::native
