// The extraction pads among the live entities, and the revive cost.
#include "tarn/native/extraction.h"

#include <cstdint>

namespace tarn::native {

std::vector<ExtractionPad> extraction_pad_positions(const GuestMemoryView&) { return {}; }

}  // namespace tarn::native

namespace tarn::extraction {

int revive_cost(int level) {
  const auto l = static_cast<std::uint32_t>(level);
  const auto cost = static_cast<std::int32_t>(2u * l * l);
  return cost <= 200 ? 200 : cost;
}

}  // namespace tarn::extraction
