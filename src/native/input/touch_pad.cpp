// The touch pad: the synthetic pad is attached for touch at most once per
// run (a failed attach is not retried) and claimed for player one once,
// unless another controller already holds the player.
#include <SDL3/SDL.h>

#include <atomic>

#include "tarn/config/input_assign.h"
#include "tarn/config/settings_store.h"
#include "tarn/log.h"
#include "tarn/native/dinput.h"
#include "tarn/native/player_input.h"
#include "tarn/native/touch_runtime.h"

namespace tarn::input::touch_pad {
namespace {

// Attaches the synthetic pad, claims it for player one and caches what the host reports about
// touch devices. prepare_for_host may attach early, and ensure attaches if nothing has tried yet.
// claim_player_one needs the slot an attach provides, so it belongs after them.
std::atomic<int> g_devices{0}, g_capable{0};
bool g_pad_attempted = false, g_claim_attempted = false;

void attach() {
  // Set before the outcome is known, so a failure counts as the one attempt too.
  g_pad_attempted = true;
  if (!native::dinput_pad_virtual_attach_for_touch()) {
    touch_census_add(TouchCount::pad_missing);
    tarn_log_error("touch: no synthetic gamepad could be attached, so the on-screen controls cannot reach gameplay "
                   "in this run\n");
    return;
  }
  touch_source_set_own_pad(native::dinput_pad_virtual_joystick_id());
  touch_census_add(TouchCount::pad_attached);
}

}  // namespace

void prepare_for_host() {
  int setting = touch_setting();
  g_devices.store(native::host_touch_devices(), std::memory_order_relaxed);
  g_capable.store(native::host_touch_capable(), std::memory_order_relaxed);
  // Setting 0 does not attach here and 1 does so only with a touch device present. host_capable
  // reads the value stored just above, so the stores come first. ensure ignores the setting.
  if (setting == 0 || (setting == 1 && !host_capable()) || g_pad_attempted) return;
  attach();
}

void ensure() {
  if (!g_pad_attempted) attach();
}

void claim_player_one() {
  if (g_claim_attempted) return;
  if (transient_controller_has_assignment(0)) {
    touch_census_add(TouchCount::claim_run_assignment);
    return;
  }
  const char* stored = config::settings_player_controller(config::settings_store(), 0);
  // A stored controller blocks the claim only while it resolves to a pad.
  if (stored && native::dinput_pad_for_persistent_id(stored) >= 0) {
    touch_census_add(TouchCount::claim_reservation);
    return;
  }
  int slot = native::dinput_pad_virtual_slot();
  if (slot < 0) {
    touch_census_add(TouchCount::claim_no_slot);
    return;
  }
  // Set only now, so the early returns above leave the claim open for a later call; a refused
  // assignment is final.
  g_claim_attempted = true;
  if (transient_controller_assign(slot, 0)) {
    touch_census_add(TouchCount::claimed);
    return;
  }
  touch_census_add(TouchCount::claim_refused);
  tarn_log_error("touch: could not assign the touch pad (slot %d) to player 1; touch will not reach gameplay\n", slot);
}

int host_devices() { return g_devices.load(std::memory_order_relaxed); }
int host_capable() { return g_capable.load(std::memory_order_relaxed); }

// Resets the flags and counts only; a pad already attached is not detached.
void reset_for_test() {
  g_pad_attempted = g_claim_attempted = false;
  g_devices.store(0);
  g_capable.store(0);
}

}  // namespace tarn::input::touch_pad

namespace tarn::native {

int host_touch_devices() {
  int count = 0;
  SDL_TouchID* ids = SDL_GetTouchDevices(&count);
  int touch = 0;
  // A null list gives a count of 0.
  for (int i = 0; ids && i < count; ++i) {
    // SDL lists its mouse and pen pseudo-devices too; neither is a touch screen.
    if (ids[i] != SDL_MOUSE_TOUCHID && ids[i] != SDL_PEN_TOUCHID) ++touch;
  }
  SDL_free(ids);
  return touch;
}

int host_touch_capable() { return host_touch_devices() > 0; }

}  // namespace tarn::native
