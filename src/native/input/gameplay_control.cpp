// The gameplay control gate: the player is in control while the game keeps
// drawing its HUD and no cutscene holds the controls. Written on the guest
// thread, asked from the heartbeat too, so every field is a relaxed atomic.
#include <atomic>
#include <cstdint>

#include "tarn/native/touch_layout.h"

namespace {

constexpr double kStaleAfter = 0.25;
constexpr const char* kStateNames[4] = {"never-seen", "hud-stale", "cutscene-locked", "active"};

std::atomic<double> g_last_draw{0};
std::atomic<bool> g_seen{false}, g_locked{false};
std::atomic<std::uint64_t> g_answers[4];

constexpr auto kRelaxed = std::memory_order_relaxed;

}  // namespace

void tarn_gameplay_control_hud_drawn(double guest_seconds) {
  g_last_draw.store(guest_seconds, kRelaxed);
  g_seen.store(true, kRelaxed);
}

void tarn_gameplay_control_set_cutscene_locked(int locked) { g_locked.store(locked != 0, kRelaxed); }

int tarn_gameplay_control_state(double now) {
  int state = 3;
  if (!g_seen.load(kRelaxed)) {
    state = 0;
  } else if (now - g_last_draw.load(kRelaxed) > kStaleAfter) {
    state = 1;
  } else if (g_locked.load(kRelaxed)) {
    state = 2;
  }
  g_answers[state].fetch_add(1, kRelaxed);
  return state;
}

int tarn_gameplay_control_active(double now) { return tarn_gameplay_control_state(now) == 3; }

const char* tarn_gameplay_control_name(int state) { return state >= 0 && state < 4 ? kStateNames[state] : "invalid"; }

std::uint64_t tarn_gameplay_control_answers(int state) {
  return state >= 0 && state < 4 ? g_answers[state].load(kRelaxed) : 0;
}

void tarn_gameplay_control_reset() {
  g_last_draw.store(0, kRelaxed);
  g_seen.store(false, kRelaxed);
  g_locked.store(false, kRelaxed);
  for (auto& a : g_answers) a.store(0, kRelaxed);
}
