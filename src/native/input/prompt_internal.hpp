// The prompt override files' shared internals: their counters' resets.
#pragma once

namespace tarn::native::prompts {

void pad_glyphs_reset();
void prompt_labels_reset();
void dialog_prompts_reset();
void stick_axis_reset();

}  // namespace tarn::native::prompts
