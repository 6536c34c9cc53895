// The cost of the touch runtime: ns per finger event through
// touch_runtime_event with ten more fingers held (each event re-routes them
// all) against the same contacts through TouchControls::route alone, and ns
// per touch_runtime_report against one census copy. The pad is a no-op, so
// this is the runtime's own routing. Not a test: it prints ratios measured
// in the same run. The report's lines go to standard error.
#include <SDL3/SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_timing.hpp"
#include "tarn/config/settings_store.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/touch_runtime.h"
#include "touch_fixture.hpp"

namespace {

using namespace tarn::input;

constexpr int kRounds = 5;

template <typename F>
double best_ns(int iterations, F&& body) {
  return ziz::host::best_ns_per_call(iterations, kRounds, body);
}

SDL_Event finger(SDL_EventType type, std::uint64_t id, float x, float y) {
  SDL_Event e{};
  e.type = type;
  e.tfinger.fingerID = id;
  e.tfinger.x = x / 1280;
  e.tfinger.y = y / 720;
  return e;
}

}  // namespace

int main() {
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  if (!SDL_Init(SDL_INIT_VIDEO)) return 1;
  SDL_Window* window = SDL_CreateWindow("bench", 1280, 720, SDL_WINDOW_HIDDEN);
  if (!window) return 1;
  tarn::config::settings_store()->touch_controls = 0;
  touch_runtime_reset_for_test(&ziz::touch::kNoPad);
  touch_runtime_window(window);
  tarn::config::settings_store()->touch_controls = 2;
  tarn_gameplay_control_hud_drawn(tarn::native::guest_clock_now_s() + 1e6);  // fresh for the whole run

  const float held[10][2] = {{1050, 620}, {1160, 490}, {1050, 360}, {930, 490}, {640, 200},
                             {700, 250},  {800, 280},  {600, 150},  {500, 100}, {400, 200}};
  for (int i = 0; i < 10; ++i) {
    SDL_Event e = finger(SDL_EVENT_FINGER_DOWN, i + 1, held[i][0], held[i][1]);
    touch_runtime_event(&e);
  }
  SDL_Event start = finger(SDL_EVENT_FINGER_DOWN, 99, 150, 600);
  touch_runtime_event(&start);
  double runtime_ns = best_ns(20000, [](int i) {
    SDL_Event e = finger(SDL_EVENT_FINGER_MOTION, 99, 150.0f + static_cast<float>(i % 64), 600);
    touch_runtime_event(&e);
  });

  TouchControls controls;
  controls.set_viewport({1280, 720});
  std::vector<pellum::touch::Contact> contacts;
  for (int i = 0; i < 10; ++i) contacts.push_back({i + 1, {held[i][0], held[i][1]}, pellum::touch::Phase::began});
  contacts.push_back({99, {150, 600}, pellum::touch::Phase::began});
  controls.route(contacts);
  for (auto& c : contacts) c.phase = pellum::touch::Phase::moved;
  std::size_t events = 0;
  double route_ns = best_ns(20000, [&](int i) {
    contacts.back().position.x = 150.0f + static_cast<float>(i % 64);
    events += controls.route(contacts).size();
  });
  std::printf("finger event through the runtime, 10 held: %.0f ns (TouchControls::route alone %.0f ns, ratio %.2f)\n",
              runtime_ns, route_ns, runtime_ns / route_ns);

  TouchCensus copy;
  double report_ns = best_ns(200, [](int) { touch_runtime_report("[HB] "); });
  double copy_ns = best_ns(20000, [&](int) { touch_census_read(&copy); });
  std::printf("touch_runtime_report: %.0f ns (one census copy %.0f ns, ratio %.0f)\n", report_ns, copy_ns,
              report_ns / copy_ns);
  std::printf("(%zu events routed, %llu down counted)\n", events,
              static_cast<unsigned long long>(copy.counts[0]));
  touch_runtime_reset_for_test(nullptr);
  SDL_DestroyWindow(window);
  SDL_Quit();
  return 0;
}
