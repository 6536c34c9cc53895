// Guest threads and the guest lock: hand-off, waits at any depth, creation
// limits and slot reuse, suspension, exit from any depth, and the deadlines
// of Sleep and a timed join.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>
#include <thread>

#include "guest_threads.hpp"
#include "host_rows.hpp"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/kernel32.h"
#include "tarn/native/threads.h"
#include "tarn/native/thunks.h"
#include "ziz_testing/log_capture.hpp"
#include "ziz_testing/pe32.hpp"

namespace {

using namespace ziz::host;
using tarn::native::GuestThread;
using tarn::native::kInfiniteMs;

// Seconds times 1000 plus nanoseconds over a million: 2 s and 500000000 ns give 2500.0. The
// monotonic clock keeps elapsed times valid when the wall clock is set.
double monotonic_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Lock depth from the calling thread's own record. The tests count on 1 for the main thread after
// bring_up_threads: it already holds the guest lock once.
int self_depth() { return tarn::native::guest_thread_self_record()->lock_depth; }

// Works on hand-filled records and a fixed time, so it needs neither running threads nor a real
// clock.
TEST(GuestThreads, ReadinessFollowsStateSuspensionAndDeadline) {
  constexpr double kNow = 100.0;
  // An infinite deadline stands for a wait without a time-out: no finite time ever reaches it.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    int live, finished, state, suspend_count, signalled;
    double deadline;
    int ready;
  } cases[] = {
      {"new and not suspended", 1, 0, tarn::native::kThreadNew, 0, 0, 0, 1},
      {"new but suspended", 1, 0, tarn::native::kThreadNew, 1, 0, 0, 0},
      {"resumed from suspension", 1, 0, tarn::native::kThreadSuspended, 0, 0, 0, 1},
      {"still suspended", 1, 0, tarn::native::kThreadSuspended, 2, 0, 0, 0},
      {"waiting, signalled", 1, 0, tarn::native::kThreadWaiting, 0, 1, inf, 1},
      {"waiting, deadline passed", 1, 0, tarn::native::kThreadWaiting, 0, 0, kNow, 1},
      {"waiting, deadline ahead", 1, 0, tarn::native::kThreadWaiting, 0, 0, kNow + 1, 0},
      {"waiting without a time-out", 1, 0, tarn::native::kThreadWaiting, 0, 0, inf, 0},
      {"running", 1, 0, tarn::native::kThreadRunning, 0, 1, 0, 0},
      {"waiting for the mutex", 1, 0, tarn::native::kThreadRunnable, 0, 1, 0, 0},
      {"in a blocking call", 1, 0, tarn::native::kThreadBlocking, 0, 1, 0, 0},
      {"finished", 1, 1, tarn::native::kThreadNew, 0, 0, 0, 0},
      {"not live", 0, 0, tarn::native::kThreadNew, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Value-initialised, so a field the table leaves out is zero and cannot carry over from the
    // row before.
    GuestThread t{};
    t.live = c.live;
    t.finished = c.finished;
    t.state = c.state;
    t.suspend_count = c.suspend_count;
    t.signalled = c.signalled;
    t.deadline = c.deadline;
    // With the time at 100, a deadline of exactly 100 counts as passed and one of 101 does not. A
    // signal makes only a waiting thread ready; the running, runnable and blocking rows carry
    // signalled 1 and still answer 0.
    EXPECT_EQ(tarn::native::guest_thread_ready_to_run(&t, kNow), c.ready) << c.name;
  }
  // The literals pin the numbers behind the names, so renumbering the states fails here even
  // though the table above, which uses the constants, would still pass.
  EXPECT_STREQ(tarn::native::guest_thread_state_name(7), "new");
  EXPECT_STREQ(tarn::native::guest_thread_state_name(5), "SUSPENDED");
}

// The time-out in microseconds is added to a timespec whose nanosecond part must stay below
// 1000000000. For 10 s 999999999 ns plus 999999 us, the nanoseconds sum to 1999998999, so one
// second carries and 11 s 999998999 ns remain. The last row has whole seconds in the time-out as
// well: 10.5 s plus 2.5 s is 13 s.
TEST(GuestThreads, WaitDeadlineCarriesIntoTheNextSecond) {
  struct Case {
    timespec now;
    std::uint64_t us;
    timespec want;
  } cases[] = {
      {{10, 0}, 1, {10, 1000}},
      {{10, 999999000}, 1, {11, 0}},
      {{10, 999999999}, 999999, {11, 999998999}},
      {{10, 500000000}, 2500000, {13, 0}},
  };
  for (const Case& c : cases) {
    timespec out{};
    // The current time is an argument, which lets the rows sit right at the edge of a second.
    tarn::native::guest_thread_wait_deadline(&c.now, c.us, &out);
    EXPECT_EQ(out.tv_sec, c.want.tv_sec) << c.us;
    EXPECT_EQ(out.tv_nsec, c.want.tv_nsec) << c.us;
  }
}

// Only the unlock that brings the depth from 1 to 0 frees the mutex. The created thread serves as
// the probe: its cell can change only once it has obtained the lock.
TEST(GuestThreads, NestedLockReleasesTheMutexOnlyAtTheThirdUnlock) {
  bring_up_threads();
  std::uint32_t ran = guest_cell();
  std::uint32_t h = guest_thread_create(counting_thread(ran), 0, 0, nullptr);
  ASSERT_NE(h, 0u);
  // These two come on top of the level held since bring-up, which gives the 3 asserted below.
  guest_lock();
  guest_lock();
  ASSERT_EQ(self_depth(), 3);
  for (int unlock = 1; unlock <= 3; ++unlock) {
    guest_unlock();
    // Host time, not a guest wait: the guest lock must not be retaken here.
    struct timespec pause = {0, 30000000};
    // Gives the created thread 30 ms in which it would run if the mutex were free.
    nanosleep(&pause, nullptr);
    // Nothing is asserted after the third unlock, because when the host schedules the other thread
    // is open; the join below settles it.
    if (unlock < 3) {
      EXPECT_EQ(guest_read32(ran), 0u) << "ran after unlock " << unlock;
    }
  }
  // The join is a guest wait, and a guest wait needs the lock held, so it is retaken after the
  // loop has given up all three levels.
  guest_lock();
  EXPECT_EQ(guest_thread_join(h, kInfiniteMs), 1);
  EXPECT_EQ(guest_read32(ran), 1u);
}

// A wait has to give up every level of the lock, not just one, or the other thread could never
// increment the cell. It must then restore the same depth, or the caller's later unlocks would no
// longer match its locks.
TEST(GuestThreads, WaitAtDepthTwoLetsAnotherThreadInAndKeepsTheDepth) {
  bring_up_threads();
  guest_lock();
  std::uint32_t ran = guest_cell();
  // The second argument is the thread's exit code, read back below as 42.
  std::uint32_t h = guest_thread_create(counting_thread(ran, 42), 0, 0, nullptr);
  EXPECT_TRUE(wait_for([&] { return guest_read32(ran) == 1; }));
  // The depth is 2 again after the wait: one level from bring-up and one from this test.
  EXPECT_EQ(self_depth(), 2);
  std::uint32_t code = 0;
  EXPECT_EQ(guest_thread_join(h, kInfiniteMs), 1);
  // The thread has ended but its handle is still open, so its exit code can still be read after
  // the join.
  EXPECT_EQ(guest_thread_finished(h, &code), 1);
  EXPECT_EQ(code, 42u);
  guest_unlock();
  EXPECT_EQ(self_depth(), 1);
}

TEST(GuestThreads, CreatedSuspendedRunsOnlyAfterResume) {
  bring_up_threads();
  ziz::testing::CaptureLog log;
  std::uint32_t ran = guest_cell();
  std::uint32_t tid = 0;
  // The fourth argument asks for a suspended start, which gives the thread a suspend count of 1.
  std::uint32_t h = guest_thread_create_ex(counting_thread(ran), 0, 0, 1, &tid);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(tid, tarn::native::kFirstCreatedTid);
  // Sleeping releases the guest lock, so for 30 ms only the suspension keeps the thread from
  // running.
  guest_sleep_ms(30);
  EXPECT_EQ(guest_read32(ran), 0u);
  // Resume answers the count before the call, as ResumeThread does: 1 here, and the thread becomes
  // runnable because the count drops to 0.
  EXPECT_EQ(guest_thread_resume(h), 1u);
  EXPECT_EQ(guest_thread_join(h, kInfiniteMs), 1);
  EXPECT_EQ(guest_read32(ran), 1u);
  EXPECT_NE(log.all().find("threads: the first ResumeThread -- tid 1000, previous suspend count 1 (now runnable).\n"),
            std::string::npos)
      << log.all();
  // Finished but not reaped: resumes are no-ops, and the 100000th says so once.
  for (int i = 0; i < 100001; ++i) ASSERT_EQ(guest_thread_resume(h), 0u);
  std::string spin = "ResumeThread has been called 100000 times on tid 1000";
  std::string all = log.all();
  EXPECT_NE(all.find(spin), std::string::npos);
  // First and last occurrence at the same position means the message was printed once. The loop
  // goes one call past the 100000th, so a repeat on the next call would show.
  EXPECT_EQ(all.find(spin), all.rfind(spin));
  tarn::native::GuestThreadTotals totals{};
  tarn::native::guest_thread_totals(&totals);
  // The one resume that took effect is not among the no-ops; the 100001 calls on the finished
  // thread are.
  EXPECT_EQ(totals.resume_noops, 100001u);
}

// The thread suspends itself through its own handle. The call must not return until another thread
// resumes it, so the store of its answer and the increment behind it show whether it is still
// parked.
TEST(GuestThreads, ThreadSuspendingItselfParksUntilResumed) {
  bring_up_threads();
  ziz::testing::CaptureLog log;
  // The thread's code is built before its handle exists, so it loads the handle from this cell at
  // run time.
  std::uint32_t handle_cell = guest_cell();
  std::uint32_t result = guest_cell();
  std::uint32_t after = guest_cell();
  // A marker that differs from the expected answer 0, so that "not answered yet" and "answered 0"
  // can be told apart.
  guest_write32(result, 0xFFFF);
  // Wraps the host function as a guest-callable address. On entry the return address is at ESP and
  // the one argument at ESP + 4.
  std::uint32_t suspend = host_call([](VexmCpu* cpu) { return guest_thread_suspend(guest_read32(cpu->gpr[VEXM_ESP] + 4)); },
                                    1, "suspend");
  std::uint32_t fn = thread_fn([&](Asm& a) {
    // Guest code: push the dword at handle_cell, call suspend, store EAX in result, then increment
    // after.
    a.bytes({0xFF, 0x35}).imm32(handle_cell).call(suspend).bytes({0xA3}).imm32(result).inc_mem(after);
  });
  std::uint32_t h = guest_thread_create(fn, 0, 0, nullptr);
  // In time, because the main thread has held the guest lock since before the creation, so the new
  // thread cannot have read the cell yet.
  guest_write32(handle_cell, h);
  GuestThread* t = tarn::native::k32_thread_record(h);
  // Asserted, not just expected: the checks that follow mean nothing unless the thread is parked.
  ASSERT_TRUE(wait_for([&] { return t->state == tarn::native::kThreadSuspended; }));
  // Parked inside SuspendThread: it has not answered yet.
  EXPECT_EQ(guest_read32(result), 0xFFFFu);
  EXPECT_EQ(guest_read32(after), 0u);
  EXPECT_EQ(t->suspend_count, 1);
  EXPECT_EQ(guest_thread_resume(h), 1u);
  EXPECT_EQ(guest_thread_join(h, kInfiniteMs), 1);
  EXPECT_EQ(guest_read32(after), 1u);
  // Once resumed, the call answers the suspend count from before it, which was 0.
  EXPECT_EQ(guest_read32(result), 0u);
  EXPECT_NE(log.all().find("threads: the first SuspendThread -- tid 1000 suspended ITSELF and is now waiting to be "
                           "resumed.\n"),
            std::string::npos)
      << log.all();
  // 0x77 names no thread. Both calls answer 0xFFFFFFFF, the Win32 failure value, and are counted
  // apart from the calls that found a thread.
  EXPECT_EQ(guest_thread_suspend(0x77), 0xFFFFFFFFu);
  EXPECT_EQ(guest_thread_resume(0x77), 0xFFFFFFFFu);
  tarn::native::GuestThreadTotals totals{};
  tarn::native::guest_thread_totals(&totals);
  EXPECT_EQ(totals.suspends, 1u);
  EXPECT_EQ(totals.suspends_no_thread, 1u);
  EXPECT_EQ(totals.resumes_no_thread, 1u);
}

// A slot is held until the thread has finished and its handle is closed; either one alone does not
// free it. The sixteen threads start suspended, so none can finish while the table is being
// filled.
TEST(GuestThreads, SeventeenthThreadIsRefusedAndAReapedSlotIsReused) {
  bring_up_threads();
  std::uint32_t ran = guest_cell();
  std::uint32_t fn = counting_thread(ran);
  std::uint32_t handles[16];
  for (std::uint32_t& h : handles) {
    h = guest_thread_create_ex(fn, 0, 0, 1, nullptr);
    ASSERT_NE(h, 0u);
  }
  {
    ziz::testing::CaptureLog log;
    // Refusal is a zero handle plus a log line, not a stop: the test goes on using the same table.
    EXPECT_EQ(guest_thread_create_ex(fn, 0, 0, 1, nullptr), 0u);
    EXPECT_NE(log.all().find("threads: all 16 guest thread slots are live. This is a fixed table, not a leak report -- "
                             "raise MAX_THREADS in src/native/threads.\n"),
              std::string::npos)
        << log.all();
  }
  GuestThread* third = tarn::native::k32_thread_record(handles[2]);
  // Noted before the handle is closed, to compare with the slot the next thread gets.
  int slot = third->slot;
  EXPECT_EQ(guest_thread_resume(handles[2]), 1u);
  EXPECT_EQ(guest_thread_join(handles[2], kInfiniteMs), 1);
  // Finished but still named by its handle: the slot stays taken.
  EXPECT_EQ(guest_thread_create_ex(fn, 0, 0, 1, nullptr), 0u);
  EXPECT_EQ(call_row("KERNEL32.dll", "CloseHandle", {handles[2]}), 1u);
  // Closing the last handle of a finished thread reaps it on the spot, with no wait in between.
  EXPECT_EQ(tarn::native::guest_thread_table()[slot].reaped, 1);
  std::uint32_t tid = 0;
  std::uint32_t again = guest_thread_create_ex(fn, 0, 0, 1, &tid);
  ASSERT_NE(again, 0u);
  EXPECT_EQ(tarn::native::k32_thread_record(again)->slot, slot);
  // Slots are reused but thread ids are not. The sixteen threads took the first id up to the first
  // plus 15, the two refused creations took none, and so the next id is the first plus 16.
  EXPECT_EQ(tid, tarn::native::kFirstCreatedTid + 16);
}

// Exit has to drop every level the thread holds, however deep, since no code of that thread will
// run again to unlock.
TEST(GuestThreads, EndthreadexAtDepthTwoReleasesTheLockAndEndsTheThread) {
  bring_up_threads();
  std::uint32_t exit_at_two = host_call(
      [](VexmCpu*) -> std::uint32_t {
        // Guest code already runs with the lock held once, so this makes the depth two.
        guest_lock();
        guest_thread_exit(5);
        // Not reached, as the exit above ends the thread; the lambda still needs a return value.
        return 0;
      },
      0, "exit at depth two");
  std::uint32_t after = guest_cell();
  // The increment sits right behind the call, so it would run if the exit ever returned to guest
  // code.
  std::uint32_t h = guest_thread_create(thread_fn([&](Asm& a) { a.call(exit_at_two).inc_mem(after); }), 0, 0, nullptr);
  std::uint32_t code = 0;
  // A bounded join: 1 means the thread ended within 5000 ms, 0 would mean the time ran out.
  EXPECT_EQ(guest_thread_join(h, 5000), 1);
  EXPECT_EQ(guest_thread_finished(h, &code), 1);
  EXPECT_EQ(code, 5u);
  EXPECT_EQ(guest_read32(after), 0u);
  // The lock is free for everyone again.
  std::uint32_t ran = guest_cell();
  // A second thread can run its body only if the first one left no level of the lock behind.
  std::uint32_t next = guest_thread_create(counting_thread(ran), 0, 0, nullptr);
  EXPECT_EQ(guest_thread_join(next, 5000), 1);
  EXPECT_EQ(guest_read32(ran), 1u);
}

TEST(GuestThreads, EndthreadexOnTheMainThreadIsRefusedAndReturns) {
  bring_up_threads();
  ziz::testing::CaptureLog log;
  // Unlike on a created thread, this call comes back, and the checks below run on the same thread.
  guest_thread_exit(3);
  EXPECT_NE(log.all().find("threads: _endthreadex on the MAIN thread, which Win32 does not allow and this host cannot "
                           "honour -- the main thread is the process.\n"),
            std::string::npos);
  // The refusal must leave the main thread as it was: same id, and the lock still held once.
  EXPECT_EQ(guest_current_tid(), tarn::native::kMainThreadTid);
  EXPECT_EQ(self_depth(), 1);
}

// A broadcast wakes waiters early, so a wait has to check its deadline again and go back to
// waiting. Without that, both waits below would end after about a millisecond.
TEST(GuestThreads, SleepAndTimedJoinLastUntilTheirDeadlineDespiteBroadcasts) {
  bring_up_threads();
  // A thread that broadcasts every millisecond for about a second.
  std::uint32_t broadcast = host_call(
      [](VexmCpu*) -> std::uint32_t {
        guest_cond_broadcast();
        // The sleep paces the broadcasts and lets go of the guest lock, so the main thread can get
        // its turn between them.
        guest_sleep_ms(1);
        return 0;
      },
      0, "broadcast");
  // A guest loop of 1000 passes: push ECX, call, pop ECX, decrement, jump if not zero. The push
  // and pop keep the counter intact across the call, which may change ECX. At 1 ms or more each,
  // the passes outlast both 100 ms waits.
  std::uint32_t h = guest_thread_create(thread_fn([&](Asm& a) {
                                          a.mov_ecx(1000);
                                          std::uint32_t top = a.here();
                                          a.bytes({0x51}).call(broadcast).bytes({0x59, 0x49}).jnz(top);
                                        }),
                                        0, 0, nullptr);
  struct Case {
    const char* name;
    std::function<void()> wait;
  } cases[] = {
      {"Sleep(100)", [] { guest_sleep_ms(100); }},
      {"timed join of 100 ms", [h] { EXPECT_EQ(guest_thread_join(h, 100), 0); }},
  };
  for (const Case& c : cases) {
    double t0 = monotonic_ms();
    c.wait();
    // One millisecond of slack below the 100 asked for. There is no upper bound, since a loaded
    // machine may wake the thread late.
    EXPECT_GE(monotonic_ms() - t0, 99.0) << c.name;
  }
  EXPECT_EQ(guest_thread_join(h, kInfiniteMs), 1);
}

TEST(GuestThreads, SleepZeroHandsOverOnlyWhenAnotherThreadIsReady) {
  bring_up_threads();
  tarn::native::GuestThreadTotals before{}, after{};
  tarn::native::guest_thread_totals(&before);
  // With no other thread alive there is nobody to hand over to, so the switch count must not move.
  guest_sleep_ms(0);
  tarn::native::guest_thread_totals(&after);
  EXPECT_EQ(after.switches, before.switches) << "nobody else lives";
  std::uint32_t ran = guest_cell();
  std::uint32_t h = guest_thread_create(counting_thread(ran), 0, 0, nullptr);
  // The new thread could not run before this, because the main thread has not released the lock
  // since creating it. One Sleep(0) has to be enough.
  guest_sleep_ms(0);
  EXPECT_EQ(guest_read32(ran), 1u) << "the new thread was ready and got the turn";
  EXPECT_EQ(guest_thread_join(h, kInfiniteMs), 1);
}

TEST(GuestThreads, QuantumZeroDisablesPreemptionWithItsLine) {
  bring_up_threads({"quantum=0"});
  ziz::testing::CaptureLog log;
  // Called after the capture is in place, so the line it prints lands in the log checked below.
  guest_quantum_from_env();
  // All 64 bits set: a disabled quantum is the largest count rather than zero.
  EXPECT_EQ(guest_quantum_size(), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_NE(log.all().find("threads: TARN_QUANTUM=0 -- preemption DISABLED."), std::string::npos) << log.all();
}

TEST(GuestThreads, ReportsNameEveryThreadAndItsState) {
  bring_up_threads();
  std::uint32_t ran = guest_cell();
  // Created suspended and left so, to keep a second live thread with a known state in both
  // reports.
  std::uint32_t h = guest_thread_create_ex(counting_thread(ran), 0, 0, 1, nullptr);
  ziz::testing::CaptureLog log;
  guest_thread_state_report();
  guest_thread_report();
  // One capture holds both reports, so the checks below search their joined text.
  std::string all = log.all();
  EXPECT_NE(all.find("[HB]           MAIN tid 999 start 0x00000000: running guest code for"), std::string::npos) << all;
  EXPECT_NE(all.find("  <- running"), std::string::npos) << all;
  EXPECT_NE(all.find("[HB]           tid 1000 start 0x"), std::string::npos) << all;
  // Not started yet, or blocked on the mutex the main thread holds.
  EXPECT_TRUE(all.find(": new for ") != std::string::npos ||
              all.find(": runnable, waiting its turn for ") != std::string::npos)
      << all;
  EXPECT_NE(all.find("threads: 1 created, 0 exited, 0 reaped (handle closed, stacks freed), 1 still running"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("SUSPENDED NOW -- if the run stalled"), std::string::npos) << all;
  // The thread is let run to its end, so that it does not stay suspended past the test.
  EXPECT_EQ(guest_thread_resume(h), 1u);
  EXPECT_EQ(guest_thread_join(h, kInfiniteMs), 1);
}

}  // namespace

namespace {

// A stand-in zevIVUrud.dll whose data page holds the engine's thread-manager
// singleton slot and its TLS key slot; the test fills in what they point at.
TEST(GuestThreads, EngineThreadReportReadsTheManagerWithoutTrustingIt) {
  bring_up_threads();
  // A fresh capture for each call, so a check cannot match text from an earlier report.
  auto report = [] {
    ziz::testing::CaptureLog log;
    guest_engine_thread_report();
    return log.all();
  };
  // The world's own zevIVUrud.dll is blank and too small to hold the slot.
  EXPECT_NE(report().find("engine threads: the singleton slot computes to 0x26f5f438, which is not readable guest "
                          "memory (zevIVUrud.dll at 0x26e00000, linked for 0x10000000). NOTHING was read.\n"),
            std::string::npos)
      << report();

  ziz::testing::Pe32Image image;
  // The section spans offsets 0x15F000 to 0x160FFF. All the structures built below lie inside it,
  // the last one at 0x15FA00.
  image.sections.push_back({".data", 0x15F000, 0x2000, ziz::testing::Bytes(0x2000, 0)});
  std::uint32_t base = map_module("zevIVUrud.dll", image.build());
  // Moves an address from the linked base 0x10000000 to where the module was mapped. With the base
  // in the message above, 0x1015F438 becomes 0x26E00000 + 0x15F438 = 0x26F5F438.
  auto at = [base](std::uint32_t linked) { return base + linked - 0x10000000; };
  const std::uint32_t slot = at(0x1015F438), key_slot = at(0x1015F4D8);
  const std::uint32_t manager = at(0x1015F600), array = at(0x1015F700), elements = at(0x1015F800);
  const std::uint32_t thread = at(0x1015F900);
  char want[160];
  // The page starts as zeros, so the slot is readable now but holds a null pointer, the second
  // stage after an unreadable slot.
  std::snprintf(want, sizeof want, "the ozThreadManager singleton is NULL (slot 0x%08x)", slot);
  EXPECT_NE(report().find(want), std::string::npos) << report();

  // Third stage: a pointer that is set but leads outside all guest memory. The report must name it
  // without reading through it.
  guest_write32(slot, 0x7F000000);
  std::string wild = report();
  EXPECT_NE(wild.find("holds 0x7f000000, which is in NEITHER the guest heap NOR any mapped module. Not followed."),
            std::string::npos)
      << wild;
  EXPECT_NE(wild.find("            zevIVUrud.dll        base 0x"), std::string::npos) << wild;

  guest_write32(slot, manager);
  // The report follows slot to manager, manager + 8 to the array, array + 8 for the count and
  // array + 16 for the elements. Each step must be readable before the next is taken.
  guest_write32(manager + 8, array);
  struct Case {
    std::uint32_t count;
    const char* says;
  } cases[] = {
      {0, ", 0 thread(s) registered -- EMPTY, which is one of issue #61's two candidates"},
      {65, "          count 65 is not credible; refusing to walk it.\n"},
      {2, "          [0] thread 0x"},
  };
  for (const Case& c : cases) {
    guest_write32(array + 8, c.count);
    guest_write32(array + 16, elements);
    guest_write32(elements, thread);
    // The second of the two elements points nowhere, to show that one bad entry is reported and
    // skipped while the good one is still described.
    guest_write32(elements + 4, 0x7F000000);
    // In the thread object the reference count is at offset 4 and the id at offset 64.
    guest_write32(thread + 4, 3);
    guest_write32(thread + 64, 0xABCD);
    std::string r = report();
    EXPECT_NE(r.find(c.says), std::string::npos) << r;
    if (c.count == 2) {
      EXPECT_NE(r.find("  id 0x0000abcd  refcount 3\n"), std::string::npos) << r;
      EXPECT_NE(r.find("          [1] thread 0x7f000000 -- not readable, not followed\n"), std::string::npos) << r;
      // The key slot has not been written yet and still holds zero.
      EXPECT_NE(r.find("pthread TLS key: not allocated yet"), std::string::npos) << r;
    }
  }
  // The engine's TLS key names a KERNEL32 TLS index; the main thread's store holds a handle there.
  std::uint32_t index = call_row("KERNEL32.dll", "TlsAlloc", {});
  call_row("KERNEL32.dll", "TlsSetValue", {index, 0x5150});
  std::uint32_t key_cell = at(0x1015FA00);
  // Two steps again: the slot holds the address of a cell, and the cell holds the TLS index.
  guest_write32(key_slot, key_cell);
  guest_write32(key_cell, index);
  std::string r = report();
  EXPECT_NE(r.find("            slot 16 handle 0x00005150\n"), std::string::npos) << r;
}

}  // namespace

namespace {

TEST(GuestThreads, ThunkCallsNoteTheThreadsLastCrossing) {
  bring_up_threads();
  const char* name = nullptr;
  // No thunk has been called yet, so the answer is 0. Null may be passed for the outputs the
  // caller does not want.
  EXPECT_EQ(guest_thread_last_crossing(&name, nullptr, nullptr), 0);
  std::uint32_t thunk = import_thunk("KERNEL32.dll", "GetCurrentThreadId");
  VexmCpu cpu = fresh_cpu();
  // Stands for the return address that a guest call instruction would have pushed.
  push(cpu, kScratch);
  ASSERT_EQ(x86_native_thunk_call(thunk, &cpu), 1);
  EXPECT_EQ(cpu.gpr[VEXM_EAX], tarn::native::kMainThreadTid);
  std::uint32_t addr = 0;
  // Starts negative, so the age check below fails if the call leaves it unwritten.
  double age = -1;
  ASSERT_EQ(guest_thread_last_crossing(&name, &addr, &age), 1);
  EXPECT_STREQ(name, "GetCurrentThreadId");
  EXPECT_EQ(addr, thunk);
  EXPECT_GE(age, 0.0);
}

}  // namespace

namespace {

// Each death test runs its statement in a child process, so the lock given up inside unheld is
// still held by the main thread here.
TEST(GuestThreads, OnlyGuestThreadsMayTakeTheLockOrWait) {
  bring_up_threads();
  // A plain host thread has no guest thread record, so it has nowhere to keep a lock depth.
  auto foreign = [] { std::thread([] { guest_lock(); }).join(); };
  EXPECT_DEATH(foreign(), "threads: guest_lock on a host thread that is neither the main guest thread nor one the "
                          "guest created; only those may run guest code.");
  auto unheld = [] {
    // Takes the main thread from depth 1 to 0, so the wait that follows starts without the lock.
    guest_unlock();
    guest_cond_wait_us(1000);
  };
  EXPECT_DEATH(unheld(), "threads: a guest wait on guest thread 999, which does not hold the guest lock");
}

TEST(GuestThreads, BlockingCallReleasesTheLockAndRetakesIt) {
  bring_up_threads();
  std::uint32_t ran = guest_cell();
  std::uint32_t h = guest_thread_create(counting_thread(ran), 0, 0, nullptr);
  // From here to the matching end the main thread runs without the lock. It only polls one cell
  // and its own record in between.
  guest_blocking_begin();
  EXPECT_EQ(tarn::native::guest_thread_self_record()->state, tarn::native::kThreadBlocking);
  EXPECT_EQ(self_depth(), 0);
  // A blocking host call: the other thread runs meanwhile, however late a
  // loaded machine starts it.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       guest_read32(ran) == 0 && std::chrono::steady_clock::now() < until;) {
    // A host sleep between polls. A guest sleep would need the lock that was just given up.
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  // Blocks until the lock is free again, then restores the depth from before the call.
  guest_blocking_end();
  EXPECT_EQ(self_depth(), 1);
  EXPECT_EQ(guest_read32(ran), 1u);
  EXPECT_EQ(guest_thread_join(h, kInfiniteMs), 1);
}

// The TEB must be cleared when the thread is created, because the heap hands out memory with old
// contents. A word left over from the fill would read 0xABABABAB.
TEST(GuestThreads, CreatedThreadSeesAClearTebThroughFs) {
  bring_up_threads();
  // Freed memory full of old bytes, from which the next stack and TEB come.
  constexpr std::uint32_t kDirty = 0x80000;
  std::uint32_t dirty = tarn::native::guest_malloc(kDirty);
  guest_fill_bytes(dirty, 0xAB, kDirty);
  tarn::native::guest_free(dirty);
  std::uint32_t words = scratch_alloc(12);
  std::uint32_t fn = thread_fn([&](Asm& a) {
    for (std::uint32_t i = 0; i < 3; ++i) {
      // FS:0 is the head of the exception chain, where 0xFFFFFFFF marks the end, and FS:0x2C is
      // the pointer to the thread's TLS array. 0x100 samples the rest.
      const std::uint32_t offset[3] = {0x0, 0x2C, 0x100};
      a.bytes({0x64, 0xA1}).imm32(offset[i]).bytes({0xA3}).imm32(words + 4 * i);  // mov eax, fs:[off]; mov [w], eax
    }
  });
  std::uint32_t h = guest_thread_create(fn, 0, 0, nullptr);
  EXPECT_EQ(guest_thread_join(h, kInfiniteMs), 1);
  EXPECT_EQ(guest_read32(words), 0xFFFFFFFFu) << "the exception chain ends at once";
  EXPECT_EQ(guest_read32(words + 4), 0u) << "no image declares TLS";
  EXPECT_EQ(guest_read32(words + 8), 0u) << "the rest of the TEB is clear";
}

}  // namespace

namespace {

// A Win32 thread function is stdcall and must pop its 4-byte parameter. After a plain return ESP
// is 4 below what the caller expects, and the run stops instead of going on with a shifted stack.
TEST(GuestThreads, ThreadFunctionThatKeepsItsArgumentStopsTheRun) {
  bring_up_threads();
  auto run = [] {
    std::uint32_t keeps = Asm(scratch_alloc(16)).mov_eax(0).ret().place();
    std::uint32_t h = guest_thread_create(keeps, 0, 0, nullptr);
    // The thread needs the join to get its turn; without it the child process could end before the
    // function ran.
    guest_thread_join(h, kInfiniteMs);
  };
  EXPECT_DEATH(run(), "violated its stack contract: ESP [0-9a-f]+ -> [0-9a-f]+, expected [0-9a-f]+ after popping 4 "
                      "argument byte\\(s\\)");
}

// A body that waits may let another thread run thunks; its own context
// stays its own.
TEST(GuestThreads, CallbackContextSurvivesAWaitInTheBody) {
  bring_up_threads();
  // Static, because the lambdas become plain function pointers and cannot capture. The addresses
  // of the two integers serve as the contexts.
  static int s_mine = 1, s_theirs = 2;
  static void* s_seen_after_wait = nullptr;
  auto waiting = [](VexmCpu* cpu) {
    // While this waits, the other thread calls Sleep through its thunk and then enters the slow
    // callback, which has a context of its own.
    guest_sleep_ms(30);
    s_seen_after_wait = x86_callback_ctx();
    // A callback body removes the return address from the guest stack itself.
    cpu->gpr[VEXM_ESP] += 4;
  };
  // Still inside its own body, waiting, when the first body wakes.
  auto other = [](VexmCpu* cpu) {
    // Begun after about 5 ms and lasting 100, it is still in progress when the first body wakes at
    // 30.
    guest_sleep_ms(100);
    cpu->gpr[VEXM_ESP] += 4;
  };
  std::uint32_t waits = x86_native_callback(waiting, "test", "waits", &s_mine);
  std::uint32_t slow = x86_native_callback(other, "test", "slow", &s_theirs);
  std::uint32_t h = guest_thread_create(thread_fn([&](Asm& a) {
                                          emit_call(a, import_thunk("KERNEL32.dll", "Sleep"), {5});
                                          a.call(slow);
                                        }),
                                        0, 0, nullptr);
  VexmCpu cpu = fresh_cpu();
  push(cpu, kScratch);
  ASSERT_EQ(x86_native_thunk_call(waits, &cpu), 1);
  // If the context were shared between threads, this would be the address of s_theirs.
  EXPECT_EQ(s_seen_after_wait, &s_mine);
  EXPECT_EQ(guest_thread_join(h, kInfiniteMs), 1);
}

}  // namespace

namespace {

// Closing a thread's handle while it runs is the usual way to detach it;
// the thread is reaped when it ends, so its slot comes back.
TEST(GuestThreads, ThreadWhoseHandlesClosedWhileRunningIsReapedWhenItEnds) {
  bring_up_threads();
  std::uint32_t ran = guest_cell();
  std::uint32_t fn = counting_thread(ran);
  // Two rounds of a full table: the second needs the slots of the first.
  for (std::uint32_t round = 1; round <= 2; ++round) {
    for (int i = 0; i < tarn::native::kGuestThreadSlots; ++i) {
      std::uint32_t h = guest_thread_create(fn, 0, 0, nullptr);
      ASSERT_NE(h, 0u) << "round " << round << " thread " << i;
      // The thread has not run yet, since the main thread still holds the lock. Closing the handle
      // must therefore not free the slot at once, only mark that nobody will ask for the thread
      // again.
      EXPECT_EQ(call_row("KERNEL32.dll", "CloseHandle", {h}), 1u);
    }
    tarn::native::GuestThreadTotals totals{};
    EXPECT_TRUE(wait_for([&] {
      tarn::native::guest_thread_totals(&totals);
      // The total keeps growing over the rounds: with 16 slots it is 16 after the first and 32
      // after the second.
      return totals.reaped == round * tarn::native::kGuestThreadSlots;
    }));
    // Every thread adds one, so a lost or doubled run would show in the sum.
    EXPECT_EQ(guest_read32(ran), round * tarn::native::kGuestThreadSlots);
  }
}

}  // namespace
