/*
 * Stub reports with empty bodies, so their callers still link.
 */
#include "pending_reports.h"

void conversation_report() {}

namespace tarn::native {
void script_trace_report() {}
}  // namespace tarn::native

