#include "pending_reports.h"

namespace tarn::native {
void prompt_draw_report() {}
void keycap_labels_report() {}
void prompt_glyph_metrics_report() {}
void prompt_quads_report() {}
void prompt_glyph_batch_report() {}
void prompt_tokens_report() {}
void touch_hud_report() {}
}  // namespace tarn::native

