// KERNEL32's synchronisation rows between guest threads: events, pulses,
// mutexes, semaphores, critical sections, the two waits, handle misuse,
// thread-handle aliases, and the 30-second stall reports on a moved clock.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "guest_threads.hpp"
#include "host_rows.hpp"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/engine.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/host_imports.h"
#include "tarn/native/kernel32.h"
#include "tarn/native/threads.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::host;
using tarn::native::k32_handle_get;
using tarn::native::kInfiniteMs;

constexpr std::uint32_t kTimeout = 258;
// Both WaitForMultipleObjects and ResumeThread report failure as all ones, so the tests share this
// value and read the last error to tell the reasons apart.
constexpr std::uint32_t kFailed = 0xFFFFFFFFu;

// Runs the row on the calling test thread, which acts as the guest's main thread. Ownership taken
// through this helper therefore belongs to kMainThreadTid, as the critical section test confirms,
// and a row that blocks here blocks the test itself.
std::uint32_t k32(const char* row, std::initializer_list<std::uint32_t> args) {
  return call_row("KERNEL32.dll", row, args);
}

// The words are security attributes, manual reset, initial state and name. The zero name is why
// the log texts below speak of "(unnamed)".
std::uint32_t event(bool manual, bool set) { return k32("CreateEventA", {0, manual, set, 0}); }

// Threads that each wait on h without a time-out and count themselves in done.
std::uint32_t waiters_on(std::uint32_t h, int n, std::uint32_t done) {
  // The thread bumps done only after its wait has returned, so the cell counts released waiters
  // and not started threads. The zero result cell means that the wait's return value is not kept.
  std::uint32_t fn = kernel32_thread("WaitForSingleObject", {h, kInfiniteMs}, 0, done);
  std::uint32_t last = 0;
  for (int i = 0; i < n; ++i) last = guest_thread_create(fn, 0, 0, nullptr);
  return last;
}

// Lets the other threads run for a while under the guest lock.
void let_others_run(std::uint32_t ms = 50) { guest_sleep_ms(ms); }

