// The save trace: which points of the game's save and load path were
// reached. Its report is what the control server's /save returns.
#pragma once

#include <cstddef>

namespace tarn::save {

// The points, in report order: X(name).
#define TARN_SAVE_TRACE_POINTS(X)                                                                 \
  X("menu_build") X("menu_open") X("main_engb_open") X("load_0055fcd0") X("load_004aed10")       \
  X("load_0046e2b0") X("load_0049f140") X("save_004aeb80") X("save_004b15b0") X("save_004b1746") \
  X("save_004b177a") X("save_mode_cycle") X("map_00484ce0") X("lock_combat") X("extraction_save_command")

// On unless TARN_SAVE_TRACE is exactly "0"; decided once at start.
bool save_trace_enabled();

// The trace's report into buffer: its length, or 0 when it does not fit
// with its NUL. Nothing records into the trace yet, so the report is the
// empty trace's.
std::size_t save_trace_runtime_report(char* buffer, std::size_t size);

}  // namespace tarn::save
