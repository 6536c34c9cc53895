// JIT leaves and the import fast path: leaves completing and declining at
// translated call sites, the executable's _ftol2 converted in place, import
// stubs rebound after translation, the leaf that runs guest code, leaves
// switched off, and the fast handlers' answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "guest_threads.hpp"
#include "host_rows.hpp"
#include "tarn/d3d8/ziv.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/engine.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/host_imports.h"
#include "tarn/native/leaves.h"
#include "tarn/native/threads.h"
#include "tarn/native/thunks.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::host;

constexpr std::uint32_t kCompletingVa = 0x10008000;  // its leaf answers EAX = 0x77
constexpr std::uint32_t kDecliningVa = 0x10009000;   // its leaf declines; the override answers 0xDD
// Its leaf calls back into guest code, which has to stop the run.
constexpr std::uint32_t kGuestCallingVa = 0x1000A000;
// The same two called in the lean form: it answers EAX = 0x66; it runs guest code.
constexpr std::uint32_t kLeanVa = 0x1000B000;
constexpr std::uint32_t kLeanGuestCallingVa = 0x1000C000;

// Counts runs of override_body, which shows whether a call ended in a leaf or went on to the
// override. Nothing here sets it back to 0, and both tests that read it expect to start from 0.
int g_override_runs = 0;

void override_body(VexmCpu* cpu) {
  ++g_override_runs;
  cpu->gpr[VEXM_EAX] = 0xDD;
  // Pops the return address, as the guest's own RET would. A body that leaves this out returns
  // with the stack 4 bytes off.
  cpu->gpr[VEXM_ESP] += 4;
}

// Returning 1 says that the call is finished, so the leaf must already have set the result and
// popped the return address itself.
int completing_leaf(VexmCpu* cpu) {
  cpu->gpr[VEXM_EAX] = 0x77;
  cpu->gpr[VEXM_ESP] += 4;
  return 1;
}

// Returning 0 hands the call on to dispatch, so a declining leaf must leave the CPU state as it
// found it.
int declining_leaf(VexmCpu*) { return 0; }

int guest_calling_leaf(VexmCpu*) {
  // No arguments are passed. The array has one element because C++ has no arrays of length zero.
  std::uint32_t none[1] = {0};
  ziv_call_stdcall(kScratch, none, 0);
  return 1;
}

// What it changes agrees with its registration below, which gives 1 << VEXM_EAX and 4: it writes
// EAX and moves ESP by 4.
int lean_leaf(VexmCpu* cpu) {
  cpu->gpr[VEXM_EAX] = 0x66;
  cpu->gpr[VEXM_ESP] += 4;
  return 1;
}

// Adding up the results is a way to make these calls during static initialisation, before main.
// C++ does not fix the order in which the operands are evaluated, so an override and its leaf must
// be accepted in either order.
[[maybe_unused]] const int g_registered =
    x86_register_override(kHand, kCompletingVa, override_body) +
    x86_register_override_leaf(kHand, kCompletingVa, completing_leaf) +
    x86_register_override(kHand, kDecliningVa, override_body) +
    x86_register_override_leaf(kHand, kDecliningVa, declining_leaf) +
    x86_register_override(kHand, kGuestCallingVa, override_body) +
    x86_register_override_leaf(kHand, kGuestCallingVa, guest_calling_leaf) +
    x86_register_override(kHand, kLeanVa, override_body) +
    x86_register_lean_override_leaf(kHand, kLeanVa, lean_leaf, LeanLeaf{0, 1 << VEXM_EAX, 4}) +
    x86_register_override(kHand, kLeanGuestCallingVa, override_body) +
    x86_register_lean_override_leaf(kHand, kLeanGuestCallingVa, guest_calling_leaf, LeanLeaf{0, 1 << VEXM_EAX, 4});

// Guest code that calls target once and returns its EAX.
std::uint32_t call_once(std::uint32_t target) {
  // New code goes to a new address on each call, so the call site is translated afresh and not
  // reused from an earlier test step.
  std::uint32_t code = Asm(scratch_alloc(32)).call(target).ret().place();
  VexmCpu cpu = fresh_cpu();
  push(cpu, kScratch);
  tarn::native::engine_call(code, &cpu);
  return cpu.gpr[VEXM_EAX];
}

