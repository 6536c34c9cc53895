// What the files of the overlay's guest side share among themselves.
#pragma once

#include <cstdint>
#include <cstring>

#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_memory.h"

namespace tarn::native::detail {

// A value of guest memory the caller has checked, and a watched store of one.
template <typename T>
T guest_load(std::uint32_t addr) {
  T v;
  std::memcpy(&v, guest_host_ptr(addr), sizeof v);
  return v;
}
template <typename T>
void guest_store(std::uint32_t addr, T v) {
  guest_write_bytes(addr, &v, sizeof v);
}

// A glyph entry of a guest font record: four i16 metrics at +0, +2, +4,
// +6 and a 32-bit one at +8.
inline constexpr std::uint32_t kFontGlyphsAt = 24, kFontGlyphStride = 28, kFontGlyphWideAt = 8;
inline std::uint32_t font_glyph_at(std::uint32_t record, int g) {
  return record + kFontGlyphsAt + kFontGlyphStride * static_cast<std::uint32_t>(g);
}

// Each file's counters and tables back to their start.
void text_scale_reset();
void prompt_metrics_reset();
void prompt_draw_reset();
void dialog_selection_reset();
void texture_probe_reset();
void ui_transform_reset();

}  // namespace tarn::native::detail
