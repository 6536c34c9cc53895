// The extraction pads among the live entities.
#include "tarn/native/extraction.h"

namespace tarn::native {

std::vector<ExtractionPad> extraction_pad_positions(const GuestMemoryView&) { return {}; }

}  // namespace tarn::native
