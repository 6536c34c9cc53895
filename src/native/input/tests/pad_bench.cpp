// The cost of a pad read and a virtual press: ns per GetDeviceState on a
// pad device (SDL state refresh, capture, write, and the bridge's publish
// with its A/B comparison) against SDL_UpdateGamepads and the same ten
// button, six axis and four d-pad reads made directly; and ns per virtual
// press by name against a bare SDL_SetJoystickVirtualButton and
// SDL_UpdateJoysticks. A counting malloc shows what one read allocates.
// Not a test: it prints ratios measured in the same run.
#include <SDL3/SDL.h>

#include <cstdio>
#include <cstdlib>

#include "bench_mallocs.hpp"
#include "bench_timing.hpp"
#include "pad_fixture.hpp"
#include "pellum/cvar.hpp"
#include "tarn/native/quillon_controller_bridge.h"

namespace {

using namespace ziz::host;
using namespace tarn::native;

constexpr int kReads = 20000;
constexpr int kRounds = 5;
constexpr std::uint32_t kOut = kScratch + 0x3000, kDevScratch = kScratch + 0x3100;
constexpr std::uint32_t kState = kScratch + 0x3400;

constexpr SDL_GamepadButton kButtons[10] = {SDL_GAMEPAD_BUTTON_SOUTH,         SDL_GAMEPAD_BUTTON_EAST,
                                            SDL_GAMEPAD_BUTTON_WEST,          SDL_GAMEPAD_BUTTON_NORTH,
                                            SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER,
                                            SDL_GAMEPAD_BUTTON_BACK,          SDL_GAMEPAD_BUTTON_START,
                                            SDL_GAMEPAD_BUTTON_LEFT_STICK,    SDL_GAMEPAD_BUTTON_RIGHT_STICK};
constexpr SDL_GamepadButton kDpad[4] = {SDL_GAMEPAD_BUTTON_DPAD_UP, SDL_GAMEPAD_BUTTON_DPAD_RIGHT,
                                        SDL_GAMEPAD_BUTTON_DPAD_DOWN, SDL_GAMEPAD_BUTTON_DPAD_LEFT};

}  // namespace

int main() {
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  setenv("TARN_LAN_PRESENCE", "0", 1);
  bring_up();
  bring_up_heap();
  StandInPads pads;
  if (pads.attach() < 0) {
    std::fprintf(stderr, "pad bench: no virtual joystick: %s\n", SDL_GetError());
    return 1;
  }
  dinput_pad_refresh();
  run_body(imp_DINPUT8_DirectInput8Create, {0, 0x0800, 0, kOut, 0});
  std::uint32_t device = pad_device(guest_read32(kOut), 0, 272, kDevScratch);
  if (!device) {
    std::fprintf(stderr, "pad bench: no pad device\n");
    return 1;
  }
  com_slot(device, 9, {272, kState});

  unsigned long before = g_mallocs.load();
  double read = best_ns_per_call(kReads, kRounds, [&] { com_slot(device, 9, {272, kState}); });
  unsigned long allocated = g_mallocs.load() - before;
  void* handle = nullptr;
  dinput_pad_handle(0, &handle);
  auto* gp = static_cast<SDL_Gamepad*>(handle);
  volatile int sink = 0;
  double direct = best_ns_per_call(kReads, kRounds, [&] {
    SDL_UpdateGamepads();
    int v = 0;
    for (SDL_GamepadButton b : kButtons) v += SDL_GetGamepadButton(gp, b);
    for (int a = 0; a < 6; ++a) v += SDL_GetGamepadAxis(gp, static_cast<SDL_GamepadAxis>(a));
    for (SDL_GamepadButton b : kDpad) v += SDL_GetGamepadButton(gp, b);
    sink = v;
  });
  tarn::input::QuillonBridgeCounts counts = tarn::input::quillon_controller_counts();
  std::printf(
      "pad GetDeviceState (refresh, capture, write, observe, A/B %s): %.1f ns; SDL_UpdateGamepads + 10 "
      "button, 6 axis and 4 d-pad reads: %.1f ns; ratio %.2f (%llu match(es), %llu mismatch(es))\n",
      counts.comparisons ? "on" : "off", read, direct, read / direct, static_cast<unsigned long long>(counts.matches),
      static_cast<unsigned long long>(counts.mismatches));
  std::printf("malloc calls during %d x %d pad reads: %lu (%.3f per read)\n", kRounds, kReads, allocated,
              static_cast<double>(allocated) / (kRounds * kReads));

  pellum::cvar::set_arg("virtual_pad", "1");
  dinput_pad_virtual_from_env();
  char msg[512];
  dinput_pad_virtual_set("a", msg, sizeof msg, 1, -1);  // the two probes
  dinput_pad_virtual_set("a", msg, sizeof msg, 1, -1);
  double press = best_ns_per_call(kReads, kRounds, [&] { dinput_pad_virtual_set("a", msg, sizeof msg, 1, -1); });
  SDL_Joystick* joystick = SDL_GetJoystickFromID(dinput_pad_virtual_joystick_id());
  double bare = best_ns_per_call(kReads, kRounds, [&] {
    SDL_SetJoystickVirtualButton(joystick, 0, true);
    SDL_UpdateJoysticks();
  });
  std::printf(
      "virtual press by name: %.1f ns; SDL_SetJoystickVirtualButton + SDL_UpdateJoysticks: %.1f ns; ratio "
      "%.2f\n",
      press, bare, press / bare);
  (void)sink;
  dinput_pad_virtual_reset_for_test(nullptr);
  dinput_pad_reset_for_test();
  return 0;
}
