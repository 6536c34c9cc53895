// The selected-row highlight of the game's dialogs: the game shrinks it
// linearly with the output height, which past 600 lines leaves it too small
// and off its row; at the one call site that draws it, the scale stops at
// its 600-line size and the row's depth takes up the difference.
#include <algorithm>
#include <cmath>

#include "guest_internal.hpp"
#include "tarn/d3d8/d3d8_selector_probe.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/overrides.h"
#include "tarn/native/player_input.h"
#include "tarn/ui/guest_ui.h"

namespace tarn::native {

namespace {

constexpr char kExe[] = "Brum2.exe";
// Addresses at the executable's preferred base.
constexpr std::uint32_t kTransformVa = 0x005707D0, kSelectedRowReturnVa = 0x005EAD9B, kTitleHeightVa = 0x00A0A000;
constexpr float kSlope = 0.0007f, kBase = 1.336f, kRowY = -720.0f;
constexpr std::uint32_t kFullSizeHeight = 600;
constexpr double kTolerance = 1e-5;
// Stack offsets of the position pointer and the two scale arguments.
constexpr std::uint32_t kPositionArg = 4, kScaleArgs[2] = {16, 20};

struct Counts {
  unsigned long calls, selected_rows, corrected, refused;
};
Counts g_counts;

// The selected-row call at output height h, its arguments still on the stack.
void correct_selected_row(std::uint32_t esp, std::uint32_t h) {
  const float retail = dialog_selection_retail_scale(h);
  const std::uint32_t position = guest_read32(esp + kPositionArg);
  float y = 0.0f;
  bool matches =
      guest_memory_try_read(position + 4, &y, sizeof y) && y == kRowY && guest_memory_is_writable(position + 8, 4);
  for (std::uint32_t at : kScaleArgs) {
    matches = matches && std::fabs(static_cast<double>(detail::guest_load<float>(esp + at)) - retail) <= kTolerance;
  }
  if (!matches) {
    ++g_counts.refused;
    return;
  }
  const float scale = dialog_selection_scale(h);
  if (scale == retail) return;
  for (std::uint32_t at : kScaleArgs) detail::guest_store(esp + at, scale);
  detail::guest_store(position + 8, detail::guest_load<float>(position + 8) + dialog_selection_offset_correction(h));
  ++g_counts.corrected;
}

}  // namespace

float dialog_selection_retail_scale(std::uint32_t h) { return static_cast<float>(h) * -kSlope + kBase; }

float dialog_selection_scale(std::uint32_t h) {
  return static_cast<float>(std::min(h, kFullSizeHeight)) * -kSlope + kBase;
}

float dialog_selection_offset_correction(std::uint32_t h) {
  float held = kBase - static_cast<float>(std::min(h, kFullSizeHeight)) * kSlope;
  float retail = kBase - static_cast<float>(h) * kSlope;
  return (held - retail) * 7.0f;
}

void tarn_dialog_selection_transform(VexmCpu* cpu) {
  d3d8::d3d8_selector_probe_title_builder_enter(cpu);
  ++g_counts.calls;
  const std::uint32_t esp = cpu->gpr[VEXM_ESP];
  const std::uint32_t site = brum2_address(kSelectedRowReturnVa);
  if (site && guest_read32(esp) == site) {
    ++g_counts.selected_rows;
    std::uint32_t h = 0;
    guest_memory_try_read(brum2_address(kTitleHeightVa), &h, sizeof h);
    if (h) correct_selected_row(esp, h);
  }
  x86_guest_body(cpu, kExe, kTransformVa);
  d3d8::d3d8_selector_probe_title_builder_leave();
}

void dialog_selection_scale_report() {
  tarn_log_info(
      "DIALOG SELECTION: %lu transform-builder call(s), %lu selected-row call(s), %lu high-resolution "
      "correction(s), %lu input mismatch(es) refused.",
      g_counts.calls, g_counts.selected_rows, g_counts.corrected, g_counts.refused);
}

void detail::dialog_selection_reset() { g_counts = Counts{}; }

namespace {
[[maybe_unused]] const int g_registered = x86_register_override(kExe, kTransformVa, tarn_dialog_selection_transform);
}  // namespace

}  // namespace tarn::native
