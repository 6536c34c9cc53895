// Metrics of the controller prompt glyphs in a loaded font of the game.
#include "tarn/ui/guest_ui.h"

namespace tarn::native {

// Nothing is published yet: without metrics the prompt code points keep
// the game's empty glyphs.
void prompt_glyph_publish_metrics(std::uint32_t) {}

}  // namespace tarn::native
