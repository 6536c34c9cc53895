// Internals shared by the run log, the crash report and the fault handlers.
#pragma once

namespace tarn::diagnostics::detail {

// Whether the calling thread is inside tarn_log_message.
bool in_log_front_end();

}  // namespace tarn::diagnostics::detail
