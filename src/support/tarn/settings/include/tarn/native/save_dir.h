// The one host directory behind the guest's drive S:.
#pragma once

namespace tarn::native {

// TARN_SAVE_DIR (created with its parents) when set and not empty, else the
// configuration directory. Computed on the first call and fixed for the run;
// the empty string when no directory could be made (logged once).
const char* save_dir();

}  // namespace tarn::native
