// Benchmark (not a test): the conversation port and the script trace on the
// stand-in game under the engine, each against the stand-in's own code in
// the same run. One update of a shown conversation (its line presented, the
// accept button past the debounce, a move among the responses, the
// selection indicator) through the port against the game's own update; one
// script launch through the trace's wrapper, with TARN_SCRIPTS unset,
// against a pass-through override of the same body. Required: the wrapper
// at most 1.2x the pass-through; aim: an update under 20 us.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "bench_mallocs.hpp"
#include "bench_timing.hpp"
#include "cutscene_world.hpp"
#include "guest_world.hpp"
#include "tarn/native/conversation.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/overrides.h"

namespace {

using namespace ziz::cutscene;

constexpr std::uint32_t kUpdate = 0x0045D1A0, kLaunch = 0x004A1320;

void pass_through(VexmCpu* cpu) { x86_guest_body(cpu, "Brum2.exe", CS_LAUNCH_PASS_THROUGH); }
[[maybe_unused]] const int g_pass = x86_register_override("Brum2.exe", CS_LAUNCH_PASS_THROUGH, pass_through);

// The conversation shown, its accept button down past the debounce and a
// move down at every update.
void shown_conversation() {
  reset();
  conversation_world();
  harness().accept_down = 1;
  harness().direction = 1;
}

double per_update(std::uint32_t entry) {
  shown_conversation();
  return ziz::host::best_ns_per_call(2000, 5, [entry] {
    harness().log_count = 0;
    call(entry, CS_CONVERSATION, {0}, 4);
  });
}

// A guest loop launching one name through target.
double per_launch(std::uint32_t target, std::uint32_t name) {
  return ziz::host::ns_per_loop_call(
      ziz::host::kScratch + 0x2000,
      [&](ziz::host::Asm& a) {
        a.bytes({0x51}).push_imm(name).call(target).bytes({0x83, 0xC4, 0x04, 0x59});  // push ecx ... pop ecx
      },
      20000, 7, nullptr, CLOCK_THREAD_CPUTIME_ID);
}

}  // namespace

int main() {
  unsetenv("TARN_SCRIPTS");
  reset();
  std::printf("conversation port and script trace on the stand-in Brum2.exe under the engine\n");
  per_update(kUpdate);  // translates both sides' code
  per_update(directory(CS_DIR_UPDATE));
  unsigned long update_before = g_mallocs.load();
  double port = per_update(kUpdate), game = per_update(directory(CS_DIR_UPDATE));
  unsigned long update_allocated = g_mallocs.load() - update_before;
  std::printf("  update of a shown conversation: port %.0f ns, the game's own update %.0f ns (%.2fx; aim: under "
              "20000 ns)\n",
              port, game, port / game);
  std::printf("  malloc calls in the timed updates: %lu\n", update_allocated);

  reset();
  std::uint32_t name = Scripts().text("act1/tutorial/intro_normal");
  per_launch(CS_LAUNCH_PASS_THROUGH, name);  // translates the loop and the body
  per_launch(kLaunch, name);
  // Alternated, so that neither side gets the quieter moments of the machine.
  double pass = 1e30, wrapper = 1e30;
  for (int round = 0; round < 3; ++round) {
    pass = std::min(pass, per_launch(CS_LAUNCH_PASS_THROUGH, name));
    wrapper = std::min(wrapper, per_launch(kLaunch, name));
  }
  double ratio = wrapper / pass;
  std::printf("  script launch, TARN_SCRIPTS unset: wrapper %.1f ns, pass-through override %.1f ns (%.2fx; required: "
              "at most 1.20x: %s)\n",
              wrapper, pass, ratio, ratio <= 1.2 ? "met" : "NOT MET");
  return ratio <= 1.2 ? 0 : 1;
}
