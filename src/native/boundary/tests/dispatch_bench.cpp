// The cost per call of an override body reached through interception and
// dispatch against a guest function called in the same loop, and of the
// intercept callback on ordinary addresses against an empty callback,
// measured in the same run. Not a test: it prints ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "guest_world.hpp"
#include "pellum/log.hpp"
#include "tarn/native/dispatch.h"

namespace {

using namespace ziz::host;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kLoop = kScratch + 0x1000;
constexpr std::uint32_t kGuestFn = kScratch + 0x1100;
constexpr std::uint32_t kCalls = 2000000;
constexpr long kAsks = 50000000;
constexpr int kRounds = 5;

double ns_per_call(std::uint32_t target) {
  VexmCpu cpu;
  double ns = ns_per_loop_call(kLoop, [target](Asm& a) { a.call(target); }, kCalls, kRounds, &cpu);
  if (cpu.gpr[VEXM_EAX] != 0xDD) {
    std::fprintf(stderr, "dispatch bench: the loop calling 0x%08x did not run as written\n", target);
    std::exit(1);
  }
  return ns;
}

int empty_intercept(const VexmCpu*, void*, void*) { return 0; }

using InterceptFn = int (*)(const VexmCpu*, void*, void*);

double ns_per_ask(X86GuestCallFrame* frame, InterceptFn fn) {
  // Called through a volatile pointer, as the engine calls it: never inlined.
  InterceptFn volatile ask = fn;
  VexmCpu cpu = fresh_cpu();
  double best = 1e30;
  long answers = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    for (long i = 0; i < kAsks; ++i) {
      // Ordinary guest code, moving through the scratch pages so nothing is hoisted.
      cpu.eip = kScratch + ((static_cast<std::uint32_t>(i) * 36) & (kScratchSize - 4));
      answers += ask(&cpu, nullptr, frame);
    }
    best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kAsks);
  }
  if (answers != 0) {
    std::fprintf(stderr, "dispatch bench: %ld ordinary address(es) were intercepted\n", answers);
    std::exit(1);
  }
  return best;
}

}  // namespace

int main() {
  pellum::set_sink([](pellum::Level, std::string_view) {});
  bring_up();
  Asm(kGuestFn).mov_eax(0xDD).ret().place();
  double guest = ns_per_call(kGuestFn);
  double override_call = ns_per_call(hand(kCountingVa));
  X86GuestCallFrame frame{nullptr, nullptr, kLoop, kScratch, kStackTop - 0x100, 1};
  double empty = ns_per_ask(&frame, empty_intercept);
  double intercept = ns_per_ask(&frame, tarn::native::x86_engine_jit_intercept);
  pellum::set_sink(nullptr);
  std::printf("override through interception and dispatch: %.1f ns per call; guest function in the same loop: %.1f ns "
              "per call; ratio %.2f\n",
              override_call, guest, override_call / guest);
  std::printf("intercept callback on ordinary addresses: %.2f ns per ask; empty callback: %.2f ns per ask; ratio "
              "%.2f\n",
              intercept, empty, intercept / empty);
  return 0;
}