std::string leaves_report() {
  ziz::testing::CaptureLog log;
  x86_override_leaves_report();
  return log.all();
}

// _ftol2 of the value, called from translated code: EDX:EAX.
std::uint64_t ftol2_of(double value) {
  std::uint32_t x = scratch_alloc(8);
  guest_write_bytes(x, &value, 8);
  // _ftol2 takes its argument on the x87 stack and not in memory, so the value is loaded with FLD
  // just before the call.
  std::uint32_t code = Asm(scratch_alloc(32)).fld_m64(x).call(0x0067217C).ret().place();
  VexmCpu cpu = fresh_cpu();
  push(cpu, kScratch);
  tarn::native::engine_call(code, &cpu);
  return (std::uint64_t{cpu.gpr[VEXM_EDX]} << 32) | cpu.gpr[VEXM_EAX];
}

TEST(JitLeaves, LeavesCompleteOrDeclineAtTranslatedCallSites) {
  bring_up_threads();
  EXPECT_EQ(call_once(hand(kCompletingVa)), 0x77u);
  // The counter shows the route each call took: still 0 after a completed leaf, 1 after the
  // declined one, and still 1 after the lean leaf.
  EXPECT_EQ(g_override_runs, 0);
  EXPECT_EQ(call_once(hand(kDecliningVa)), 0xDDu) << "the override ran through dispatch";
  EXPECT_EQ(g_override_runs, 1);
  EXPECT_EQ(call_once(hand(kLeanVa)), 0x66u) << "the lean form";
  EXPECT_EQ(g_override_runs, 1);
  // The conversion cuts towards zero, so -2.9 gives -2 and not -3. As a 64-bit value that also
  // needs EDX to be all ones.
  EXPECT_EQ(ftol2_of(-2.9), static_cast<std::uint64_t>(-2));
  // The value is 2 to the power 40, so EAX is 0 and EDX is 0x100. A conversion that filled just
  // the low half would give 0.
  EXPECT_EQ(ftol2_of(1099511627776.0), 0x10000000000ull);
  // The report reads "completed of offered". The two conversions above give 2 of 2, the declining
  // leaf 0 of 1, and leaves that no call reached 0 of 0.
  std::string report = leaves_report();
  // Registration order across files is not fixed; each entry is checked.
  for (const char* part : {"OVERRIDE LEAVES: 14 registered, installed on 1 JIT engine(s); calls completed in place of "
                           "calls offered: ",
                           "Brum2.exe!0x0067217c 2 of 2", "Hand.dll!0x10008000 1 of 1", "Hand.dll!0x10009000 0 of 1",
                           "Hand.dll!0x1000a000 0 of 0", "Hand.dll!0x1000b000 1 of 1", "dorUZOduv.dll!0x10019520 0 of 0",
                           "dorUZOduv.dll!0x1001b540 0 of 0", "devAZEz.dll!0x10047470 0 of 0",
                           "devAZEz.dll!0x10047570 0 of 0", "devAZEz.dll!0x100478e0 0 of 0",
                           "Brum2.exe!0x005840a0 0 of 0"}) {
    EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
  }
}

TEST(JitLeaves, LeavesOffSendEveryCallThroughDispatch) {
  bring_up_threads({"jit.leaves=0"});
  // With leaves on, this address answers 0x77. Getting 0xDD shows that the override body ran
  // instead.
  EXPECT_EQ(call_once(hand(kCompletingVa)), 0xDDu);
  EXPECT_EQ(ftol2_of(2.9), 2u) << "the _ftol2 override runs as a body";
  // One run, from the first call: the _ftol2 override has a body of its own that does not touch
  // this counter.
  EXPECT_EQ(g_override_runs, 1);
  std::string report = leaves_report();
  EXPECT_NE(report.find("installed on 0 JIT engine(s); calls completed in place of calls offered:"), std::string::npos)
      << report;
  EXPECT_NE(report.find("Brum2.exe!0x0067217c 0 of 0"), std::string::npos) << report;
}

