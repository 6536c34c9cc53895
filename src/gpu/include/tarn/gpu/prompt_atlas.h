// The button-prompt atlas: where each private codepoint's glyph lies in the
// embedded 512 x 300 RGBA image, shared by the build-time generator that
// draws it and the cell table the renderer and the prompt interception read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarn::gpu::prompt_atlas {

inline constexpr std::uint32_t kWidth = 512, kHeight = 300;
inline constexpr std::size_t kBytes = std::size_t{kWidth} * kHeight * 4;
inline constexpr std::uint32_t kCell = 72, kPitch = 76, kColumns = 6, kRows = 4;
inline constexpr std::uint16_t kFirstCode = 0x80, kCodes = 28;
inline constexpr std::uint16_t kKeycapOpen = 0x9A, kKeycapClose = 0x9B;

// The first codepoint of each cell row, top row first; 0x8C and 0x99 fall
// between rows and have no glyph.
inline constexpr std::uint16_t kRowStarts[kRows] = {0x80, 0x86, 0x8D, 0x93};

struct Slot {
  std::uint32_t row, column;  // row 0 is the top of the image
};

// The cell of a glyph codepoint; false for the key-cap markers and the
// codes without a glyph.
constexpr bool slot_of(std::uint16_t code, Slot* out) {
  for (std::uint32_t row = 0; row < kRows; ++row) {
    if (code >= kRowStarts[row] && code < kRowStarts[row] + kColumns) {
      *out = {row, static_cast<std::uint32_t>(code - kRowStarts[row])};
      return true;
    }
  }
  return false;
}

// Top-left pixel of a slot, rows from the top.
constexpr std::uint32_t slot_x(const Slot& s) { return s.column * kPitch; }
constexpr std::uint32_t slot_y(const Slot& s) { return s.row * kPitch; }

// The key-cap frame's three pieces in the bottom cell row, right of the
// last column: left end, a stretchable middle and right end, as pixel
// columns [x0, x1). The pieces' texture rectangles run between the centres
// of their outer pixels, so linear sampling never reaches a neighbour.
struct FramePiece {
  std::uint32_t x0, x1;
};
inline constexpr FramePiece kKeycapLeft{456, 472}, kKeycapMiddle{476, 480}, kKeycapRight{484, 500};
inline constexpr std::uint32_t kKeycapTop = 3 * kPitch, kKeycapBottom = kHeight;

}  // namespace tarn::gpu::prompt_atlas

// One cell of the atlas: its rectangle in normalised coordinates with v
// measured from the bottom of the image, the glyph metrics the prompt
// interception writes into the game's font, and whether the code has a glyph.
struct TarnPromptCell {
  float u0, v0, u1, v1;
  std::uint16_t metrics[3];
  std::uint8_t present;
  std::uint8_t zero;
};
static_assert(sizeof(TarnPromptCell) == 24);

// Indexed by codepoint - 0x80.
extern const std::array<TarnPromptCell, tarn::gpu::prompt_atlas::kCodes> tarn_prompt_cells;
// 512 x 300 pixels of R, G, B, A bytes, rows from the top; drawn at build time.
extern const unsigned char tarn_prompt_atlas[tarn::gpu::prompt_atlas::kBytes];
