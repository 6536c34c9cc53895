// Guest threads made by _beginthreadex and the KERNEL32 objects they meet:
// a critical section and an event, a semaphore pair, the two waits, a thread
// created suspended, and WINMM timers fired from clock reads and waits.
#include "checks.h"

#include <mmsystem.h>

// Runs five scenarios one after another from the main thread, covering locks, semaphores, waits,
// suspension and timers. Workers reach their objects through file-level statics, so each scenario
// creates those objects before it begins a thread. It joins its threads before it closes what they
// use, and results written by a worker are read for the final checks only after that join or after
// an event the worker set.
typedef unsigned(__stdcall* ThreadFn)(void*);
unsigned __cdecl _beginthreadex(void* security, unsigned stack, ThreadFn fn, void* arg, unsigned flags,
                                unsigned* tid);
void __cdecl _endthreadex(unsigned code);

// A stack size of 0 asks for the default. A failed start gives 0, which callers see as a null
// handle; tid may be null when the id is not needed.
static HANDLE begin(ThreadFn fn, void* arg, unsigned flags, unsigned* tid) {
  return (HANDLE)_beginthreadex(0, 0, fn, arg, flags, tid);
}

// Joins and closes.
static void join(HANDLE h) {
  CHECK(WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0);
  CHECK(CloseHandle(h));
}

// --- a critical section and an event -------------------------------------
enum { kAdds = 20000 };
static CRITICAL_SECTION g_section;
// Written only while g_section is held; the main thread reads it without the section once both
// adders have been joined.
static volatile LONG g_total;
static HANDLE g_go;

static unsigned __stdcall adder(void* arg) {
  (void)arg;
  // Holds both adders at the gate so that they contend for the section together.
  CHECK(WaitForSingleObject(g_go, INFINITE) == WAIT_OBJECT_0);
  for (int i = 0; i < kAdds; ++i) {
    EnterCriticalSection(&g_section);
    // A read, a delay and a write: a preemption in between without the
    // section would lose counts.
    LONG v = g_total;
    for (volatile int k = 0; k < 4; ++k) {
    }
    g_total = v + 1;
    LeaveCriticalSection(&g_section);
  }
  return 7;
}

static void section_and_event(void) {
  InitializeCriticalSection(&g_section);
  // Manual reset matters: one SetEvent has to release both adders. An auto-reset event would let
  // one through and leave the other's join waiting forever.
  g_go = CreateEventA(0, TRUE, FALSE, 0);
  HANDLE a = begin(adder, 0, 0, 0);
  HANDLE b = begin(adder, 0, 0, 0);
  CHECK(a != 0 && b != 0 && a != b);
  // The gate is still shut, so the thread cannot have ended, and a zero timeout only polls its
  // handle.
  CHECK(WaitForSingleObject(a, 0) == WAIT_TIMEOUT);
  CHECK(SetEvent(g_go));
  join(a);
  join(b);
  CHECK(g_total == 2 * kAdds);
  // Free again after all that contention.
  CHECK(g_section.LockCount == -1 && g_section.OwningThread == 0 && g_section.RecursionCount == 0);
  CHECK(TryEnterCriticalSection(&g_section));
  // LockCount is -1 when free, so one uncontended entry brings it to 0.
  CHECK(g_section.LockCount == 0);
  LeaveCriticalSection(&g_section);
  DeleteCriticalSection(&g_section);
  CHECK(CloseHandle(g_go));
}

// --- a semaphore producer and consumer -------------------------------------
enum { kItems = 500, kRing = 8 };
// g_filled counts items ready to read and g_space counts free slots. Together they are the only
// guard on g_ring.
static HANDLE g_filled, g_space;
static unsigned g_ring[kRing];

static unsigned __stdcall producer(void* arg) {
  (void)arg;
  for (unsigned i = 1; i <= kItems; ++i) {
    CHECK(WaitForSingleObject(g_space, INFINITE) == WAIT_OBJECT_0);
    // Item 1 goes to slot 1, item 8 to slot 0 and item 9 to slot 1 again. The wait on g_space
    // ensures that item 1 has been read before item 9 replaces it.
    g_ring[i % kRing] = i;
    CHECK(ReleaseSemaphore(g_filled, 1, 0));
  }
  _endthreadex(3);
  return 99;  // not reached
}

static void semaphores(void) {
  // The ring starts empty: no filled slots and all 8 free.
  g_filled = CreateSemaphoreA(0, 0, kRing, 0);
  g_space = CreateSemaphoreA(0, kRing, kRing, 0);
  HANDLE p = begin(producer, 0, 0, 0);
  unsigned sum = 0;
  for (unsigned i = 1; i <= kItems; ++i) {
    CHECK(WaitForSingleObject(g_filled, INFINITE) == WAIT_OBJECT_0);
    sum += g_ring[i % kRing];
    // Released only after the read, since the producer may overwrite the slot from here on.
    CHECK(ReleaseSemaphore(g_space, 1, 0));
  }
  // 500 * 501 / 2 = 125250; a lost or repeated item would normally shift the sum.
  CHECK(sum == kItems * (kItems + 1) / 2);
  join(p);
  LONG previous = -1;
  SetLastError(0);
  // Every slot has been given back, so g_space is at its maximum of 8. One more release must fail
  // and leave previous at -1.
  CHECK(!ReleaseSemaphore(g_space, 1, &previous) && GetLastError() == ERROR_INVALID_PARAMETER && previous == -1);
  CHECK(CloseHandle(g_filled) && CloseHandle(g_space));
}