TEST(JitLeaves, StackCheckKeepsLeavesOff) {
  // Set before bring-up, so the variable is in place when the engine starts. It stays set for the
  // rest of the process.
  setenv("TARN_STACKCHECK", "1", 1);
  bring_up_threads();
  EXPECT_NE(leaves_report().find("installed on 0 JIT engine(s)"), std::string::npos);
}

TEST(JitLeaves, GuestCodeInsideALeafStopsTheRunNamingIt) {
  bring_up_threads();
  // The death test runs the call in a child process, so the test process survives to try the lean
  // form as well.
  EXPECT_DEATH(call_once(hand(kGuestCallingVa)),
               "\\*\\*\\* the JIT leaf for Hand.dll!0x1000a000 called guest code. A leaf runs inside the translated "
               "block that called it");
  EXPECT_DEATH(call_once(hand(kLeanGuestCallingVa)), "\\*\\*\\* the JIT leaf for Hand.dll!0x1000c000 called guest code")
      << "the lean form";
}

TEST(JitLeaves, RegistrationMistakesStopTheProcess) {
  bring_up_threads();
  // The static initialiser above already gave this address a leaf, so a single further
  // registration is enough to be refused.
  EXPECT_DEATH(x86_register_override_leaf(kHand, kCompletingVa, completing_leaf),
               "x86_register_override_leaf: Hand.dll 0x10008000 registered twice; not continuing.");
  EXPECT_DEATH(x86_register_thunk_leaf(0x000C7FF0), "x86_register_thunk_leaf: 0x000c7ff0 is no bound thunk");
  auto fill = [] {
    // Tries 16 new addresses, 0x10000100 to 0x1000013C. With 14 leaves already in place, two more
    // fit and the third, 0x10000108, is refused; the pattern accepts any address in the range, so
    // that number may change.
    for (std::uint32_t va = 0x10000100; va < 0x10000100 + 16 * 4; va += 4) {
      x86_register_override_leaf(kHand, va, completing_leaf);
    }
  };
  // The program's own leaves hold some of the slots already.
  EXPECT_DEATH(fill(), "the table holds 16 and is full; Hand.dll 0x100001[0-3][0-9a-f] has no leaf");
}

TEST(FastPath, QueryPerformanceCounterGetsNoLeafButTheFastPathAndLeafSafeImportsComplete) {
  bring_up_threads();
  std::uint32_t qpc = import_thunk("KERNEL32.dll", "QueryPerformanceCounter");
  std::uint32_t qpf = import_thunk("KERNEL32.dll", "QueryPerformanceFrequency");
  // The two imports take different routes from the same translated code: the counter has no leaf
  // and goes through dispatch to its fast handler, while the frequency is leaf-safe and completes
  // at the call site.
  EXPECT_EQ(x86_override_leaf_at(qpc, nullptr), nullptr);
  EXPECT_EQ(tarn::native::x86_import_fastpath_leaf_safe(qpc), 0);
  EXPECT_NE(x86_override_leaf_at(qpf, nullptr), nullptr);
  // Room for two 64-bit results: the frequency in the first 8 bytes, the counter in the last 8.
  std::uint32_t out = scratch_alloc(16);
  Asm a(scratch_alloc(64));
  emit_call(a, qpf, {out});
  emit_call(a, qpc, {out + 8});
  std::uint32_t code = a.ret().place();
  // Three passes over one piece of code give the 3 completed calls in the report. The counter
  // calls add nothing to it, which is why it names a single thunk.
  for (int i = 0; i < 3; ++i) {
    VexmCpu cpu = fresh_cpu();
    push(cpu, kScratch);
    tarn::native::engine_call(code, &cpu);
    EXPECT_EQ(cpu.gpr[VEXM_EAX], 1u);
  }
  EXPECT_EQ(guest_read32(out), 1000000000u);
  EXPECT_EQ(guest_read32(out + 4), 0u);
  // The two halves are combined because either may be 0 by itself; only a counter that was never
  // written, or is 0 as a whole, fails.
  EXPECT_NE(guest_read32(out + 8) | guest_read32(out + 12), 0u);
  std::string report = leaves_report();
  EXPECT_NE(report.find("THUNK LEAVES: 0 registered plus the leaf-safe fast-path imports; 3 call(s) completed in place "
                        "across 1 thunk(s), busiest: KERNEL32.dll!QueryPerformanceFrequency 3\n"),
            std::string::npos)
      << report;
}

