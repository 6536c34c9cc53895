// Host bodies reached from guest code, guest code run from host bodies, and
// the predicates and frames that decide between them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "guest_world.hpp"
#include "native_internal.hpp"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/engine.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"
#include "tarn/native/overrides.h"
#include "tarn/native/thunks.h"
#include "vexmill/x87_ops.h"
#include "ziz_testing/child.hpp"

namespace {

using namespace ziz::host;
using namespace tarn::native;

// Code sits two pages into the scratch area and data one page above it, so operands and counters
// written by a test never share a page with translated code. The first scratch address, kScratch,
// serves as the return address that ends a run.
constexpr std::uint32_t kCode = kScratch + 0x2000;
constexpr std::uint32_t kData = kScratch + 0x3000;

// In a single-process run bring_up repeats before each of these tests while statics such as the
// xor thunk and g_seen carry over, so a test clears the counters it reads.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override { bring_up(); }
};

// What a body saw of the boundary.
struct Seen {
  void* ctx = nullptr;
  // 99 is a depth none of these tests produce, so a body that never ran cannot pass for one that
  // ran at depth 0 or 1.
  std::uint64_t depth = 99;
  int calls = 0;
};
Seen g_seen;
// Only the address of this variable matters: it is the context pointer the thunk is bound to.
int g_xor_ctx;

// stdcall (a, b): EAX = a ^ b.
void xor_body(VexmCpu* cpu) {
  std::uint32_t esp = cpu->gpr[VEXM_ESP];
  cpu->gpr[VEXM_EAX] = guest_read32(esp + 4) ^ guest_read32(esp + 8);
  // A host body pops what the guest callee would have popped: 4 bytes of return address and 8 of
  // arguments. Leaving ESP alone would make the caller continue on a shifted stack.
  cpu->gpr[VEXM_ESP] = esp + 12;
  g_seen.ctx = x86_callback_ctx();
  g_seen.depth = x86_guest_call_depth();
  ++g_seen.calls;
}

std::uint32_t xor_thunk() {
  // The static binds the body once per process, so every test sees the same thunk address and can
  // compare against it.
  static std::uint32_t thunk = x86_native_callback(xor_body, "test", "xor_body", &g_xor_ctx);
  return thunk;
}

// A stack with a return address and two arguments.
VexmCpu cpu_calling(std::uint32_t a, std::uint32_t b, std::uint32_t ret) {
  VexmCpu cpu = fresh_cpu();
  push(cpu, b);
  push(cpu, a);
  push(cpu, ret);
  return cpu;
}

// push 5; push 3; call [slot]; add eax, 100; ret -- through the xor thunk.
VexmCpu call_through_an_import_slot() {
  // The slot holds the thunk's address, as a filled import table entry would, so the guest's
  // indirect call lands in the thunk window.
  guest_write32(kData, xor_thunk());
  Asm(kCode).push_imm(5).push_imm(3).call_mem(kData).bytes({0x83, 0xC0, 0x64}).ret().place();
  VexmCpu cpu = fresh_cpu();
  push(cpu, kScratch);
  g_seen = {};
  if (engine_call(kCode, &cpu) != 1) ADD_FAILURE() << "engine_call declined";
  return cpu;
}

// The guest pushes 5 and then 3, so a = 3 and b = 5; 3 ^ 5 = 6, and the add after the call makes
// 106. Depth is 1 in the body because the frame of engine_call is still open, and the context is
// null again once the body has returned.
TEST_F(Dispatch, AGuestCallThroughAnImportSlotRunsTheThunkBodyAndContinues) {
  std::uint64_t crossings = x86_crossings();
  VexmCpu cpu = call_through_an_import_slot();
  EXPECT_EQ(cpu.gpr[VEXM_EAX], 106u);
  EXPECT_EQ(cpu.gpr[VEXM_ESP], kStackTop - 0x100);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.ctx, &g_xor_ctx);
  EXPECT_EQ(g_seen.depth, 1u);
  EXPECT_EQ(x86_callback_ctx(), nullptr);
  EXPECT_EQ(x86_crossings(), crossings + 1);
  EXPECT_EQ(g_sample_ep, xor_thunk());
  EXPECT_EQ(g_cpu_current, &cpu);
}

