// The battery behind --vk-selftest, and its rules: the first failure's code
// wins, and a battery in which nothing could run is skipped, not passed.
#include "gpu_selftest.hpp"

#include "gpu_internal.hpp"
#include "tarn/log.h"

namespace {

// Holds the ordered table of GPU checks and folds their results into one code. gpu_host_selftest
// hands the table to gpu_selftest_run_battery, which calls each entry through its function
// pointer. gpu_selftest_open is the shared start of a check, and a device it creates stays up
// until the check destroys it.
constexpr GpuSelftest kBattery[] = {
    {"present", gpu_selftest_present},
    {"device", gpu_selftest_device},
    {"upload reuse", gpu_selftest_upload_reuse},
    {"upload order", gpu_selftest_upload_order},
    {"index upload order", gpu_selftest_index_upload_order},
    {"frame init", gpu_selftest_frame_init},
    {"mid-frame clear", gpu_selftest_mid_frame_clear},
    {"cube texgen", gpu_selftest_cube_texgen},
    {"texture factor", gpu_selftest_texture_factor},
    {"BC1 texture", gpu_selftest_bc1_texture},
    {"multistage", gpu_selftest_multistage},
    {"shadow", gpu_selftest_shadow},
    {"prompt glyphs", gpu_selftest_prompt_glyphs},
    {"draw", gpu_selftest_draw},
    {"lit/MVP draw", gpu_selftest_lit_mvp_draw},
    {"frame draw", gpu_selftest_frame_draw},
};

}  // namespace

std::span<const GpuSelftest> gpu_selftest_battery() { return kBattery; }

// After a true return the caller owns the device and has to destroy it.
bool gpu_selftest_open(const char* headline, const char* no_device) {
  tarn_log_info("%s", headline);
  if (gpu_device_create()) return true;
  tarn_log_info("%s", no_device);
  return false;
}

int gpu_selftest_run_battery(std::span<const GpuSelftest> tests) {
  std::size_t passed = 0, skipped = 0, failed = 0;
  int result = 0;
  for (const GpuSelftest& test : tests) {
    int rc = test.run();
    // 77 has to be tested before the general non-zero case, or a skipped check would count as a
    // failure.
    if (rc == 77) {
      tarn_log_info("gpu selftests: %s could not run on this build.\n", test.name);
      ++skipped;
    } else if (rc != 0) {
      tarn_log_info("gpu selftests: %s FAILED (%d).\n", test.name, rc);
      // Codes 0, 77, 3, 1 leave result at 3: the count is 0 only at the first failure, and the
      // later 1 just raises it to 2.
      if (failed++ == 0) result = rc;
    } else {
      ++passed;
    }
  }
  tarn_log_info("gpu selftests: %zu of %zu passed, %zu skipped, %zu failed.\n", passed, tests.size(), skipped, failed);
  if (failed) return result;
  // One pass is enough for 0 even when other tests were skipped. An empty span has neither pass
  // nor failure and falls through to 77.
  if (passed) return 0;
  tarn_log_info(
      "gpu selftests: none of the %zu checks could run, so this build's renderer is unproven rather than working.\n",
      tests.size());
  return 77;
}

int gpu_host_selftest() { return gpu_selftest_run_battery(kBattery); }
