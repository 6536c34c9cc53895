// Guest threads and the guest lock: the thread table, the lock and its
// hand-off rules, the one condition variable and its timed waits, thread
// creation, start, suspension, exit and reaping, and the thread reports.
#include "tarn/native/threads.h"

#include <errno.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "pellum/cvar.h"
#include "tarn/fault.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/engine.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/guest_teb.h"
#include "tarn/native/kernel32.h"
#include "tarn/native/leaves.h"
#include "tarn/native/modules.h"

namespace tarn::native {
namespace {

// As a wait deadline it is one that no clock reading reaches, so an untimed waiter becomes ready
// only by being signalled. Negated, it serves guest_thread_any_ready as a time at which no
// deadline has passed.
constexpr double kForever = std::numeric_limits<double>::infinity();
constexpr std::size_t kHostStackBytes = 8u << 20;
constexpr std::uint64_t kResumeNoopReportAt = 100000;
// One slice of a park in guest_yield_turn, 10 ms. After each slice the yielder looks again whether
// anyone still wants the turn, so a waiter that has gone away cannot hold it up for long.
constexpr long kYieldParkNs = 10000000;

// Creation searches only the first kGuestThreadSlots entries; the readiness and wake-up scans go
// through all kGuestThreadRecords, so they see the main thread's record too.
GuestThread g_thread[kGuestThreadRecords];
// Null on a host thread until thread_main or self_or_main sets it. Functions that tolerate a
// thread without a record test it directly; the others go through self_or_main.
thread_local GuestThread* g_self = nullptr;

// Taken once per owner, at its outermost guest_lock; deeper calls only raise lock_depth. That is
// why one pthread_cond_wait gives it up fully at any depth.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_cond;
// Lock order: guest_yield_turn_taken takes this while holding g_lock, so a thread that holds this
// one must not go for g_lock. guest_yield_turn lets go of each before it takes the other.
pthread_mutex_t g_yield_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_yield_cond;

// Under the guest lock.
std::uint64_t g_created = 0, g_exited = 0, g_reaped = 0, g_suspends = 0, g_resumes = 0, g_resume_noops = 0,
              g_resumes_no_thread = 0, g_suspends_no_thread = 0, g_switches = 0, g_quanta = 0;
std::uint64_t g_quantum = kGuestQuantumDefault;
std::uint32_t g_next_tid = kFirstCreatedTid;
bool g_first_thread_said = false, g_first_suspend_said = false, g_first_resume_said = false;
// Read by scheduler_has_waiter from threads that do not hold the lock.
std::atomic<std::uint64_t> g_contended{0};
// Counts only threads blocked inside guest_lock. A thread woken from g_cond also queues for the
// mutex but is not counted here; its signalled flag in the table shows it instead.
std::atomic<int> g_lock_waiters{0};
std::atomic<int> g_live_threads{0};
// Raised and lowered with the guest lock held, around each wait on g_cond, so a broadcaster
// holding that lock reads an exact number.
std::atomic<int> g_cond_waiters{0};

// Goes up each time the guest lock is gained, whether by guest_lock, after a condition wait or
// after a suspended park. A yielder compares two readings to learn that somebody had a turn.
std::atomic<std::uint64_t> g_acquisitions{0};
std::atomic<std::uint64_t> g_yielders{0};
std::atomic<std::uint64_t> g_parks{0};
std::atomic<std::uint64_t> g_worst_park_ms{0};
std::atomic<std::uint64_t> g_waits_timed_out{0};
std::atomic<std::uint64_t> g_waits_signalled{0};

// Timed waits measure CLOCK_MONOTONIC, so a wall-clock step does not change them.
void init_conditions() {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&g_cond, &attr);
  pthread_cond_init(&g_yield_cond, &attr);
  pthread_condattr_destroy(&attr);
}
pthread_once_t g_conditions_once = PTHREAD_ONCE_INIT;
void conditions() { pthread_once(&g_conditions_once, init_conditions); }

// pthread_cond_timedwait takes an absolute time, which must come from the clock the conditions
// were set up with in init_conditions.
timespec monotonic_deadline(std::uint64_t us) {
  timespec now{}, out{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  guest_thread_wait_deadline(&now, us, &out);
  return out;
}

std::uint64_t monotonic_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

void set_state(GuestThread* t, int state) {
  // Setting the same state again must not restart the time stamp, because the state report prints
  // how long the thread has been in it.
  if (t->state == state) return;
  t->state = state;
  t->state_since = guest_clock_now_s();
}

// The main thread's record is made by the first host thread that runs guest
// code without one; any later host thread without a record is refused.
GuestThread* self_or_main(const char* what) {
  if (g_self) return g_self;
  GuestThread* m = &g_thread[kMainThreadSlot];
  if (m->live) {
    tarn_log_error("threads: %s on a host thread that is neither the main guest thread nor one the guest created; "
                   "only those may run guest code.\n",
                   what);
    std::abort();
  }
  // Runs before the main record exists, and creation calls self_or_main first, so both conditions
  // are ready before a created thread can wait on them.
  conditions();
  *m = GuestThread{};
  m->live = 1;
  m->main = 1;
  m->slot = kMainThreadSlot;
  m->tid = kMainThreadTid;
  m->state = kThreadRunning;
  m->state_since = guest_clock_now_s();
  g_live_threads.fetch_add(1);
  g_self = m;
  k32_tls_switch(kMainThreadSlot);
  return m;
}

// Gives null for a handle that names no thread and for a record whose slot has been reaped, so
// callers need only one test.
GuestThread* record_of(std::uint32_t handle) {
  GuestThread* t = k32_thread_record(handle);
  return t && t->live ? t : nullptr;
}

// Waits on g_cond until the calling thread's suspend count is 0.
void park_while_suspended(GuestThread* self) {
  // The caller must hold the guest lock, which the wait releases. The loop is needed because
  // g_cond is shared: a broadcast for a finished thread or a set event wakes this one too, with
  // its count still above 0.
  set_state(self, kThreadSuspended);
  while (self->suspend_count > 0) {
    g_cond_waiters.fetch_add(1);
    pthread_cond_wait(&g_cond, &g_lock);
    g_cond_waiters.fetch_sub(1);
    // The wait took the mutex back without going through guest_lock, so the turn has to be
    // announced here, or a parked yielder would not notice it.
    guest_yield_turn_taken();
  }
}

void wake_all_waiters() {
  // A woken waiter cannot run until the caller lets the lock go. Marking it first makes it count
  // as ready meanwhile, so the holder's next yield knows there is someone to hand over to. All
  // waiters are marked since they share one condition; each then checks its own reason.
  guest_thread_mark_cond_ready(g_thread, kGuestThreadRecords);
  if (g_cond_waiters.load() > 0) pthread_cond_broadcast(&g_cond);
}

void require_lock_held(const GuestThread* self, const char* what) {
  if (self->lock_depth > 0) return;
  tarn_log_error("threads: %s on guest thread %u, which does not hold the guest lock; a wait must release a lock the "
                 "caller holds.\n",
                 what, self->tid);
  std::abort();
}

// Frees a finished thread's stack and TEB and its slot.
void reap(GuestThread* t) {
  // Clearing live gives the slot back to guest_thread_create_ex. The tid and the counters stay in
  // the record, so the final report can still list the thread as REAPED until the slot is used
  // again.
  guest_thread_memory_free(t);
  t->reaped = 1;
  t->live = 0;
  ++g_reaped;
}

// Marks the calling created thread finished and wakes whoever waits for it.
void finish_thread(GuestThread* t, std::uint32_t code) {
  // Runs with the guest lock held, so a joiner that sees finished also sees the exit code. The
  // record must be marked finished before the broadcast, or woken joiners would find nothing
  // changed and wait again.
  t->exit_code = code;
  t->finished = 1;
  g_live_threads.fetch_sub(1);
  set_state(t, kThreadFinished);
  ++g_exited;
  k32_handle_thread_done(t);
  wake_all_waiters();
  // Every handle was closed while it ran: no later close would reap it, and
  // its slot would be lost. Its guest stack is no longer used from here on.
  if (k32_thread_handle_count(t) == 0) reap(t);
}

// Waits until done() or the monotonic deadline; returns done().
template <typename Done>
bool wait_until(std::uint64_t ms, Done done) {
  // The caller must hold the guest lock, and done() is evaluated with it held. With kInfiniteMs
  // the only way out is done() becoming true.
  if (ms == kInfiniteMs) {
    while (!done()) guest_cond_wait_us(kWaitForever);
    return true;
  }
  // The end is fixed once, so wake-ups meant for others do not lengthen the wait. With ms 50 and a
  // stray broadcast after 20 ms, the next wait is for the remaining 30000 us. After the last wait
  // done() is asked before the time, so a result that arrives right at the end still counts.
  std::uint64_t end = monotonic_us() + ms * 1000u;
  while (!done()) {
    std::uint64_t now = monotonic_us();
    if (now >= end) return false;
    guest_cond_wait_us(end - now);
  }
  return true;
}

void* thread_main(void* arg) {
  auto* t = static_cast<GuestThread*>(arg);
  char name[64];
  std::snprintf(name, sizeof name, "guest thread %u (start 0x%08x)", t->tid, t->start);
  tarn::fault::thread_begin(name);
  // Must come before guest_lock, which would otherwise find no record for this host thread while
  // the main one is live, and abort.
  g_self = t;
  // Blocks until the creator gives up the guest lock, by which time the creator has finished
  // filling in the record. A thread created suspended parks inside this call.
  guest_lock();
  if (t->suspend_count > 0) park_while_suspended(t);
  set_state(t, kThreadRunning);
  g_fsbase = t->teb;
  // The first TEB word is the head of the Win32 exception handler chain, and all ones marks its
  // end: the new thread starts with no handlers.
  guest_write32(t->teb, 0xFFFFFFFFu);
  VexmCpu cpu;
  vexm_cpu_reset(&cpu);
  // The stack grows down from its high end, less 16 bytes: base 0x100000 and size 0x10000 give ESP
  // 0x10FFF0. The parameter is stored there as the start routine's one 4-byte argument, and EAX on
  // return becomes the exit code.
  cpu.gpr[VEXM_ESP] = t->stack_base + t->stack_size - 16;
  guest_write32(cpu.gpr[VEXM_ESP], t->parameter);
  x86_guest_call_args(&cpu, t->start, 4);
  finish_thread(t, cpu.gpr[VEXM_EAX]);
  engine_detach_thread();
  guest_unlock();
  return nullptr;
}

}  // namespace

// The names come from the same list macro as the states, so the two cannot drift apart. A value
// outside the list, such as the -1 a record holds briefly during creation, gives the first name.
const char* guest_thread_state_name(int state) {
  static constexpr const char* kNames[] = {
#define TARN_THREAD_STATE_NAME(id, name) name,
      TARN_GUEST_THREAD_STATES(TARN_THREAD_STATE_NAME)
#undef TARN_THREAD_STATE_NAME
  };
  return state >= 0 && state < static_cast<int>(sizeof kNames / sizeof kNames[0]) ? kNames[state] : kNames[0];
}

GuestThread* guest_thread_table() { return g_thread; }

GuestThread* guest_thread_self_record() { return g_self; }

void guest_thread_totals(GuestThreadTotals* out) {
  *out = {g_created,  g_exited,   g_reaped,   g_suspends, g_resumes, g_resume_noops, g_resumes_no_thread,
          g_suspends_no_thread, g_switches, g_quanta, g_quantum, g_contended.load()};
}

// Tells whether a thread could run if it were given the lock. A resumed thread keeps the suspended
// state until it wakes, so the count decides, not the state. Runnable threads give 0 here because
// g_lock_waiters already covers them, and blocking ones because they are busy outside the lock.
int guest_thread_ready_to_run(const GuestThread* t, double now) {
  if (!t->live || t->finished) return 0;
  if (t->state == kThreadNew || t->state == kThreadSuspended) return t->suspend_count == 0;
  if (t->state == kThreadWaiting) return t->signalled || now >= t->deadline;
  return 0;
}

// A cheap test that spares the table scan. The live count includes the caller, so live 1 with a
// live caller means nobody else, while live 1 seen from a thread without a record means there is
// another.
int guest_thread_others_live(int live, const GuestThread* self) {
  bool self_counts = self && self->live && !self->finished;
  return live > (self_counts ? 1 : 0);
}

int guest_thread_any_ready(const GuestThread* table, int count, const GuestThread* self, double (*now)()) {
  bool have_now = false;
  double t = 0;
  for (int i = 0; i < count; ++i) {
    const GuestThread* r = &table[i];
    if (r == self || !r->live || r->finished) continue;
    // The clock is read at most once, and only when an unsignalled waiter makes it matter. Until
    // then the scan passes minus infinity, which is harmless because the other states and
    // signalled waiters do not look at the time.
    if (r->state == kThreadWaiting && !r->signalled && !have_now) {
      t = now();
      have_now = true;
    }
    if (guest_thread_ready_to_run(r, have_now ? t : -kForever)) return 1;
  }
  return 0;
}

void guest_thread_mark_cond_ready(GuestThread* table, int count) {
  for (int i = 0; i < count; ++i) {
    if (table[i].live && !table[i].finished && table[i].state == kThreadWaiting) table[i].signalled = 1;
  }
}

// Clears a mark left by an earlier broadcast, so the thread does not look ready at once. The
// deadline is in guest clock seconds and serves the readiness test; the real wait has its own
// timespec. For now 3.0 and 250000 us it is 3.25.
void guest_thread_enter_cond_wait(GuestThread* t, std::uint64_t us, double now) {
  t->signalled = 0;
  t->deadline = us == kWaitForever ? kForever : now + static_cast<double>(us) / 1e6;
}

void guest_thread_leave_cond_wait(GuestThread* t) {
  t->signalled = 0;
  t->deadline = 0;
}

// One carry is enough, since both nanosecond parts are below a second. From 10 s and 900000000 ns,
// adding 1200000 us gives 11 s and 1100000000 ns, which becomes 12 s and 100000000 ns.
void guest_thread_wait_deadline(const timespec* now, std::uint64_t us, timespec* out) {
  out->tv_sec = now->tv_sec + static_cast<time_t>(us / 1000000u);
  out->tv_nsec = now->tv_nsec + static_cast<long>(us % 1000000u) * 1000;
  if (out->tv_nsec > 999999999) {
    out->tv_sec += 1;
    out->tv_nsec -= 1000000000;
  }
}

// Needs lock_depth 1, which both callers check; deeper, guest_unlock would keep the mutex.
// Unlocking and locking again is not enough, because a pthread mutex promises no fairness and the
// same thread could win it straight back. So it waits until the acquisition count moves or nobody
// wants the turn.
void guest_yield_turn() {
  // Read while the lock is still held, so any later change must come from another thread's turn.
  std::uint64_t a = g_acquisitions.load();
  guest_unlock();
  if (g_acquisitions.load() == a) {
    pthread_mutex_lock(&g_yield_lock);
    if (scheduler_has_waiter()) {
      // Announced before the count is read again, while guest_yield_turn_taken raises the count
      // before it looks for yielders. So either the taker sees this yielder or the yielder sees
      // the new count. Holding g_yield_lock keeps the broadcast from falling between that check
      // and the wait.
      g_yielders.fetch_add(1);
      double t0 = guest_clock_now_s();
      while (g_acquisitions.load() == a && scheduler_has_waiter()) {
        timespec until = monotonic_deadline(kYieldParkNs / 1000);
        pthread_cond_timedwait(&g_yield_cond, &g_yield_lock, &until);
      }
      g_yielders.fetch_sub(1);
      pthread_mutex_unlock(&g_yield_lock);
      g_parks.fetch_add(1);
      auto ms = static_cast<std::uint64_t>((guest_clock_now_s() - t0) * 1000.0);
      std::uint64_t worst = g_worst_park_ms.load();
      // Keeps the maximum without a lock: a failed exchange reloads worst, and the loop ends once
      // another thread has stored a value at least as large.
      while (ms > worst && !g_worst_park_ms.compare_exchange_weak(worst, ms)) {
      }
    } else {
      pthread_mutex_unlock(&g_yield_lock);
    }
  }
  guest_lock();
}

void guest_yield_turn_taken() {
  g_acquisitions.fetch_add(1);
  if (g_yielders.load() > 0) {
    pthread_mutex_lock(&g_yield_lock);
    pthread_cond_broadcast(&g_yield_cond);
    pthread_mutex_unlock(&g_yield_lock);
  }
}

// Only timed waits are counted; an untimed wait on g_cond does not come through here.
void guest_yield_note_park(int timed_out) { (timed_out ? g_waits_timed_out : g_waits_signalled).fetch_add(1); }

void guest_yield_counts(std::uint64_t* parks, std::uint64_t* worst_ms, std::uint64_t* signalled,
                        std::uint64_t* timed_out) {
  if (parks) *parks = g_parks.load();
  if (worst_ms) *worst_ms = g_worst_park_ms.load();
  if (signalled) *signalled = g_waits_signalled.load();
  if (timed_out) *timed_out = g_waits_timed_out.load();
}

int guest_thread_memory_alloc(GuestThread* t, std::uint32_t stack_size) {
  // Rounds up to whole 4096-byte pages: 5000 becomes 8192 and 4096 stays as it is. A size of 0
  // selects the default.
  std::uint32_t size = stack_size ? (stack_size + 4095u) & ~4095u : kDefaultGuestStack;
  t->stack_base = guest_malloc(size);
  t->teb = guest_malloc(4096);
  t->stack_size = size;
  if (!t->stack_base || !t->teb) {
    tarn_log_error("threads: no guest memory for a %u-byte stack and a TIB; the thread is NOT created and the caller "
                   "is told so.\n",
                   size);
  } else {
    // A reused heap block holds an old thread's words; the TEB starts clean.
    guest_fill_bytes(t->teb, 0, 4096);
    if (guest_teb_tls_attach(t->teb)) return 1;
  }
  // Reached when an allocation or the TLS attach failed. Only what was obtained is freed, and the
  // fields are cleared so that a later guest_thread_memory_free does not free it twice.
  if (t->stack_base) guest_free(t->stack_base);
  if (t->teb) guest_free(t->teb);
  t->stack_base = 0;
  t->teb = 0;
  return 0;
}

void guest_thread_memory_free(GuestThread* t) {
  if (t->stack_base) guest_free(t->stack_base);
  if (t->teb) {
    // The detach is given the TEB address, so it has to come before that block goes back to the
    // heap.
    guest_teb_tls_detach(t->teb);
    guest_free(t->teb);
  }
  t->stack_base = 0;
  t->teb = 0;
}

}  // namespace tarn::native

