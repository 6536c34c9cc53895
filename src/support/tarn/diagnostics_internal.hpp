// Internals shared by the run log, the crash report and the fault handlers.
#pragma once

#include <cstddef>

namespace tarn::diagnostics::detail {

// Whether the calling thread is inside tarn_log_message.
bool in_log_front_end();

// Turns CR and LF into blanks and drops trailing blanks; returns the new
// length. Allocates nothing, so signal handlers may use it.
std::size_t flatten_line(char* text, std::size_t len);

}  // namespace tarn::diagnostics::detail
