// The override registry: resolution, registration rules, triggers and the
// --override-selftest cases.
#include <gtest/gtest.h>

#include <string>

#include "guest_world.hpp"
#include "native_internal.hpp"
#include "tarn/native/dispatch.h"
#include "tarn/native/engine.h"
#include "tarn/native/overrides.h"
#include "tarn/native/selftests.h"
#include "tarn/native/thunks.h"
#include "ziz_testing/child.hpp"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::host;

// Drives the override registry through its C entry points: a module name and preferred-base
// address are translated into the mapped address, a native body is bound there, and a guest call
// to that address reaches the body. Fixture tests call bring_up() first, after which a
// registration resolves at once; OverridesUnresolved brings up only memory so that it can run the
// resolve pass itself. The table is shared by the whole process and rows are not removed here, so
// tests use separate addresses and compare counts with a starting value. Calls that must abort run
// in child processes, which keeps their effects out of this one.
class Overrides : public ::testing::Test {
 protected:
  void SetUp() override { bring_up(); }
};

// Hand.dll's image is 0x10000 bytes long, so offset 0xFFFF is its last address and 0x10010000 is
// already outside. Module names match by exact case, which is why hand.dll is refused as not
// mapped. Brum2.exe sits at its preferred base, so its address comes back unchanged.
TEST_F(Overrides, ResolvingTranslatesAPreferredBaseAddressIntoTheMapping) {
  struct Case {
    const char* module;
    std::uint32_t va;
    int rc;
    std::uint32_t mapped;
    const char* reason;
  } cases[] = {
      {kHand, 0x10000000, 0, kHandBase, ""},
      {kHand, 0x1000FFFF, 0, kHandBase + 0xFFFF, ""},
      {kHand, 0x10010000, 1, 0, "0x10010000 is outside Hand.dll's image (0x10000000 + 0x10000)"},
      {kHand, 0x0FFFFFFF, 1, 0, "0x0fffffff is outside Hand.dll's image (0x10000000 + 0x10000)"},
      {"hand.dll", 0x10000000, 1, 0,
       "module hand.dll is NOT mapped -- either the name is wrong or it was not linked into this build"},
      {"Brum2.exe", 0x0067217C, 0, 0x0067217C, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.module) + " " + std::to_string(c.va));
    // Both outputs start at the values a row expects when the call has nothing to report: 0 for a
    // refusal, empty text for a success.
    std::uint32_t mapped = 0;
    char err[256] = "";
    EXPECT_EQ(x86_override_resolve_check(c.module, c.va, &mapped, err, sizeof err), c.rc);
    EXPECT_EQ(mapped, c.mapped);
    EXPECT_STREQ(err, c.reason);
  }
}

// Adding 4 to ESP pops the return address as a guest ret would; 0xEE is a marker that shows which
// body ran.
void replacement(VexmCpu* cpu) {
  cpu->gpr[VEXM_EAX] = 0xEE;
  cpu->gpr[VEXM_ESP] += 4;
}

TEST_F(Overrides, ASecondRegistrationReplacesTheFunctionAndIsNamed) {
  unsigned count = x86_override_count();
  ziz::testing::CaptureLog log;
  EXPECT_EQ(x86_register_override(kHand, kTwiceVa, replacement), 1);
  // The existing row is rewritten in place, so a duplicate takes no new one.
  EXPECT_EQ(x86_override_count(), count);
  EXPECT_NE(log.all().find("x86_register_override: Hand.dll 0x10005000 registered TWICE; the new function replaces "
                           "the old."),
            std::string::npos)
      << log.all();
  EXPECT_EQ(x86_override_is_bound(kHand, kTwiceVa, replacement), 1);
  VexmCpu cpu = fresh_cpu();
  // The body pops 4 bytes, so a return address has to be on the stack before the call.
  push(cpu, 0xDEADBEEF);
  ASSERT_EQ(x86_guest_call(&cpu, hand(kTwiceVa)), 1);
  EXPECT_EQ(cpu.gpr[VEXM_EAX], 0xEEu);
}

// Has to be a different function from replacement, because the test tells them apart by function
// pointer and runs neither.
void yielding(VexmCpu* cpu) {
  cpu->gpr[VEXM_EAX] = 0x77;
  cpu->gpr[VEXM_ESP] += 4;
}