using namespace tarn::native;

void guest_lock() {
  GuestThread* self = self_or_main("guest_lock");
  // lock_depth belongs to the calling thread, so it can be changed before the mutex is held. A
  // nested call ends here and passes no suspend point.
  if (self->lock_depth++ > 0) return;
  if (pthread_mutex_trylock(&g_lock) != 0) {
    g_contended.fetch_add(1);
    // Raised before blocking, so the holder's next quantum or Sleep(0) sees that someone wants the
    // lock.
    g_lock_waiters.fetch_add(1);
    set_state(self, kThreadRunnable);
    pthread_mutex_lock(&g_lock);
    g_lock_waiters.fetch_sub(1);
  }
  guest_yield_turn_taken();
  k32_tls_switch(self->slot);
  // The lock may be given up again here: a thread suspended while it queued must not go on to
  // guest code. It parks and holds the lock once more when the call returns.
  guest_suspend_point();
  ++self->turns;
  set_state(self, kThreadRunning);
}

void guest_unlock() {
  GuestThread* self = g_self;
  if (!self || self->lock_depth <= 0) return;
  x86_override_leaf_forbid("released the guest lock");
  if (--self->lock_depth == 0) pthread_mutex_unlock(&g_lock);
}

// Suspension is cooperative: SuspendThread only raises a count, and the target stops when it next
// gets here, after gaining the lock or ending a wait. The guest lock must be held, since parking
// waits on it.
void guest_suspend_point() {
  GuestThread* self = g_self;
  if (!self || self->suspend_count <= 0) return;
  park_while_suspended(self);
  // Other threads ran during the park and selected their own slots, so this thread's slot has to
  // be selected again before it goes on.
  k32_tls_switch(self->slot);
  set_state(self, kThreadRunning);
}

