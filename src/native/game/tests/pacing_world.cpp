/*
 * Writes small x86 routines into guest memory that act as a frame limiter and its timer accessor,
 * and lets callers set their inputs and run them. The first reset() starts the threads, maps the
 * pages and assembles the code, so it must come before run(). The limiter stores the time, calls
 * the accessor and loops until now minus start reaches the period.
 */
#include "pacing_world.hpp"

#include <bit>

#include "guest_threads.hpp"
#include "pellum/cvar.hpp"
#include "tarn/native/dispatch.h"
#include "tarn/native/engine.h"
#include "tarn/native/frame_pacing.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/guest_memory.h"

namespace ziz::pacing {
namespace {

using namespace ziz::host;

std::uint32_t g_runs = 0, g_clock = 0;

std::uint32_t read_clock(VexmCpu*) {
  set_float(g_clock, clock_now());
  return 0;
}

void assemble() {
  // The accessor's body: or byte [guard], 1; inc [runs]; mov eax, timer; ret.
  Asm(kAccessor).bytes({0x80, 0x0D}).imm32(kGuard).bytes({0x01}).inc_mem(g_runs).mov_eax(kTimer).ret().place();
  std::uint32_t clock = host_call(read_clock, 0, "pacing clock");
  for (std::uint32_t at : {kLimiter, kSpinningLimiter}) {
    Asm limiter(at);
    limiter.bytes({0x83, 0xEC, 0x18});  // sub esp, 24
    std::uint32_t loop = limiter.here();
    limiter.call(clock).bytes({0xA1}).imm32(g_clock).bytes({0x89, 0x44, 0x24, 0x14});  // [esp+20] = now
    while (limiter.here() < at + 0x30) limiter.bytes({0x90});
    limiter.call(kAccessor);
    limiter.bytes({0xD9, 0x44, 0x24, 0x14});        // fld dword [esp+20]
    limiter.bytes({0xD8, 0x25}).imm32(kStart);      // fsub dword [start]
    limiter.bytes({0xD8, 0x1D}).imm32(kPeriod);     // fcomp dword [period]
    limiter.bytes({0xDF, 0xE0, 0x9E, 0x0F, 0x82});  // fnstsw ax; sahf; jb loop
    // A near jump counts from the end of its 4-byte displacement, hence the + 4.
    limiter.imm32(loop - (limiter.here() + 4));
    limiter.bytes({0x83, 0xC4, 0x18}).ret().place();  // add esp, 24; ret
  }
  Asm(kElsewhere).call(kAccessor).ret().place();
}

}  // namespace

void reset() {
  // Pages, scratch words and code are made once; later calls only restore the values.
  static bool up = false;
  if (!up) {
    up = true;
    bring_up_threads();
    map_pages(0x00401000, 0x2000);
    map_pages(0x0055B000, 0x1000);
    map_pages(0x007AC000, 0x1000);
    g_runs = scratch_alloc(4);
    g_clock = scratch_alloc(4);
    assemble();
  }
  pellum::cvar::set_arg("unpaced", "0");
  tarn::native::frame_pacing_reset_for_test();
  guest_write32(g_runs, 0);
  // The accessor sets bit 0 of this byte, so it is cleared to look like a first use.
  guest_fill_bytes(kGuard, 0, 1);
  set_float(kPeriod, 1.0f / 60);
  set_float(kStart, 0);
}

std::uint32_t body_runs() { return guest_read32(g_runs); }

float clock_now() { return static_cast<float>(tarn::native::guest_clock_elapsed_s()); }

void set_float(std::uint32_t at, float value) { guest_write32(at, std::bit_cast<std::uint32_t>(value)); }

float get_float(std::uint32_t at) { return std::bit_cast<float>(guest_read32(at)); }

void run(std::uint32_t entry) {
  VexmCpu cpu = fresh_cpu();
  x86_guest_call(&cpu, entry);
}

}  // namespace ziz::pacing
