// The touch census's counters, and the touch pad: the synthetic pad is
// attached for touch at most once per run, a failed attach is not retried.
#include <atomic>

#include "tarn/log.h"
#include "tarn/native/dinput.h"
#include "tarn/native/touch_controls.h"

namespace tarn::input {
namespace {

TouchCensus g_census;
bool g_pad_attempted = false;

std::atomic_ref<std::uint64_t> counter(TouchCount which) {
  return std::atomic_ref<std::uint64_t>(g_census.counts[static_cast<int>(which)]);
}

}  // namespace

TouchCensus* touch_census() { return &g_census; }

void touch_census_read(TouchCensus* out) {
  if (!out) return;
  for (int i = 0; i < static_cast<int>(TouchCount::count); ++i) out->counts[i] = touch_census_get(TouchCount(i));
}

void touch_census_add(TouchCount which, std::uint64_t n) { counter(which).fetch_add(n, std::memory_order_relaxed); }
std::uint64_t touch_census_get(TouchCount which) { return counter(which).load(std::memory_order_relaxed); }

void touch_census_reset() {
  for (int i = 0; i < static_cast<int>(TouchCount::count); ++i) counter(TouchCount(i)).store(0, std::memory_order_relaxed);
}

namespace touch_pad {

void ensure() {
  if (g_pad_attempted) return;
  g_pad_attempted = true;
  if (!native::dinput_pad_virtual_attach_for_touch()) {
    touch_census_add(TouchCount::pad_missing);
    tarn_log_error("touch: no synthetic gamepad could be attached, so the on-screen controls cannot reach gameplay "
                   "in this run\n");
    return;
  }
  touch_census_add(TouchCount::pad_attached);
}

void claim_player_one() {}

void reset_for_test() { g_pad_attempted = false; }

}  // namespace touch_pad
}  // namespace tarn::input
