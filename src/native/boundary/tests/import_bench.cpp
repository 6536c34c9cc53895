// An imported host body (GetTickCount through its import thunk) called in a
// guest loop against a guest function of the same shape called the same
// way, and guest_malloc/guest_free of 16 to 1024 bytes against the host's
// malloc/free, measured in the same run. Not a test: it prints ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "guest_world.hpp"
#include "pellum/log.hpp"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/thunks.h"

namespace {

using namespace ziz::host;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kLoop = kScratch + 0x1000;
constexpr std::uint32_t kGuestFn = kScratch + 0x1100;
constexpr std::uint32_t kSlot = kScratch + 0x1200;
constexpr std::uint32_t kCalls = 1000000;
constexpr int kRounds = 5;
constexpr int kLive = 64;
constexpr int kAllocations = 2000000;

// Called through a slot, as imports are.
double ns_per_call(std::uint32_t target) {
  guest_write32(kSlot, target);
  VexmCpu cpu;
  return ns_per_loop_call(kLoop, [](Asm& a) { a.call_mem(kSlot); }, kCalls, kRounds, &cpu);
}

// The same sequence of sizes and frees for both allocators: a ring of live
// blocks, each replaced in turn.
template <class Alloc, class Free>
double ns_per_pair(Alloc alloc, Free release) {
  std::mt19937 rng(7);
  std::vector<std::uint32_t> sizes(kAllocations);
  for (std::uint32_t& s : sizes) s = 16 + rng() % 1009;
  double best = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    using Ptr = decltype(alloc(0u));
    Ptr live[kLive] = {};
    auto t0 = Clock::now();
    for (int i = 0; i < kAllocations; ++i) {
      Ptr& slot = live[i % kLive];
      if (slot) release(slot);
      slot = alloc(sizes[i]);
    }
    for (Ptr& p : live) release(p);
    best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kAllocations);
  }
  return best;
}

}  // namespace

int main() {
  pellum::set_sink([](pellum::Level, std::string_view) {});
  bring_up();
  bring_up_heap();
  bring_up_kernel32();
  std::uint32_t tick = x86_native_thunk("KERNEL32.dll", "GetTickCount");
  if (tick == 0) {
    std::fprintf(stderr, "import bench: GetTickCount has no thunk\n");
    return 1;
  }
  Asm(kGuestFn).mov_eax(0x12345678).ret().place();
  double guest = ns_per_call(kGuestFn);
  double imported = ns_per_call(tick);
  double guest_heap = ns_per_pair([](std::uint32_t n) { return tarn::native::guest_malloc(n); },
                                  [](std::uint32_t p) { tarn::native::guest_free(p); });
  double host_heap = ns_per_pair([](std::uint32_t n) { return std::malloc(n); }, [](void* p) { std::free(p); });
  pellum::set_sink(nullptr);
  std::printf("GetTickCount imported and called in a guest loop: %.1f ns per call; guest function of that shape: "
              "%.1f ns per call; ratio %.2f\n",
              imported, guest, imported / guest);
  std::printf("guest_malloc/guest_free of 16-1024 bytes: %.1f ns per pair; host malloc/free: %.1f ns per pair; ratio "
              "%.2f\n",
              guest_heap, host_heap, guest_heap / host_heap);
  return 0;
}
