// The cost of the keyboard read: ns per GetDeviceState on the system
// keyboard (the heartbeat with an empty pad inventory, the FIFO off, the
// recording offered an unchanged state) against SDL_PumpEvents, SDL's key
// array and the 102-row walk alone; and ns per application of 8 injection
// slots and 128 script events against the bare walk. A counting malloc
// shows what one read allocates once the devices exist. Not a test: it
// prints ratios measured in the same run.
#include <SDL3/SDL.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_mallocs.hpp"
#include "bench_timing.hpp"
#include "dinput_calls.hpp"
#include "tarn/config.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dinput.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/input_record.h"

namespace {

using namespace ziz::host;
using namespace tarn::native;

constexpr int kReads = 100000;
constexpr int kRounds = 5;
constexpr std::uint32_t kOut = kScratch + 0x3000, kFormat = kScratch + 0x3020;
constexpr std::uint32_t kState = kScratch + 0x3400;

template <typename F>
double best_ns(F&& body) {
  return best_ns_per_call(kReads, kRounds, body);
}

std::uint32_t call(std::uint32_t object, int slot, std::initializer_list<std::uint32_t> args) {
  return com_slot(object, slot, args).gpr[VEXM_EAX];
}

// The walk every read makes, into host memory.
void walk(const bool* keys, int count, std::uint8_t* state) {
  for (const DikRow& r : kDikMap) {
    if (r.scancode < count && keys[r.scancode]) state[r.dik] = 0x80;
  }
}

}  // namespace

int main() {
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  setenv("TARN_LAN_PRESENCE", "0", 1);
  bring_up();
  bring_up_heap();
  if (!SDL_Init(SDL_INIT_VIDEO)) {
    std::fprintf(stderr, "dinput bench: SDL video would not start: %s\n", SDL_GetError());
    return 1;
  }
  std::string record = "/tmp/ziz-dinput-bench-" + std::to_string(getpid()) + ".jsonl";
  tarn::input::input_record_start(record.c_str());
  tarn::config::config_override_set(tarn::config::TARN_INPUT_FIFO, "", 1);
  tarn::config::config_override_set(tarn::config::TARN_INPUT_SCRIPT, "", 1);

  run_body(imp_DINPUT8_DirectInput8Create, {0, 0x0800, 0, kOut, 0});
  std::uint32_t di = guest_read32(kOut);
  std::uint32_t keyboard = dinput_open(di, DINPUT_KEYBOARD, kFormat, true);
  if (!keyboard || !dinput_device_registry_find(keyboard)->acquired) {
    std::fprintf(stderr, "dinput bench: no keyboard device\n");
    return 1;
  }
  call(keyboard, 9, {256, kState});  // the first read writes the one line

  unsigned long before = g_mallocs.load();
  double read = best_ns([&] { call(keyboard, 9, {256, kState}); });
  unsigned long allocated = g_mallocs.load() - before;
  std::uint8_t host_state[256];
  double sdl = best_ns([&] {
    SDL_PumpEvents();
    int n = 0;
    const bool* keys = SDL_GetKeyboardState(&n);
    std::fill(host_state, host_state + 256, 0);
    walk(keys, n, host_state);
  });
  std::printf("keyboard GetDeviceState: %.1f ns; SDL_PumpEvents + SDL_GetKeyboardState + the 102-row walk: %.1f ns; "
              "ratio %.2f\n",
              read, sdl, read / sdl);
  std::printf("malloc calls during %d x %d keyboard reads: %lu (%.3f per read)\n", kRounds, kReads, allocated,
              static_cast<double>(allocated) / (kRounds * kReads));

  // 8 held slots and 128 script events, none releasing during the run.
  dinput_input_reset_for_test();
  tarn::config::config_override_set(tarn::config::TARN_INPUT_SCRIPT, "0-127/1+1e12:A", 1);
  dinput_script_event_count();
  char msg[192];
  const char* keys8[] = {"B", "C", "D", "E", "F", "G", "H", "I"};
  for (const char* k : keys8) dinput_inject_press(k, 0, 1e9, "bench", msg, sizeof msg);
  VexmCpu apply_cpu = fresh_cpu();
  dinput_script_apply(&apply_cpu, kState, 256);
  double applied = best_ns([&] { dinput_script_apply(&apply_cpu, kState, 256); });
  static bool fake_keys[512];
  fake_keys[SDL_SCANCODE_RETURN] = true;
  double bare = best_ns([&] {
    std::fill(host_state, host_state + 256, 0);
    walk(fake_keys, 512, host_state);
  });
  std::printf("8 slots and 128 script events applied: %.1f ns; the bare 102-row walk: %.1f ns; ratio %.2f\n", applied,
              bare, applied / bare);
  tarn::input::input_record_report();
  std::remove(record.c_str());
  SDL_Quit();
  return 0;
}