// A yielding registration loses the address to a plain one in either order.
TEST_F(Overrides, AYieldingRegistrationLeavesTheAddressToAPlainOne) {
  constexpr std::uint32_t before = 0x10007000, after = 0x10007100;
  EXPECT_EQ(x86_register_override(kHand, before, replacement), 1);
  // Returns 1 although the earlier plain registration keeps the address, so the result does not
  // tell who is bound; x86_override_is_bound does.
  EXPECT_EQ(x86_register_override_yielding(kHand, before, yielding), 1);
  EXPECT_EQ(x86_register_override_yielding(kHand, after, yielding), 1);
  EXPECT_EQ(x86_override_is_bound(kHand, after, yielding), 1);
  EXPECT_EQ(x86_register_override(kHand, after, replacement), 1);
  EXPECT_EQ(x86_override_is_bound(kHand, before, replacement), 1);
  EXPECT_EQ(x86_override_is_bound(kHand, after, replacement), 1);
}

TEST_F(Overrides, ARegistrationAfterThePassResolvesAtOnce) {
  constexpr std::uint32_t va = 0x10006000;
  // Nothing is bound here yet, which proves that the next registration alone, without another
  // resolve pass, makes the body visible.
  EXPECT_EQ(x86_native_body_at(hand(va)), 0);
  x86_register_override(kHand, va, replacement);
  EXPECT_EQ(x86_native_body_at(hand(va)), 1);
  const char* module = nullptr;
  std::uint32_t at = 0;
  EXPECT_EQ(x86_override_at(hand(va), &module, &at), 1);
  EXPECT_STREQ(module, kHand);
  // The reported address is the preferred-base one used to register, not the mapped one that was
  // looked up.
  EXPECT_EQ(at, va);
  // A new registration takes the last index, count - 1. An index equal to the count gives 0.
  EXPECT_EQ(x86_override_mapped_ep(static_cast<int>(x86_override_count()) - 1), hand(va));
  EXPECT_EQ(x86_override_mapped_ep(static_cast<int>(x86_override_count())), 0u);
  // After the pass there is no later point at which to report a bad address, so the registration
  // itself aborts.
  EXPECT_EXIT(x86_register_override(kHand, 0x20000000, replacement), ::testing::KilledBySignal(SIGABRT),
              "Hand.dll 0x20000000 is registered after the resolve pass and cannot be resolved now: 0x20000000 is "
              "outside Hand.dll's image");
}

TEST_F(Overrides, RegistrationRefusals) {
  EXPECT_EXIT(x86_register_override("", 0x10007000, replacement), ::testing::KilledBySignal(SIGABRT),
              "0x10007000 registered with no module name");
  // The loop offers 0x800 distinct addresses to a table of 128. They must be distinct, since a
  // repeated address would reuse its row and never fill the table. The address that fails depends
  // on how many rows are already taken, hence the pattern in the expected text.
  auto fill = [] {
    for (std::uint32_t va = 0x10008000; va < 0x1000FFFF; va += 0x10) x86_register_override(kHand, va, replacement);
  };
  EXPECT_EXIT(fill(), ::testing::KilledBySignal(SIGABRT),
              "x86_register_override: the table holds 128 and is full; Hand.dll 0x1000[0-9a-f]+ is NOT registered");
}

// Trigger functions take no arguments, so the test passes the address and the answer, and gets the
// run count, through these globals.
int g_trigger_runs = 0;
int g_trigger_answer = 0;
std::uint32_t g_trigger_addr = 0;

int trigger_fn() {
  ++g_trigger_runs;
  // A trigger is not run again while it runs.
  VexmCpu cpu = fresh_cpu();
  push(cpu, 0xDEADBEEF);
  // Calls the very address the trigger is set on. The trigger is skipped in this nested call but
  // the body still runs, adding one to g_counting_calls.
  x86_native_call_at(g_trigger_addr, &cpu);
  return g_trigger_answer;
}