// May return before the time is up and without the caller's condition being true, since one
// condition serves all waits. Callers must test again in a loop, as wait_until does.
void guest_cond_wait_us(std::uint64_t us) {
  GuestThread* self = self_or_main("a guest wait");
  x86_override_leaf_forbid("waited, releasing the guest lock");
  require_lock_held(self, "a guest wait");
  guest_thread_enter_cond_wait(self, us, guest_clock_now_s());
  set_state(self, kThreadWaiting);
  ++g_switches;
  g_cond_waiters.fetch_add(1);
  if (us == kWaitForever) {
    pthread_cond_wait(&g_cond, &g_lock);
  } else {
    timespec until = monotonic_deadline(us);
    guest_yield_note_park(pthread_cond_timedwait(&g_cond, &g_lock, &until) == ETIMEDOUT);
  }
  g_cond_waiters.fetch_sub(1);
  guest_thread_leave_cond_wait(self);
  // From here on, the bookkeeping guest_lock does on gaining the lock is repeated by hand, because
  // the condition wait took the mutex back directly.
  guest_yield_turn_taken();
  k32_tls_switch(self->slot);
  set_state(self, kThreadRunning);
  guest_suspend_point();
}

void guest_cond_broadcast() { wake_all_waiters(); }

void guest_sleep_ms(std::uint32_t ms) {
  GuestThread* self = self_or_main("Sleep");
  // A sleep of kInfiniteMs does not return, since the predicate given to wait_until is constantly
  // false.
  if (ms > 0) {
    // A broadcast meant for someone else does not end the sleep early.
    wait_until(ms, [] { return false; });
    guest_suspend_point();
    return;
  }
  // Sleep(0) inside a nested lock keeps the turn: one unlock would not release the mutex, and the
  // yield would wait for a turn nobody could take.
  if (self->lock_depth != 1) return;
  // Ordered from cheap to dear: one counter, then the live count, then the table scan with a
  // possible clock read. With nobody ready the call returns at once instead of parking.
  bool hand_over = g_lock_waiters.load() > 0 ||
                   (guest_thread_others_live(g_live_threads.load(), self) &&
                    guest_thread_any_ready(g_thread, kGuestThreadRecords, self, guest_clock_now_s));
  if (!hand_over) return;
  ++g_switches;
  guest_yield_turn();
}

