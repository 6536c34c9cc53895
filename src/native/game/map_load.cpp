// The game's map load, watched: its own body runs, then the finished load
// is announced with its result.
#include "tarn/lan/lan.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/overrides.h"

namespace tarn::native {
namespace {

constexpr std::uint32_t kMapLoadVa = 0x00484CE0;

void override_00484CE0(VexmCpu* cpu) {
  std::uint32_t object = cpu->gpr[VEXM_ECX];
  x86_guest_body(cpu, "Brum2.exe", kMapLoadVa);
  lan_session_map_loaded(object, (cpu->gpr[VEXM_EAX] & 0xFF) != 0);
}

[[maybe_unused]] const int g_registered = x86_register_override("Brum2.exe", kMapLoadVa, override_00484CE0);

}  // namespace
}  // namespace tarn::native
