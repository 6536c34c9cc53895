// --override-selftest: the override resolver accepts a real entry point and
// a mid-function address one byte past it, and refuses a module that is not
// mapped and an address outside the image.
#include <cstdio>

#include "native_internal.hpp"
#include "tarn/log.h"
#include "tarn/native/overrides.h"
#include "tarn/native/selftests.h"

namespace {

// One question to the resolver and the answer it must give; accept is true where the resolver has
// to return 0.
struct Case {
  const char* label;
  const char* module;
  std::uint32_t va;
  bool accept;
};

constexpr Case kCases[] = {
    {"a real override entry point", "Brum2.exe", 0x00617480, true},
    {"a module that is not mapped", "NoSuchModule.dll", 0x00401000, false},
    {"an address outside the image", "Brum2.exe", 0xF0000000, false},
    {"a mid-function address", "Brum2.exe", 0x00617481, true},
};
// Indices into kCases, so they must follow any reordering of it. They pick the two mapped
// addresses that are compared after the loop.
constexpr int kEntryCase = 0;
constexpr int kMidFunctionCase = 3;

}  // namespace

namespace tarn::native::detail {

int override_selftest_with(OverrideResolveCheck resolve) {
  int failures = 0;
  std::uint32_t mapped[4] = {};
  for (int i = 0; i < 4; ++i) {
    const Case& c = kCases[i];
    char reason[256] = "";
    // The resolver answers 0 for success, hence the comparison. A refusal is a pass when the case
    // expects one, and its reason is then logged as information.
    bool accepted = resolve(c.module, c.va, &mapped[i], reason, sizeof reason) == 0;
    if (accepted == c.accept) {
      if (accepted) {
        tarn_log_info("  ok    %-28s %s 0x%08x -> mapped 0x%08x\n", c.label, c.module, c.va, mapped[i]);
      } else {
        tarn_log_info("  ok    %-28s rejected: %s\n", c.label, reason);
      }
      continue;
    }
    ++failures;
    tarn_log_error("  FAIL  %-28s %s 0x%08x: expected %s, got %s%s%s\n", c.label, c.module, c.va,
                   c.accept ? "ACCEPT" : "REJECT", accepted ? "ACCEPT" : "REJECT", accepted ? "" : " -- ",
                   accepted ? "" : reason);
  }
  std::uint32_t one_past = mapped[kEntryCase] + 1;
  // A zero means the mid-function case produced no address, so there is nothing to compare.
  // Otherwise, with the entry point mapped at 0x00617480, only 0x00617481 passes: the resolver
  // must keep the offset into the function, not snap to its start.
  if (mapped[kMidFunctionCase] != 0 && mapped[kMidFunctionCase] != one_past) {
    tarn_log_error("  FAIL  the mid-function address mapped to 0x%08x, not one byte past its entry point's 0x%08x\n",
                   mapped[kMidFunctionCase], mapped[kEntryCase]);
    ++failures;
  }
  tarn_log_info("zizivorazu --override-selftest: %s (%d of %d case(s) failed). %d registered override(s) are live in "
                "this build.\n",
                failures ? "FAILED" : "PASSED", failures, 4, static_cast<int>(x86_override_count()));
  return failures;
}

}  // namespace tarn::native::detail

// Runs the cases against the real resolver; override_selftest_with takes it as a parameter, so the
// same cases can be run against another one.
int override_selftest() { return tarn::native::detail::override_selftest_with(x86_override_resolve_check); }
