// The scene gate: diagnostics that photograph or dump the game wait until
// the guest has opened the file TARN_SHOT_AFTER_FILE names.
#pragma once

namespace tarn::native {

// 1 when TARN_SHOT_AFTER_FILE is unset or empty, otherwise 1 once a guest
// open has matched it and 0 before.
int k32_file_gate_open();
// Called by the file layer after every guest open: a name containing the
// override's text (ASCII case ignored) opens the gate, once.
void k32_file_gate_note_open(const char* guest_name);

}  // namespace tarn::native
