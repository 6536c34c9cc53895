// The prompt quad queue and the key-cap label sheet. Nothing intercepts the
// game's prompts in this build, so nothing is queued and no label is ever
// lettered: the sheet stays transparent at generation 0.
#include "tarn/ui/prompt_quads.h"

namespace tarn::native {

namespace {
std::uint8_t g_sheet[kKeycapSheetBytes];
}  // namespace

void prompt_quads_reset() {}

const std::uint8_t* keycap_label_sheet(std::uint64_t* generation) {
  if (generation) *generation = 0;
  return g_sheet;
}

}  // namespace tarn::native