// Each case parks two threads on one event and sets it once. Auto-reset must hand the signal to a
// single waiter and fall back to 0, while manual-reset lets both through and stays at 1.
TEST(Kernel32Sync, EventsReleaseAsTheirResetModeSays) {
  bring_up_threads();
  struct Case {
    const char* name;
    bool manual;
    std::uint32_t released;
    std::uint32_t state_after;
  } cases[] = {
      {"auto-reset releases one of two", false, 1, 0},
      {"manual-reset releases both and stays set", true, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t h = event(c.manual, false);
    // A poll with a zero time-out on an unset event must come back at once and must not leave
    // itself counted as a waiter, or the count of 2 awaited below would be reached one thread too
    // early.
    EXPECT_EQ(k32("WaitForSingleObject", {h, 0}), kTimeout);
    EXPECT_EQ(k32_handle_get(h, 0)->waiters, 0);
    std::uint32_t done = guest_cell();
    waiters_on(h, 2, done);
    // Both threads have to be parked before the event is set, so that the count afterwards tells
    // how many waiters one SetEvent released and not how many threads happened to arrive late.
    ASSERT_TRUE(wait_for([&] { return k32_handle_get(h, 0)->waiters == 2; }));
    EXPECT_EQ(k32("SetEvent", {h}), 1u);
    EXPECT_TRUE(wait_for([&] { return guest_read32(done) == c.released; }));
    // The wait above ends as soon as the expected count is reached. Running the others a little
    // longer gives a wrongly released second waiter time to show up before the count is read
    // again.
    let_others_run();
    EXPECT_EQ(guest_read32(done), c.released);
    EXPECT_EQ(k32_handle_get(h, 0)->state, c.state_after);
    // In the auto-reset case one thread is still parked without a time-out. A second SetEvent
    // takes done from 1 to 2 and lets that thread finish before the next case starts.
    if (c.released < 2) {
      EXPECT_EQ(k32("SetEvent", {h}), 1u);
      EXPECT_TRUE(wait_for([&] { return guest_read32(done) == 2; }));
    }
  }
}

TEST(Kernel32Sync, PulseReleasesTheWaiterOfAManualEventOrIsLost) {
  bring_up_threads();
  std::uint32_t h = event(true, false);
  ziz::testing::CaptureLog log;
  EXPECT_EQ(k32("PulseEvent", {h}), 1u);
  EXPECT_NE(log.all().find("kernel32: PulseEvent on \"(unnamed)\" with NOBODY waiting -- the pulse is lost"),
            std::string::npos)
      << log.all();
  std::uint32_t done = guest_cell();
  std::uint32_t result = guest_cell();
  // A satisfied wait returns 0, so the cell starts at another value; reading 0 later proves that
  // the wait really returned and stored its result.
  guest_write32(result, 0xAA);
  guest_thread_create(kernel32_thread("WaitForSingleObject", {h, kInfiniteMs}, result, done), 0, 0, nullptr);
  // A pulse leaves nothing behind for a thread that comes later. Pulsing before the waiter is
  // registered would lose the signal and leave that thread waiting for ever.
  ASSERT_TRUE(wait_for([&] { return k32_handle_get(h, 0)->waiters == 1; }));
  EXPECT_EQ(k32("PulseEvent", {h}), 1u);
  EXPECT_TRUE(wait_for([&] { return guest_read32(done) == 1; }));
  EXPECT_EQ(guest_read32(result), 0u);
  // Even a manual-reset event is back at 0 after the pulse, unlike after SetEvent, where it stays
  // at 1.
  EXPECT_EQ(k32_handle_get(h, 0)->state, 0);
  std::uint64_t sent = 0, lost = 0;
  tarn::native::kernel32_pulse_counts(&sent, &lost);
  // The sent count includes lost pulses: the first found no waiter and the second released one,
  // giving 2 sent and 1 lost.
  EXPECT_EQ(sent, 2u);
  EXPECT_EQ(lost, 1u);
}

TEST(Kernel32Sync, MutexHeldTwiceNeedsTwoReleases) {
  bring_up_threads();
  // The second word asks for initial ownership, so the creating thread already holds the mutex at
  // depth 1 before its first wait.
  std::uint32_t m = k32("CreateMutexA", {0, 1, 0});
  EXPECT_EQ(k32("WaitForSingleObject", {m, 0}), 0u);  // the owner again: depth 2
  std::uint32_t done = guest_cell();
  waiters_on(m, 1, done);
  EXPECT_EQ(k32("ReleaseMutex", {m}), 1u);
  // One release only lowers the depth from 2 to 1. The pause gives the waiter a chance to get in
  // wrongly, which makes the zero below meaningful.
  let_others_run();
  EXPECT_EQ(guest_read32(done), 0u);
  EXPECT_EQ(k32("ReleaseMutex", {m}), 1u);
  EXPECT_TRUE(wait_for([&] { return guest_read32(done) == 1; }));
  // Now the other thread owns it (and has ended without releasing it).
  tarn::native::k32_set_last_error(0);
  EXPECT_EQ(k32("ReleaseMutex", {m}), 0u);
  // 288 is ERROR_NOT_OWNER. The last error was cleared beforehand, so the value must come from
  // this refused release.
  EXPECT_EQ(tarn::native::k32_last_error(), 288u);
}

TEST(Kernel32Sync, SemaphoreCountsAreCheckedBeforeTheyChange) {
  bring_up_threads();
  struct Create {
    const char* name;
    std::int32_t initial, maximum;
    bool made;
  } creates[] = {
      {"initial above the maximum", 3, 2, false},
      {"no maximum", 0, 0, false},
      {"negative maximum", 0, -1, false},
      {"full", 2, 2, true},
  };
  for (const Create& c : creates) {
    // Clearing the last error keeps one case's 87, ERROR_INVALID_PARAMETER, from leaking into the
    // next and lets the successful case show that it sets none.
    tarn::native::k32_set_last_error(0);
    std::uint32_t h = k32("CreateSemaphoreA", {0, static_cast<std::uint32_t>(c.initial),
                                                static_cast<std::uint32_t>(c.maximum), 0});
    EXPECT_EQ(h != 0, c.made) << c.name;
    EXPECT_EQ(tarn::native::k32_last_error(), c.made ? 0u : 87u) << c.name;
  }
  // Starting at 1 with the largest signed maximum sets up the overflow case: 1 + 0x7FFFFFFF is
  // 0x80000000, which is negative as a signed 32-bit number and would slip under a plain
  // comparison with the maximum.
  std::uint32_t s = k32("CreateSemaphoreA", {0, 1, 0x7FFFFFFF, 0});
  std::uint32_t previous = guest_cell();
  struct Release {
    const char* name;
    std::int32_t n;
    std::uint32_t ok;
  } releases[] = {
      {"zero", 0, 0},
      {"negative", -1, 0},
      {"past the maximum (no 32-bit wrap)", 0x7FFFFFFF, 0},
      {"one", 1, 1},
  };
  for (const Release& r : releases) {
    // The marker shows whether the row wrote the previous count. A refused release must leave 0xEE
    // in place; the accepted one stores 1, the count before it was raised.
    guest_write32(previous, 0xEE);
    tarn::native::k32_set_last_error(0);
    EXPECT_EQ(k32("ReleaseSemaphore", {s, static_cast<std::uint32_t>(r.n), previous}), r.ok) << r.name;
    EXPECT_EQ(guest_read32(previous), r.ok ? 1u : 0xEEu) << r.name;
    EXPECT_EQ(tarn::native::k32_last_error(), r.ok ? 0u : 87u) << r.name;
  }
  // Only the last release took effect, so the count is 1 + 1 = 2. Any change made by a refused
  // release would show here.
  EXPECT_EQ(k32_handle_get(s, 0)->state, 2);
}

TEST(Kernel32Sync, WaitForMultipleObjectsRefusesBadCountsAndWaitAllTakesNothingEarly) {
  bring_up_threads();
  std::uint32_t list = scratch_alloc(8);
  // Both events are auto-reset, so a satisfied wait visibly consumes them. The order in the list
  // matters too: the set event sits at index 1, which is what the wait-any call must return.
  std::uint32_t unset = event(false, false);
  std::uint32_t set = event(false, true);
  guest_write32(list, unset);
  guest_write32(list + 4, set);
  for (std::uint32_t n : {0u, 257u}) {
    tarn::native::k32_set_last_error(0);
    EXPECT_EQ(k32("WaitForMultipleObjects", {n, list, 0, 0}), kFailed) << n;
    EXPECT_EQ(tarn::native::k32_last_error(), 87u) << n;
  }
  // Wait-all cannot succeed while the first event is unset, whether it polls or waits 20 ms. The
  // event that is set must keep its state of 1 through both time-outs, since a partial wait may
  // not consume anything.
  EXPECT_EQ(k32("WaitForMultipleObjects", {2, list, 1, 0}), kTimeout);
  EXPECT_EQ(k32("WaitForMultipleObjects", {2, list, 1, 20}), kTimeout);
  EXPECT_EQ(k32_handle_get(set, 0)->state, 1);
  // Wait-any returns the index of the satisfied object, here 1, and resets that auto-reset event.
  EXPECT_EQ(k32("WaitForMultipleObjects", {2, list, 0, 0}), 1u);
  EXPECT_EQ(k32_handle_get(set, 0)->state, 0);
  // Wait-all returns once the last object is set by another thread.
  k32("SetEvent", {set});
  std::uint32_t done = guest_cell();
  // The order of the two threads does not matter: if this one sets the event before the wait
  // begins, the auto-reset event stays set until the wait takes it.
  guest_thread_create(kernel32_thread("SetEvent", {unset}, 0, done), 0, 0, nullptr);
  EXPECT_EQ(k32("WaitForMultipleObjects", {2, list, 1, kInfiniteMs}), 0u);
  EXPECT_EQ(k32_handle_get(set, 0)->state, 0);
  EXPECT_EQ(k32_handle_get(unset, 0)->state, 0);
}

TEST(Kernel32Sync, CriticalSectionCountsOwnersAndWaiters) {
  bring_up_threads();
  std::uint32_t cs = scratch_alloc(24);
  // Offset 4 is LockCount in the 32-bit CRITICAL_SECTION, with the recursion count at 8 and the
  // owner's thread id at 12. It is read as signed because -1 means free.
  auto lock_count = [cs] { return static_cast<std::int32_t>(guest_read32(cs + 4)); };
  k32("InitializeCriticalSection", {cs});
  EXPECT_EQ(lock_count(), -1);
  k32("EnterCriticalSection", {cs});
  k32("EnterCriticalSection", {cs});
  k32("LeaveCriticalSection", {cs});
  // Two Enters and one Leave move the recursion count 0, 1, 2, 1 and the lock count -1, 0, 1, 0,
  // so the main thread still owns the section once.
  EXPECT_EQ(guest_read32(cs + 8), 1u);
  EXPECT_EQ(guest_read32(cs + 12), tarn::native::kMainThreadTid);
  EXPECT_EQ(lock_count(), 0);
  // Another thread waits for it, then takes it after the Leave.
  std::uint32_t entered = guest_cell();
  // The sleep keeps the section held after entered is raised, which gives the main thread time to
  // check the contended state and to fail its TryEnter.
  std::uint32_t fn = thread_fn([&](Asm& a) {
    emit_call(a, import_thunk("KERNEL32.dll", "EnterCriticalSection"), {cs}).inc_mem(entered);
    emit_call(a, import_thunk("KERNEL32.dll", "Sleep"), {100});
    emit_call(a, import_thunk("KERNEL32.dll", "LeaveCriticalSection"), {cs});
  });
  std::uint32_t h = guest_thread_create(fn, 0, 0, nullptr);
  EXPECT_TRUE(wait_for([&] { return lock_count() == 1; })) << "one owner, one waiter";
  // The successful try takes the recursion count from 1 to 2, so two Leaves are needed before the
  // waiting thread can get in.
  EXPECT_EQ(k32("TryEnterCriticalSection", {cs}), 1u) << "the owner may enter again";
  k32("LeaveCriticalSection", {cs});
  k32("LeaveCriticalSection", {cs});
  ASSERT_TRUE(wait_for([&] { return guest_read32(entered) == 1; }));
  EXPECT_EQ(lock_count(), 0) << "taken after contention is not free";
  EXPECT_EQ(k32("TryEnterCriticalSection", {cs}), 0u);
  // Joining first makes sure that the other thread has done its Leave; only then must the lock
  // count be -1 and the owner 0.
  EXPECT_EQ(guest_thread_join(h, kInfiniteMs), 1);
  EXPECT_EQ(lock_count(), -1);
  EXPECT_EQ(guest_read32(cs + 12), 0u);
}

TEST(Kernel32Sync, CriticalSectionMisuseIsCountedAndNamedOnce) {
  bring_up_threads();
  std::uint32_t cs = scratch_alloc(24);
  k32("InitializeCriticalSection", {cs});
  ziz::testing::CaptureLog log;
  // Nobody has entered yet, so both Leaves are stray. The report counts the two, but the section
  // is named in the log a single time.
  k32("LeaveCriticalSection", {cs});
  k32("LeaveCriticalSection", {cs});
  k32("EnterCriticalSection", {cs});
  std::uint32_t other = scratch_alloc(24);
  k32("InitializeCriticalSection", {other});
  k32("EnterCriticalSection", {other});
  // This section is still held by the caller, which is the case the report counts as a Delete that
  // hit one still held.
  k32("DeleteCriticalSection", {other});
  tarn::native::k32_critsec_report();
  std::string all = log.all();
  // The first and last match coincide when the text does not occur twice.
  EXPECT_EQ(all.find("which nobody owns"), all.rfind("which nobody owns")) << all;
  EXPECT_NE(all.find("kernel32: DeleteCriticalSection at 0x"), std::string::npos) << all;
  EXPECT_NE(all.find("critical sections: 2 enter(s), 0 of which had to WAIT"), std::string::npos) << all;
  EXPECT_NE(all.find("2 Leave(s) found no owner, 0 named another thread's section, 1 Delete(s) hit one still held -- "
                     "see the named sections above"),
            std::string::npos)
      << all;
}

TEST(Kernel32Sync, ClosingAHandleThatIsNotOpenStopsTheRun) {
  bring_up_threads();
  // EXPECT_DEATH runs its statement in a child process, so the stop leaves this process and its
  // handle table as they were for the following steps.
  EXPECT_DEATH(k32("CloseHandle", {0}), "kernel32: handle 0 is not open");
  std::uint32_t h = event(false, false);
  k32("CloseHandle", {h});
  EXPECT_DEATH(k32("CloseHandle", {h}), "kernel32: handle 1 is not open");
  // The semaphore gets the number that closing the event freed, as the message for handle 1 shows.
  // A stale handle can thus name an object of another kind, and the kind check is what catches it.
  std::uint32_t s = k32("CreateSemaphoreA", {0, 0, 1, 0});
  EXPECT_DEATH(k32("SetEvent", {s}), "kernel32: handle 1 is the wrong kind \\(4, wanted 5\\)");
}

TEST(Kernel32Sync, DuplicatedThreadHandlesControlOneThread) {
  bring_up_threads();
  EXPECT_EQ(tarn::native::kernel32_thread_alias_selftest(), 0);
  std::uint32_t ran = guest_cell();
  // The fourth argument creates the thread suspended, so it cannot run and end before its handle
  // has been duplicated and the original closed.
  std::uint32_t h = guest_thread_create_ex(counting_thread(ran), 0, 0, 1, nullptr);
  std::uint32_t copy_cell = guest_cell();
  // The all-ones handles are the current-process pseudo handle, and option 2 is
  // DUPLICATE_SAME_ACCESS, which makes the access word before it irrelevant.
  EXPECT_EQ(k32("DuplicateHandle", {0xFFFFFFFF, h, 0xFFFFFFFF, copy_cell, 0, 0, 2}), 1u);
  std::uint32_t copy = guest_read32(copy_cell);
  ASSERT_NE(copy, h);
  EXPECT_EQ(k32("CloseHandle", {h}), 1u);
  // ResumeThread returns the previous suspend count, so 1 shows that the copy reaches the same
  // suspended thread although the original handle is closed.
  EXPECT_EQ(k32("ResumeThread", {copy}), 1u);
  EXPECT_EQ(k32("WaitForSingleObject", {copy, kInfiniteMs}), 0u);
  EXPECT_EQ(guest_read32(ran), 1u);
  EXPECT_EQ(k32("CloseHandle", {copy}), 1u);
  tarn::native::GuestThreadTotals totals{};
  tarn::native::guest_thread_totals(&totals);
  // Two handles were closed for one thread, yet it is reaped once.
  EXPECT_EQ(totals.reaped, 1u);
  tarn::native::k32_set_last_error(0);
  // A closed thread handle makes ResumeThread fail with 6, ERROR_INVALID_HANDLE, whereas
  // CloseHandle on a handle that is not open stops the run.
  EXPECT_EQ(k32("ResumeThread", {copy}), kFailed);
  EXPECT_EQ(tarn::native::k32_last_error(), 6u);
}

// The stall reports read the guest clock, which an unbounded run may move
// forward: a jump of 31 s makes a wait look 30 s old at its next slice.
std::uint32_t clock_jumper() {
  std::uint32_t jump = host_call(
      [](VexmCpu*) -> std::uint32_t {
        // The pause lets the thread under test begin its wait first. A wait begun after the jump
        // would take its start time from the moved clock and never look old.
        guest_sleep_ms(50);
        return static_cast<std::uint32_t>(
            tarn::native::guest_clock_skip_idle_to(tarn::native::guest_clock_now_s() + 31.0));
      },
      0, "jump the clock");
  return thread_fn([jump](Asm& a) { a.call(jump); });
}

TEST(Kernel32Sync, WaitsThatPassThirtySecondsReportOnAMovedClock) {
  bring_up_threads();
  tarn::native::guest_clock_set_unbounded(1);
  ziz::testing::CaptureLog log;
  std::uint32_t cs = scratch_alloc(24);
  k32("InitializeCriticalSection", {cs});
  k32("EnterCriticalSection", {cs});
  std::uint32_t entered = guest_cell();
  guest_thread_create(kernel32_thread("EnterCriticalSection", {cs}, 0, entered), 0, 0, nullptr);
  // A lock count of 1 means one owner and one waiter, so the wait is under way before the clock is
  // moved.
  ASSERT_TRUE(wait_for([&] { return static_cast<std::int32_t>(guest_read32(cs + 4)) == 1; }));
  guest_thread_create(clock_jumper(), 0, 0, nullptr);
  // The section stays held while the clock jumps and the waiter looks at the time again; leaving
  // earlier would let it in without a report.
  guest_sleep_ms(1200);
  k32("LeaveCriticalSection", {cs});
  EXPECT_TRUE(wait_for([&] { return guest_read32(entered) == 1; }));
  // The main thread is 999, and the first thread created after it is 1000.
  EXPECT_NE(log.all().find("kernel32: guest thread 1000 has waited 30s to enter the critical section at 0x"),
            std::string::npos)
      << log.all();

  std::uint32_t list = scratch_alloc(4);
  std::uint32_t e = event(true, false);
  guest_write32(list, e);
  std::uint32_t woke = guest_cell();
  guest_thread_create(kernel32_thread("WaitForMultipleObjects", {1, list, 0, kInfiniteMs}, 0, woke), 0, 0, nullptr);
  ASSERT_TRUE(wait_for([&] { return k32_handle_get(e, 0)->waiters == 1; }));
  guest_thread_create(clock_jumper(), 0, 0, nullptr);
  guest_sleep_ms(1200);
  // This stall is only reported, so the wait goes on and can still be satisfied. An infinite
  // WaitForSingleObject ends the run instead, as the next test shows.
  k32("SetEvent", {e});
  EXPECT_TRUE(wait_for([&] { return guest_read32(woke) == 1; }));
  std::string all = log.all();
  EXPECT_NE(all.find("kernel32: WaitForMultipleObjects(INFINITE, waitAll=0) on 1 object(s) has waited 30 seconds."),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("  [0] handle 0x"), std::string::npos) << all;
  EXPECT_NE(all.find("[HB]           MAIN tid 999"), std::string::npos) << all;
}

TEST(Kernel32Sync, InfiniteSingleWaitStopsTheRunAfterThirtySeconds) {
  // The threads and the clock are set up inside the lambda, so all of it happens in the death
  // test's child process and nothing there outlives the stop.
  auto stall = [] {
    bring_up_threads();
    tarn::native::guest_clock_set_unbounded(1);
    std::uint32_t e = event(false, false);
    guest_thread_create(clock_jumper(), 0, 0, nullptr);
    k32("WaitForSingleObject", {e, kInfiniteMs});
  };
  // The middle group also matches line breaks, since the two phrases may stand on different lines
  // of the report.
  EXPECT_DEATH(stall(), "WaitForSingleObject\\(INFINITE\\) on event \"\\(unnamed\\)\" has waited 30 seconds and "
                        "nothing has signalled it.(.|\n)*it has NEVER been signalled or pulsed");
}

}  // namespace

