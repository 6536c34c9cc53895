// The cost of the prompt and stick-axis overrides: ns per native pad-name
// answer and per prompt-row answer against the fixture's guest bodies run
// through x86_guest_body (the deferring path), and ns per native stick
// resolution (four guest calls on CPU copies) against the game-body path.
// A counting malloc shows that no call allocates once the label buffer
// exists. Not a test: it prints ratios measured in the same run.
#include <cstdio>
#include <cstdlib>

#include "bench_mallocs.hpp"
#include "bench_timing.hpp"
#include "pellum/cvar.hpp"
#include "prompts_fixture.hpp"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dinput.h"
#include "tarn/native/prompt_glyphs.h"
#include "vexmill/x87_ops.h"

namespace {

using namespace ziz::host;
using namespace tarn::native;

constexpr int kCalls = 20000, kRounds = 5;

}  // namespace

int main() {
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  setenv("TARN_LAN_PRESENCE", "0", 1);
  prompts_world_reset();
  prompts_pad_player();
  prompts_stick_world();
  fakes().raw = -0.4f;
  std::uint32_t table = controller_table(0);
  // The label buffer, once.
  keycap_label_art_set_for_test(any_art);
  guest_write_bytes(kLabel, "[Esc]", 6);
  guest_write32(kLabelCell, kLabel);
  prompts_call(override_00619e30, 0, {}, 0x00401000);

  unsigned long before = g_mallocs.load();
  double name = best_ns_per_call(kCalls, kRounds, [&] { prompts_call(tarn_override_006281f0, 0, {3, 21}); });
  double name_body = best_ns_per_call(kCalls, kRounds, [&] { prompts_call(tarn_override_006281f0, 0, {2, 21}); });
  double row = best_ns_per_call(kCalls, kRounds, [&] {
    prompts_call(tarn_override_006294b0, table, {4, 0, kOuts, kOuts + 4});
  });
  double row_body = best_ns_per_call(kCalls, kRounds, [&] {
    prompts_call(tarn_override_006294b0, table, {42, 0, kOuts, kOuts + 4});
  });
  double stick = best_ns_per_call(kCalls, kRounds, [&] { prompts_resolve(3, 1.0f); });
  double stick_body = best_ns_per_call(kCalls, kRounds, [&] { prompts_resolve(3, 0.0f); });
  double label = best_ns_per_call(kCalls, kRounds, [&] { prompts_call(override_00619e30, 0, {}, 0x00401000); });
  unsigned long allocated = g_mallocs.load() - before;
  std::printf("pad name, native: %.1f ns; the guest body through x86_guest_body: %.1f ns; ratio %.2f\n", name,
              name_body, name / name_body);
  std::printf("prompt row, native: %.1f ns; the guest body through x86_guest_body: %.1f ns; ratio %.2f\n", row,
              row_body, row / row_body);
  std::printf(
      "stick resolution, native (four guest calls on CPU copies): %.1f ns; the game-body path: %.1f ns; "
      "ratio %.2f\n",
      stick, stick_body, stick / stick_body);
  std::printf("label rewrite after the game's body: %.1f ns\n", label);
  std::printf("malloc calls during %d x %d calls of each kind: %lu\n", kRounds, kCalls, allocated);
  dinput_pad_virtual_reset_for_test(nullptr);
  dinput_pad_reset_for_test();
  return 0;
}