void guest_quantum() {
  GuestThread* self = g_self;
  if (!self || self->lock_depth != 1 || !scheduler_has_waiter()) return;
  // A preemption counts as a hand-off too, so g_quanta is a subset of g_switches, as the final
  // report presents it.
  ++g_quanta;
  ++g_switches;
  guest_yield_turn();
}

std::uint64_t guest_quantum_count() { return g_quanta; }

void guest_quantum_from_env() {
  long q = pellum_cvar_number("quantum", static_cast<long>(kGuestQuantumDefault));
  if (q != 0) {
    g_quantum = static_cast<std::uint64_t>(q);
    tarn_log_info("threads: preemption quantum set to %lu JIT step(s).\n", static_cast<unsigned long>(g_quantum));
  } else {
    // A setting of 0 is turned into the largest 64-bit step count, which no run reaches, rather
    // than passed on as a quantum of zero steps.
    g_quantum = 0xFFFFFFFFFFFFFFFFull;
    tarn_log_info("threads: TARN_QUANTUM=0 -- preemption DISABLED. Two guest threads that both spin cannot take "
                  "turns; this is the control for issue #57, not a configuration to run in.\n");
  }
}

std::uint64_t guest_quantum_size() { return g_quantum; }

// Brackets host work that may block, so other guest threads can run meanwhile. It drops one lock
// level; guest_blocking_end takes it back. If the caller held the lock more than once, the mutex
// stays held throughout.
void guest_blocking_begin() {
  GuestThread* self = g_self;
  if (!self) return;
  set_state(self, kThreadBlocking);
  if (self->lock_depth <= 0) return;
  x86_override_leaf_forbid("released the guest lock");
  if (--self->lock_depth == 0) pthread_mutex_unlock(&g_lock);
}