namespace {

// The rows share one cell and run in order, so each expectation builds on the one before: 5, then
// 6, 5 and 9. Increment and decrement return the new value, while exchange returns the old one, 5.
TEST(Kernel32Sync, ThreadAndInterlockedRowsAnswer) {
  bring_up_threads();
  std::uint32_t cell = guest_cell();
  guest_write32(cell, 5);
  struct Case {
    const char* row;
    std::vector<std::uint32_t> args;
    std::uint32_t eax;
    std::uint32_t cell_after;
  } cases[] = {
      {"GetCurrentThread", {}, 0xFFFFFFFEu, 5},
      {"GetCurrentThreadId", {}, 999, 5},
      {"SetThreadPriority", {0xFFFFFFFEu, 2}, 1, 5},
      {"GetThreadPriority", {0x1234}, 2, 5},
      {"SetThreadAffinityMask", {0xFFFFFFFEu, 1}, 1, 5},
      {"SetThreadPriorityBoost", {0xFFFFFFFEu, 1}, 1, 5},
      {"InterlockedIncrement", {cell}, 6, 6},
      {"InterlockedDecrement", {cell}, 5, 5},
      {"InterlockedExchange", {cell, 9}, 5, 9},
  };
  for (const Case& c : cases) {
    const tarn::native::HostImport* r = tarn::native::host_import_find("KERNEL32.dll", c.row, 0, nullptr);
    ASSERT_NE(r, nullptr) << c.row;
    VexmCpu cpu = fresh_cpu();
    // Arguments are pushed from last to first, as stdcall wants, and a return address goes on top
    // because the row is called directly and no guest call has pushed one.
    for (auto w = c.args.rbegin(); w != c.args.rend(); ++w) push(cpu, *w);
    push(cpu, kScratch);
    r->fn(&cpu);
    EXPECT_EQ(cpu.gpr[VEXM_EAX], c.eax) << c.row;
    EXPECT_EQ(guest_read32(cell), c.cell_after) << c.row;
  }
}

TEST(Kernel32Sync, InterlockedIncrementStaysExactAgainstAHostThread) {
  bring_up_threads();
  std::uint32_t cell = guest_cell();
  constexpr int kEach = 200000;
  auto* word = static_cast<std::uint32_t*>(guest_host_ptr(cell));
  // The host thread adds without taking the guest lock, so only a truly atomic guest increment
  // keeps every update. A separate read and write would lose some and end below 2 * 200000 =
  // 400000.
  std::thread other([word] {
    for (int i = 0; i < kEach; ++i) __atomic_add_fetch(word, 1, __ATOMIC_SEQ_CST);
  });
  for (int i = 0; i < kEach; ++i) k32("InterlockedIncrement", {cell});
  other.join();
  EXPECT_EQ(guest_read32(cell), 2u * kEach);
}

TEST(Kernel32Sync, SleepSitesAreCountedUpToEight) {
  bring_up_threads();
  std::uint32_t sleep = import_thunk("KERNEL32.dll", "Sleep");
  // Nine call sites, each its own return address.
  Asm a(scratch_alloc(128));
  // Unrolling the calls gives each its own return address; a loop around one call would count as a
  // single site.
  for (int site = 0; site < 9; ++site) emit_call(a, sleep, {0});
  std::uint32_t code = a.ret().place();
  VexmCpu cpu = fresh_cpu();
  push(cpu, kScratch);
  tarn::native::engine_call(code, &cpu);
  ziz::testing::CaptureLog log;
  tarn::native::kernel32_sleep_site_report();
  std::string all = log.all();
  std::size_t sites = 0;
  // Searching again from one past the last match counts each listed site once.
  for (std::size_t at = all.find("Sleep from guest 0x"); at != std::string::npos; at = all.find("Sleep from guest", at + 1)) {
    ++sites;
  }
  // The ninth site finds no free place and goes into the overflow line, but the total below still
  // includes its call.
  EXPECT_EQ(sites, 8u) << all;
  EXPECT_NE(all.find(": 1 call(s), 0 ms asked\n"), std::string::npos) << all;
  EXPECT_NE(all.find("1 Sleep call(s) came from a site beyond the 8 this census holds"), std::string::npos) << all;
  std::uint64_t sleeps = 0;
  tarn::native::kernel32_wait_counts(&sleeps, nullptr, nullptr, nullptr);
  EXPECT_EQ(sleeps, 9u);
}

}  // namespace
