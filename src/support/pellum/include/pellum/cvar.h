/* Plain-function readers of pellum's runtime variables. Each aborts the
 * process when no variable of that name is registered. */
#pragma once

extern "C" {
/* The value in force parsed as a boolean (1 or 0); fallback (as 0 or 1)
 * when it is not one. */
int pellum_cvar_flag(const char* name, int fallback);
/* The value in force parsed as a number; fallback when it is not one. */
long pellum_cvar_number(const char* name, long fallback);
/* The text of the value in force. It stays valid for the life of the
 * variable, also while other threads read the same variable. */
const char* pellum_cvar_text(const char* name);
}
