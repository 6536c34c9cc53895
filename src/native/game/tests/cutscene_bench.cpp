// Benchmark (not a test): the cutscene takeover on the stand-in game under
// the engine, against the stand-in's own bodies in the same run: a guarded
// insert and one executed event at 16, 256 and 1125 queued events, one
// Plotwyn node walked, and whole skips of 1024 steps (1023 owned events and
// the context step that releases) and of 4096 Plotwyn steps beside 1000
// foreign events. A counting malloc shows that
// the timed loops allocate nothing.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <tuple>

#include "bench_mallocs.hpp"
#include "cutscene_world.hpp"
#include "guest_world.hpp"
#include "tarn/native/cutscene.h"
#include "tarn/native/touch_layout.h"

namespace {

using namespace ziz::cutscene;
using ziz::host::thread_ns;

// Allocations inside timed calls, counted once the code has been translated.
unsigned long g_allocated = 0;
bool g_counting = false;

template <typename F>
double timed(F&& f) {
  unsigned long before = g_mallocs.load();
  double t0 = thread_ns();
  f();
  double ns = thread_ns() - t0;
  if (g_counting) g_allocated += g_mallocs.load() - before;
  return ns;
}

// The best mean over rounds of the timed part of `reps` iterations; `step`
// returns the nanoseconds it timed itself. A first round translates the
// guest code and is neither timed nor counted.
double best_mean(int rounds, int reps, const std::function<double()>& step) {
  for (int i = 0; i < reps; ++i) step();
  double best = 1e300;
  g_counting = true;
  for (int r = 0; r < rounds; ++r) {
    double sum = 0;
    for (int i = 0; i < reps; ++i) sum += step();
    best = std::min(best, sum / reps);
  }
  g_counting = false;
  return best;
}

// `queued` late events through the game's own insert; the record to insert.
std::uint32_t fill(Scripts& s, std::uint32_t queued) {
  std::uint32_t r = s.record(1, 1);
  for (std::uint32_t i = 0; i < queued; ++i) insert_reference(1000.0f + static_cast<float>(i % 97), r);
  return r;
}

struct Pair {
  double native, reference;
};

Pair insert_at(std::uint32_t level) {
  Pair p{};
  for (int side = 0; side < 2; ++side) {
    reset();
    Scripts s;
    std::uint32_t r = fill(s, level - 1);
    run_due(0.0f);  // the event player is seen
    std::uint32_t entry = side == 0 ? 0x004B2B40 : directory(CS_DIR_INSERT);
    double ns = best_mean(5, 400, [&] {
      double t = timed([&] { call(entry, CS_PLAYER, {bits(0.25f), r}, 8); });
      call(directory(CS_DIR_RUN_DUE), CS_PLAYER, {bits(0.5f)}, 4);
      return t;
    });
    (side == 0 ? p.native : p.reference) = ns;
    if (tarn::native::cutscene_event_player_insertion_faults() != 0) std::fprintf(stderr, "cutscene bench: a fault\n");
  }
  return p;
}

Pair execute_at(std::uint32_t level) {
  Pair p{};
  for (int side = 0; side < 2; ++side) {
    reset();
    Scripts s;
    std::uint32_t r = fill(s, level - 1);
    std::uint32_t entry = side == 0 ? 0x004B2D70 : directory(CS_DIR_RUN_DUE);
    double ns = best_mean(5, 400, [&] {
      insert_reference(0.25f, r);
      return timed([&] { call(entry, CS_PLAYER, {bits(0.5f)}, 4); });
    });
    (side == 0 ? p.native : p.reference) = ns;
  }
  return p;
}

// A context of 64 nodes, each resolving two arguments through its map.
Pair per_node() {
  constexpr std::uint32_t kNodes = 64;
  reset();
  Scripts s;
  std::uint32_t script = s.script(), link = script;
  for (std::uint32_t i = 0; i < kNodes; ++i) s.node(link, CS_H_VALUE, {20, 80});
  std::uint32_t context = s.alloc(sizeof(CsContext));
  CsContext& c = at<CsContext>(context);
  c.script = script;
  c.root = 0;
  c.tree[0] = {1, 2, 50, 0};
  c.tree[1] = {CS_NOT_FOUND, CS_NOT_FOUND, 20, 0};
  c.tree[2] = {CS_NOT_FOUND, CS_NOT_FOUND, 80, 0};
  c.values[1] = 7;
  Pair p{};
  for (int side = 0; side < 2; ++side) {
    std::uint32_t entry = side == 0 ? 0x004D8B30 : directory(CS_DIR_RUN);
    double ns = best_mean(5, 50, [&] {
      harness().log_count = 0;
      return timed([&] { call(entry, context, {}, 0); });
    });
    (side == 0 ? p.native : p.reference) = ns / kNodes;
  }
  return p;
}

// A cutscene of `events` owned events and its context, skipped by a mailbox
// request beside `foreign` events of the game: the skip's time. The context
// waits until 100 s; with `loop` it waits again at every step, else its
// next step authors the release. The cutscene is played twice, the first
// time to translate its code.
double skip(std::uint32_t events, std::uint32_t foreign, bool loop, tarn::native::CutscenePlayerSnapshot* out) {
  double ns = 0;
  for (int round = 0; round < 2; ++round) {
    reset();
    Scripts s;
    std::uint32_t game = s.record(0xF0, 0);
    for (std::uint32_t i = 0; i < foreign; ++i) insert(500.0f + static_cast<float>(i), game);
    run_due(0.0f);
    std::uint32_t script = s.script(), link = script;
    s.node(link, CS_H_LOCK, {bits(-1.0f)});
    std::uint32_t wait = s.node(link, CS_H_WAIT, {bits(100.0f)});
    at<CsNode>(wait).stop = 1;
    if (loop) {
      at<CsNode>(wait).next = wait;
    } else {
      s.node(link, CS_H_LOCK, {bits(50.0f)});
    }
    std::uint32_t context = create(script, 0.0f);
    resume(0.5f);  // locks control, then waits
    current_context() = context;
    std::uint32_t owned = s.record(0xA0, 0);
    for (std::uint32_t i = 0; i < events; ++i) insert(1.0f + static_cast<float>(i), owned);
    current_context() = 0;
    call(0x004A00D0, 0, {}, 0);  // the frame that offers the skip
    tarn_cutscene_skip_request();
    g_counting = round == 1;
    ns = timed([] { call(0x004A00D0, 0, {}, 0); });
    g_counting = false;
  }
  VexmCpu cpu = ziz::host::fresh_cpu();
  tarn::native::cutscene_player_snapshot(&cpu, out);
  return ns;
}

}  // namespace