// --- the two waits ----------------------------------------------------------
static void waits(void) {
  // Both events are auto-reset; only the second starts signalled, so the wait-any below must
  // answer index 1.
  HANDLE e[2] = {CreateEventA(0, FALSE, FALSE, 0), CreateEventA(0, FALSE, TRUE, 0)};
  CHECK(WaitForMultipleObjects(2, e, FALSE, 0) == WAIT_OBJECT_0 + 1);
  CHECK(WaitForSingleObject(e[1], 0) == WAIT_TIMEOUT);  // the auto-reset event was taken
  CHECK(SetEvent(e[1]));
  // Nothing ever sets e[0], so wait-all must time out, both as a poll and after a real 20 ms wait.
  CHECK(WaitForMultipleObjects(2, e, TRUE, 0) == WAIT_TIMEOUT);
  CHECK(WaitForMultipleObjects(2, e, TRUE, 20) == WAIT_TIMEOUT);
  CHECK(WaitForSingleObject(e[1], 0) == WAIT_OBJECT_0);  // wait-all took nothing
  SetLastError(0);
  CHECK(WaitForMultipleObjects(0, e, FALSE, 0) == WAIT_FAILED && GetLastError() == ERROR_INVALID_PARAMETER);
  CHECK(CloseHandle(e[0]) && CloseHandle(e[1]));
}

// --- a thread created suspended ---------------------------------------------
static volatile LONG g_ran;

static unsigned __stdcall runner(void* arg) {
  // The argument is a plain number carried in the pointer, not an address.
  g_ran = (LONG)(unsigned)(unsigned long)arg;
  return 0;
}

static void suspended(void) {
  unsigned tid = 0;
  HANDLE h = begin(runner, (void*)5, CREATE_SUSPENDED, &tid);
  CHECK(h != 0 && tid >= 1000);
  // Gives a thread that wrongly started at once the time to write g_ran and be noticed.
  Sleep(30);
  CHECK(g_ran == 0);
  // ResumeThread answers the suspend count before the call, so 1 means this call lets the thread
  // run.
  CHECK(ResumeThread(h) == 1);
  join(h);
  CHECK(g_ran == 5);
}

// --- WINMM timers -------------------------------------------------------------
static volatile LONG g_fires, g_stop;
static volatile DWORD g_fired_on;
static HANDLE g_timer_event;

static void CALLBACK periodic(UINT id, UINT msg, DWORD_PTR user, DWORD_PTR a, DWORD_PTR b) {
  (void)id, (void)msg, (void)a, (void)b;
  CHECK(user == 0x1234);
  // 999 is the main thread's id, as start checks first. Only fires on another thread are recorded,
  // so a later fire on the main thread cannot hide them.
  if (GetCurrentThreadId() != 999) g_fired_on = GetCurrentThreadId();
  // Testing for exactly 3 sets the event once, though the timer goes on firing.
  if (++g_fires == 3) SetEvent(g_timer_event);
}

static void CALLBACK one_shot(UINT id, UINT msg, DWORD_PTR user, DWORD_PTR a, DWORD_PTR b) {
  (void)id, (void)msg, (void)a, (void)b;
  // The event handle travels in the timer's user value, so this callback needs no static.
  SetEvent((HANDLE)user);
}

static unsigned __stdcall clock_reader(void* arg) {
  (void)arg;
  LARGE_INTEGER t;
  while (!g_stop) QueryPerformanceCounter(&t);
  return 0;
}

static void timers(void) {
  g_timer_event = CreateEventA(0, TRUE, FALSE, 0);
  unsigned reader_tid = 0;
  HANDLE reader = begin(clock_reader, 0, 0, &reader_tid);
  UINT id = timeSetEvent(10, 0, periodic, 0x1234, TIME_PERIODIC);
  CHECK(id >= 1 && id <= 16);
  CHECK(WaitForSingleObject(g_timer_event, INFINITE) == WAIT_OBJECT_0);
  // The main thread was inside its wait, and this shows that a callback also ran on the thread
  // reading the clock.
  CHECK(g_fired_on == reader_tid);
  // Must come before the join, because the reader loops until it sees this flag.
  g_stop = 1;
  join(reader);
  CHECK(timeKillEvent(id) == 0);
  // The first kill removed the timer, so its id is now unknown and the answer is 97.
  CHECK(timeKillEvent(id) == 97);

  // Nothing else runs: only the wait's own wake-ups can fire it.
  HANDLE done = CreateEventA(0, FALSE, FALSE, 0);
  UINT once = timeSetEvent(30, 0, one_shot, (DWORD_PTR)done, TIME_ONESHOT);
  CHECK(once != 0);
  CHECK(WaitForSingleObject(done, INFINITE) == WAIT_OBJECT_0);
  // A one-shot timer is gone once it has fired, so there is nothing left to kill.
  CHECK(timeKillEvent(once) == 97);
  CHECK(CloseHandle(done) && CloseHandle(g_timer_event));
}

void start(void) {
  CHECK(GetCurrentThreadId() == 999);
  section_and_event();
  semaphores();
  waits();
  suspended();
  timers();
  OutputDebugStringA("thread rows checked");
  finish();
}