void guest_blocking_end() {
  guest_lock();
  // Needed when the lock was still held at an outer level: guest_lock then returns early, before
  // its own suspend point.
  guest_suspend_point();
}

std::uint32_t guest_thread_create_ex(std::uint32_t start, std::uint32_t parameter, std::uint32_t stack_size,
                                     int suspended, std::uint32_t* tid) {
  self_or_main("CreateThread");
  int slot = 0;
  while (slot < kGuestThreadSlots && g_thread[slot].live) ++slot;
  if (slot == kGuestThreadSlots) {
    tarn_log_error("threads: all %d guest thread slots are live. This is a fixed table, not a leak report -- raise "
                   "MAX_THREADS in src/native/threads.\n",
                   kGuestThreadSlots);
    return 0;
  }
  GuestThread* t = &g_thread[slot];
  *t = GuestThread{};
  t->slot = slot;
  if (!guest_thread_memory_alloc(t, stack_size)) return 0;
  t->live = 1;
  // A value no state has, so that set_state sees a change and stamps the time even if a fresh
  // record already reads as new.
  t->state = -1;
  set_state(t, kThreadNew);
  t->suspend_count = suspended ? 1 : 0;
  t->start = start;
  t->parameter = parameter;
  t->tid = g_next_tid++;
  t->handle = static_cast<std::uint32_t>(k32_handle_for_thread(t));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kHostStackBytes);
  // No host thread joins this one; guest_thread_join waits for the finished flag in the record
  // instead.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&t->host_thread, &attr, thread_main, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    tarn_log_error("threads: pthread_create failed (%s); the guest is told the thread could not be created.\n",
                   std::strerror(rc));
    // The guest never sees the handle, so its slot goes back too.
    k32_handle_release(t->handle);
    // Closing a handle reaps only a finished thread, and this one never ran, so its slot, stack
    // and TEB are given back by hand.
    t->live = 0;
    guest_thread_memory_free(t);
    return 0;
  }
  // Counted under the guest lock, which the new thread needs before it can reach the matching
  // decrement in finish_thread.
  g_live_threads.fetch_add(1);
  ++g_created;
  if (tid) *tid = t->tid;
  if (!g_first_thread_said) {
    g_first_thread_said = true;
    tarn_log_info("threads: the first GUEST THREAD exists (start 0x%08x, %u-byte guest stack, 8 MB host stack). Guest "
                  "pthreads are serialized by one mutex and wait on condition variables -- see src/native/threads.\n",
                  start, t->stack_size);
  }
  return t->handle;
}

