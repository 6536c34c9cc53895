// What the files of the overlay's guest side share among themselves.
#pragma once

namespace tarn::native::detail {

// Each file's counters and tables back to their start.
void text_scale_reset();
void dialog_selection_reset();
void texture_probe_reset();
void ui_transform_reset();

}  // namespace tarn::native::detail
