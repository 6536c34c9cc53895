// The game's conversations on native ports of its conversation functions,
// and the trace of its script layer: their end-of-run reports (also run on
// the heartbeat thread) and, for tests, their resets.
#pragma once

void conversation_report();

namespace tarn::native {

void script_trace_report();

// Tests: every counter, name and asker forgotten; the null-pointer notice
// may be logged again.
void conversation_reset_for_test();
// Tests: the trace forgotten, and TARN_SCRIPTS read again at the next use.
void script_trace_reset_for_test();

}  // namespace tarn::native