std::uint32_t guest_thread_create(std::uint32_t start, std::uint32_t parameter, std::uint32_t stack_size,
                                  std::uint32_t* tid) {
  return guest_thread_create_ex(start, parameter, stack_size, 0, tid);
}

void guest_thread_exit(std::uint32_t code) {
  GuestThread* self = g_self;
  if (!self || self->main) {
    tarn_log_error("threads: _endthreadex on the MAIN thread, which Win32 does not allow and this host cannot honour "
                   "-- the main thread is the process.\n");
    return;
  }
  finish_thread(self, code);
  // _endthreadex may come from any depth; the lock goes entirely. The
  // unwinding stops at the first translated frame, which has no unwind
  // table, and ends the thread there.
  x86_override_leaf_forbid("released the guest lock");
  // Cleared before the mutex goes. If finish_thread has already reaped the record, another thread
  // may fill the slot anew as soon as it gets the lock, and a later write here would damage that
  // thread's depth.
  self->lock_depth = 0;
  pthread_mutex_unlock(&g_lock);
  pthread_exit(nullptr);
}

void guest_thread_handle_closed(std::uint32_t handle) {
  GuestThread* t = record_of(handle);
  if (!t) return;
  if (t->handle == handle) t->handle = 0;
  // The count still includes the handle being closed, so 1 means it is the last. If the thread is
  // still running, nothing is freed now and finish_thread reaps it when it ends.
  if (t->finished && k32_thread_handle_count(t) == 1) reap(t);
}

