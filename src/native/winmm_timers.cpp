// WINMM timers. The WINMM table is not bound yet, so no guest timer exists
// and a pump point has nothing to run.
#include "tarn/native/winmm.h"

namespace tarn::native {

void winmm_timers_pump_at(double) {}

}  // namespace tarn::native
