// The pump the keyboard read runs once per frame: the LAN poll; the
// autosave and revive polls and the control server's command join it as
// those subsystems arrive.
#include "tarn/control/control.h"

#include "tarn/lan/lan.h"

namespace tarn::native {

void control_pump(VexmCpu* cpu, double now) { lan_session_poll(cpu, now); }

}  // namespace tarn::native
