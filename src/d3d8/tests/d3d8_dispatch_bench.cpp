// IDirect3D8::GetAdapterCount called through its vtable slot in a guest loop,
// against the same loop calling a bare one-argument thunk and GetTickCount
// through its import, measured in one run. Not a test: it prints ratios.
#include <cstdio>

#include "d3d8_world.hpp"
#include "guest_world.hpp"
#include "pellum/log.hpp"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/thunks.h"

namespace {

using namespace ziz::host;

constexpr std::uint32_t kLoop = kScratch + 0x2000;
constexpr std::uint32_t kSlot = kScratch + 0x2200;
constexpr std::uint32_t kCalls = 1000000;
constexpr int kRounds = 5;

// What a COM slot does at least: one argument popped, an answer in EAX.
void bare(VexmCpu* cpu) {
  cpu->gpr[VEXM_EAX] = 1;
  cpu->gpr[VEXM_ESP] += 8;
}

// push self (when pushes); call [slot].
double ns_per_call(std::uint32_t slot, bool pushes, std::uint32_t self) {
  VexmCpu cpu;
  return ns_per_loop_call(
      kLoop,
      [&](Asm& a) {
        if (pushes) a.push_imm(self);
        a.call_mem(slot);
      },
      kCalls, kRounds, &cpu);
}

}  // namespace

int main() {
  pellum::set_sink([](pellum::Level, std::string_view) {});
  ziz::d3d8::bring_up();
  bring_up_kernel32();
  tarn::d3d8::d3d8_the_direct3d8_ensure();
  std::uint32_t d3d = tarn::d3d8::d3d8_the_direct3d8();
  std::uint32_t get_adapter_count = guest_read32(d3d) + 4 * 4;
  guest_write32(kSlot, x86_native_callback(bare, "bench", "bare", nullptr));
  guest_write32(kSlot + 4, x86_native_thunk("KERNEL32.dll", "GetTickCount"));
  if (!guest_read32(kSlot + 4)) {
    std::fprintf(stderr, "d3d8 dispatch bench: GetTickCount has no thunk\n");
    return 1;
  }
  double com = ns_per_call(get_adapter_count, true, d3d);
  double thunk = ns_per_call(kSlot, true, 0);
  double tick = ns_per_call(kSlot + 4, false, 0);
  pellum::set_sink(nullptr);
  std::printf("IDirect3D8::GetAdapterCount through its vtable slot: %.1f ns per call\n", com);
  std::printf("  bare one-argument thunk: %.1f ns per call -- the vtable call costs %.2fx\n", thunk, com / thunk);
  std::printf("  GetTickCount through its import: %.1f ns per call -- the vtable call costs %.2fx\n", tick,
              com / tick);
  return 0;
}
