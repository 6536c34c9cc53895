#include "pending_reports.h"

void tarn_texture_probe_report() {}
void conversation_report() {}

namespace tarn::native {
void prompt_draw_report() {}
void keycap_labels_report() {}
void prompt_glyph_metrics_report() {}
void prompt_quads_report() {}
void prompt_glyph_batch_report() {}
void prompt_tokens_report() {}
void ui_transform_report() {}
void ui_text_scale_report() {}
void dialog_selection_scale_report() {}
void touch_hud_report() {}
void script_trace_report() {}
}  // namespace tarn::native

namespace tarn::presentation {
void boot_blackout_report(char* buffer, std::size_t size) {
  if (size > 0) buffer[0] = '\0';
}
}  // namespace tarn::presentation
