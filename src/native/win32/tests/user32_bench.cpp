// PeekMessageA on an empty queue (one SDL pump) against GetTickCount, both
// imported and called in a guest loop; RegSetValueExA (a whole registry.txt
// rewrite) against advapi32_host_get_string; one SDL mouse event mapped and
// queued against posting a prepared message. Not a test: it prints ratios.
#include <SDL3/SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench_timing.hpp"
#include "guest_world.hpp"
#include "pellum/log.hpp"
#include "tarn/native/advapi32.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/thunks.h"
#include "tarn/native/user32.h"

namespace {

using namespace ziz::host;
using namespace tarn::native;

// Guest addresses for the loop's code, the import slot, the message and the registry arguments,
// spaced so that none overlaps another.
constexpr std::uint32_t kLoop = kScratch + 0x1000, kSlot = kScratch + 0x1200, kMsg = kScratch + 0x1300;
constexpr std::uint32_t kName = kScratch + 0x1400, kData = kScratch + 0x1500;
constexpr int kRounds = 5;

// Stores the thunk's address in a guest slot and calls through that slot, as guest code calls an
// import. The figure therefore includes the boundary crossing as well as the function's own work.
double ns_per_import(std::uint32_t thunk, int args, std::uint32_t calls) {
  guest_write32(kSlot, thunk);
  VexmCpu cpu;
  return ns_per_loop_call(
      kLoop,
      [args](Asm& a) {
        // Arguments are pushed last to first, so the final push becomes the first parameter. For
        // PeekMessageA with 5 arguments that means four zeros, then kMsg; with 0 arguments nothing
        // is pushed.
        for (int i = 0; i < args; ++i) a.push_imm(i == args - 1 ? kMsg : 0);
        a.call_mem(kSlot);
      },
      calls, kRounds, &cpu);
}

template <class Body>
double ns_best(int iterations, Body body) {
  return best_ns_per_call(iterations, kRounds, body);
}

}  // namespace

int main() {
  std::string saves = (std::filesystem::temp_directory_path() / "ziz-user32-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it gets the string's own buffer.
  if (!mkdtemp(saves.data())) return 1;
  setenv("TARN_SAVE_DIR", saves.c_str(), 1);
  // The last argument 0 keeps a video driver the caller has already set, while the save directory
  // above is always replaced.
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  // Log lines are discarded, so writing them does not count into the timings.
  pellum::set_sink([](pellum::Level, std::string_view) {});
  bring_up();
  bring_up_kernel32();
  host_imports_register_user32();
  host_imports_register_advapi32();
  win32_sdl_hide_windows(1);
  if (run_row("USER32.dll", "CreateWindowExA", {0, 0, 0, 0, 0, 0, 640, 480, 0, 0, 0, 0}) != kGameWindow) {
    std::fprintf(stderr, "user32 bench: no window\n");
    return 1;
  }
  std::uint32_t tick = x86_native_thunk("KERNEL32.dll", "GetTickCount");
  std::uint32_t peek = x86_native_thunk("USER32.dll", "PeekMessageA");
  double ticks = ns_per_import(tick, 0, 200000);
  double peeks = ns_per_import(peek, 5, 200000);

  // Sixteen values, so that each rewrite has a file of some size to write and each lookup has
  // several names to choose from.
  for (int i = 0; i < 16; ++i) {
    advapi32_host_set_string("HKEY_CURRENT_USER\\Software\\Bench", std::to_string(i).c_str(), "value");
  }
  // Six bytes: five letters and the terminating zero.
  std::memcpy(guest_host_ptr(kName), "Width", 6);
  guest_write32(kData, 1280);
  // A hundredth of the iterations used for the lookup, since each of these calls writes a file.
  double sets = ns_best(2000, [](int) {
    // 0x80000001 is HKEY_CURRENT_USER; the first 4 is the type REG_DWORD and the last the size in
    // bytes.
    run_row("ADVAPI32.dll", "RegSetValueExA", {0x80000001, kName, 0, 4, kData, 4});
  });
  char buffer[64];
  double gets = ns_best(200000, [&](int i) {
    advapi32_host_get_string("HKEY_CURRENT_USER\\Software\\Bench", (i & 1) ? "7" : "15", buffer, sizeof buffer);
  });

  Win32Mouse mouse{};
  SDL_Event click{};
  click.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
  click.button.button = SDL_BUTTON_LEFT;
  click.button.x = 400;
  click.button.y = 300;
  // The same click in finished form: 513 is WM_LBUTTONDOWN, 1 the held left button, and 0x012C0190
  // packs y 300 above x 400.
  const Win32Message prepared = {kGameWindow, 513, 1, 0x012C0190, 0, 400, 300};
  double mapped = ns_best(200000, [&](int) {
    // Emptied when full, because a full queue refuses input. Both loops carry the same check, so
    // it weighs equally on the two figures.
    if (mouse.count == kWin32QueueSize) mouse.count = 0;
    win32_pointer_translate_mouse(&click, &mouse, kGameWindow);
  });
  double posted = ns_best(200000, [&](int) {
    if (mouse.count == kWin32QueueSize) mouse.count = 0;
    win32_message_post(&mouse, &prepared);
  });
  pellum::set_sink(nullptr);
  std::printf("PeekMessageA on an empty queue (one pump), imported in a guest loop: %.1f ns per call; GetTickCount: "
              "%.1f ns per call; ratio %.2f\n",
              peeks, ticks, peeks / ticks);
  std::printf("RegSetValueExA with a whole-file rewrite: %.0f ns per call; advapi32_host_get_string: %.1f ns per call; "
              "ratio %.0f\n",
              sets, gets, sets / gets);
  std::printf("one SDL mouse event mapped and queued: %.1f ns; posting a prepared message: %.1f ns; ratio %.2f\n",
              mapped, posted, mapped / posted);
  std::filesystem::remove_all(saves);
  return 0;
}
