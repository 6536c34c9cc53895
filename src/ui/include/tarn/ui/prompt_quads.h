// The prompt quad queue's face towards the renderer: the quad record the
// prompt interception queues for each replaced character, the start of a
// queue frame, and the key-cap label sheet the label quads sample.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::native {

struct PromptQuad {
  float x0, y0, x1, y1;  // corners in the 2D space of the game's transform
  float u0, v0, u1, v1;  // texture rectangle, v measured from the bottom
  std::uint32_t colour;  // bytes B, G, R, A
  std::uint16_t codepoint;
  std::uint8_t source;  // 0 the glyph atlas, anything else the label sheet
  std::uint8_t zero;
};
static_assert(offsetof(PromptQuad, u0) == 16 && offsetof(PromptQuad, colour) == 32 &&
              offsetof(PromptQuad, codepoint) == 36 && offsetof(PromptQuad, source) == 38 && sizeof(PromptQuad) == 40);

inline constexpr std::uint32_t kKeycapSheetWidth = 1024, kKeycapSheetHeight = 512;
inline constexpr std::size_t kKeycapSheetBytes = std::size_t{kKeycapSheetWidth} * kKeycapSheetHeight * 4;

// Starts a new frame of the queue; called first at every renderer frame begin.
void prompt_quads_reset();
// The 1024 x 512 RGBA8 label sheet, rows from the top; *generation changes
// whenever a label is added.
const std::uint8_t* keycap_label_sheet(std::uint64_t* generation);

// Where a lettered key name sits in the label sheet.
struct tarn_keycap_art {
  float u0, v0, u1, v1;  // v flipped
  float width;           // label width in sheet pixels / 4
  std::uint8_t ready;
};

// The length of the key-cap run at i, both markers included: 0x9A, 1 to
// 31 units in 0x21..0x7E, then 0x9B before end; else 0.
std::uint32_t keycap_run_length(const std::uint16_t* text, std::uint32_t end, std::uint32_t i);
// The name (1 to 31 units) lettered into the label sheet, or null when it
// cannot be. Nothing letters key names in this build, so null.
const tarn_keycap_art* keycap_label_art(const std::uint16_t* name, std::uint32_t length);
// Tests: what keycap_label_art answers (null restores the build's own).
void keycap_label_art_set_for_test(const tarn_keycap_art* (*art)(const std::uint16_t*, std::uint32_t));

}  // namespace tarn::native
