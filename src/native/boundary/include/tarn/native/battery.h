// The --selftest battery: known-answer checks across the guest-host
// boundary, after a control pass with every body skipped.
#pragma once

#include <cstdint>

namespace tarn::native {

// 0 when every check passed, 1 otherwise; control_pass first proves that
// every body-dependent check fails with its body skipped.
int run_battery(int control_pass);
// Counts one check and logs ok or FAIL.
void check(const char* label, std::uint32_t got, std::uint32_t want);
// Tests: one more case at the end of the case set, run in both passes.
void battery_extra_case_for_test(void (*extra)(bool bodies_skipped));

}  // namespace tarn::native
