// The cost of the hot-plug pump: ns per keyboard read with a pad admitted
// and ownership published (the steady state; the counters show it calls no
// guest code) against the keyboard read with no pad and no game tables;
// and one full republication (1,008 setter calls into the fixture's
// setter) against one keyboard read. Not a test: it prints ratios measured
// in the same run.
#include <SDL3/SDL.h>

#include <cstdio>
#include <cstdlib>

#include "bench_timing.hpp"
#include "pad_fixture.hpp"
#include "pellum/cvar.hpp"
#include "players_fixture.hpp"
#include "tarn/config/settings_store.h"
#include "tarn/native/player_input.h"

namespace {

using namespace ziz::host;
using namespace tarn::native;

constexpr int kRounds = 5;
constexpr std::uint32_t kFormat = kScratch + 0x2E000, kState = kScratch + 0x2E100;

}  // namespace

int main() {
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  setenv("TARN_LAN_PRESENCE", "0", 1);
  players_world_reset();
  if (!SDL_Init(SDL_INIT_VIDEO)) {
    std::fprintf(stderr, "players bench: SDL video would not start: %s\n", SDL_GetError());
    return 1;
  }
  game_enumerates();
  std::uint32_t keyboard = dinput_open(guest_read32(kDi8Cell), DINPUT_KEYBOARD, kFormat, true);
  auto read = [&] { com_slot(keyboard, 9, {256, kState}); };
  double bare = best_ns_per_call(20000, kRounds, read);

  for (unsigned c = 0; c < 16; ++c) construct_controller(c);
  own_test_pad(0);
  tarn::config::Settings& s = *tarn::config::settings_store();
  for (int i = 0; i < 3; ++i) read();  // admitted, then published with its slot
  std::uint64_t setter_before = tarn::input::player_input_setter_calls();
  std::uint32_t routine_before = routine_calls();
  double steady = best_ns_per_call(20000, kRounds, read);
  std::uint64_t setter_during = tarn::input::player_input_setter_calls() - setter_before;
  std::uint32_t routine_during = routine_calls() - routine_before;
  std::printf(
      "keyboard read, pump in its steady state (pad admitted, ownership published): %.1f ns; without pads or "
      "game tables: %.1f ns; ratio %.2f (setter calls %llu, routine calls %u during the steady reads)\n",
      steady, bare, steady / bare, static_cast<unsigned long long>(setter_during), routine_during);

  VexmCpu cpu = fresh_cpu();
  std::uint64_t before = tarn::input::player_input_setter_calls();
  int flips = 0;
  double republish = best_ns_per_call(100, kRounds, [&] {
    s.keyboard_profiles[0].customised[30] ^= 1;
    ++flips;
    tarn::input::player_input_sync(&cpu);
  });
  double per = static_cast<double>(tarn::input::player_input_setter_calls() - before) / flips;
  std::printf(
      "one full republication: %.1f ns (%.0f setter calls each); one steady keyboard read: %.1f ns; ratio "
      "%.1f\n",
      republish, per, steady, republish / steady);
  dinput_pad_virtual_reset_for_test(nullptr);
  dinput_pad_reset_for_test();
  SDL_Quit();
  return 0;
}
