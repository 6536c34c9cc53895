// What the Continue benchmark reaches of the main menu's rewrite.
#pragma once

#include <cstdint>

#include "vexmill/cpu.h"

namespace tarn::native {

// The main menu's rows rewritten for the running image, with the Continue
// row when want_continue; what main_menu_refresh does after its save scan.
void continue_menu_apply(VexmCpu* cpu, std::uint32_t menu, bool want_continue);

}  // namespace tarn::native
