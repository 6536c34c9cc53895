// Guest threads and the guest lock: every guest thread runs on a host thread
// of its own, but guest code and host bodies run under one guest mutex, and
// every Win32 wait is a wait on one guest condition variable.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>

namespace tarn::native {

inline constexpr std::uint64_t kGuestQuantumDefault = 20000;
inline constexpr int kGuestThreadSlots = 16;  // created threads; the main one has slot 16
inline constexpr int kGuestThreadRecords = kGuestThreadSlots + 1;
inline constexpr int kMainThreadSlot = kGuestThreadSlots;
inline constexpr std::uint32_t kMainThreadTid = 999;
inline constexpr std::uint32_t kFirstCreatedTid = 1000;
inline constexpr std::uint64_t kWaitForever = 0xFFFFFFFFFFFFFFFFull;
inline constexpr std::uint32_t kInfiniteMs = 0xFFFFFFFFu;
inline constexpr std::uint32_t kDefaultGuestStack = 0x40000;

// X(index, name used in reports)
#define TARN_GUEST_THREAD_STATES(X)                                         \
  X(kThreadNew, "new") X(kThreadRunning, "running guest code")              \
  X(kThreadRunnable, "runnable, waiting its turn")                          \
  X(kThreadWaiting, "in a WAIT (condition variable)")                       \
  X(kThreadBlocking, "in a blocking host call") X(kThreadSuspended, "SUSPENDED") \
  X(kThreadFinished, "finished")

enum GuestThreadState : int {
#define TARN_THREAD_STATE_ENUM(id, name) id,
  TARN_GUEST_THREAD_STATES(TARN_THREAD_STATE_ENUM)
#undef TARN_THREAD_STATE_ENUM
};
// "new" for a state outside the list.
const char* guest_thread_state_name(int state);

struct GuestThread {
  int live;
  int finished;
  int suspend_count;
  int slot;
  int main;
  std::uint32_t handle;
  std::uint32_t tid;
  std::uint32_t start;
  std::uint32_t parameter;
  std::uint32_t stack_base;
  std::uint32_t stack_size;
  std::uint32_t teb;
  std::uint32_t exit_code;
  std::uint64_t suspends;
  std::uint64_t resumes;
  std::uint64_t turns;
  int reaped;
  int state;
  double state_since;
  double deadline;
  int signalled;
  const char* last_crossing_name;
  std::uint32_t last_crossing_addr;
  double last_crossing_time;
  pthread_t host_thread;
  int lock_depth;
  int priority;
};

struct GuestThreadTotals {
  std::uint64_t created, exited, reaped, suspends, resumes, resume_noops, resumes_no_thread, suspends_no_thread,
      switches, quanta, quantum, contended;
};

GuestThread* guest_thread_table();
GuestThread* guest_thread_self_record();
void guest_thread_totals(GuestThreadTotals* out);
int guest_thread_ready_to_run(const GuestThread* t, double now);
int guest_thread_others_live(int live, const GuestThread* self);
int guest_thread_any_ready(const GuestThread* table, int count, const GuestThread* self, double (*now)());
void guest_thread_mark_cond_ready(GuestThread* table, int count);
void guest_thread_enter_cond_wait(GuestThread* t, std::uint64_t us, double now);
void guest_thread_leave_cond_wait(GuestThread* t);
// now + us as an absolute time of the same clock.
void guest_thread_wait_deadline(const timespec* now, std::uint64_t us, timespec* out);
void guest_yield_turn();
void guest_yield_turn_taken();
void guest_yield_note_park(int timed_out);
void guest_yield_counts(std::uint64_t* parks, std::uint64_t* worst_ms, std::uint64_t* signalled,
                        std::uint64_t* timed_out);
int guest_thread_memory_alloc(GuestThread* t, std::uint32_t stack_size);
void guest_thread_memory_free(GuestThread* t);

}  // namespace tarn::native

// Recursive per thread; the mutex is released when the depth returns to 0.
void guest_lock();
void guest_unlock();
void guest_suspend_point();
// Releases the mutex whatever the depth and retakes it; us = kWaitForever
// waits without a time-out.
void guest_cond_wait_us(std::uint64_t us);
void guest_cond_broadcast();
// Win32 Sleep: ms > 0 lasts until its deadline; 0 offers the turn.
void guest_sleep_ms(std::uint32_t ms);
// The preemption point after an engine run slice.
void guest_quantum();
std::uint64_t guest_quantum_count();
void guest_quantum_from_env();
std::uint64_t guest_quantum_size();
void guest_blocking_begin();
void guest_blocking_end();
// The new thread's handle, or 0 after one line.
std::uint32_t guest_thread_create_ex(std::uint32_t start, std::uint32_t parameter, std::uint32_t stack_size,
                                     int suspended, std::uint32_t* tid);
std::uint32_t guest_thread_create(std::uint32_t start, std::uint32_t parameter, std::uint32_t stack_size,
                                  std::uint32_t* tid);
// _endthreadex: ends the calling created thread; refused on the main one.
void guest_thread_exit(std::uint32_t code);
void guest_thread_handle_closed(std::uint32_t handle);
int guest_thread_is_thread(std::uint32_t handle);
int guest_thread_finished(std::uint32_t handle, std::uint32_t* code);
// Waits up to ms (kInfiniteMs: no limit) for the thread; its finished flag.
int guest_thread_join(std::uint32_t handle, std::uint32_t ms);
std::uint32_t guest_thread_suspend(std::uint32_t handle);
std::uint32_t guest_thread_resume(std::uint32_t handle);
std::uint32_t guest_current_tid();
tarn::native::GuestThread* guest_thread_current_record();
void guest_thread_priority_set(int priority);
int guest_thread_priority_get();
void guest_thread_note_crossing(const char* name, std::uint32_t addr, double t);
int guest_thread_last_crossing(const char** name, std::uint32_t* addr, double* age);
int scheduler_has_waiter();
void guest_thread_state_report();
void guest_thread_report();
void guest_engine_thread_report();
