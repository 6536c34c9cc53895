// Button-prompt glyph quads. The glyph resources arrive with their atlas; a
// frame begin and the device teardown have nothing to do for them yet.
#include "gpu_internal.hpp"

namespace tarn::gpu {

void gpu_prompt_glyphs_frame_begin() {}

void gpu_prompt_glyphs_shutdown() {}

}  // namespace tarn::gpu
