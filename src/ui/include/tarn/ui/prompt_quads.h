// The prompt quad queue and the key-cap label sheet: the quad record the
// prompt interception queues for each replaced character, keyed to the
// engine vertex range the game wrote that character into; the start of a
// queue frame; and the sheet of lettered key names the label quads sample.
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

// The engine vertex range that holds the game's quad of a character.
struct PromptVertexKey {
  std::uint32_t array;  // vertex array id
  std::uint32_t start;  // start vertex
};

inline constexpr std::uint32_t kPromptQuadCapacity = 512;

// Queues n quads under key, first removing every queued quad of the same
// key; 0, changing nothing, when the room (counting those it would remove)
// is short of n.
int prompt_quads_put(PromptVertexKey key, const PromptQuad* quads, std::uint32_t n);
// Moves the queued quads of array whose start vertex s has s - start <
// count (unsigned) into out (room for kPromptQuadCapacity), in queue order;
// their number.
std::uint32_t prompt_quads_take_range(std::uint32_t array, std::uint32_t start, std::uint32_t count, PromptQuad* out);
std::uint32_t prompt_quads_available();
std::uint32_t prompt_quads_pending();
// Starts a new frame of the queue; called first at every renderer frame
// begin. What is still queued counts as never drawn.
void prompt_quads_reset();
void prompt_quads_report();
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
// The name (1 to 31 units) lettered into the label sheet in the overlay's
// key typeface, or null when it cannot be (no typeface, the sheet full).
const tarn_keycap_art* keycap_label_art(const std::uint16_t* name, std::uint32_t length);
void keycap_labels_report();
// Tests: what keycap_label_art answers (null restores the build's own).
void keycap_label_art_set_for_test(const tarn_keycap_art* (*art)(const std::uint16_t*, std::uint32_t));
// Tests: no label, no typeface, a clear sheet at generation 0, counters 0;
// the typeface is opened anew at the next request.
void keycap_labels_reset_for_test();
// Tests: the queue empty and its counters 0.
void prompt_quads_reset_for_test();

}  // namespace tarn::native
