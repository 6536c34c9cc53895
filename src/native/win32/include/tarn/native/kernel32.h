// What the rest of the host uses of KERNEL32's process state: the one
// last-error cell, the thread-local storage stores, and the stop for calls
// the host cannot answer truthfully.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <string>

namespace tarn::native {

struct GuestThread;

inline constexpr int kTlsStores = 32;
inline constexpr std::uint32_t kTlsIndices = 128;
inline constexpr int kMainThreadTlsStore = 16;

// Every way out of the process. lavapipe JIT-compiles shader variants on its
// queue thread while it runs a submitted frame, and exit() destroys libLLVM's
// statics under that thread (double free, SIGSEGV in LLVM); so the GPU is
// brought idle first.
[[noreturn]] void process_exit(int status);

// The last-error cell, shared by every guest thread.
void k32_set_last_error(std::uint32_t value);
std::uint32_t k32_last_error();
// Makes store n the running guest thread's; n outside 0..31 stops the run.
void k32_tls_switch(int store);
// TlsGetValue: the running store's value, last error 0; an unallocated
// index logs, sets 87 and answers 0.
std::uint32_t k32_tls_get_value(std::uint32_t index);
// 0 when store > 31 or index > 127.
std::uint32_t k32_tls_peek(int store, std::uint32_t index);
int k32_tls_slot_count();
// Windows-1252 text as UTF-8, for text the host hands to SDL.
std::string cp1252_to_utf8(const char* text);
// Logs "name is reached but not implemented" with the reason, dumps and
// aborts.
[[noreturn]] void k32_unimpl(const char* name, const char* reason);

// The kernel handle table: 256 slots shared by every kind; the guest sees
// slot + 1.
inline constexpr int kHandleSlots = 256;
enum HandleKind : std::uint32_t {
  kHandleFree = 0,
  kHandleFile = 1,
  kHandleFind = 2,
  kHandleMapping = 3,
  kHandleSemaphore = 4,
  kHandleEvent = 5,
  kHandleMutex = 6,
  kHandleThread = 7,
};
struct Handle {
  std::uint32_t kind;
  int fd;
  DIR* dir;
  char pattern[256];
  char dir_path[1024];
  std::uint64_t mapping_size;
  int waiters;
  std::uint64_t pulse_generation;
  std::uint32_t creator;
  std::uint64_t set_count;
  std::uint64_t pulse_count;
  std::uint64_t pulses_lost;
  std::uint64_t wait_count;
  std::int64_t state;  // event: signalled; semaphore: count; mutex: depth; thread: finished
  std::uint32_t owner_tid;
  std::int64_t max_count;
  int manual_reset;
  GuestThread* thread;
  char name[128];
};

// The lowest free slot, cleared, of that kind; a full table stops the run.
int k32_handle_alloc(int kind);
// kind 0 accepts any open handle; a closed handle or a wrong kind stops the run.
Handle* k32_handle_get(unsigned handle, int kind);
// Forgets a standard handle when handle is one; true when it was, so the
// host's own descriptor 0, 1 or 2 stays open.
bool k32_std_handle_closed(unsigned handle);
// Frees a slot without closing what it holds.
void k32_handle_release(unsigned handle);
int k32_handle_for_thread(GuestThread* thread);
// Null outside 1..256 or for another kind.
GuestThread* k32_thread_record(unsigned handle);
int k32_thread_handle_count(const GuestThread* thread);
void k32_handle_thread_done(const GuestThread* thread);
// Publishes TryEnterCriticalSection for GetProcAddress; run from a static
// initialiser, always 1.
int kernel32_runtime_exports();
// Failed checks; 0 passed.
int kernel32_thread_alias_selftest();
void kernel32_wait_counts(std::uint64_t* sleeps, std::uint64_t* asked_ms, std::uint64_t* slept_ms,
                          std::uint64_t* worst_oversleep_ms);
void kernel32_pulse_counts(std::uint64_t* sent, std::uint64_t* lost);
void kernel32_sleep_site_report();
void k32_critsec_report();
// The count of UTF-16 units narrowed to a substitute, reported at exit when
// any was.
void kernel32_narrowing_report();

}  // namespace tarn::native
