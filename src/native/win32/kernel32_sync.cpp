// KERNEL32's kernel handles and the synchronisation objects behind them:
// critical sections, events, semaphores, mutexes, thread handles, the two
// waits, Sleep and the interlocked calls. Everything runs under the guest
// lock; a thread that must wait gives it up only inside guest_cond_wait_us.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel32_internal.hpp"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/threads.h"
#include "tarn/native/thunks.h"
#include "tarn/native/winmm.h"

namespace tarn::native {
namespace {

using win32::arg;

// These values are part of the Windows interface: 258 is WAIT_TIMEOUT, 0xFFFFFFFF is WAIT_FAILED
// and 288 is ERROR_NOT_OWNER. Guest code compares against them, so they cannot be renumbered.
constexpr std::uint32_t kWaitTimeout = 258;
constexpr std::uint32_t kWaitFailed = 0xFFFFFFFFu;
// Pseudo handles are constants, not slots in g_handles. They lie far above kHandleSlots, so
// k32_handle_get would abort on them, and DuplicateHandle has to test for them before it looks
// anything up.
constexpr std::uint32_t kPseudoCurrentThread = 0xFFFFFFFEu;
constexpr std::uint32_t kPseudoCurrentProcess = 0xFFFFFFFFu;
constexpr std::uint32_t kErrorNotOwner = 288;
constexpr std::uint64_t kCsSliceUs = 1000000;
// An infinite wait still wakes at least once a second by its own request, which is what lets the
// wait loops measure elapsed time and notice a stall of kStallSeconds.
constexpr std::uint32_t kInfiniteSliceMs = 1000;
constexpr double kStallSeconds = 30.0;
constexpr int kCsNamed = 16;
constexpr int kSleepSites = 8;
constexpr int kResumeNamesRemembered = 8;

// Slot i belongs to handle value i + 1, so 0 is never a live handle and can keep meaning failure
// to the guest.
Handle g_handles[kHandleSlots];

std::uint64_t g_cs_enters = 0, g_cs_contended = 0, g_cs_orphan_leave = 0, g_cs_foreign_leave = 0,
              g_cs_delete_held = 0;
// Sections already reported, with 0 marking an unused entry. The table is shared by the Delete,
// orphan-Leave and foreign-Leave messages, so a section named for one of them stays quiet for the
// other two.
std::uint32_t g_cs_named[kCsNamed];
std::uint64_t g_pulse_sent = 0, g_pulse_lost = 0;
// Totals shared by wait_slice and Sleep. Time spent waiting to enter a critical section is not
// included, because EnterCriticalSection calls guest_cond_wait_us directly.
std::uint64_t g_wait_sleeps = 0, g_wait_asked_ms = 0, g_wait_slept_ms = 0, g_wait_worst_oversleep_ms = 0;
struct SleepSite {
  std::uint32_t site;
  std::uint64_t calls;
  std::uint64_t asked_ms;
};
SleepSite g_sleep_site[kSleepSites];
std::uint64_t g_sleep_sites_refused = 0;
std::uint32_t g_resume_named[kResumeNamesRemembered];
int g_resume_named_count = 0;

// The guest's CRITICAL_SECTION fields the host uses.
constexpr std::uint32_t kCsLockCount = 4, kCsRecursion = 8, kCsOwner = 12;

// Performs no range check: handle 0 would wrap to a huge index. Callers either test
// 1..kHandleSlots first or pass a value fresh from k32_handle_alloc.
Handle& slot_of(unsigned handle) { return g_handles[handle - 1]; }

// Accepts a null name, and a name longer than the field is cut to fit with its terminator kept.
void name_object(Handle* h, const char* name) {
  std::snprintf(h->name, sizeof h->name, "%s", name ? name : "(unnamed)");
}

const char* kind_word(const Handle* h) {
  switch (h->kind) {
    case kHandleEvent: return "event";
    case kHandleSemaphore: return "semaphore";
    case kHandleMutex: return "mutex";
    default: return "non-waitable object";
  }
}

// Returns 1 the first time a section is seen and 0 afterwards. Once all 16 entries are used,
// further sections also get 0, so the log stays bounded while the callers' counters go on
// counting.
int cs_name_once(std::uint32_t section) {
  if (section == 0) return 0;
  for (std::uint32_t named : g_cs_named) {
    if (named == section) return 0;
  }
  for (std::uint32_t& named : g_cs_named) {
    if (named == 0) {
      named = section;
      return 1;
    }
  }
  return 0;
}

std::int32_t cs_lock_count(std::uint32_t cs) { return static_cast<std::int32_t>(guest_read32(cs + kCsLockCount)); }
// LockCount is the number of threads that own or wait for the section, less
// one: -1 free, 0 taken, n with n threads waiting.
void cs_lock_count_add(std::uint32_t cs, std::int32_t delta) {
  guest_write32(cs + kCsLockCount, static_cast<std::uint32_t>(cs_lock_count(cs) + delta));
}

// One attempt; the caller accounts for LockCount.
bool cs_try_take(std::uint32_t cs, std::uint32_t tid) {
  // Owner is the field that decides everything here: 0 means free, the caller's own id means
  // re-entry, and another id means refusal with nothing written. The test and the writes form one
  // step because the guest lock is held throughout.
  std::uint32_t owner = guest_read32(cs + kCsOwner);
  if (owner != 0) {
    if (owner != tid) return false;
    // Re-entry deepens the recursion count alone. LockCount counts threads rather than entries, so
    // callers must not raise it in this case.
    guest_write32(cs + kCsRecursion, guest_read32(cs + kCsRecursion) + 1);
    return true;
  }
  guest_write32(cs + kCsOwner, tid);
  guest_write32(cs + kCsRecursion, 1);
  return true;
}

// Writes the free state: LockCount -1, no recursion, no owner. Initialize and Delete both use it,
// so a deleted section looks exactly like a new one, and a later Leave on it finds owner 0.
void cs_clear(std::uint32_t cs) {
  guest_write32(cs + kCsLockCount, 0xFFFFFFFFu);
  guest_write32(cs + kCsRecursion, 0);
  guest_write32(cs + kCsOwner, 0);
}

// Tests without changing anything. A mutex is ready when it is free or when the caller already
// holds it, which is what allows recursive acquisition. File, find and mapping handles are not
// ready here, so a single wait on one can only time out or stall.
bool ready(const Handle* h, std::uint32_t tid) {
  switch (h->kind) {
    case kHandleSemaphore: return h->state > 0;
    case kHandleEvent:
    case kHandleThread: return h->state != 0;
    case kHandleMutex: return h->state <= 0 || h->owner_tid == tid;
    default: return false;
  }
}

// Consumes what ready or ready_for_all has just approved, and must not be called without that
// check: the mutex branch for a positive state assumes the caller is the owner. Thread handles and
// manual-reset events are left as they are, so they stay signalled for later waiters.
void take(Handle* h, std::uint32_t tid) {
  switch (h->kind) {
    case kHandleSemaphore: --h->state; break;
    case kHandleEvent:
      if (!h->manual_reset) h->state = 0;
      break;
    case kHandleMutex:
      if (h->state <= 0) {
        h->owner_tid = tid;
        h->state = 1;
      } else {
        // For a mutex, state is the recursion depth. Two waits by one thread bring it to 2, and
        // ReleaseMutex must then be called twice before another thread can have it.
        ++h->state;
      }
      break;
    default: break;
  }
}

// Test and take with no wait between them, so two threads cannot both consume one semaphore count
// or one auto-reset signal.
bool acquire(Handle* h, std::uint32_t tid) {
  if (!ready(h, tid)) return false;
  take(h, tid);
  return true;
}

// Wait-all readiness: a mutex free or the caller's, anything else above 0.
bool ready_for_all(const Handle* h, std::uint32_t tid) {
  if (h->kind == kHandleMutex) return h->state <= 0 || h->owner_tid == tid;
  return h->state > 0;
}

// Releases what the slot owns according to its kind, then resets it to free. The handle must be in
// range; a caller acting on a guest value validates it first.
void close_slot(unsigned handle) {
  Handle& h = slot_of(handle);
  switch (h.kind) {
    case kHandleFile:
      // The descriptor is left open when k32_std_handle_closed answers true for this handle.
      // Either way the slot itself is freed below.
      if (!k32_std_handle_closed(handle) && h.fd >= 0) close(h.fd);
      break;
    case kHandleMapping:
      if (h.fd >= 0) close(h.fd);
      break;
    case kHandleFind:
      if (h.dir) closedir(h.dir);
      break;
    // This runs before the slot is cleared, so during the call k32_thread_record still finds the
    // thread and k32_thread_handle_count still includes the handle being closed.
    case kHandleThread: guest_thread_handle_closed(handle); break;
    default: break;
  }
  h = Handle{};
}

// One slice of a wait: shortened to the next WINMM timer, counted, and
// followed by the timers it was shortened for.
void wait_slice(std::uint32_t slice_ms) {
  // Shortening comes first so that the asked total records the real request. If a 1000 ms slice is
  // cut to 12 ms, 12 is added, and sleeping 15 ms counts as 3 ms of oversleep rather than an early
  // wake.
  slice_ms = winmm_next_due_ms(slice_ms);
  double t0 = guest_clock_now_s();
  guest_cond_wait_us(static_cast<std::uint64_t>(slice_ms) * 1000u);
  auto slept = static_cast<std::uint64_t>((guest_clock_now_s() - t0) * 1000.0);
  ++g_wait_sleeps;
  g_wait_asked_ms += slice_ms;
  g_wait_slept_ms += slept;
  // The first comparison guards the unsigned subtraction: a broadcast can end the slice early, and
  // slept - slice_ms would then wrap to an enormous value.
  if (slept > slice_ms && slept - slice_ms > g_wait_worst_oversleep_ms) g_wait_worst_oversleep_ms = slept - slice_ms;
  // Due timers run before control returns to the wait loop, so the caller's retest of its objects
  // comes after whatever they did.
  winmm_timers_pump();
}

// 1000 ms slices for INFINITE, else what remains, rounded up.
std::uint32_t slice_for(std::uint32_t ms, double elapsed_s) {
  if (ms == kInfiniteMs) return kInfiniteSliceMs;
  // For ms = 50 and 0.0123 s elapsed, 37.7 ms remain and the slice is 38. Rounding down would turn
  // a last fraction of a millisecond into zero-length slices and make the loop spin until the
  // deadline.
  double left = static_cast<double>(ms) - elapsed_s * 1000.0;
  return left > 0 ? static_cast<std::uint32_t>(std::ceil(left)) : 0;
}

// Ends the process after printing the object's history. The set, pulse and lost counts separate a
// signal that was never sent from a pulse that arrived when nobody was waiting.
[[noreturn]] void single_wait_stalled(unsigned handle, const Handle* h) {
  tarn_log_error("kernel32: WaitForSingleObject(INFINITE) on %s \"%s\" has waited 30 seconds and nothing has signalled "
                 "it.\n  Reporting rather than hanging: either the guest thread that would signal it is not running, "
                 "or this host never signals that object.\n",
                 kind_word(h), h->name);
  tarn_log_error("  handle 0x%08x, created by guest 0x%08x, %s-reset\n  signalled %lu time(s) by SetEvent; pulsed %lu "
                 "time(s), of which %lu found NO waiter and were LOST\n  waited on %lu time(s); %d thread(s) waiting "
                 "on it now\n",
                 handle, h->creator, h->manual_reset ? "manual" : "auto", static_cast<unsigned long>(h->set_count),
                 static_cast<unsigned long>(h->pulse_count), static_cast<unsigned long>(h->pulses_lost),
                 static_cast<unsigned long>(h->wait_count), h->waiters);
  if (h->set_count == 0 && h->pulse_count == 0) {
    tarn_log_error("  it has NEVER been signalled or pulsed, so nothing was lost -- whatever should signal it has not "
                   "run at all.\n");
  }
  guest_thread_state_report();
  x86_diag_dump();
  std::abort();
}

// Unlike the single-object report this one returns, and the wait carries on.
// WaitForMultipleObjects keeps a flag so that it is printed once per call.
void multiple_wait_stalled(std::uint32_t n, const std::uint32_t* handles, std::uint32_t all) {
  tarn_log_error("kernel32: WaitForMultipleObjects(INFINITE, waitAll=%u) on %u object(s) has waited 30 seconds. Each "
                 "of them:\n",
                 all, n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const Handle* h = k32_handle_get(handles[i], 0);
    tarn_log_error("  [%u] handle 0x%08x %s \"%s\" count %d, created by guest 0x%08x, set %lu pulsed %lu (%lu lost), "
                   "waited on %lu\n",
                   i, handles[i], kind_word(h), h->name, static_cast<int>(h->state), h->creator,
                   static_cast<unsigned long>(h->set_count), static_cast<unsigned long>(h->pulse_count),
                   static_cast<unsigned long>(h->pulses_lost), static_cast<unsigned long>(h->wait_count));
  }
  guest_thread_state_report();
}

// Wait-all takes every object or none; wait-any the first ready one. The
// result is the WAIT_OBJECT_0 index, or -1 when nothing was taken.
int try_multiple(std::uint32_t n, const std::uint32_t* handles, bool all, std::uint32_t tid) {
  // Wait-all checks every object before touching one. Taking them during the first loop would
  // leave earlier objects consumed when a later one proved not ready. No guest_cond_wait_us lies
  // between the two loops, so the answers still hold in the second.
  if (all) {
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!ready_for_all(k32_handle_get(handles[i], 0), tid)) return -1;
    }
    for (std::uint32_t i = 0; i < n; ++i) take(k32_handle_get(handles[i], 0), tid);
    return 0;
  }
  // The lowest ready index wins, and objects after it are neither tested nor consumed. With
  // handles 1 and 2 of three ready, the result is 1 and handle 2 keeps its signal.
  for (std::uint32_t i = 0; i < n; ++i) {
    if (acquire(k32_handle_get(handles[i], 0), tid)) return static_cast<int>(i);
  }
  return -1;
}

