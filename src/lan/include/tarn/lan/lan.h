// What the rest of the host calls of LAN play: the per-frame poll, the
// finished map load, the main menu's join label, the LAN row's console
// command and the exit report.
#pragma once

#include <cstdint>

#include "vexmill/cpu.h"

namespace tarn::native {

// Once per keyboard read, on the guest thread, at input-clock seconds now.
void lan_session_poll(VexmCpu* cpu, double now);
// After the game's map load returned; ok is its result.
void lan_session_map_loaded(std::uint32_t map_object, int ok);
// The main menu's LAN row label; null while no LAN game can be joined.
const char* lan_session_join_label();
// Tests: the label it answers from now on (null: none).
void lan_session_join_label_set_for_test(const char* label);
// The body of the console command "port_lan_join": the player chose the
// LAN row. Pops the return address; EAX is left as it was.
void lan_join_command(VexmCpu* cpu);
// One line of what presence received, dropped and evicted.
void lan_report();

}  // namespace tarn::native
