/*
 * Puts rows of a keyboard profile back to their uncustomised state; a null profile or a row beyond
 * the table changes nothing.
 */
#include "tarn/config/keyboard_profile.h"

namespace tarn::config {

void keyboard_profile_restore_row(KeyboardProfile* profile, unsigned row) {
  if (!profile || row >= kKeyboardBindingRows) return;
  profile->binding[row] = 0;
  profile->customised[row] = 0;
}

void keyboard_profile_restore_all(KeyboardProfile* profile) {
  for (unsigned row = 0; row < kKeyboardBindingRows; ++row) keyboard_profile_restore_row(profile, row);
}

}  // namespace tarn::config