// The count lets SetEvent, ReleaseMutex and ReleaseSemaphore skip a broadcast when nobody waits,
// and lets PulseEvent detect a lost pulse. Each +1 needs its matching -1 on the same handles.
void add_waiters(std::uint32_t n, const std::uint32_t* handles, int delta) {
  for (std::uint32_t i = 0; i < n; ++i) k32_handle_get(handles[i], 0)->waiters += delta;
}

void note_sleep_site(std::uint32_t site, std::uint32_t ms) {
  for (SleepSite& s : g_sleep_site) {
    // Entries fill in order, so a known site is met before the first unused entry. A zero call
    // count marks an entry as unused, not a zero site, so address 0 could be counted like any
    // other.
    if (s.calls == 0) s.site = site;
    if (s.site == site) {
      ++s.calls;
      s.asked_ms += ms;
      return;
    }
  }
  // Reached when all 8 entries belong to other sites. The call is only tallied, and
  // kernel32_sleep_site_report uses the tally to warn that its list is incomplete.
  ++g_sleep_sites_refused;
}

// The used length is kept separately instead of treating 0 as empty, so handle 0, a likely bad
// value, can be remembered too.
bool resume_name_once(std::uint32_t value) {
  for (int i = 0; i < g_resume_named_count; ++i) {
    if (g_resume_named[i] == value) return false;
  }
  if (g_resume_named_count < kResumeNamesRemembered) g_resume_named[g_resume_named_count++] = value;
  return true;
}

