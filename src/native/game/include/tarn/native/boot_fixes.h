// The boot the host wants, at the game's console: the boot mode (menu or
// Continue) and boot_map dispatch, the intro splash wait skipped with it,
// the storage check without its settle spin, and the host's two console
// commands registered by the options menu. Guest thread only.
#pragma once

#include "vexmill/cpu.h"

namespace tarn::native {

// The console command "port_settings": shows the settings overlay; pops the
// return address, EAX as it was.
void port_settings_command(VexmCpu* cpu);

// The start-up Continue of the "continue" boot mode: true when the game's
// save manager took the load.
using BootContinueDispatch = bool (*)(VexmCpu* cpu);
// Tests: the dispatch the boot mode calls (null: the host's own).
void boot_fixes_set_continue_dispatch_for_test(BootContinueDispatch dispatch);
// Tests: boot_map unread, phase 0, the commands unregistered, every first
// log line due again. The command page stays mapped.
void boot_fixes_reset_for_test();

}  // namespace tarn::native
