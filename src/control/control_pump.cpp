// The pump the keyboard read runs once per frame: the autosave and revive
// polls, the LAN poll and the control server's command join it as those
// subsystems arrive.
#include "tarn/control/control.h"

namespace tarn::native {

void control_pump(VexmCpu*, double) {}

}  // namespace tarn::native