std::uint32_t* guest_cell(std::uint32_t addr) { return static_cast<std::uint32_t*>(guest_host_ptr(addr)); }

// The initialiser exists for its side effect: it registers TryEnterCriticalSection during static
// initialisation, without any explicit call. The attribute is there because nothing reads the
// value.
[[maybe_unused]] const int g_runtime_exports = kernel32_runtime_exports();

}  // namespace

int kernel32_runtime_exports() {
  x86_native_export("KERNEL32.DLL", "TryEnterCriticalSection", win32::stdcall_row<k32::TryEnterCriticalSection, 1>);
  return 1;
}

// Returns the lowest free slot as a 1-based handle, so a closed value may soon be reused for a
// different object. Running out aborts, and callers therefore do not test for failure.
int k32_handle_alloc(int kind) {
  for (int i = 0; i < kHandleSlots; ++i) {
    if (g_handles[i].kind != kHandleFree) continue;
    g_handles[i] = Handle{};
    g_handles[i].kind = static_cast<std::uint32_t>(kind);
    // Descriptor 0 is a valid file, so "no descriptor" has to be -1; the fd >= 0 tests in
    // close_slot and DuplicateHandle depend on it.
    g_handles[i].fd = -1;
    return i + 1;
  }
  tarn_log_error("kernel32: more than %d handles open at once\n", kHandleSlots);
  std::abort();
}

