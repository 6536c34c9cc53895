// The game's map load, watched: its own body runs, then the finished load
// is announced with its result.
#include "tarn/native/map_load.h"

#include "tarn/lan/lan.h"
#include "tarn/native/autosave.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/overrides.h"
#include "tarn/native/save_trace.h"
#include "tarn/ui/presentation.h"

namespace tarn::native {
namespace {

constexpr std::uint32_t kMapLoadVa = 0x00484CE0;

constexpr MapLoadListeners kHostListeners = {save::save_trace_map_return, lan_session_map_loaded,
                                             autosave_runtime_map_return, presentation::boot_blackout_disarm};
MapLoadListeners g_listeners = kHostListeners;

void override_00484CE0(VexmCpu* cpu) {
  // ECX is taken before the guest body runs, because the body may overwrite the register and the
  // listeners need the object.
  std::uint32_t object = cpu->gpr[VEXM_ECX];
  x86_guest_body(cpu, "Brum2.exe", kMapLoadVa);
  // Just the low byte of EAX holds the result, so 0x00000100 counts as a failed load.
  bool ok = (cpu->gpr[VEXM_EAX] & 0xFF) != 0;
  g_listeners.save_trace(object, ok);
  g_listeners.lan(object, ok ? 1 : 0);
  g_listeners.autosave(ok);
  // A failed load still reaches the three listeners above but leaves the blackout alone.
  if (ok) g_listeners.boot_blackout_disarm("the boot's map load returned");
}

[[maybe_unused]] const int g_registered = x86_register_override("Brum2.exe", kMapLoadVa, override_00484CE0);

}  // namespace

// Null restores the host listeners; otherwise the struct is copied, so the caller's may go away
// afterwards.
void map_load_set_listeners(const MapLoadListeners* listeners) {
  g_listeners = listeners ? *listeners : kHostListeners;
}

}  // namespace tarn::native
