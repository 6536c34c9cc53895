// The game's HUD root draw, watched: its own body runs, then the gameplay
// gate hears that the HUD was drawn, which is how the host knows the player
// is in play. The HUD's own layout is left to the game for now.
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/overrides.h"
#include "tarn/native/touch_layout.h"

namespace tarn::native {
namespace {

constexpr std::uint32_t kRootVa = 0x005A43D0;

void override_005A43D0(VexmCpu* cpu) {
  x86_guest_body(cpu, "Brum2.exe", kRootVa);
  tarn_gameplay_control_hud_drawn(guest_clock_now_s());
}

[[maybe_unused]] const int g_registered = x86_register_override("Brum2.exe", kRootVa, override_005A43D0);

}  // namespace
}  // namespace tarn::native
