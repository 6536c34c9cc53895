// The cost of the overlay's guest overrides: ns per call of compute-matrix
// (every engine matrix passes it), a corrected selected-row dialog call and
// the font tier, each against a body that only runs x86_guest_body on the
// same stand-in; and write_font_record against a memcpy of a whole record.
// Not a test: it prints ratios measured in the same run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_timing.hpp"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/ui/guest_ui.h"
#include "ui_bench.hpp"

namespace {

using namespace ziz::ui;
using namespace tarn::native;
using ziz::host::best_ns_per_call;

constexpr int kCalls = 20000, kRounds = 7;
constexpr std::uint32_t kContext = 0x0C0FFEE0, kSelectedRow = 0x005EAD9B, kPosition = kWords + 0x40;

void plain_compute(VexmCpu* cpu) { x86_guest_body(cpu, "libOZGfx.dll", 0x1003EC10); }
void plain_dialog(VexmCpu* cpu) { x86_guest_body(cpu, "Brum2.exe", 0x005707D0); }
void plain_tier(VexmCpu* cpu) { x86_guest_body(cpu, "Brum2.exe", 0x005F5FD0); }

}  // namespace

int main() {
  bench_world_reset();

  float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  guest_write_bytes(kMatrices, identity, sizeof identity);
  guest_write32(kMatrixAt, kMatrices);
  auto compute = [](void (*body)(VexmCpu*)) {
    return best_ns_per_call(kCalls, kRounds, [&] { ui_call(body, kContext, {1, kMatrixWord}); });
  };
  double matrix_plain = compute(plain_compute), matrix = compute(ui_transform_compute_matrix);

  const float scale = dialog_selection_retail_scale(1080);
  guest_write32(kTitleHeight, 1080);
  put_float(kPosition + 4, -720.0f);
  auto dialog = [&](void (*body)(VexmCpu*)) {
    return best_ns_per_call(kCalls, kRounds, [&] {
      ui_call(body, 0, {kPosition, 0, 0, bits(scale), bits(scale)}, kSelectedRow);
    });
  };
  double dialog_plain = dialog(plain_dialog), corrected = dialog(tarn_dialog_selection_transform);

  guest_write32(kTierResult, 0);
  auto tier = [](void (*body)(VexmCpu*)) { return best_ns_per_call(kCalls, kRounds, [&] { ui_call(body, 0, {}); }); };
  double tier_plain = tier(plain_tier), tier_ours = tier(tarn_override_font_tier);

  FontOriginal font{};
  font.address = kFonts;
  for (int g = 0; g < kFontGlyphs; ++g) {
    for (int i = 0; i < 4; ++i) font.glyph[g][i] = static_cast<std::int16_t>(g + i);
    font.glyph_wide[g] = g;
  }
  std::vector<std::uint8_t> record(kFontRecordSize, 0x5A);
  double write = best_ns_per_call(2000, kRounds, [&] { write_font_record(&font, 1.5f); });
  double copy = best_ns_per_call(2000, kRounds, [&] { guest_write_bytes(kFonts, record.data(), kFontRecordSize); });

  line("compute-matrix (kind 1)", matrix, matrix_plain);
  line("selected-row dialog call, corrected", corrected, dialog_plain);
  line("font tier", tier_ours, tier_plain);
  std::printf("write_font_record: %.1f ns; a memcpy of the %u-byte record: %.1f ns; ratio %.2f\n", write,
              kFontRecordSize, copy, write / copy);
  std::printf("compute-matrix limit 1.25x: %s\n", matrix / matrix_plain <= 1.25 ? "within" : "EXCEEDED");
  return 0;
}
