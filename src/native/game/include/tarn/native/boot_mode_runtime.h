// The once-per-run boot decision (normal, main menu or Continue), the main
// menu opener, the boot command trace and the loading-screen refusal.
#pragma once

#include <cstdint>

#include "tarn/config/boot_mode.h"
#include "vexmill/cpu.h"

namespace tarn::native {

struct BootDecision {
  std::uint32_t requested;
  std::uint32_t effective;
  std::int32_t fell_back;
};

BootDecision boot_mode_decide(tarn::config::BootMode requested, int have_save);
int boot_mode_is_intro_command(const char* command);
const BootDecision* boot_mode_runtime_prepare(tarn::config::BootMode mode, const char* save_dir);
int boot_mode_runtime_catalog_failed();
const char* boot_mode_runtime_continue_leaf();
void boot_mode_runtime_continue_started();
int boot_menu_open(const VexmCpu* cpu, std::uint32_t exe_base);
void boot_splash_trace(std::uint32_t command);
void boot_splash_arm();
int boot_splash_refuse(std::uint32_t command);

}  // namespace tarn::native