TEST(FastPath, ImportStubRetargetedAfterTranslationDeclinesToTheNewTarget) {
  bring_up_threads();
  std::uint32_t slot = guest_cell();
  guest_write32(slot, import_thunk("KERNEL32.dll", "TlsGetValue"));
  // FF 25 is the x86 jump through a memory address, the usual form of an import stub. Its target
  // is read from the slot on each run, so the slot can change while the stub stays the same.
  std::uint32_t stub = Asm(scratch_alloc(16)).bytes({0xFF, 0x25}).imm32(slot).place();
  // Stores 0x4321 in a fresh TLS index, so a correct TlsGetValue has a known answer that differs
  // from the 0x55 of the guest function used later.
  std::uint32_t index = call_row("KERNEL32.dll", "TlsAlloc", {});
  call_row("KERNEL32.dll", "TlsSetValue", {index, 0x4321});
  Asm a(scratch_alloc(32));
  std::uint32_t code = emit_call(a, stub, {index}).ret().place();
  auto run = [code] {
    VexmCpu cpu = fresh_cpu();
    push(cpu, kScratch);
    tarn::native::engine_call(code, &cpu);
    return cpu.gpr[VEXM_EAX];
  };
  // The stub is guest code and not a thunk, yet it has a leaf, because the lookup follows its jump
  // to the import in the slot.
  EXPECT_NE(x86_override_leaf_at(stub, nullptr), nullptr);
  EXPECT_EQ(run(), 0x4321u);
  // The slot now names guest code: the translated call site's leaf must
  // decline and let the stub jump there.
  std::uint32_t guest_fn = Asm(scratch_alloc(16)).mov_eax(0x55).ret_n(4).place();
  guest_write32(slot, guest_fn);
  EXPECT_EQ(run(), 0x55u);
}

// The fast handlers themselves, run as the dispatcher runs them: each must
// return to the caller itself with its stack bytes removed.
struct FastCall {
  std::uint32_t eax;
  // Bytes by which ESP rose during the call. The return address accounts for 4; anything more
  // would be arguments removed by the callee.
  std::uint32_t popped;
};
FastCall fast(std::uint32_t thunk, const std::vector<std::uint32_t>& args) {
  VexmCpu cpu = fresh_cpu();
  // Arguments go on in reverse, which leaves the first one nearest the return address, where an
  // x86 callee looks for it.
  for (auto w = std::rbegin(args); w != std::rend(args); ++w) push(cpu, *w);
  push(cpu, 0x1234);
  std::uint32_t esp = cpu.gpr[VEXM_ESP];
  cpu.eip = thunk;
  // An answer of 1 means that the handler did the whole call, including the return: EIP must
  // already be the pushed 0x1234.
  EXPECT_EQ(tarn::native::x86_import_fastpath_dispatch(&cpu), 1);
  EXPECT_EQ(cpu.eip, 0x1234u);
  return {cpu.gpr[VEXM_EAX], cpu.gpr[VEXM_ESP] - esp};
}

// Rows share a thunk only when they share a body, so each gets its own.
template <int row>
[[noreturn]] void not_the_fast_path(VexmCpu*) {
  // Aborting makes a call that slips past the fast path fail at once, instead of passing with some
  // other answer.
  std::abort();
}

