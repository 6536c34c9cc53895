// Benchmark (not a test): on the boot stand-in, a console command after the
// boot through the boot fixes' override against a pass-through override of
// the same body (required at most 1.2x), and the storage check resumed past
// its prefix against the stand-in's own body with its 0.7 s spin.
#include <algorithm>
#include <cstdio>

#include "boot_world.hpp"
#include "guest_world.hpp"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/overrides.h"

namespace {

using namespace ziz::host;
using namespace ziz::boot;

void pass_through(VexmCpu* cpu) { x86_guest_body(cpu, "Brum2.exe", BOOT_CONSOLE_AGAIN); }

[[maybe_unused]] const int g_registered = x86_register_override("Brum2.exe", BOOT_CONSOLE_AGAIN, pass_through);

constexpr std::uint32_t kCalls = 20000;
constexpr int kRounds = 7;
constexpr std::uint32_t kLoop = kScratch + 0x30000;

// ns per console command "exec something" through entry.
double console_ns(std::uint32_t entry, std::uint32_t command) {
  return ns_per_loop_call(
      kLoop,
      [&](Asm& a) { a.bytes({0x51}).push_imm(command).mov_ecx(BOOT_CONSOLE_OBJECT).call(entry).bytes({0x59}); },
      kCalls, kRounds, nullptr);
}

// ns per storage check through entry.
double storage_ns(std::uint32_t entry, std::uint32_t device, std::uint32_t calls, int rounds) {
  return ns_per_loop_call(
      kLoop, [&](Asm& a) { a.bytes({0x51}).mov_ecx(device).call(entry).bytes({0x59}); }, calls, rounds, nullptr);
}

}  // namespace

int main() {
  reset();
  console(kIntro);  // the boot: the normal intro, the decision taken
  std::uint32_t command = guest_text("exec something");
  // Alternated, the best of each, so that a busy machine weighs on both.
  double fixed = 1e30, plain = 1e30;
  for (int k = 0; k < 5; ++k) {
    fixed = std::min(fixed, console_ns(kConsole, command));
    plain = std::min(plain, console_ns(BOOT_CONSOLE_AGAIN, command));
  }
  std::printf("console command after the boot: %.1f ns through the boot fixes; a pass-through override of the same "
              "body %.1f ns; ratio %.3f (required <= 1.2: %s)\n",
              fixed, plain, fixed / plain, fixed / plain <= 1.2 ? "met" : "NOT met");
  std::uint32_t device = kScratch + 0x8100;
  guest_write32(device, 0x5151);
  double resumed = storage_ns(0x004AEE50, device, kCalls, kRounds);
  double own = storage_ns(BOOT_STORAGE_COPY, device, 1, 1);
  std::printf("storage check: %.1f ns resumed past the prefix; the stand-in's own body with its spin %.1f ms; ratio "
              "%.2g (about 1/1000 or less expected)\n",
              resumed, own / 1e6, resumed / own);
  return fixed / plain <= 1.2 ? 0 : 1;
}
