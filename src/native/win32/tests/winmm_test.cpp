// WINMM timers: refusals, one-shot and periodic firing from pump points,
// lateness, the rule that a callback runs no other timer inside it, the
// next-due slice, and the host-to-guest calls that run the callbacks.
#include <gtest/gtest.h>

#include <csetjmp>
#include <string>

#include "guest_threads.hpp"
#include "host_rows.hpp"
#include "tarn/d3d8/ziv.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/threads.h"
#include "tarn/native/winmm.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::host;

constexpr std::uint32_t kPeriodic = 1;

std::uint32_t winmm(const char* row, std::initializer_list<std::uint32_t> args) {
  return call_row("WINMM.dll", row, args);
}

// A timer callback (stdcall, five arguments) that counts its calls in cell
// and keeps its first argument, the timer id, in cell + 4.
std::uint32_t counting_callback(std::uint32_t cell) {
  Asm a(scratch_alloc(64));
  a.inc_mem(cell).bytes({0x8B, 0x44, 0x24, 0x04}).bytes({0xA3}).imm32(cell + 4).ret_n(20);
  return a.place();
}

TEST(Winmm, TimeSetEventRefusesWhatItCannotRun) {
  bring_up_threads();
  std::uint32_t cell = scratch_alloc(8);
  std::uint32_t cb = counting_callback(cell);
  struct Case {
    const char* name;
    std::uint32_t callback, flags;
    const char* says;
  } cases[] = {
      {"event set form", cb, 0x10, "winmm: timeSetEvent with callback type 0x10 -- this host implements the FUNCTION"},
      {"event pulse form", cb, 0x21, "winmm: timeSetEvent with callback type 0x20"},
      {"no callback", 0, kPeriodic, nullptr},
  };
  for (const Case& c : cases) {
    ziz::testing::CaptureLog log;
    EXPECT_EQ(winmm("timeSetEvent", {10, 0, c.callback, 0, c.flags}), 0u) << c.name;
    if (c.says) {
      EXPECT_NE(log.all().find(c.says), std::string::npos) << c.name << "\n" << log.all();
    }
  }
  for (std::uint32_t id = 1; id <= 16; ++id) EXPECT_EQ(winmm("timeSetEvent", {1000, 0, cb, 0, 0}), id);
  ziz::testing::CaptureLog log;
  EXPECT_EQ(winmm("timeSetEvent", {1000, 0, cb, 0, 0}), 0u);
  EXPECT_NE(log.all().find("winmm: all 16 timer slots are live; timeSetEvent fails"), std::string::npos);
  for (std::uint32_t id : {0u, 17u}) EXPECT_EQ(winmm("timeKillEvent", {id}), 97u) << id;
  EXPECT_EQ(winmm("timeKillEvent", {16}), 0u);
  EXPECT_EQ(winmm("timeKillEvent", {16}), 97u);
  EXPECT_EQ(winmm("timeBeginPeriod", {1}), 0u);
  EXPECT_EQ(winmm("timeEndPeriod", {1}), 0u);
}

TEST(Winmm, OneShotFiresOnceAndThenIsGone) {
  bring_up_threads();
  std::uint32_t cell = scratch_alloc(8);
  double t0 = tarn::native::guest_clock_now_s();
  std::uint32_t id = winmm("timeSetEvent", {0, 0, counting_callback(cell), 0, 0});
  double t1 = tarn::native::guest_clock_now_s();
  ASSERT_NE(id, 0u);
  // Set somewhere in [t0, t1], however long the call took.
  double due = winmm_earliest_due_s();
  EXPECT_GE(due, t0 + 0.001) << "a delay of 0 is kept as 1 ms";
  EXPECT_LE(due, t1 + 0.001);
  winmm_timers_pump_at(due - 0.0001);
  EXPECT_EQ(guest_read32(cell), 0u) << "not yet due";
  winmm_timers_pump_at(due);
  winmm_timers_pump_at(due + 1.0);
  EXPECT_EQ(guest_read32(cell), 1u);
  EXPECT_EQ(guest_read32(cell + 4), id);
  EXPECT_EQ(winmm("timeKillEvent", {id}), 97u);
  EXPECT_EQ(winmm_next_due_ms(500), 500u);
}

