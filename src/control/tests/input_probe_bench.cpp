// Benchmark: the stand-in's worst frame while a tool asks /input ten times a
// second against its median frame in the same window (and the worst frame of
// an idle window of the same run); then, in the guest world with the game's
// input side laid out, microseconds per input_probe_report against one
// keyboard GetDeviceState. Not a test: it prints ratios measured in the same
// run.
#include <SDL3/SDL.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench_timing.hpp"
#include "control_host_run.hpp"
#include "dinput_calls.hpp"
#include "probe_world.hpp"
#include "tarn/config.h"
#include "tarn/control/control.h"
#include "tarn/native/guest_heap.h"
#include "ziz_testing/http_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarn::control_testing::HostRun;
using namespace ziz::host;

struct Window {
  double max_ms, p50_ms;
  int probes;
};

// A fresh frame-time window of seconds, with /input every 100 ms when asked.
Window window(HostRun& run, bool probing, double seconds) {
  ziz::testing::http_get(run.port(), "/performance/reset", run.token_header());
  Window w{0, 0, 0};
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (probing && ziz::testing::http_get(run.port(), "/input", run.token_header()).status == 200) ++w.probes;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  w.max_ms = run.status_number("frame_ms_max");
  w.p50_ms = run.status_number("frame_ms_p50");
  return w;
}

// The probe variant's picture: twelve controllers with keyboard and pad
// rows, the singleton with one action down, the wrapper with a button, a
// key and two live codes, a pad manager and resolvable heroes.
void lay_out_the_game() {
  probe_world_reset();
  for (unsigned c = 0; c < 16; ++c) {
    if (c >= 8 && c < 12) continue;
    probe_construct_controller(c);
    for (unsigned r = 0; r < 42; ++r) {
      if (r < 30) probe_bind(c, r, 0, 1, 0x10 + r);
      if (r < 10) probe_bind(c, r, 2, 3, 21 + r);
    }
  }
  probe_singleton(true);
  probe_action_down(4, true);
  probe_wrapper(true);
  guest_write32(kWrapper + 0x129CC, 1);
  guest_write32(kWrapper + 0x129C8, 1);
  guest_fill_bytes(kWrapper + 0x520, 0x80, 1);
  guest_fill_bytes(kWrapper + 0x25E4 + 0x1C, 0x80, 1);
  probe_pad_code_value(1, 0.5f);
  probe_pad_code_value(21, 1.0f);
  probe_pad_manager(true, 1);
  guest_write32(kHeroHandles, 0x11);
  probe_actor(0x11, 0x00C0FFEE);
  probe_label("Press A");
}

}  // namespace

int main() {
  {
    HostRun run("normal", HostRun::Installation::kProbe);
    if (!run.ready()) {
      std::printf("the stand-in game did not start:\n%s", run.log().c_str());
      return 1;
    }
    Window idle = window(run, false, 3.0);
    Window probing = window(run, true, 3.0);
    std::printf("frame_ms_max %.3f ms during %d /input probe(s) against frame_ms_p50 %.3f ms of the same window: "
                "ratio %.2f (idle window: max %.3f ms, p50 %.3f ms, ratio %.2f)\n",
                probing.max_ms, probing.probes, probing.p50_ms, probing.p50_ms > 0 ? probing.max_ms / probing.p50_ms : 0,
                idle.max_ms, idle.p50_ms, idle.p50_ms > 0 ? idle.max_ms / idle.p50_ms : 0);
  }

  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  setenv("TARN_LAN_PRESENCE", "0", 1);
  lay_out_the_game();
  bring_up_heap();
  if (!SDL_Init(SDL_INIT_VIDEO)) {
    std::fprintf(stderr, "input probe bench: SDL video would not start: %s\n", SDL_GetError());
    return 1;
  }
  tarn::config::config_override_set(tarn::config::TARN_INPUT_FIFO, "", 1);
  tarn::config::config_override_set(tarn::config::TARN_INPUT_SCRIPT, "", 1);
  constexpr std::uint32_t kOut = kScratch + 0x3000, kFormat = kScratch + 0x3020, kState = kScratch + 0x3400;
  run_body(tarn::native::imp_DINPUT8_DirectInput8Create, {0, 0x0800, 0, kOut, 0});
  std::uint32_t keyboard = dinput_open(guest_read32(kOut), tarn::native::DINPUT_KEYBOARD, kFormat, true);
  if (!keyboard) {
    std::fprintf(stderr, "input probe bench: no keyboard device\n");
    return 1;
  }
  com_slot(keyboard, 9, {256, kState});  // publishes the bindings once
  double read = best_ns_per_call(20000, 5, [&] { com_slot(keyboard, 9, {256, kState}); }) / 1000;
  static char out[16384];
  std::size_t length = 0;
  double report = best_ns_per_call(200, 5, [&] {
    VexmCpu cpu = probe_cpu();
    length = tarn::native::input_probe_report(&cpu, 0, out, sizeof out);
  }) / 1000;
  std::printf("input_probe_report: %.1f us for %zu bytes; keyboard GetDeviceState: %.3f us; ratio %.0f\n", report,
              length, read, read > 0 ? report / read : 0);
  SDL_Quit();
  return 0;
}