// Never returns null: a handle that is out of range, closed or of the wrong kind ends the process.
// Pass kind 0 to accept any open handle. The pointer refers to the slot itself, so writes through
// it change the object.
Handle* k32_handle_get(unsigned handle, int kind) {
  if (handle < 1 || handle > kHandleSlots || slot_of(handle).kind == kHandleFree) {
    tarn_log_error("kernel32: handle %u is not open\n", handle);
    x86_diag_dump();
    std::abort();
  }
  Handle* h = &slot_of(handle);
  if (kind != 0 && h->kind != static_cast<std::uint32_t>(kind)) {
    tarn_log_error("kernel32: handle %u is the wrong kind (%d, wanted %d)\n", handle, static_cast<int>(h->kind), kind);
    std::abort();
  }
  return h;
}

// Only clears the slot. No descriptor or directory is closed and the thread layer is not told;
// close_slot is the one that does this. Out-of-range values are ignored.
void k32_handle_release(unsigned handle) {
  if (handle >= 1 && handle <= kHandleSlots) slot_of(handle) = Handle{};
}

int k32_handle_for_thread(GuestThread* thread) {
  int value = k32_handle_alloc(kHandleThread);
  Handle& h = slot_of(static_cast<unsigned>(value));
  h.manual_reset = 1;
  h.thread = thread;
  name_object(&h, "guest thread");
  return value;
}

// The lookup that does not abort: anything other than an open thread handle gives null. A
// duplicated current-process handle gives null as well, since it has the thread kind but no
// record.
GuestThread* k32_thread_record(unsigned handle) {
  if (handle < 1 || handle > kHandleSlots || slot_of(handle).kind != kHandleThread) return nullptr;
  return slot_of(handle).thread;
}

int k32_thread_handle_count(const GuestThread* thread) {
  int n = 0;
  for (const Handle& h : g_handles) n += h.kind == kHandleThread && h.thread == thread;
  return n;
}

// Marks every slot that refers to the thread, because duplicated handles each have their own state
// and a wait on any of them must succeed. No broadcast is sent from here; a waiter sees the change
// when it next retests.
void k32_handle_thread_done(const GuestThread* thread) {
  for (Handle& h : g_handles) {
    if (h.kind == kHandleThread && h.thread == thread) h.state = 1;
  }
}

void kernel32_wait_counts(std::uint64_t* sleeps, std::uint64_t* asked_ms, std::uint64_t* slept_ms,
                          std::uint64_t* worst_oversleep_ms) {
  if (sleeps) *sleeps = g_wait_sleeps;
  if (asked_ms) *asked_ms = g_wait_asked_ms;
  if (slept_ms) *slept_ms = g_wait_slept_ms;
  if (worst_oversleep_ms) *worst_oversleep_ms = g_wait_worst_oversleep_ms;
}

void kernel32_pulse_counts(std::uint64_t* sent, std::uint64_t* lost) {
  if (sent) *sent = g_pulse_sent;
  if (lost) *lost = g_pulse_lost;
}

// Builds the alias by copying the slot, as DuplicateHandle does for a thread, then checks that
// both values reach one record and that closing the copy leaves the original working. It takes two
// free slots, gives both back and returns the number of failures.
int kernel32_thread_alias_selftest() {
  int failures = 0;
  GuestThread* self = guest_thread_current_record();
  int original = k32_handle_for_thread(self);
  int copy = k32_handle_alloc(kHandleThread);
  slot_of(static_cast<unsigned>(copy)) = slot_of(static_cast<unsigned>(original));
  bool same = slot_of(static_cast<unsigned>(original)).kind == kHandleThread &&
              slot_of(static_cast<unsigned>(copy)).kind == kHandleThread &&
              k32_thread_record(static_cast<unsigned>(original)) == self &&
              k32_thread_record(static_cast<unsigned>(copy)) == self;
  // The resume result is read as signed because failure is 0xFFFFFFFF, which becomes -1; a valid
  // previous suspend count is not negative.
  if (!same || !guest_thread_is_thread(static_cast<std::uint32_t>(copy)) ||
      static_cast<std::int32_t>(guest_thread_resume(static_cast<std::uint32_t>(copy))) < 0) {
    ++failures;
    tarn_log_error("kernel32 thread-alias selftest: FAILED -- duplicated handle %u did not control the same thread as "
                   "%u.\n",
                   copy, original);
  }
  close_slot(static_cast<unsigned>(copy));
  if (!guest_thread_is_thread(static_cast<std::uint32_t>(original))) {
    ++failures;
    tarn_log_error("kernel32 thread-alias selftest: FAILED -- closing one alias detached the still-open original.\n");
  }
  close_slot(static_cast<unsigned>(original));
  tarn_log_info("kernel32 thread-alias selftest: %s -- two numeric handles %s one guest thread object\n",
                failures ? "FAILED" : "PASSED", failures ? "did not preserve" : "preserved");
  return failures;
}