TEST(Winmm, PeriodicTimerFiresOncePerPumpAndReportsItsLateness) {
  bring_up_threads();
  std::uint32_t cell = scratch_alloc(8);
  std::uint32_t id = winmm("timeSetEvent", {10, 0, counting_callback(cell), 0, kPeriodic});
  const double t0 = winmm_earliest_due_s() - 0.010;  // when it was set
  // Clock reads about every 50 ms: each finds the timer about 40 ms late.
  for (int k = 1; k <= 4; ++k) winmm_timers_pump_at(t0 + 0.0505 * k);
  EXPECT_EQ(guest_read32(cell), 4u);
  std::uint32_t never = winmm("timeSetEvent", {60000, 0, counting_callback(scratch_alloc(8)), 0, 0});
  ziz::testing::CaptureLog log;
  winmm_report();
  std::string all = log.all();
  EXPECT_NE(all.find("  winmm: 4 timer callback(s) run from 4 pump(s), 2 timer(s) still live\n"), std::string::npos)
      << all;
  EXPECT_NE(all.find("         average lateness 40 ms -- these run at the POLL interval"), std::string::npos) << all;
  EXPECT_NE(all.find("         timer " + std::to_string(never) + " (60000 ms) has NEVER fired"), std::string::npos)
      << all;
  EXPECT_EQ(all.find("timer " + std::to_string(id) + " (10 ms) has NEVER"), std::string::npos) << all;
}

TEST(Winmm, NextDueRoundsUpSoNoSliceIsZeroWhileATimerIsAhead) {
  bring_up_threads();
  EXPECT_EQ(winmm_next_due_ms(250), 250u) << "no timer";
  winmm("timeSetEvent", {1, 0, counting_callback(scratch_alloc(8)), 0, 0});
  winmm("timeSetEvent", {5000, 0, counting_callback(scratch_alloc(8)), 0, 0});
  const double due = winmm_earliest_due_s();
  EXPECT_LT(due, tarn::native::guest_clock_now_s() + 0.002) << "the earliest counts";
  struct Case {
    const char* name;
    double ahead_s;
    std::uint32_t want;
  } cases[] = {
      {"less than a millisecond ahead still waits one", 0.0004, 1},
      {"one and a bit", 0.0012, 2},
      {"due", 0, 0},
      {"past", -0.5, 0},
      {"capped", 0.3, 250},
  };
  for (const Case& c : cases) EXPECT_EQ(winmm_next_due_ms_at(due - c.ahead_s, 250), c.want) << c.name;
  winmm_timers_pump_at(due + 0.5);
  EXPECT_EQ(winmm_next_due_ms_at(due + 0.5, 250), 250u) << "the 5000 ms timer is left, capped";
}

TEST(Winmm, CallbackThatSleepsRunsNoOtherTimerInsideIt) {
  bring_up_threads();
  std::uint32_t later = scratch_alloc(8);
  std::uint32_t seen = guest_cell();
  Asm a(scratch_alloc(64));
  emit_call(a, import_thunk("KERNEL32.dll", "Sleep"), {1});
  std::uint32_t sleeper = a.bytes({0xA1}).imm32(later).bytes({0xA3}).imm32(seen).ret_n(20).place();
  winmm("timeSetEvent", {1, 0, sleeper, 0, 0});
  winmm("timeSetEvent", {1, 0, counting_callback(later), 0, 0});
  winmm_timers_pump_at(tarn::native::guest_clock_now_s() + 0.01);  // both due
  EXPECT_EQ(guest_read32(seen), 0u) << "the second timer fired inside the first";
  EXPECT_EQ(guest_read32(later), 1u) << "the second timer fired in the same pass, after the first";
}

TEST(Winmm, InfiniteWaitReturnsOnAnEventItsCallbackSets) {
  bring_up_threads();
  std::uint32_t e = call_row("KERNEL32.dll", "CreateEventA", {0, 0, 0, 0});
  Asm a(scratch_alloc(64));
  emit_call(a, import_thunk("KERNEL32.dll", "SetEvent"), {e});
  std::uint32_t setter = a.ret_n(20).place();
  ASSERT_NE(winmm("timeSetEvent", {40, 0, setter, 0, 0}), 0u);
  EXPECT_EQ(call_row("KERNEL32.dll", "WaitForSingleObject", {e, tarn::native::kInfiniteMs}), 0u);
}

