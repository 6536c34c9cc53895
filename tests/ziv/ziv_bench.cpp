// ns per ziv_call_stdcall of an empty two-argument guest function against
// x86_guest_call_args of it, and ns per substituted frame (beginDraw,
// clearRenderDestination and endDraw through roVoVisualContext's vtable)
// against gpu_frame_begin, gpu_frame_clear and gpu_frame_end called
// directly, in main-thread CPU time, both in this run. Not a test: it prints
// ratios.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "guest_threads.hpp"
#include "pellum/log.hpp"
#include "tarn/d3d8/rovo.h"
#include "tarn/d3d8/ziv.h"
#include "tarn/gpu/gpu.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "ziv_world.hpp"

namespace {

using namespace ziz::host;

constexpr int kRounds = 5;

// The best ns per iteration of body over kRounds runs of n.
double best_ns(int n, const std::function<void()>& body) {
  double best = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    double t0 = thread_ns();
    for (int i = 0; i < n; ++i) body();
    double ns = (thread_ns() - t0) / n;
    if (ns < best) best = ns;
  }
  return best;
}

void calls() {
  std::uint32_t empty = Asm(scratch_alloc(16)).ret_n(8).place();
  const std::uint32_t two[2] = {7, 1};
  const int n = 200000;
  double ziv = best_ns(n, [&] { ziv_call_stdcall(empty, two, 2); });
  const std::uint32_t top = kStackTop - 0x100;
  double plain = best_ns(n, [&] {
    VexmCpu cpu;
    vexm_cpu_reset(&cpu);
    cpu.gpr[VEXM_ESP] = top - 8;
    guest_write32(top - 8, two[0]);
    guest_write32(top - 4, two[1]);
    x86_guest_call_args(&cpu, empty, 8);
  });
  std::printf("ziv_call_stdcall        %8.1f ns per call\n", ziv);
  std::printf("x86_guest_call_args     %8.1f ns per call\n", plain);
  std::printf("ratio (ziv / plain)     %8.2f\n", ziv / plain);
}

void frames() {
  gpu_device_headless(1, 64, 64);
  if (!gpu_device_create()) {
    std::printf("frames: no GPU device could be created, so the frame ratio is not measured\n");
    return;
  }
  using ziz::ziv::gfx;
  ziz::ziv::engine_register(1, gfx(0x10188BA0), "ozVisualContext", 0x558, 0);
  ziz::ziv::engine_register(0, gfx(0x10189450), "ozDx8VisualContext", 0x558,
                            ziv_export("libOZGfx.dll", "gfx_dx8_vtable"));
  rovo_context_install();
  std::uint32_t object = ziv_create_instance(guest_read32(gfx(0x10188BA0)), 0);
  if (!object) {
    std::fprintf(stderr, "ziv bench: the substituted context could not be constructed\n");
    std::exit(1);
  }
  const int n = 300;
  double substituted = best_ns(n, [&] {
    ziz::ziv::call_slot(object, 174);
    ziz::ziv::call_slot(object, 177, {3});
    ziz::ziv::call_slot(object, 175);
  });
  double direct = best_ns(n, [] {
    gpu_frame_begin();
    gpu_frame_clear(3, 0, 0, 0, 1, 1, 0);
    gpu_frame_end();
  });
  std::printf("substituted frame       %8.1f ns per frame\n", substituted);
  std::printf("gpu_frame_* directly    %8.1f ns per frame\n", direct);
  std::printf("ratio (substituted / direct) %5.2f\n", substituted / direct);
  gpu_device_destroy();
}

}  // namespace

int main() {
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  pellum::set_sink([](pellum::Level, std::string_view) {});
  ziz::ziv::bring_up();
  calls();
  frames();
  return 0;
}
