// ApplyStateBlock against a memcpy of the mirror, a 64 KiB buffer Unlock
// through its vtable against gpu_buffer_upload of the same bytes, and the
// bytes staged by NOOVERWRITE rewrites, all measured in one run. Not a
// test: it prints ratios.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "d3d8_world.hpp"
#include "gpu_internal.hpp"
#include "pellum/log.hpp"
#include "tarn/d3d8/d3d8_resource.h"
#include "tarn/d3d8/d3d8_state.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_memory.h"

namespace {

using Clock = std::chrono::steady_clock;

// Through the guest vtable's slot, without assembling a guest caller.
std::uint32_t call(D3D8Object* o, int slot, std::initializer_list<std::uint32_t> args = {}) {
  // The braced list's backing array lives until the end of the caller's full expression, so
  // passing its begin pointer and length is enough as long as the callee keeps neither. With no
  // arguments the count is 0.
  return tarn::d3d8::d3d8_selftest_call(o, slot, args.begin(), static_cast<int>(args.size()));
}

constexpr int kRounds = 5;
constexpr int kApplies = 2000;
constexpr int kUnlocks = 512;
// 512 unlocks with a flush after every 64th give 8 flushes a round, each covering 64 x 64 KiB = 4
// MiB of uploads. As 512 is a multiple of 64, no round leaves work pending for the next.
constexpr int kUnlocksPerFlush = 64;
constexpr std::uint32_t kUnlockBytes = 64 * 1024;
constexpr std::uint32_t kOut = ziz::d3d8::kData;
enum : int { kLock = 11, kUnlock = 12 };

double ns_since(Clock::time_point t) { return std::chrono::duration<double, std::nano>(Clock::now() - t).count(); }

// Flushes the upload batch, then blocks until the GPU is idle. In unlocks() it runs between timed
// spans, so its cost stays out of the figures.
void flush_and_wait() {
  SDL_GPUDevice* device = tarn::gpu::detail::device();
  gpu_upload_batch_flush(device);
  SDL_WaitForGPUIdle(device);
}

// The best of kRounds of one timed body, in ns per repetition.
template <typename Body>
double best_ns(int reps, Body body) {
  double best = 0;
  for (int r = 0; r < kRounds; ++r) {
    double ns = body() / reps;
    // The first round is taken unconditionally, because the starting 0 would otherwise beat every
    // measured time.
    if (r == 0 || ns < best) best = ns;
  }
  return best;
}

void state_blocks() {
  auto current = std::make_unique<D3D8State>();
  auto copy = std::make_unique<D3D8State>();
  d3d8_state_reset(current.get());
  std::uint32_t token = 0;
  // The block is captured from the same state it is later applied to, so repeated applies keep
  // writing the values already there.
  if (!tarn::d3d8::d3d8_sb_create(1, current.get(), &token)) return;
  double apply = best_ns(kApplies, [&] {
    auto t = Clock::now();
    for (int i = 0; i < kApplies; ++i) tarn::d3d8::d3d8_sb_apply(token, current.get());
    return ns_since(t);
  });
  double copy_ns = best_ns(kApplies, [&] {
    auto t = Clock::now();
    for (int i = 0; i < kApplies; ++i) {
      std::memcpy(copy.get(), current.get(), sizeof(D3D8State));
      // Tells the compiler that the copied memory may be read here. Without it the copies, whose
      // result is never used, could be removed and the ratio would divide by almost nothing.
      asm volatile("" : : "r"(copy.get()) : "memory");
    }
    return ns_since(t);
  });
  std::printf("ApplyStateBlock of a %zu-byte mirror: %.2f us per apply\n", sizeof(D3D8State), apply / 1000);
  std::printf("  memcpy of the same size: %.2f us -- the apply costs %.2fx\n", copy_ns / 1000, apply / copy_ns);
}

void unlocks() {
  D3D8Object* vb = d3d8_vertexbuffer_new(kUnlockBytes, 0, 0x2, 0);
  if (!vb) return;
  // The baseline uploads the buffer's own guest bytes.
  const void* bytes = guest_host_ptr(d3d8_resource_guest_bytes(vb));
  double unlock = best_ns(kUnlocks, [&] {
    double ns = 0;
    for (int i = 0; i < kUnlocks; ++i) {
      // Offset 0 with size 0 locks the whole buffer. The lock has to precede each unlock but is
      // finished before the clock is read, so only the unlock is measured.
      call(vb, kLock, {0, 0, kOut, 0});
      auto t = Clock::now();
      call(vb, kUnlock);
      ns += ns_since(t);
      if ((i + 1) % kUnlocksPerFlush == 0) flush_and_wait();
    }
    return ns;
  });
  // The baseline writes to the GPU buffer behind the same vertex buffer, so both loops move the
  // same bytes to the same destination.
  std::uint32_t handle = d3d8_resource_buffer(vb);
  double upload = best_ns(kUnlocks, [&] {
    double ns = 0;
    for (int i = 0; i < kUnlocks; ++i) {
      auto t = Clock::now();
      gpu_buffer_upload(handle, 0, bytes, kUnlockBytes);
      ns += ns_since(t);
      if ((i + 1) % kUnlocksPerFlush == 0) flush_and_wait();
    }
    return ns;
  });
  std::printf("Unlock of a 64 KiB vertex buffer through its vtable: %.0f ns per unlock\n", unlock);
  std::printf("  gpu_buffer_upload of the same bytes: %.0f ns -- the unlock costs %.2fx\n", upload, unlock / upload);
}

void rewrites() {
  // Slice i starts at i x 1024, so the hundredth ends at byte 102400, well inside the 1 MiB
  // buffer, and no slice overlaps another.
  constexpr std::uint32_t kLength = 1 << 20, kSlice = 1024, kRewrites = 100;
  D3D8Object* vb = d3d8_vertexbuffer_new(kLength, 0x200, 0x2, 0);
  if (!vb) return;
  std::uint64_t before = 0, after = 0;
  // Only the fifth counter, the staged bytes, is wanted. Reading it before and after and
  // subtracting removes what unlocks() has already staged.
  d3d8_buffer_lock_counts(nullptr, nullptr, nullptr, nullptr, &before, nullptr, nullptr);
  for (std::uint32_t i = 0; i < kRewrites; ++i) {
    call(vb, kLock, {i * kSlice, kSlice, kOut, 0x1000});
    // The lock has written the slice's guest address to kOut, and it must be read again for each
    // lock.
    guest_fill_bytes(guest_read32(kOut), static_cast<std::uint8_t>(i), kSlice);
    call(vb, kUnlock);
  }
  flush_and_wait();
  d3d8_buffer_lock_counts(nullptr, nullptr, nullptr, nullptr, &after, nullptr, nullptr);
  // If each unlock stages the whole buffer, 100 x 1048576 bytes go up for 102400 written, a ratio
  // of 1024.
  double staged = static_cast<double>(after - before), written = double{kSlice} * kRewrites;
  std::printf(
      "%u NOOVERWRITE rewrites of 1 KiB in a 1 MiB buffer: %.0f bytes staged for %.0f written -- %.0fx "
      "(whole-buffer uploads by design)\n",
      kRewrites, staged, written, staged / written);
}

}  // namespace

int main() {
  // Log lines are dropped while the bench runs, so logging neither mixes with the printed ratios
  // nor adds output cost to the timed calls. Both exits clear the sink again.
  pellum::set_sink([](pellum::Level, std::string_view) {});
  // The final 0 keeps a video driver that is already set in the environment.
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  ziz::d3d8::bring_up();
  if (!gpu_device_create()) {
    pellum::set_sink(nullptr);
    std::fprintf(stderr, "d3d8 resource bench: no GPU device\n");
    return 1;
  }
  tarn::d3d8::d3d8_surface_install();
  d3d8_resource_install();
  state_blocks();
  unlocks();
  rewrites();
  gpu_device_destroy();
  pellum::set_sink(nullptr);
  return 0;
}
