// Where the game reports its own failures: the engine's report box, shown
// through SDL (and answered "Ignore" without a screen), and the compiler's
// stack-cookie check, whose mismatch is reported with the guest stack
// before the game's own failure routine runs; with TARN_SECURITY_WATCH, a
// watch of one game function's stack balance.
#pragma once

namespace tarn::native {

// --dialog-selftest: 0 passed, 1 failed.
int report_box_selftest();

// Tests: the dialog the report box shows (null: win32_sdl_dialog).
using ReportDialog = int (*)(const char* title, const char* text, const char* const* labels, const int* ids, int count,
                             int fallback);
void report_box_set_dialog_for_test(ReportDialog dialog);

}  // namespace tarn::native
