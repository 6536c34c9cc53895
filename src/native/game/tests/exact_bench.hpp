// What the exact-override benchmarks share: guest loops that call a routine
// n times, timed in thread time with the loops taking turns, and the two
// ways a loop reaches a routine.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "guest_world.hpp"
#include "tarn/native/engine.h"

namespace ziz::host {

// Guest code at `at`: mov esi, n; L: <call>; dec esi; jnz L; ret.
struct Loop {
  std::uint32_t at, n;
};
inline Loop place_loop(std::uint32_t at, std::uint32_t n, const std::function<void(Asm&)>& call) {
  Asm loop(at);
  loop.bytes({0xBE}).imm32(n);
  std::uint32_t top = loop.here();
  call(loop);
  loop.bytes({0x4E}).jnz(top).ret().place();
  return {at, n};
}

// Nanoseconds of thread time per iteration of one run of the loop.
inline double run_loop(const Loop& l) {
  VexmCpu cpu = fresh_cpu();
  push(cpu, tarn::native::kEngineReturnAddress);
  double t0 = thread_ns();
  tarn::native::engine_call(l.at, &cpu);
  double ns = (thread_ns() - t0) / l.n;
  if (cpu.gpr[VEXM_ESI] != 0) {
    std::fprintf(stderr, "bench: the loop at 0x%08x did not run as written\n", l.at);
    std::exit(1);
  }
  return ns;
}

// The best of `rounds` runs of each loop, the loops taking turns, so that
// a machine whose load changes weighs on all of them alike; each after its
// world's set-up, when given.
inline std::vector<double> best_of(const std::vector<Loop>& loops, int rounds,
                                   const std::vector<std::function<void()>>& worlds = {}) {
  std::vector<double> best(loops.size(), 1e30);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < loops.size(); ++i) {
      if (i < worlds.size()) worlds[i]();
      best[i] = std::min(best[i], run_loop(loops[i]));
    }
  }
  return best;
}

// A leaf's line from its loops' times (leaf, dispatch, guest body); 1 when
// the leaf is not faster than the guest body.
inline int report_leaf(const char* name, const double* ns) {
  double leaf = ns[0], dispatch = ns[1], guest = ns[2];
  std::printf("%s: leaf %.1f ns, dispatch %.1f ns, stand-in body under vexmill %.1f ns; guest/leaf %.2f (required "
              "above 1.0), guest/dispatch %.2f\n",
              name, leaf, dispatch, guest, guest / leaf, guest / dispatch);
  if (guest / leaf > 1.0) return 0;
  std::printf("%s: the leaf is NOT faster than the guest body\n", name);
  return 1;
}

// How a loop reaches a routine: a call, or (past every leaf) a pushed
// return address and a jmp.
enum class Via { call, jump };
inline void reach(Asm& a, Via via, std::uint32_t target) {
  if (via == Via::call) {
    a.call(target);
  } else {
    a.push_imm(a.here() + 10).jmp(target);
  }
}

}  // namespace ziz::host
