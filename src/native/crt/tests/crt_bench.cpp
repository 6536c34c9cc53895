// The C runtime against the host's own library, measured in one run:
// sprintf through guest_vformat against host snprintf of the same format
// and values, qsort of 1,000 guest elements with a guest comparator against
// host qsort with a host comparator, and a setjmp/longjmp round trip against
// a plain guest call. Not a test: it prints ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "guest_world.hpp"
#include "pellum/log.hpp"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/crt.h"
#include "tarn/native/host_imports.h"
#include "tarn/native/thunks.h"

namespace {

using namespace ziz::host;
using Clock = std::chrono::steady_clock;

// The stubs and buffers up to kText sit 0x100 bytes apart, so each must stay within 256 bytes.
// kArray needs 1000 * 4 = 4000 bytes (0xFA0) and ends at kScratch + 0x2FA0.
constexpr std::uint32_t kLoop = kScratch + 0x1000;
constexpr std::uint32_t kGuestFn = kScratch + 0x1100;
constexpr std::uint32_t kComparator = kScratch + 0x1200;
constexpr std::uint32_t kEnv = kScratch + 0x1300;
constexpr std::uint32_t kArgs = kScratch + 0x1400;
constexpr std::uint32_t kText = kScratch + 0x1500;
constexpr std::uint32_t kArray = kScratch + 0x2000;
constexpr int kRounds = 5;
constexpr int kFormats = 200000;
constexpr std::uint32_t kElements = 1000;
constexpr std::uint32_t kJumps = 100000;

// Calls fn once in each of the kRounds rounds and keeps the fastest, so a round slowed by other
// work on the host does not count. fn does a whole round itself; per_round is only the divisor
// that turns the round's time into nanoseconds per operation.
template <class Fn>
double best_ns(int per_round, Fn fn) {
  double best = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / per_round);
  }
  return best;
}

// The subtraction cannot overflow here because the array holds only 1 to 1000; arbitrary 32-bit
// values would need a real comparison.
int host_compare(const void* a, const void* b) {
  return *static_cast<const std::int32_t*>(a) - *static_cast<const std::int32_t*>(b);
}

void reverse_fill(std::int32_t* a) {
  for (std::uint32_t i = 0; i < kElements; ++i) a[i] = static_cast<std::int32_t>(kElements - i);
}

}  // namespace

int main() {
  pellum::set_sink([](pellum::Level, std::string_view) {});
  bring_up();
  bring_up_heap();
  bring_up_crt();

  // sprintf: "%d %5.2f %s %x" of 12345, 3.14159, "text", 0xbeef.
  const char* fmt = "%d %5.2f %s %x";
  std::memcpy(guest_host_ptr(kText), "text", 5);
  double pi = 3.14159;
  // The guest argument list is a row of 32-bit words: the double fills words 1 and 2, so the
  // string pointer is word 3 and the %x value word 4.
  std::uint32_t words[6] = {12345, 0, 0, kText, 0xbeef, 0};
  std::memcpy(&words[1], &pi, 8);
  for (int i = 0; i < 5; ++i) guest_write32(kArgs + 4 * static_cast<std::uint32_t>(i), words[i]);
  char out[128];
  // Being volatile, sink makes each returned length count as used, so the compiler cannot drop the
  // formatting loops.
  volatile std::uint32_t sink = 0;
  double guest_fmt = best_ns(kFormats, [&] {
    for (int i = 0; i < kFormats; ++i) sink = sink + guest_vformat(out, sizeof out, fmt, kArgs);
  });
  double host_fmt = best_ns(kFormats, [&] {
    for (int i = 0; i < kFormats; ++i) {
      sink = sink + static_cast<std::uint32_t>(std::snprintf(out, sizeof out, fmt, 12345, pi, "text", 0xbeefu));
    }
  });

  // qsort of a reversed array: every insertion walks to the front.
  Asm(kComparator).bytes({0x8B, 0x44, 0x24, 0x04, 0x8B, 0x00, 0x8B, 0x4C, 0x24, 0x08, 0x2B, 0x01}).ret().place();
  const tarn::native::HostImport* qsort_row = tarn::native::host_import_find("MSVCR71.dll", "qsort", 0, nullptr);
  auto* guest_array = static_cast<std::int32_t*>(guest_host_ptr(kArray));
  double guest_sort = best_ns(1, [&] {
    // Each round refills the array, since the round before left it sorted. Both sides pay for the
    // refill inside the timed region.
    reverse_fill(guest_array);
    VexmCpu cpu = fresh_cpu();
    // Arguments go on right to left, which leaves kArray as the first one. The return address
    // pushed after them fills the slot at ESP that a row expects below its arguments.
    for (std::uint32_t w : {kComparator, 4u, kElements, kArray}) push(cpu, w);
    push(cpu, kScratch);
    qsort_row->fn(&cpu);
  });
  bool sorted = std::is_sorted(guest_array, guest_array + kElements);
  std::vector<std::int32_t> host_array(kElements);
  double host_sort = best_ns(1, [&] {
    reverse_fill(host_array.data());
    std::qsort(host_array.data(), kElements, 4, host_compare);
  });

  // setjmp(env); if 0: longjmp(env, 1) -- inline in the loop, against a call.
  std::uint32_t setjmp3 = x86_native_thunk("MSVCR71.dll", "_setjmp3");
  std::uint32_t longjmp = x86_native_thunk("MSVCR71.dll", "longjmp");
  Asm(kGuestFn).mov_eax(0).ret().place();
  VexmCpu last;
  // Both measurements use the same loop helper, iteration count and rounds, so the two figures
  // differ by the emitted body.
  double call = ns_per_loop_call(kLoop, [](Asm& a) { a.call(kGuestFn); }, kJumps, kRounds, &last);
  double jump = ns_per_loop_call(
      kLoop,
      [&](Asm& a) {
        a.bytes({0x6A, 0x00}).push_imm(kEnv).mov_eax(setjmp3).bytes({0xFF, 0xD0, 0x83, 0xC4, 0x08, 0x85, 0xC0});
        a.bytes({0x75, 0x0E, 0x6A, 0x01}).push_imm(kEnv).mov_eax(longjmp).bytes({0xFF, 0xD0});
      },
      kJumps, kRounds, &last);
  pellum::set_sink(nullptr);
  // Without a sorted result the timings mean nothing, so the run ends with status 1 before it
  // prints a ratio.
  if (!sorted) {
    std::fprintf(stderr, "crt bench: the guest qsort did not sort\n");
    return 1;
  }
  std::printf("sprintf \"%s\": guest_vformat %.1f ns, host snprintf %.1f ns; ratio %.2f\n", fmt, guest_fmt,
              host_fmt, guest_fmt / host_fmt);
  // The comparator count is computed, not measured: inserting element i into a reversed array
  // takes i comparisons, so 1000 elements take 1000 * 999 / 2 = 499500. Times are divided by 1000
  // to turn nanoseconds into microseconds.
  std::printf("qsort of %u reversed ints (%u comparator calls): guest comparator %.0f us, host qsort %.1f us; ratio "
              "%.1f\n",
              kElements, kElements * (kElements - 1) / 2, guest_sort / 1000, host_sort / 1000, guest_sort / host_sort);
  std::printf("setjmp/longjmp round trip: %.1f ns; plain guest call: %.1f ns; ratio %.1f\n", jump, call, jump / call);
  return 0;
}