int main() {
  reset();
  std::printf("cutscene takeover on the stand-in Brum2.exe under the engine (CPU time of this thread)\n");
  for (std::uint32_t level : {16u, 256u, 1125u}) {
    Pair in = insert_at(level), ex = execute_at(level);
    std::printf("  %4u queued: guarded insert %.0f ns, the game's insert %.0f ns (%.2fx); executed event %.0f ns, "
                "the game's run of it %.0f ns (%.2fx)\n",
                level, in.native, in.reference, in.native / in.reference, ex.native, ex.reference,
                ex.native / ex.reference);
  }
  Pair node = per_node();
  std::printf("  Plotwyn node (two arguments searched, a handler): %.0f ns, the game's runner %.0f ns (%.2fx)\n",
              node.native, node.reference, node.native / node.reference);
  std::printf("  malloc calls in the timed loops: %lu\n", g_allocated);
  unsigned long loops_allocated = g_allocated;
  g_allocated = 0;
  tarn::native::CutscenePlayerSnapshot events{}, contexts{}, alone{};
  double events_ns = skip(1023, 0, false, &events);
  double alone_ns = skip(0, 0, true, &alone);
  double contexts_ns = skip(0, 1000, true, &contexts);
  std::printf("  skip of 1023 owned events and the step that releases: %.3f ms, outcome %s, %llu step(s) (limit 16.7 ms)\n", events_ns / 1e6,
              events.outcomes[0] ? "completed" : "NOT completed", static_cast<unsigned long long>(events.fiber_steps));
  for (auto [name, ns, snap] : {std::tuple{"alone", alone_ns, &alone}, {"beside 1000 foreign events", contexts_ns,
                                                                         &contexts}}) {
    std::printf("  skip of 4096 Plotwyn steps %s: %.3f ms, outcome %s, %llu step(s) (aim 16.7 ms)\n", name, ns / 1e6,
                snap->outcomes[4] ? "runaway at the budget" : "unexpected",
                static_cast<unsigned long long>(snap->fiber_steps));
  }
  std::printf("  malloc calls in the timed skips: %lu (the engine relinking the stand-in's shared returns)\n",
              g_allocated);
  bool ok = loops_allocated == 0 && events.outcomes[0] == 1 && events.fiber_steps == 1024 && events_ns < 16.7e6 &&
            contexts.fiber_steps == 4096 && alone.fiber_steps == 4096;
  return ok ? 0 : 1;
}