TEST_F(Overrides, ATriggerRunsAtEachDispatchUntilItAnswersAndHidesItsLeaf) {
  g_trigger_addr = hand(kCountingVa);
  const char* module = nullptr;
  std::uint32_t va = 0;
  EXPECT_EQ(x86_override_at(g_trigger_addr, &module, &va), 1);
  x86_at_first_call(g_trigger_addr, trigger_fn, "the counting override");
  // With the trigger armed, the address no longer reports the override beneath it, though dispatch
  // still reaches that body.
  EXPECT_EQ(x86_override_at(g_trigger_addr, &module, &va), 0);
  ziz::testing::CaptureLog log;
  EXPECT_EQ(x86_triggers_report(), 1);
  EXPECT_NE(log.all().find("trigger NEVER FIRED: 0x26402000 (the counting override) -- the guest never called that "
                           "address"),
            std::string::npos)
      << log.all();
  int counted = g_counting_calls;
  // The trigger runs on the first two zeros and on the first 1, which retires it: 3 runs. The body
  // runs for 5 dispatches plus 3 nested calls, 8 in all.
  for (int answer : {0, 0, 1, 1, 0}) {
    g_trigger_answer = answer;
    VexmCpu cpu = fresh_cpu();
    push(cpu, 0xDEADBEEF);
    EXPECT_EQ(x86_native_call_at(g_trigger_addr, &cpu), 1);
  }
  // Runs until the first nonzero answer; the body runs every time, also
  // inside the running trigger.
  EXPECT_EQ(g_trigger_runs, 3);
  EXPECT_EQ(g_counting_calls, counted + 5 + 3);
  EXPECT_EQ(x86_triggers_report(), 0);
}

TEST(OverridesUnresolved, AnOverrideThatCannotBeBoundRefusesTheRun) {
  ziz::testing::ChildResult r = ziz::testing::run_child([] {
    // The resolve pass has not run at this point, so the unknown module is accepted at
    // registration and refused only by the pass.
    bring_up_memory();
    x86_register_override("Nowhere.dll", 0x1000, [](VexmCpu*) {});
    x86_overrides_resolve();
    // Reached only if the pass returns, in which case the signal check below fails.
    return 0;
  });
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_NE(r.err.find("x86_overrides_resolve: override for Nowhere.dll 0x00001000 could not be resolved: module "
                       "Nowhere.dll is NOT mapped"),
            std::string::npos)
      << r.err;
  // The match stops before the total, so it does not depend on how many overrides are registered.
  EXPECT_NE(r.err.find("x86_overrides_resolve: 1 of "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("override(s) could not be resolved. Refusing to run"), std::string::npos) << r.err;
}

// A resolver that maps a mid-function address to the entry itself.
int resolve_to_entry(const char* module, std::uint32_t va, std::uint32_t* mapped, char* err, std::size_t errlen) {
  int rc = x86_override_resolve_check(module, va, mapped, err, errlen);
  // Clearing the low four bits turns 0x00617481 into 0x00617480, which breaks the mid-function
  // case, while an entry point ending in 0 is unchanged and still passes.
  if (rc == 0) *mapped &= ~0xFu;
  return rc;
}

TEST_F(Overrides, TheOverrideSelftestCountsEveryCaseItGetsWrong) {
  struct Case {
    const char* name;
    tarn::native::detail::OverrideResolveCheck resolve;
    int failures;
    const char* says;
  } cases[] = {
      {"the resolver", x86_override_resolve_check, 0, "zizivorazu --override-selftest: PASSED (0 of 4 case(s) failed)."},
      {"a resolver mapping to the entry", resolve_to_entry, 1,
       "  FAIL  the mid-function address mapped to 0x00617480, not one byte past its entry point's 0x00617480"},
      {"a resolver refusing everything",
       [](const char*, std::uint32_t, std::uint32_t*, char* err, std::size_t n) {
         // This text becomes the tail of the failure line, "got REJECT -- no". Refusing everything
         // fails only the two cases that expect acceptance; the other two of the four expect a
         // refusal.
         std::snprintf(err, n, "no");
         return 1;
       },
       2, "  FAIL  a real override entry point  Brum2.exe 0x00617480: expected ACCEPT, got REJECT -- no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ziz::testing::CaptureLog log;
    EXPECT_EQ(tarn::native::detail::override_selftest_with(c.resolve), c.failures);
    EXPECT_NE(log.all().find(c.says), std::string::npos) << log.all();
  }
}

}  // namespace
