// Controller prompts with glyphs: overrides of the game's pad control
// names, prompt rows, prompt labels and one tutorial dialog's text, the
// glyph codes 128 to 155 they write, and the stick-axis override that lets
// partial stick deflections reach the game.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexmill/cpu.h"

namespace tarn::native {

inline constexpr std::uint32_t kGlyphFirst = 128, kGlyphLast = 155;
inline constexpr std::uint8_t kKeycapOpen = 154, kKeycapClose = 155;

// The runtime variable prompt_glyphs, read once.
int prompt_glyphs_enabled();
int prompt_glyph_available(std::uint32_t code);
void prompt_glyph_mark_unavailable(std::uint32_t code);
// The glyph of one of the game's pad control codes, 0 for none.
std::uint8_t pad_glyph_code(std::uint32_t control);
// The 512-byte guest buffer of the last rewritten label, 0 before one;
// prompt_label_buffer_take allocates it on first use (0 when it cannot).
std::uint32_t prompt_label_buffer();
std::uint32_t prompt_label_buffer_take();
// 0 unchanged, 1 pad glyph, 2 key cap; out holds the rewritten label.
int prompt_label_rewrite(const char* label, char* out, std::size_t size);
int dialog_prompts_use_asset_text(int uses_gamepad, std::uint32_t return_address);

// The override bodies.
void tarn_override_00629bf0(VexmCpu* cpu);
void tarn_override_006281f0(VexmCpu* cpu);
void tarn_override_006294b0(VexmCpu* cpu);
void override_00619e30(VexmCpu* cpu);
void resolve_action(VexmCpu* cpu);

void dialog_prompts_report();
void pad_glyphs_report();
void prompt_labels_report();
void stick_axis_report();

// Tests: counters, call sites, availability and the probe forgotten;
// prompt_glyphs forced on or off (negative: the variable).
void prompt_glyphs_reset_for_test(int enabled);

}  // namespace tarn::native