// The host-to-guest calls behind the callbacks: stack contract per
// convention, this in ECX, and a nested call 8 KiB below the outer one.
TEST(ZivCalls, ConventionsAndNesting) {
  bring_up_threads();
  std::uint32_t esp_cell = guest_cell();
  // cdecl: EAX = arg0 - arg1; the caller cleans.
  std::uint32_t sub = Asm(scratch_alloc(32)).bytes({0x8B, 0x44, 0x24, 0x04, 0x2B, 0x44, 0x24, 0x08}).ret().place();
  // thiscall: EAX = ECX + arg0; pops one argument.
  std::uint32_t add_this = Asm(scratch_alloc(32)).bytes({0x8B, 0x44, 0x24, 0x04, 0x01, 0xC8}).ret_n(4).place();
  const std::uint32_t two[2] = {50, 8};
  EXPECT_EQ(ziv_call_cdecl(sub, two, 2), 42u);
  EXPECT_EQ(ziv_call_this(add_this, 40, two + 1, 1), 48u);

  // The outer guest function calls a host body that calls guest code again;
  // both record their ESP.
  static std::uint32_t s_inner_fn, s_inner_cell;
  s_inner_cell = scratch_alloc(4);
  s_inner_fn = Asm(scratch_alloc(32)).bytes({0x89, 0x25}).imm32(s_inner_cell).ret_n(4).place();
  std::uint32_t nest = host_call(
      [](VexmCpu*) -> std::uint32_t {
        const std::uint32_t one[1] = {7};
        return ziv_call_stdcall(s_inner_fn, one, 1);
      },
      0, "nest");
  Asm outer(scratch_alloc(64));
  outer.bytes({0x89, 0x25}).imm32(esp_cell).call(nest).ret_n(8);
  const std::uint32_t args[2] = {1, 2};
  ziv_call_stdcall(outer.place(), args, 2);
  // Outer ESP is at its return address; the inner call's arguments start
  // 8 KiB below the outer's, and its ESP is one word lower again.
  std::uint32_t outer_args = guest_read32(esp_cell) + 4;
  EXPECT_EQ(outer_args - (guest_read32(s_inner_cell) + 4), kZivNestGap + 4);
}

// A guest longjmp out of a callback abandons its host-to-guest call without
// returning through it: the next call must get that stack back, and calls
// nested past the stack's size stop the run instead of running into the heap.
TEST(ZivCalls, AnAbandonedCallGivesItsStackBack) {
  bring_up_threads();
  static jmp_buf s_back;
  std::uint32_t cell = scratch_alloc(4);
  std::uint32_t escape = host_call([](VexmCpu*) -> std::uint32_t { longjmp(s_back, 1); }, 0, "escape");
  std::uint32_t abandoned = Asm(scratch_alloc(32)).bytes({0x89, 0x25}).imm32(cell).call(escape).ret_n(4).place();
  std::uint32_t plain = Asm(scratch_alloc(32)).bytes({0x89, 0x25}).imm32(cell).ret_n(4).place();
  const std::uint32_t one[1] = {7};
  X86GuestCallFrame* outside = tarn::native::x86_guest_call_top();
  for (int i = 0; i < 40; ++i) {
    if (setjmp(s_back) == 0) ziv_call_stdcall(abandoned, one, 1);
    tarn::native::x86_guest_call_restore(outside);  // what the guest's longjmp does to the frames
  }
  std::uint32_t abandoned_esp = guest_read32(cell);
  ziv_call_stdcall(plain, one, 1);
  EXPECT_EQ(guest_read32(cell), abandoned_esp);
}

TEST(ZivCalls, NestingPastTheStackStopsTheRun) {
  bring_up_threads();
  static std::uint32_t s_again;
  std::uint32_t recurse = host_call(
      [](VexmCpu*) -> std::uint32_t {
        const std::uint32_t none[1] = {0};
        return ziv_call_stdcall(s_again, none, 1);
      },
      0, "recurse");
  s_again = Asm(scratch_alloc(32)).call(recurse).ret_n(4).place();
  const std::uint32_t none[1] = {0};
  EXPECT_DEATH(ziv_call_stdcall(s_again, none, 1), "nest too deep for their 256 KiB stack");
}

TEST(ZivCalls, CalleeThatPopsWrongStopsTheRun) {
  bring_up_threads();
  std::uint32_t wrong = Asm(scratch_alloc(16)).ret().place();
  const std::uint32_t one[1] = {1};
  EXPECT_DEATH(ziv_call_stdcall(wrong, one, 1), "violated its stack contract");
}

}  // namespace
