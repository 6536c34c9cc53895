// The cost of the crossing instruments: a thunk call with the hot-entry
// probe armed and with the stack-delta recorder armed, each against the
// same call with every instrument unarmed; and translation with jit.map on
// against off. Each pair is measured in the same run. Not a test: it prints
// ratios.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "guest_world.hpp"
#include "pellum/log.hpp"
#include "tarn/config.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/engine.h"
#include "tarn/native/probes.h"
#include "tarn/native/thunks.h"

namespace {

using namespace ziz::host;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 2000000;
constexpr int kRounds = 5;
constexpr std::uint32_t kBlocks = 4000;
constexpr std::uint32_t kCode = kScratch + 0x1000;

void pop4(VexmCpu* cpu) { cpu->gpr[VEXM_ESP] += 4; }

double ns_per_thunk_call(std::uint32_t thunk) {
  double best = 1e30;
  VexmCpu cpu = fresh_cpu();
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      cpu.gpr[VEXM_ESP] -= 4;
      x86_native_thunk_call(thunk, &cpu);
    }
    best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kCalls);
  }
  return best;
}

// Translates kBlocks distinct functions once each; ns per translation.
double ns_per_translation() {
  for (std::uint32_t i = 0; i < kBlocks; ++i) Asm(kCode + 16 * i).mov_eax(i).ret().place();
  auto t0 = Clock::now();
  for (std::uint32_t i = 0; i < kBlocks; ++i) {
    VexmCpu cpu = fresh_cpu();
    push(cpu, kScratch);
    tarn::native::engine_call(kCode + 16 * i, &cpu);
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kBlocks;
}

// jit.map is read once per process, so each side of the pair runs in a
// child of its own; the best of three children.
double translation_in_child(const char* self, bool with_map) {
  std::string map = "/tmp/ziz-diag-bench-" + std::to_string(getpid()) + ".map";
  std::string cmd = std::string(self) + " translate" + (with_map ? " " + map : "");
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    FILE* p = popen(cmd.c_str(), "r");
    double ns = 0;
    if (!p || std::fscanf(p, "%lf", &ns) != 1 || pclose(p) != 0) {
      std::fprintf(stderr, "diag bench: the translation child did not report\n");
      std::exit(1);
    }
    best = std::min(best, ns);
  }
  std::remove(map.c_str());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  pellum::set_sink([](pellum::Level, std::string_view) {});
  if (argc >= 2 && std::strcmp(argv[1], "translate") == 0) {
    std::string set = argc >= 3 ? std::string("jit.map=") + argv[2] : std::string("jit.profile=0");
    bring_up({set.c_str()});
    std::printf("%.1f\n", ns_per_translation());
    return 0;
  }
  std::string sc = "/tmp/ziz-diag-bench-" + std::to_string(getpid()) + ".sc";
  tarn::config::config_override_set(tarn::config::TARN_STACKCHECK, sc.c_str(), 1);
  bring_up_memory();
  std::uint32_t thunk = x86_native_callback(pop4, "bench", "pop4", nullptr);
  double unarmed = ns_per_thunk_call(thunk);
  x86_hotep_arm("4096");
  double hotep = ns_per_thunk_call(thunk);
  x86_hotep_arm(nullptr);
  x86_stackcheck_arm(1);
  double stackcheck = ns_per_thunk_call(thunk);
  x86_stackcheck_arm(0);
  std::remove(sc.c_str());
  double map_off = translation_in_child(argv[0], false);
  double map_on = translation_in_child(argv[0], true);
  pellum::set_sink(nullptr);
  std::printf("thunk call, hotep armed: %.1f ns; every instrument unarmed: %.1f ns; ratio %.2f\n", hotep, unarmed,
              hotep / unarmed);
  std::printf("thunk call, stack check armed: %.1f ns; every instrument unarmed: %.1f ns; ratio %.2f\n", stackcheck,
              unarmed, stackcheck / unarmed);
  std::printf("translation, jit.map on: %.0f ns per block; off: %.0f ns per block; ratio %.2f\n", map_on, map_off,
              map_on / map_off);
  return 0;
}
