// The game's extraction points, where the party can be revived, and what a
// revive costs.
#pragma once

#include <vector>

#include "tarn/native/guest_view.h"

namespace tarn::native {

struct ExtractionPad {
  float x = 0, y = 0, z = 0;
};

// Every extraction pad among the live entities, in entity order. The live
// entity tables are not known yet, so there are none.
std::vector<ExtractionPad> extraction_pad_positions(const GuestMemoryView& view);

}  // namespace tarn::native

namespace tarn::extraction {

// What reviving a fallen hero of that level costs: 2 x level x level,
// wrapping in 32 bits (unsigned, so never an overflow), but at least 200.
int revive_cost(int level);

}  // namespace tarn::extraction
