#include "pending_reports.h"

void conversation_report() {}

namespace tarn::native {
void touch_hud_report() {}
void script_trace_report() {}
}  // namespace tarn::native

