// The game's map load (Brum2.exe 0x00484CE0), the one place a finished map
// load is announced: after the game's own body, to the save trace, the LAN
// session and the autosave policy, and a successful load lifts the boot
// blackout.
#pragma once

#include <cstdint>

namespace tarn::native {

// Who hears of a finished map load, in the order they are told.
struct MapLoadListeners {
  void (*save_trace)(std::uint32_t object, bool ok);
  void (*lan)(std::uint32_t object, int ok);
  void (*autosave)(bool ok);
  // Only after a successful load.
  void (*boot_blackout_disarm)(const char* reason);
};
// Tests replace the listeners; null restores the host's.
void map_load_set_listeners(const MapLoadListeners* listeners);

}  // namespace tarn::native