int guest_thread_is_thread(std::uint32_t handle) { return record_of(handle) != nullptr; }

int guest_thread_finished(std::uint32_t handle, std::uint32_t* code) {
  GuestThread* t = record_of(handle);
  if (!t) return 0;
  if (code) *code = t->exit_code;
  return t->finished;
}

// Returns 0 both for a handle without a live thread and for a timeout. With ms 0 it only polls and
// does not release the guest lock.
int guest_thread_join(std::uint32_t handle, std::uint32_t ms) {
  GuestThread* t = record_of(handle);
  if (!t) return 0;
  if (ms == 0) return t->finished;
  // The record stays live until its last handle closes, which the caller holds.
  return wait_until(ms, [t] { return t->finished != 0; });
}

std::uint32_t guest_thread_suspend(std::uint32_t handle) {
  GuestThread* t = record_of(handle);
  if (!t) {
    ++g_suspends_no_thread;
    return 0xFFFFFFFFu;
  }
  // Taken before the increment and before a self-suspension parks, since by the time that park
  // ends the count is back at 0.
  auto previous = static_cast<std::uint32_t>(t->suspend_count);
  ++t->suspend_count;
  ++g_suspends;
  ++t->suspends;
  bool self = t == g_self;
  if (!g_first_suspend_said) {
    g_first_suspend_said = true;
    tarn_log_info("threads: the first SuspendThread -- tid %u %s.\n", t->tid,
                  self ? "suspended ITSELF and is now waiting to be resumed" : "was suspended by another thread");
  }
  if (self) guest_suspend_point();
  return previous;
}

std::uint32_t guest_thread_resume(std::uint32_t handle) {
  GuestThread* t = record_of(handle);
  if (!t) {
    ++g_resumes_no_thread;
    return 0xFFFFFFFFu;
  }
  // Returns the count from before the call, as Win32 does. From 2, the first resume returns 2 and
  // leaves the thread parked; the second returns 1 and frees it; a third returns 0 and changes
  // nothing.
  int n = t->suspend_count;
  if (n > 0) --t->suspend_count;
  ++g_resumes;
  ++t->resumes;
  // Compared for equality after the increment, so the message appears once, however long the loop
  // goes on.
  if (n == 0 && ++g_resume_noops == kResumeNoopReportAt) {
    tarn_log_error("threads: ResumeThread has been called %lu times on tid %u (start 0x%08x), which was NOT suspended "
                   "on any of them -- so every one was a no-op.\n  Something is spinning on it while waiting for "
                   "something else. Reported once, at the hundred-thousandth.\n",
                   static_cast<unsigned long>(kResumeNoopReportAt), t->tid, t->start);
  }
  if (!g_first_resume_said) {
    g_first_resume_said = true;
    tarn_log_info("threads: the first ResumeThread -- tid %u, previous suspend count %d%s.\n", t->tid, n,
                  n >= 2   ? " (one nested suspend remains)"
                  : n == 1 ? " (now runnable)"
                           : " (already runnable; no change)");
  }
  // Only the step from 1 to 0 can free a parked thread, so other resumes skip the broadcast.
  if (n == 1) wake_all_waiters();
  return static_cast<std::uint32_t>(n);
}

std::uint32_t guest_current_tid() { return g_self ? g_self->tid : kMainThreadTid; }

GuestThread* guest_thread_current_record() { return self_or_main("a thread query"); }

// The number is only stored for guest_thread_priority_get; the hand-off decisions here do not look
// at it.
void guest_thread_priority_set(int priority) { self_or_main("SetThreadPriority")->priority = priority; }

int guest_thread_priority_get() { return g_self ? g_self->priority : 0; }

