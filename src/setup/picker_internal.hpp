// The picker's dialog state, which the dialog's callback fills (perhaps on
// another thread), and the unpacking progress a ZIP pick reports to.
#pragma once

#include "tarn/setup/install.h"

namespace tarn::native::detail {

// SDL's file dialog callback: a null list is a failure (SDL's error text is
// kept), a first entry of 1 to 4095 bytes a choice, anything else a cancel.
void file_dialog_callback(void* user, const char* const* files, int filter);
// The browse's first step: nothing chosen, not done.
void dialog_reset();

struct DialogState {
  int done;              // read through SDL's atomic get
  int status;            // 1 chosen, 0 cancelled, -1 failed
  const char* selected;  // the chosen path
  const char* error;     // SDL's error text when the dialog failed
};
DialogState dialog_state();

// The callback install_picker_set_progress gave, and its user pointer.
InstallProgress picker_progress(void** user);

}  // namespace tarn::native::detail