void kernel32_sleep_site_report() {
  bool any = false;
  for (const SleepSite& s : g_sleep_site) {
    if (s.calls == 0) continue;
    any = true;
    tarn_log_error("[HB]             Sleep from guest 0x%08x: %lu call(s), %llu ms asked\n", s.site,
                   static_cast<unsigned long>(s.calls), static_cast<unsigned long long>(s.asked_ms));
  }
  if (!any) tarn_log_error("[HB]             no guest code has called Sleep at all\n");
  if (g_sleep_sites_refused) {
    tarn_log_error("[HB]             %lu Sleep call(s) came from a site beyond the %d this census holds, so the ranking "
                   "above may miss the hot one\n",
                   static_cast<unsigned long>(g_sleep_sites_refused), kSleepSites);
  }
}

void k32_critsec_report() {
  using UL = unsigned long;
  tarn_log_info("  critical sections: %lu enter(s), %lu of which had to WAIT for another guest thread%s\n",
                UL(g_cs_enters), UL(g_cs_contended),
                g_cs_contended ? "" : " -- none did, so nothing in this run actually overlapped inside one");
  bool misuse = g_cs_orphan_leave || g_cs_foreign_leave || g_cs_delete_held;
  tarn_log_info("         %lu Leave(s) found no owner, %lu named another thread's section, %lu Delete(s) hit one "
                "still held%s\n",
                UL(g_cs_orphan_leave), UL(g_cs_foreign_leave), UL(g_cs_delete_held),
                misuse ? " -- see the named sections above" : " -- every pair balanced");
}

