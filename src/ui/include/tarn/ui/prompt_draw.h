// Controller prompt glyphs in the game's text: the private code points'
// cells and font metrics, the string census, the overrides that follow the
// game's glyph loop and replace its quads for those code points by prompt
// quads, the draw boundary that hands the queued quads to the GPU with the
// engine's UI transform, the probe of the menu token resolver, and their
// exit reports. Everything runs on the guest thread.
#pragma once

#include <cstdint>

#include "tarn/ui/prompt_quads.h"
#include "vexmill/cpu.h"

struct TarnPromptCell;

namespace tarn::native {

inline constexpr std::uint32_t kPromptStringUnits = 512;  // what the plan, census and hash read

// 128 <= c < 156.
constexpr bool prompt_codepoint(std::uint32_t c) { return c >= 0x80 && c < 0x9C; }
// Whether the game's emitter is called for a unit: below 256, not tab, not space.
constexpr bool glyph_loop_emits_quad(std::uint16_t c) { return c < 256 && c != '\t' && c != ' '; }
// The glyphs of a primitive range of (vertices + 2) / 6 quads when that is
// exact, else 0.
std::uint32_t prompt_draw_glyphs(std::uint32_t vertices);

// The cell of c, or null when c is outside 0x80..0x9B, unavailable or absent.
const TarnPromptCell* prompt_glyph_cell(std::uint16_t c);

// FNV-1a 32 over the string's UTF-16 units up to its 0 (at most 512; each
// unit XORed in whole), 0 answered as 1; *units the number hashed.
std::uint32_t prompt_string_hash(std::uint32_t string, std::uint32_t* units);
// Whether one of the string's first max_units units (before its 0) is a
// prompt code point; unreadable units end the string.
int string_has_prompt_glyph(std::uint32_t string, std::uint32_t max_units);
// Counts and, while fewer than 96 are known, dumps a string new by its hash.
void prompt_string_census(std::uint32_t string);

// The key cap of a run from the corners of its 0x9A quad (first) and its
// 0x9B quad (last): three frame pieces, then the label.
void keycap_quads(const float first[4], const float last[4], const tarn_keycap_art* art, std::uint32_t colour,
                  PromptQuad out[4]);

// The overrides: the text writer's string draw and glyph quad emitter
// (Brum2.exe), the engine's non-indexed draw and context state update
// (libOZGfx.dll), and the menu token resolver probe (Brum2.exe).
void tarn_override_005ee780(VexmCpu* cpu);
void tarn_override_005ee400(VexmCpu* cpu);
void prompt_glyph_batch_draw_nonindexed(VexmCpu* cpu);
void prompt_glyph_batch_update_context_state(VexmCpu* cpu);
void probe_004bd720(VexmCpu* cpu);

// Exit reports. prompt_draw_report prints the census half
// (prompt_string_census_report) first, then the glyph loop's lines.
void prompt_draw_report();
void prompt_string_census_report();
void prompt_glyph_metrics_report();
void prompt_glyph_batch_report();
void prompt_tokens_report();

// Tests: what the batch boundary hands to the GPU instead of
// gpu_prompt_glyphs_render (null restores it).
void prompt_glyph_render_set_for_test(int (*render)(const PromptQuad*, unsigned, const float[16]));

}  // namespace tarn::native
