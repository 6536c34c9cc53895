// What the draw path reads of the render states.
#include "tarn/d3d8/d3d8_state.h"

namespace {

// The render states draw translation applies. ALPHAFUNC is not among them:
// the alpha test always compares GREATEREQUAL, so a guest's ALPHAFUNC has no
// effect and belongs in the report's not-read list.
constexpr std::uint32_t kReadStates[] = {7, 14, 15, 19, 20, 22, 23, 24, 27, 60, 137, 139, 141, 143, 145, 147, 148};

}  // namespace

int d3d8_drawcall_reads_state(std::uint32_t which) {
  for (std::uint32_t s : kReadStates) {
    if (s == which) return 1;
  }
  return 0;
}