namespace k32 {

std::uint32_t CloseHandle(VexmCpu* cpu) {
  std::uint32_t handle = arg(cpu, 0);
  // Called for its check alone: closing a handle that is not open aborts here instead of returning
  // 0 to the guest.
  k32_handle_get(handle, 0);
  close_slot(handle);
  return 1;
}

std::uint32_t CreateEventA(VexmCpu* cpu) {
  int value = k32_handle_alloc(kHandleEvent);
  Handle& h = slot_of(static_cast<unsigned>(value));
  h.manual_reset = arg(cpu, 1) != 0;
  h.state = arg(cpu, 2) != 0;
  h.creator = win32::return_address(cpu);
  name_object(&h, win32::text(arg(cpu, 3)));
  return static_cast<std::uint32_t>(value);
}

std::uint32_t CreateMutexA(VexmCpu* cpu) {
  int value = k32_handle_alloc(kHandleMutex);
  Handle& h = slot_of(static_cast<unsigned>(value));
  // An initially owned mutex starts at depth 1, as if its creator had already waited on it once,
  // so that thread must release it before others can enter.
  if (arg(cpu, 1)) {
    h.owner_tid = guest_current_tid();
    h.state = 1;
  }
  name_object(&h, win32::text(arg(cpu, 2)));
  return static_cast<std::uint32_t>(value);
}

std::uint32_t CreateSemaphoreA(VexmCpu* cpu) {
  auto initial = static_cast<std::int32_t>(arg(cpu, 1));
  auto maximum = static_cast<std::int32_t>(arg(cpu, 2));
  // Checked before a slot is allocated, so a refused request leaves nothing to undo.
  if (maximum <= 0 || initial > maximum) return fail(kErrorInvalidParameter);
  int value = k32_handle_alloc(kHandleSemaphore);
  Handle& h = slot_of(static_cast<unsigned>(value));
  h.state = initial;
  h.max_count = maximum;
  name_object(&h, win32::text(arg(cpu, 3)));
  return static_cast<std::uint32_t>(value);
}

std::uint32_t DeleteCriticalSection(VexmCpu* cpu) {
  std::uint32_t cs = arg(cpu, 0);
  std::uint32_t owner = guest_read32(cs + kCsOwner);
  if (owner != 0) {
    ++g_cs_delete_held;
    if (cs_name_once(cs)) {
      tarn_log_error("kernel32: DeleteCriticalSection at 0x%08x while guest thread %u still owns it (%u deep). "
                     "Windows does not stop this either -- and it is what makes that owner's next Leave find no "
                     "owner.\n",
                     cs, owner, guest_read32(cs + kCsRecursion));
    }
  }
  // The section is cleared even while held. The owner and depth for the message have to be read
  // before this point.
  cs_clear(cs);
  return 0;
}

std::uint32_t DuplicateHandle(VexmCpu* cpu) {
  std::uint32_t source = arg(cpu, 1);
  std::uint32_t target = arg(cpu, 3);
  int value = 0;
  // A pseudo handle becomes a real slot bound to the thread calling now. The result can be given
  // to another thread and still means this one, which the constant itself could not do.
  if (source == kPseudoCurrentThread || source == kPseudoCurrentProcess) {
    value = k32_handle_alloc(kHandleThread);
    Handle& h = slot_of(static_cast<unsigned>(value));
    h.manual_reset = 1;
    bool thread = source == kPseudoCurrentThread;
    h.thread = thread ? guest_thread_current_record() : nullptr;
    name_object(&h, thread ? "current thread" : "current process");
  } else {
    Handle* from = k32_handle_get(source, 0);
    if (from->kind == kHandleFind || from->kind == kHandleMapping) {
      tarn_log_error("kernel32: DuplicateHandle on a %s handle is not implemented; copying the struct would "
                     "double-close\n",
                     from->kind == kHandleFind ? "find" : "file-mapping");
      std::abort();
    }
    value = k32_handle_alloc(static_cast<int>(from->kind));
    Handle& copy = slot_of(static_cast<unsigned>(value));
    copy = *from;
    // The waiters are blocked on the source slot, not on this one. A copied count would never be
    // brought back down by them.
    copy.waiters = 0;
    if (copy.kind == kHandleFile && from->fd >= 0) {
      // The copy needs its own descriptor, because close_slot closes one per file slot; sharing
      // the number would let closing one handle break the other. On failure the new slot is
      // released and the source stays open.
      copy.fd = dup(from->fd);
      if (copy.fd < 0) {
        tarn_log_error("kernel32: DuplicateHandle could not dup fd %d: %s\n", from->fd, std::strerror(errno));
        k32_handle_release(static_cast<unsigned>(value));
        return fail(kErrorNotEnoughMemory);
      }
    }
  }
  if (target) guest_write32(target, static_cast<std::uint32_t>(value));
  // Bit 0 is DUPLICATE_CLOSE_SOURCE. Closing comes last, after the source's fields have been
  // copied and its descriptor duplicated. Pseudo handles have no slot to close.
  if (arg(cpu, 6) & 1u) {
    if (source != kPseudoCurrentThread && source != kPseudoCurrentProcess) close_slot(source);
  }
  return 1;
}

std::uint32_t EnterCriticalSection(VexmCpu* cpu) {
  std::uint32_t cs = arg(cpu, 0);
  std::uint32_t tid = guest_current_tid();
  ++g_cs_enters;
  // Must be read before the attempt: afterwards the owner is this thread whether it entered fresh
  // or re-entered, and only a fresh entry raises LockCount.
  std::uint32_t owner_before = guest_read32(cs + kCsOwner);
  if (cs_try_take(cs, tid)) {
    if (owner_before == 0) cs_lock_count_add(cs, 1);
    return 0;
  }
  ++g_cs_contended;
  // The waiter is counted before it sleeps and not again on success. A enters: -1 to 0. B waits: 0
  // to 1. A leaves: 1 to 0. B takes ownership with the count still 0, and its own Leave returns it
  // to -1.
  cs_lock_count_add(cs, 1);
  double start = guest_clock_now_s();
  bool said = false;
  while (!cs_try_take(cs, tid)) {
    guest_cond_wait_us(kCsSliceUs);
    // The warning is given once and the loop goes on, so a slow owner can still finish and let
    // this thread in.
    if (!said && guest_clock_now_s() - start > kStallSeconds) {
      said = true;
      tarn_log_error("kernel32: guest thread %u has waited 30s to enter the critical section at 0x%08x, owned by "
                     "guest thread %u with a recursion count of %u. That owner is not running, or is blocked on "
                     "something this thread holds.\n",
                     tid, cs, guest_read32(cs + kCsOwner), guest_read32(cs + kCsRecursion));
    }
  }
  return 0;
}

std::uint32_t GetCurrentThread(VexmCpu*) { return kPseudoCurrentThread; }

std::uint32_t GetCurrentThreadId(VexmCpu*) { return guest_current_tid(); }

std::uint32_t GetThreadPriority(VexmCpu*) { return static_cast<std::uint32_t>(guest_thread_priority_get()); }

std::uint32_t InitializeCriticalSection(VexmCpu* cpu) {
  cs_clear(arg(cpu, 0));
  return 0;
}

std::uint32_t InitializeCriticalSectionAndSpinCount(VexmCpu* cpu) {
  cs_clear(arg(cpu, 0));
  return 1;
}

// Works on the guest's own memory word and returns the new value: a count of 1 gives 0, and 0
// wraps to 0xFFFFFFFF. InterlockedExchange differs in returning the old value.
std::uint32_t InterlockedDecrement(VexmCpu* cpu) { return __atomic_sub_fetch(guest_cell(arg(cpu, 0)), 1, __ATOMIC_SEQ_CST); }

std::uint32_t InterlockedExchange(VexmCpu* cpu) {
  return __atomic_exchange_n(guest_cell(arg(cpu, 0)), arg(cpu, 1), __ATOMIC_SEQ_CST);
}

std::uint32_t InterlockedIncrement(VexmCpu* cpu) { return __atomic_add_fetch(guest_cell(arg(cpu, 0)), 1, __ATOMIC_SEQ_CST); }

std::uint32_t LeaveCriticalSection(VexmCpu* cpu) {
  std::uint32_t cs = arg(cpu, 0);
  std::uint32_t tid = guest_current_tid();
  std::uint32_t owner = guest_read32(cs + kCsOwner);
  if (owner == 0) {
    ++g_cs_orphan_leave;
    if (cs_name_once(cs)) {
      tarn_log_error("kernel32: LeaveCriticalSection at 0x%08x, which nobody owns -- guest thread %u is leaving a "
                     "section that was Deleted or re-Initialized under it. Counted, not fatal; Windows does not fault "
                     "here either. Reported once per section.\n",
                     cs, tid);
    }
    return 0;
  }
  if (owner != tid) {
    ++g_cs_foreign_leave;
    if (cs_name_once(cs)) {
      tarn_log_error("kernel32: guest thread %u left the critical section at 0x%08x, which guest thread %u owns. The "
                     "owner keeps it -- releasing it here would let two threads inside at once. Reported once per "
                     "section.\n",
                     tid, cs, owner);
    }
    return 0;
  }
  std::uint32_t depth = guest_read32(cs + kCsRecursion);
  // An inner Leave, for example depth 3 to 2, keeps the owner and wakes nobody. Depth 1 falls
  // through to the real release.
  if (depth >= 2) {
    guest_write32(cs + kCsRecursion, depth - 1);
    return 0;
  }
  guest_write32(cs + kCsRecursion, 0);
  guest_write32(cs + kCsOwner, 0);
  cs_lock_count_add(cs, -1);
  // Waiters sleep on a shared condition, so all of them are woken; the first to run cs_try_take
  // gets the section and the rest sleep again. Without this they would notice only when their
  // one-second slice ended.
  guest_cond_broadcast();
  return 0;
}

std::uint32_t PulseEvent(VexmCpu* cpu) {
  Handle* h = k32_handle_get(arg(cpu, 0), kHandleEvent);
  ++g_pulse_sent;
  ++h->pulse_count;
  // With no waiter the event is left untouched, so a wait that starts later does not see this
  // pulse. The log line appears for the first lost pulse of the run, whichever event it was, while
  // the counters record them all.
  if (h->waiters == 0) {
    ++h->pulses_lost;
    if (g_pulse_lost++ == 0) {
      tarn_log_error("kernel32: PulseEvent on \"%s\" with NOBODY waiting -- the pulse is lost, which is what Windows "
                     "does too. Reported once; if a handshake stalls, this is where the missing wakeup went.\n",
                     h->name);
    }
    return 1;
  }
  if (h->manual_reset) {
    // A manual-reset pulse has to release current waiters without leaving the event signalled.
    // Changing the generation does that: WaitForSingleObject compares it with the number it noted
    // on entry, and state is not touched.
    ++h->pulse_generation;
  } else {
    // An auto-reset pulse is for one waiter. The first one to retest takes the signal and clears
    // it again.
    h->state = 1;
  }
  guest_cond_broadcast();
  return 1;
}

std::uint32_t ReleaseMutex(VexmCpu* cpu) {
  Handle* h = k32_handle_get(arg(cpu, 0), kHandleMutex);
  std::uint32_t tid = guest_current_tid();
  if (h->state > 0 && h->owner_tid == tid) {
    // Only the outermost release frees the mutex. At depth 2 the first call leaves 1 and the owner
    // unchanged; the second reaches 0, clears the owner and wakes any waiters.
    if (--h->state == 0) {
      h->owner_tid = 0;
      if (h->waiters > 0) guest_cond_broadcast();
    }
    return 1;
  }
  tarn_log_error("kernel32: ReleaseMutex on \"%s\" by guest thread %u, which does not hold it (owner %u, depth %d)\n",
                 h->name, tid, h->owner_tid, static_cast<int>(h->state));
  return fail(kErrorNotOwner);
}

std::uint32_t ReleaseSemaphore(VexmCpu* cpu) {
  Handle* h = k32_handle_get(arg(cpu, 0), kHandleSemaphore);
  auto n = static_cast<std::int32_t>(arg(cpu, 1));
  std::uint32_t previous = arg(cpu, 2);
  // The count is 64-bit, so a release near the 32-bit limit cannot wrap past the maximum.
  if (n <= 0 || h->state + n > h->max_count) return fail(kErrorInvalidParameter);
  // The old count is kept because the guest may ask for the value before the release. With count 2
  // and maximum 4, releasing 2 stores 4 and reports 2, while releasing 3 is refused and changes
  // nothing.
  std::int64_t old = h->state;
  h->state += n;
  if (previous) guest_write32(previous, static_cast<std::uint32_t>(old));
  if (h->waiters > 0) guest_cond_broadcast();
  return 1;
}

std::uint32_t ResetEvent(VexmCpu* cpu) {
  k32_handle_get(arg(cpu, 0), kHandleEvent)->state = 0;
  return 1;
}

std::uint32_t ResumeThread(VexmCpu* cpu) {
  std::uint32_t handle = arg(cpu, 0);
  if (!guest_thread_is_thread(handle)) {
    if (resume_name_once(handle)) {
      tarn_log_error("kernel32: ResumeThread(0x%x) -- that handle names no guest thread. Said once for this handle; a "
                     "spin loop would otherwise print it millions of times. The total is in the thread report.\n",
                     handle);
    }
    guest_thread_resume(handle);
    return fail(kErrorInvalidHandle, 0xFFFFFFFFu);
  }
  return guest_thread_resume(handle);
}

std::uint32_t SetEvent(VexmCpu* cpu) {
  Handle* h = k32_handle_get(arg(cpu, 0), kHandleEvent);
  ++h->set_count;
  // The state remains set even when nobody is waiting, so unlike a pulse it satisfies a later
  // wait. Setting an event that is already set adds nothing but the count.
  h->state = 1;
  if (h->waiters > 0) guest_cond_broadcast();
  return 1;
}

// Reports success without pinning anything. The real call returns the previous mask, so the result
// has to be nonzero.
std::uint32_t SetThreadAffinityMask(VexmCpu*) { return 1; }

std::uint32_t SetThreadPriority(VexmCpu* cpu) {
  guest_thread_priority_set(static_cast<std::int32_t>(arg(cpu, 1)));
  return 1;
}

std::uint32_t SetThreadPriorityBoost(VexmCpu*) { return 1; }

std::uint32_t Sleep(VexmCpu* cpu) {
  std::uint32_t ms = arg(cpu, 0);
  note_sleep_site(win32::return_address(cpu), ms);
  double t0 = guest_clock_now_s();
  guest_sleep_ms(ms);
  // The time actually slept is rounded to the nearest millisecond, so 10.7 ms counts as 11;
  // wait_slice truncates the same figure to 10.
  auto slept = static_cast<std::uint64_t>(std::llround((guest_clock_now_s() - t0) * 1000.0));
  ++g_wait_sleeps;
  g_wait_asked_ms += ms;
  g_wait_slept_ms += slept;
  if (slept > ms && slept - ms > g_wait_worst_oversleep_ms) g_wait_worst_oversleep_ms = slept - ms;
  winmm_timers_pump();
  return 0;
}

std::uint32_t SuspendThread(VexmCpu* cpu) {
  std::uint32_t handle = arg(cpu, 0);
  if (!guest_thread_is_thread(handle)) {
    tarn_log_error("kernel32: SuspendThread(0x%x) -- that handle names no guest thread. If it is the MAIN thread, this "
                   "host has no way to suspend it (it is the process) and will not pretend to have done so.\n",
                   handle);
    guest_thread_suspend(handle);
    return fail(kErrorInvalidHandle, 0xFFFFFFFFu);
  }
  std::uint32_t previous = guest_thread_suspend(handle);
  // 0xFFFFFFFF is the failure value and sets the guest's last error through fail; anything else is
  // passed back as the previous suspend count.
  return previous == 0xFFFFFFFFu ? fail(kErrorInvalidHandle, previous) : previous;
}

std::uint32_t TryEnterCriticalSection(VexmCpu* cpu) {
  std::uint32_t cs = arg(cpu, 0);
  bool was_free = guest_read32(cs + kCsOwner) == 0;
  // A refusal leaves LockCount alone, because this thread does not stay to wait. On success the
  // rule is the same as in EnterCriticalSection: only an entry into a free section adds one.
  if (!cs_try_take(cs, guest_current_tid())) return 0;
  if (was_free) cs_lock_count_add(cs, 1);
  return 1;
}

std::uint32_t WaitForMultipleObjects(VexmCpu* cpu) {
  std::uint32_t n = arg(cpu, 0);
  std::uint32_t list = arg(cpu, 1);
  bool all = arg(cpu, 2) != 0;
  std::uint32_t ms = arg(cpu, 3);
  if (n < 1 || n > kHandleSlots) return fail(kErrorInvalidParameter, kWaitFailed);
  std::uint32_t handles[kHandleSlots];
  // The list is copied once into host memory. The guest could alter its array during the wait, and
  // the waiter counts would then be lowered on different objects from those that were raised.
  for (std::uint32_t i = 0; i < n; ++i) handles[i] = guest_read32(list + 4 * i);
  std::uint32_t tid = guest_current_tid();
  int got = try_multiple(n, handles, all, tid);
  if (got >= 0) return static_cast<std::uint32_t>(got);
  // A zero timeout is a poll: it returns before any waiter is counted or any time is slept.
  if (ms == 0) return kWaitTimeout;
  add_waiters(n, handles, 1);
  double start = guest_clock_now_s();
  bool said = false;
  for (;;) {
    wait_slice(slice_for(ms, guest_clock_now_s() - start));
    got = try_multiple(n, handles, all, tid);
    double elapsed = guest_clock_now_s() - start;
    // Success is examined before the deadline, so objects that become ready in the final slice are
    // reported as acquired and not as a timeout.
    if (got >= 0 || (ms != kInfiniteMs && elapsed * 1000.0 >= ms)) break;
    if (ms == kInfiniteMs && !said && elapsed >= kStallSeconds) {
      said = true;
      multiple_wait_stalled(n, handles, all);
    }
  }
  add_waiters(n, handles, -1);
  return got >= 0 ? static_cast<std::uint32_t>(got) : kWaitTimeout;
}

std::uint32_t WaitForSingleObject(VexmCpu* cpu) {
  std::uint32_t handle = arg(cpu, 0);
  std::uint32_t ms = arg(cpu, 1);
  Handle* h = k32_handle_get(handle, 0);
  std::uint32_t tid = guest_current_tid();
  if (acquire(h, tid)) return 0;
  if (ms == 0) return kWaitTimeout;
  // Must be raised before the first slice, since signalling calls skip their broadcast at 0. Both
  // ways out of the loop lower it again.
  ++h->waiters;
  ++h->wait_count;
  // Noted before the first sleep, so a pulse sent at any time during the wait shows up as a
  // difference.
  std::uint64_t generation = h->pulse_generation;
  double start = guest_clock_now_s();
  for (;;) {
    wait_slice(slice_for(ms, guest_clock_now_s() - start));
    // A changed generation ends the wait successfully although nothing was acquired, which is how
    // a manual-reset pulse gets through. Testing this before the timeout lets a signal in the last
    // slice win.
    if (acquire(h, tid) || h->pulse_generation != generation) break;
    double elapsed = guest_clock_now_s() - start;
    if (ms != kInfiniteMs && elapsed * 1000.0 >= ms) {
      --h->waiters;
      return kWaitTimeout;
    }
    if (ms == kInfiniteMs && elapsed >= kStallSeconds) single_wait_stalled(handle, h);
  }
  --h->waiters;
  return 0;
}

}  // namespace k32
}  // namespace tarn::native