TEST(FastPath, CrtHandlersAnswerLikeTheHostRoutinesAndKeepTheCdeclStack) {
  // A C-runtime table whose rows must never run: the fast path answers first.
  bring_up();
  bring_up_heap();
  static const tarn::native::HostImport kRows[] = {{"_stricmp", 0, not_the_fast_path<0>},
                                                   {"toupper", 0, not_the_fast_path<1>},
                                                   {"tolower", 0, not_the_fast_path<2>},
                                                   {"strstr", 0, not_the_fast_path<3>}};
  tarn::native::host_imports_register("MSVCR71.dll", kRows, 4);
  std::uint32_t text = scratch_alloc(32);
  // The 19 bytes hold five strings with their terminators, at offsets 0, 6, 9, 13 and 17, which
  // the pointers below rely on.
  guest_write_bytes(text, "hello\0ll\0ABC\0abc\0B\0", 19);
  const std::uint32_t hello = text, ll = text + 6, abc_upper = text + 9, abc = text + 13, b = text + 17;
  std::uint32_t stricmp = import_thunk("MSVCR71.dll", "_stricmp");
  std::uint32_t toupper = import_thunk("MSVCR71.dll", "toupper");
  std::uint32_t tolower = import_thunk("MSVCR71.dll", "tolower");
  std::uint32_t strstr = import_thunk("MSVCR71.dll", "strstr");
  struct Case {
    const char* name;
    std::uint32_t thunk;
    std::vector<std::uint32_t> args;
    // Signed, so that the -1 and -2 cases can be written as such and compared with the register's
    // 32 bits.
    std::int32_t eax;
  } cases[] = {
      {"_stricmp(NULL, s)", stricmp, {0, b}, -1},
      {"_stricmp(s, NULL)", stricmp, {b, 0}, 1},
      {"_stricmp(NULL, NULL)", stricmp, {0, 0}, 0},
      {"_stricmp ignores case", stricmp, {abc_upper, abc}, 0},
      {"toupper('a')", toupper, {'a'}, 'A'},
      {"toupper(EOF)", toupper, {0xFFFFFFFFu}, -1},
      {"toupper(256) unchanged", toupper, {256}, 256},
      {"toupper(-2) unchanged", toupper, {0xFFFFFFFEu}, -2},
      {"tolower('Q')", tolower, {'Q'}, 'q'},
      {"tolower(0x10051) unchanged", tolower, {0x10051}, 0x10051},
      {"strstr finds", strstr, {hello, ll}, static_cast<std::int32_t>(hello + 2)},
      {"strstr misses", strstr, {ll, hello}, 0},
      {"strstr(NULL, s)", strstr, {0, ll}, 0},
  };
  for (const Case& c : cases) {
    FastCall r = fast(c.thunk, c.args);
    EXPECT_EQ(static_cast<std::int32_t>(r.eax), c.eax) << c.name;
    // These are cdecl routines: they pop the return address and leave the arguments to the caller,
    // so the answer is 4 for one argument and for two. The 0x10051 case above has 'Q' in its low
    // byte, so it also catches a handler that looks at that byte alone.
    EXPECT_EQ(r.popped, 4u) << c.name;
  }
  // Just the sign is checked. A comparison that respected case would give the opposite one, since
  // 'a' is 0x61 and 'B' is 0x42.
  std::int32_t below = static_cast<std::int32_t>(fast(stricmp, {abc, b}).eax);
  EXPECT_LT(below, 0) << "\"abc\" sorts below \"B\" ignoring case";
  EXPECT_EQ(tarn::native::x86_import_fastpath_leaf_safe(stricmp), 1);
}

TEST(FastPath, SwitchedOffItAnswersNothing) {
  bring_up_threads({"engine.import_fastpath=0"});
  std::uint32_t qpf = import_thunk("KERNEL32.dll", "QueryPerformanceFrequency");
  VexmCpu cpu = fresh_cpu();
  cpu.eip = qpf;
  // An answer of 0 leaves the call to the ordinary route. The import's leaf must go as well,
  // because it comes from the fast path and would otherwise still answer at translated call sites.
  EXPECT_EQ(tarn::native::x86_import_fastpath_dispatch(&cpu), 0);
  EXPECT_EQ(x86_override_leaf_at(qpf, nullptr), nullptr);
}

}  // namespace