void guest_thread_note_crossing(const char* name, std::uint32_t addr, double t) {
  if (!g_self) return;
  // Keeps the pointer, not a copy, so the name must stay valid for as long as the record may be
  // reported.
  g_self->last_crossing_name = name;
  g_self->last_crossing_addr = addr;
  g_self->last_crossing_time = t;
}

int guest_thread_last_crossing(const char** name, std::uint32_t* addr, double* age) {
  GuestThread* self = g_self;
  if (!self || !self->last_crossing_name) return 0;
  if (name) *name = self->last_crossing_name;
  if (addr) *addr = self->last_crossing_addr;
  if (age) *age = guest_clock_now_s() - self->last_crossing_time;
  return 1;
}

int scheduler_has_waiter() {
  if (g_lock_waiters.load() > 0) return 1;
  GuestThread* self = g_self;
  return guest_thread_others_live(g_live_threads.load(), self) &&
         guest_thread_any_ready(g_thread, kGuestThreadRecords, self, guest_clock_now_s);
}

void guest_thread_state_report() {
  double now = guest_clock_now_s();
  bool any = false;
  for (const GuestThread& t : g_thread) {
    if (!t.live || t.finished) continue;
    any = true;
    // Takes no guest lock, so it can print while another thread holds it. The running mark goes to
    // the calling thread's own record, whichever thread had the last turn.
    tarn_log_error("[HB]           %s%u start 0x%08x: %s for %.1fs%s\n", t.main ? "MAIN tid " : "tid ", t.tid, t.start,
                   guest_thread_state_name(t.state), now - t.state_since, &t == g_self ? "  <- running" : "");
    if (t.last_crossing_name) {
      tarn_log_error("[HB]             last crossed into %s at guest 0x%08x, %.1fs ago\n", t.last_crossing_name,
                     t.last_crossing_addr, now - t.last_crossing_time);
    } else {
      tarn_log_error("[HB]             has never crossed the host boundary\n");
    }
  }
  if (!any) {
    tarn_log_error("[HB]           no live guest thread at all, not even the main one -- which cannot happen while "
                   "this line is being printed, so the table is wrong\n");
  }
}

void guest_thread_report() {
  using UL = unsigned long;
  if (g_created == 0) {
    tarn_log_info("  threads: no guest thread was ever created; everything ran on the main thread.\n");
  } else {
    int running = 0;
    for (int i = 0; i < kGuestThreadSlots; ++i) running += g_thread[i].live && !g_thread[i].finished;
    tarn_log_info("  threads: %lu created, %lu exited, %lu reaped (handle closed, stacks freed), %d still running; "
                  "%lu suspend(s), %lu resume(s)\n",
                  UL(g_created), UL(g_exited), UL(g_reaped), running, UL(g_suspends), UL(g_resumes));
    if (g_resume_noops) {
      tarn_log_info("         %lu resume(s) were of a thread that was NOT suspended -- Win32 no-ops those, and a loop "
                    "doing them is waiting for something else.\n",
                    UL(g_resume_noops));
    }
    if (g_resumes_no_thread || g_suspends_no_thread) {
      tarn_log_info("         %lu resume(s) and %lu suspend(s) named NO live thread -- a handle whose thread had "
                    "already been reaped. A loop doing that is waiting for something that cannot happen.\n",
                    UL(g_resumes_no_thread), UL(g_suspends_no_thread));
    }
    for (int i = 0; i < kGuestThreadSlots; ++i) {
      const GuestThread& t = g_thread[i];
      // A slot never used has tid 0 and is skipped; a reaped one keeps its tid and is listed. A
      // reused slot shows only its latest thread, so the rows can be fewer than the created total.
      if (!t.live && t.tid == 0) continue;
      tarn_log_info("         tid %u  start 0x%08x  %lu suspend(s) %lu resume(s) %lu turn(s)%s%s\n", t.tid, t.start,
                    UL(t.suspends), UL(t.resumes), UL(t.turns),
                    !t.live ? "  REAPED" : t.finished ? "  EXITED" : "",
                    t.suspend_count > 0 ? "  SUSPENDED NOW -- if the run stalled, this is a thread waiting for a "
                                          "ResumeThread that never came"
                                        : "");
    }
  }
  tarn_log_info("         %lu condition/mutex hand-off(s), %lu of them preemptions (at a host crossing, or after %lu "
                "JIT step(s) without one)%s\n",
                UL(g_switches), UL(g_quanta), UL(g_quantum),
                g_quanta == 0 ? " -- NO preemption happened: either no second guest thread was ever runnable, or the "
                                "quantum is larger than this run"
                              : "");
  tarn_log_info("         the guest mutex was contended %lu time(s)\n", UL(g_contended.load()));
}
