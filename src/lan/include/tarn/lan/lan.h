// What the rest of the host calls of LAN play: the per-frame poll, the
// finished map load, the main menu's LAN row and its console command, the
// /lan route and the exit report.
#pragma once

#include <cstdint>

#include "vexmill/cpu.h"

namespace tarn::native {

struct ControlReply;

// Once per keyboard read, on the guest thread, at input-clock seconds now.
void lan_session_poll(VexmCpu* cpu, double now);
// After the game's map load returned; ok is its result.
void lan_session_map_loaded(std::uint32_t map_object, int ok);
// The main menu's LAN row label ("Join <name>" or "Joining <name>..."), or
// null when there is none. Valid until the next LAN poll; guest thread.
const char* lan_session_join_label();
// Tests: the label lan_session_join_label answers from now on, whatever the
// coordinator holds; null gives the coordinator's back.
void lan_session_join_label_set_for_test(const char* label);
// The body of the console command "port_lan_join": the player chose the
// LAN row. Pops the return address; EAX is left as it was.
void lan_join_command(VexmCpu* cpu);
// The /lan route, on the control server's thread: host= or join= asks for
// a lobby script, neither reports the coordinator's and director's status.
void lan_session_route(ControlReply* reply, const char* query);
// One line of what presence received, dropped and evicted.
void lan_report();

}  // namespace tarn::native
