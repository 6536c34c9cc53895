// End-of-run reports of the overlay UI and game integration, whose
// counters are not in this build yet: each prints nothing until its owner
// defines it (and this declaration and its body go).
#pragma once

void conversation_report();

namespace tarn::native {
void script_trace_report();
}  // namespace tarn::native
