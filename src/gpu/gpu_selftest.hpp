// The GPU self-test battery: each test creates the device itself, drives the
// production entry points and destroys the device again.
#pragma once

#include <span>

struct GpuSelftest {
  const char* name;
  int (*run)();  // 0 passed, 77 skipped, anything else failed
};

// Runs the tests in order and logs one verdict per test and a summary.
int gpu_selftest_run_battery(std::span<const GpuSelftest> tests);
std::span<const GpuSelftest> gpu_selftest_battery();

int gpu_selftest_device();
int gpu_selftest_upload_reuse();
