// The cell of every private prompt codepoint in the embedded atlas.
#include <array>

#include "tarn/gpu/prompt_atlas.h"

namespace {

namespace atlas = tarn::gpu::prompt_atlas;

constexpr TarnPromptCell cell_of(std::uint16_t code) {
  if (code == atlas::kKeycapOpen || code == atlas::kKeycapClose) {
    // The key-cap markers draw no cell of their own: an empty rectangle,
    // with the metrics of a cap's ends.
    return {0, 1, 0, 1, {5, 25, 4}, 1, 0};
  }
  atlas::Slot slot{};
  if (!atlas::slot_of(code, &slot)) return {};
  float u0 = float(atlas::slot_x(slot)) / atlas::kWidth;
  float v1 = 1.0f - float(atlas::slot_y(slot)) / atlas::kHeight;  // v counts from the bottom
  return {u0, v1 - float(atlas::kCell) / atlas::kHeight, u0 + float(atlas::kCell) / atlas::kWidth, v1, {19, 19, 19}, 1,
          0};
}

constexpr std::array<TarnPromptCell, atlas::kCodes> make_cells() {
  std::array<TarnPromptCell, atlas::kCodes> cells{};
  for (std::uint16_t i = 0; i < atlas::kCodes; ++i) cells[i] = cell_of(atlas::kFirstCode + i);
  return cells;
}

}  // namespace

extern constinit const std::array<TarnPromptCell, atlas::kCodes> tarn_prompt_cells = make_cells();