// The setting is handed to bring_up, so the test uses a child process instead of the fixture. The
// child can report only through its exit code, hence one condition for result, stack and call
// count.
TEST(DispatchFromTheSliceLoop, WithoutInlineDispatchEveryBodyEndsASliceAndStillRuns) {
  ziz::testing::ChildResult r = ziz::testing::run_child([] {
    bring_up({"jit.inline_dispatch=false"});
    VexmCpu cpu = call_through_an_import_slot();
    return cpu.gpr[VEXM_EAX] == 106 && cpu.gpr[VEXM_ESP] == kStackTop - 0x100 && g_seen.calls == 1 ? 0 : 1;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// Thunks are 16 bytes apart, so offsets 0 to 15 belong to one thunk. Both thunks share a body and
// give 6 ^ 4 = 2; only the context pointer shows which of them ran.
TEST_F(Dispatch, AnyAddressInsideAThunkRunsThatThunk) {
  std::uint32_t t = xor_thunk();
  std::uint32_t next = x86_native_callback(xor_body, "test", "next", nullptr);
  struct Case {
    std::uint32_t addr;
    void* ctx;
  } cases[] = {{t, &g_xor_ctx}, {t + 1, &g_xor_ctx}, {t + 8, &g_xor_ctx}, {t + 15, &g_xor_ctx}, {next, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    // The return address only fills the word the body pops; x86_native_thunk_call runs the body
    // and the test never continues at 0xDEADBEEF.
    VexmCpu cpu = cpu_calling(6, 4, 0xDEADBEEF);
    g_seen = {};
    ASSERT_EQ(x86_native_thunk_call(c.addr, &cpu), 1);
    EXPECT_EQ(cpu.gpr[VEXM_EAX], 2u);
    EXPECT_EQ(g_seen.ctx, c.ctx);
  }
  VexmCpu cpu = fresh_cpu();
  // The first slot after the last bound thunk and an address outside the window both answer 0.
  EXPECT_EQ(x86_native_thunk_call(kThunkWindow + kThunkSize * x86_thunk_count(), &cpu), 0);
  EXPECT_EQ(x86_native_thunk_call(kCode, &cpu), 0);
}

// The override calls the guest body at the very address it replaces, which works only if
// interception lets that address through inside the override's own frame. The guest body returns
// its argument 0x77 and the caller adds 1, giving 0x78. The depth of at least 2 comes from
// engine_call plus the override's nested call.
TEST_F(Dispatch, AnOverrideRunsItsOwnGuestBodyOnceAndTheCallerContinues) {
  // The guest body at Hand.dll 0x10001000: count in kData+4, EAX = arg, ret 4.
  Asm(hand(kOwnBodyVa)).inc_mem(kData + 4).bytes({0x8B, 0x44, 0x24, 0x04}).ret_n(4).place();
  // Its caller: push 0x77; call body; add eax, 1; ret
  Asm(kCode).push_imm(0x77).call(hand(kOwnBodyVa)).bytes({0x83, 0xC0, 0x01}).ret().place();
  guest_write32(kData + 4, 0);
  g_own_body_calls = 0;
  VexmCpu cpu = fresh_cpu();
  push(cpu, kScratch);
  std::uint32_t esp = cpu.gpr[VEXM_ESP];
  ASSERT_EQ(engine_call(kCode, &cpu), 1);
  EXPECT_EQ(g_own_body_calls, 1);
  EXPECT_EQ(guest_read32(kData + 4), 1u);
  EXPECT_EQ(cpu.gpr[VEXM_EAX], 0x78u);
  EXPECT_EQ(cpu.gpr[VEXM_ESP], esp + 4);
  EXPECT_GE(x86_guest_call_deepest(), 2u);
}

int g_waiting_runs = 0;
// Pending at its first run, done at its second.
int trigger_done_at_second_run() { return ++g_waiting_runs >= 2; }

// A trigger armed on plain guest code that already ran translated (and
// chained from its caller) stops guest control there until it fires, and the
// guest's own code runs after it every time.
TEST_F(Dispatch, ATriggerOnCodeTranslatedBeforeArmingRunsUntilItFiresThenTheGuestCodeRuns) {
  const std::uint32_t callee = kCode + 0x400;
  Asm(callee).inc_mem(kData + 8).ret().place();
  // Three calls in one run cover the trigger's whole life: pending at the first, fired at the
  // second, gone at the third.
  Asm(kCode).call(callee).call(callee).call(callee).mov_eax(0x55).ret().place();
  guest_write32(kData + 8, 0);
  // ASSERT_EQ needs a function returning void, and a failed one leaves only this lambda, not the
  // test.
  auto run_caller = [] {
    VexmCpu cpu = fresh_cpu();
    push(cpu, kScratch);
    std::uint32_t esp = cpu.gpr[VEXM_ESP];
    ASSERT_EQ(engine_call(kCode, &cpu), 1);
    EXPECT_EQ(cpu.gpr[VEXM_EAX], 0x55u);
    EXPECT_EQ(cpu.gpr[VEXM_ESP], esp + 4);
  };
  // This run comes before arming so that caller and callee are already translated; arming then has
  // to take effect on existing translations. The counter goes 3, 6, 9 over the three runs.
  run_caller();
  ASSERT_EQ(guest_read32(kData + 8), 3u);
  x86_at_first_call(callee, trigger_done_at_second_run, "the plain callee");
  run_caller();
  EXPECT_EQ(g_waiting_runs, 2) << "pending at the first call, fired at the second, never again";
  EXPECT_EQ(guest_read32(kData + 8), 6u) << "the guest code ran after the trigger at every call";
  run_caller();
  EXPECT_EQ(g_waiting_runs, 2);
  EXPECT_EQ(guest_read32(kData + 8), 9u);
}

TEST_F(Dispatch, AHostToGuestCallOfAHostBodyRunsItWithoutTheEngine) {
  struct Case {
    const char* name;
    std::uint32_t entry;
    std::uint32_t arg_bytes;
    std::uint32_t eax;
  } cases[] = {
      {"a thunk", xor_thunk(), 8, 0x3 ^ 0x5},
      {"an override", hand(kCountingVa), 0, 0xDD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VexmCpu cpu = fresh_cpu();
    push(cpu, 5);
    push(cpu, 3);
    std::uint32_t esp = cpu.gpr[VEXM_ESP];
    g_seen = {};
    ASSERT_EQ(x86_guest_call_args(&cpu, c.entry, c.arg_bytes), 1);
    EXPECT_EQ(cpu.gpr[VEXM_EAX], c.eax);
    // The call pushes its own return address, so ESP rises by the argument bytes alone: for the
    // thunk, 4 down and 12 up is 8. The override takes no arguments and leaves both pushed words
    // in place.
    EXPECT_EQ(cpu.gpr[VEXM_ESP], esp + c.arg_bytes);
    // Only xor_body records into g_seen. Depth 0 shows that no guest call frame was opened for a
    // host body called from the host.
    if (c.entry == xor_thunk()) {
      EXPECT_EQ(g_seen.depth, 0u);
    }
  }
}

// stdcall (a, b, c): EAX = a + b + c; ret 12.
constexpr std::uint8_t kAdd3[] = {0x8B, 0x44, 0x24, 0x04, 0x03, 0x44, 0x24, 0x08,
                                  0x03, 0x44, 0x24, 0x0C, 0xC2, 0x0C, 0x00};

TEST_F(Dispatch, AHostToGuestCallKeepsTheCalleesStackContract) {
  Asm a(kCode);
  for (std::uint8_t b : kAdd3) a.bytes({b});
  a.place();
  auto call = [](std::uint32_t arg_bytes) {
    VexmCpu cpu = fresh_cpu();
    push(cpu, 30);
    push(cpu, 20);
    push(cpu, 10);
    x86_guest_call_args(&cpu, kCode, arg_bytes);
    return cpu.gpr[VEXM_EAX];
  };
  // The callee ends in ret 12 whatever the caller declares. With 12 declared, 10 + 20 + 30 gives
  // 60; with 0 declared, ESP ends 12 bytes above the expected 0x2633fef4, and the call aborts
  // rather than carry on with a wrong stack.
  EXPECT_EQ(call(12), 60u);
  EXPECT_EXIT(call(0), ::testing::KilledBySignal(SIGABRT),
              "x86_guest_call: 0x26302000 \\(\\?\\) violated its stack contract: ESP 2633fef4 -> 2633ff00, expected "
              "2633fef4 after popping 0 argument byte\\(s\\).*host caller");
}

// The result is a 64-bit integer in EDX:EAX, truncated toward zero, so -2.9 gives -2, or
// FFFFFFFF:FFFFFFFE. NaN gives the x87 integer indefinite, 80000000:00000000.
TEST_F(Dispatch, ATranslatedCallToTheInImageFtol2ConvertsAndPopsOneRegister) {
  struct Case {
    double value;
    std::uint32_t edx, eax;
  } cases[] = {
      {2.9, 0, 2},
      {-2.9, 0xFFFFFFFF, 0xFFFFFFFE},
      {1099511627776.0, 0x100, 0},  // 2^40
      {std::numeric_limits<double>::quiet_NaN(), 0x80000000, 0},
  };
  std::uint32_t ftol2 = 0;
  char err[256];
  ASSERT_EQ(x86_override_resolve_check("Brum2.exe", 0x0067217C, &ftol2, err, sizeof err), 0) << err;
  // fld1; fld qword [kData]; call _ftol2; ret
  Asm(kCode).bytes({0xD9, 0xE8}).fld_m64(kData).call(ftol2).ret().place();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The code is placed once and only its operand changes, so later cases can reuse the
    // translation with a new value.
    guest_write_bytes(kData, &c.value, sizeof c.value);
    VexmCpu cpu = fresh_cpu();
    push(cpu, kScratch);
    ASSERT_EQ(engine_call(kCode, &cpu), 1);
    EXPECT_EQ(cpu.gpr[VEXM_EDX], c.edx);
    EXPECT_EQ(cpu.gpr[VEXM_EAX], c.eax);
    // The fld1 before the operand leaves 1.0 underneath. Finding it alone on top afterwards proves
    // that exactly one register was popped.
    EXPECT_EQ(vexm_x87_depth(&cpu.x87), 1);
    long double st0 = 0;
    ASSERT_EQ(vexm_x87_get(&cpu.x87, 0, &st0), 1);
    EXPECT_EQ(st0, 1.0L);
  }
}

// Thunks are recognised by range, so an unbound slot counts too, while an override is recognised
// only at its exact first byte. An override whose own entry is the current frame's answers 0,
// which lets its guest body run.
TEST_F(Dispatch, TheHostBodyPredicatesAnswerByRangeFrameAndOverride) {
  std::uint32_t thunk = xor_thunk();
  std::uint32_t ov = hand(kCountingVa);
  struct Case {
    const char* name;
    std::uint32_t eip, entry;
    int body_at;
  } cases[] = {
      {"the return page", 0x00080000, 0, 0},
      {"a bound thunk", thunk, 0, 1},
      {"an unbound thunk slot", 0x000C7FF0, 0, 1},  // the whole window; dispatch stops there
      {"past the window", 0x000C8000, 0, 0},
      {"the last low page", 0x000CFFFF, 0, 0},
      {"an override", ov, 0, 1},
      {"an override inside its own frame", ov, ov, 0},
      {"an override's second byte", ov + 1, 0, 0},
      {"ordinary guest code", kCode, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(x86_engine_host_body_at(c.eip, c.entry), c.body_at);
  }

  // The intercept callback, with a frame whose call has or has not returned.
  X86GuestCallFrame frame{nullptr, nullptr, ov, kData, kStackTop - 0x200, 1};
  // The frame is that of the override, returning to kData with ESP recorded as kStackTop - 0x200.
  // Reaching kData counts as the return only once ESP is above that mark, as at kStackTop - 0x1FC;
  // at the mark itself the call is still inside.
  struct Ask {
    const char* name;
    std::uint32_t eip, esp;
    const X86GuestCallFrame* frame;
    int intercepts;
  } asks[] = {
      {"the return page", 0x00080000, 0, nullptr, 1},
      {"a thunk", thunk, 0, nullptr, 1},
      {"the frame's return, returned", kData, kStackTop - 0x1FC, &frame, 1},
      {"the frame's return, still inside", kData, kStackTop - 0x200, &frame, 0},
      {"an override", ov, 0, nullptr, 1},
      {"an override in its own frame", ov, 0, &frame, 0},
      {"ordinary guest code", kCode, 0, &frame, 0},
  };
  for (const Ask& a : asks) {
    SCOPED_TRACE(a.name);
    VexmCpu cpu = fresh_cpu(a.esp);
    cpu.eip = a.eip;
    EXPECT_EQ(x86_engine_jit_intercept(&cpu, nullptr, const_cast<X86GuestCallFrame*>(a.frame)), a.intercepts);
  }
  EXPECT_EQ(x86_engine_jit_boundary(ov, nullptr), 1);
  EXPECT_EQ(x86_engine_jit_boundary(kCode, nullptr), 0);
  EXPECT_EQ(x86_engine_jit_run_stop(&frame), kData);
  EXPECT_EQ(x86_engine_jit_run_stop(nullptr), 0u);
}

TEST_F(Dispatch, ATransferPastTheLastThunkStopsTheRunNamingTheAddress) {
  // 0x000C7FF0 is the last slot of the window, which ends at 0x000C8000. The range predicate stops
  // translated code there, and dispatch then finds no thunk bound to it.
  Asm(kCode).call(0x000C7FF0).ret().place();
  VexmCpu cpu = fresh_cpu();
  push(cpu, kScratch);
  EXPECT_EXIT(engine_call(kCode, &cpu), ::testing::KilledBySignal(SIGABRT),
              "x86_dispatch: 0x000c7ff0 lies in the native thunk window past its [0-9]+ bound thunk\\(s\\)");
}

TEST_F(Dispatch, AFramePoppedOutOfOrderAbortsNamingBoth) {
  // Frames form a chain that must be popped innermost first. The lambda runs only in the process
  // EXPECT_EXIT forks, so the frames it pushes never reach the parent's chain.
  auto pop_outer_first = [] {
    VexmCpu cpu = fresh_cpu();
    X86GuestCallFrame outer, inner;
    x86_guest_call_push(&outer, &cpu, 0x1111, 0, 0);
    x86_guest_call_push(&inner, &cpu, 0x2222, 0, 0);
    x86_guest_call_pop(&outer);
  };
  EXPECT_EXIT(pop_outer_first(), ::testing::KilledBySignal(SIGABRT),
              "the guest call frame of 0x00001111 ended while the frame of 0x00002222 is the innermost one");
}

TEST_F(Dispatch, ModuleNamesAreMemoisedByTheAddressOfTheirText) {
  static ModuleNameMemo memo;
  // Two arrays are used because equal string literals may be merged into one address. The same
  // text at two addresses must give two entries, and a second put at one address replaces the
  // first.
  static char one[] = "Same.dll";
  static char two[] = "Same.dll";
  X86Module a{}, b{};
  EXPECT_EQ(module_name_memo_get(&memo, one), nullptr);
  module_name_memo_put(&memo, one, &a);
  module_name_memo_put(&memo, two, &b);
  EXPECT_EQ(module_name_memo_get(&memo, one), &a);
  EXPECT_EQ(module_name_memo_get(&memo, two), &b);
  module_name_memo_put(&memo, one, &b);
  EXPECT_EQ(module_name_memo_get(&memo, one), &b);
}

// Memory is up but the overrides are not resolved, so dispatch cannot yet tell a host body from
// guest code and must abort. The child's return 0 is reached only if it does not.
TEST(DispatchBeforeResolution, GuestCodeBeforeTheOverridePassIsRefused) {
  ziz::testing::ChildResult r = ziz::testing::run_child([] {
    bring_up_memory();
    VexmCpu cpu = fresh_cpu();
    x86_dispatch(&cpu, kCode);
    return 0;
  });
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_NE(r.err.find("x86_native_call_at: guest code is running before x86_overrides_resolve(); "), std::string::npos)
      << r.err;
}

TEST(DispatchWithoutEngine, AnAddressNothingCanRunIsReportedWithItsModuleAndCaller) {
  ziz::testing::ChildResult r = ziz::testing::run_child([] {
    bring_up_memory();
    x86_overrides_resolve();
    VexmCpu cpu = fresh_cpu();
    // The word at ESP is taken as the origin of the transfer and named in the report. Hand.dll is
    // mapped 0x16400000 above its guest addresses, so 0x10000123 appears as 0x26400123.
    push(cpu, hand(0x10000123));
    x86_dispatch(&cpu, hand(0x10000456));
    return 0;
  });
  EXPECT_EQ(r.signal, SIGABRT);
  for (const char* line : {"x86_dispatch: no executable guest body at 0x26400456",
                           "  mapped 0x26400456 is in Hand.dll (guest 0x10000456)",
                           "  dispatched from 0x26400123, inside Hand.dll (guest 0x10000123) but not at a body this "
                           "host can name",
                           "*** vexmill declined a mapped guest dispatch target.", "    Hand.dll           0x10000456",
                           "*** dispatch cannot continue"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
}

}  // namespace
