// Benchmark (not a test): the mixer's cost per 10 ms of output for 32
// looping, panned voices against a plain copy of the same output bytes, and
// the native IMA ADPCM decoder against a plain reference loop.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "guest_world.hpp"
#include "ima_reference.hpp"
#include "tarn/native/audio_overrides.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dsound.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"

namespace {

using namespace ziz::host;
using namespace tarn::native;
using Clock = std::chrono::steady_clock;

// Averages reps calls in each round and keeps the fastest round, since interruptions only add
// time. f runs rounds * reps times, so it must be repeatable; reps must not be 0.
template <typename F>
double best_ns(int rounds, int reps, F&& f) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < reps; ++i) f();
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / reps;
    if (ns < best) best = ns;
  }
  return best;
}

// Returns the mixer's best time in nanoseconds and stores that of the plain copy in copy_ns. The
// heap must be up already.
double mixer_case(std::uint16_t bits, std::uint16_t channels, std::uint32_t rate, double* copy_ns) {
  constexpr int kVoices = 32, kFrames = 441;  // 10 ms at 44.1 kHz
  std::vector<DSSharedPcm> pcm(kVoices);
  std::vector<DSBuffer*> voices;
  for (int i = 0; i < kVoices; ++i) {
    // Half a second of sound: 88,200 bytes for 16-bit stereo at 44.1 kHz, 11,025 for 8-bit mono at
    // 22.05 kHz. The 1,400 timed calls cover 14 seconds of output, so the voices have to loop.
    std::uint32_t bytes = rate / 2 * bits / 8 * channels;
    pcm[i] = {guest_malloc(bytes), bytes, 1};
    guest_fill_bytes(pcm[i].guest, static_cast<std::uint8_t>(0x40 + i), bytes);
    DSBuffer* v = dsound_mixer_alloc_voice();
    v->guest_object = 0x1000 + 16u * static_cast<std::uint32_t>(i);
    v->format_tag = 1;
    v->channels = channels;
    v->bits = bits;
    v->block_align = static_cast<std::uint16_t>(bits * channels / 8);
    v->rate = rate;
    // The vector got its full size up front, so this pointer stays valid while the later voices
    // are set up.
    v->pcm = &pcm[i];
    v->playing = v->looping = 1;
    // Pans alternate sides and widen, from 0 for voice 0 to -9000 for voice 30 and 9300 for voice
    // 31, so the voices differ in pan and volume.
    v->pan = (i % 2 ? 1 : -1) * 300 * i;
    v->volume = -50 * i;
  }
  std::vector<float> out(2 * kFrames), src(2 * kFrames, 0.25f);
  double mix = best_ns(7, 200, [&] { dsound_mixer_mix(out.data(), kFrames, 44100); });
  *copy_ns = best_ns(7, 200, [&] {
    std::memcpy(out.data(), src.data(), out.size() * sizeof(float));
    // Tells the compiler that the buffer is read here, so it cannot drop the repeated copies as
    // dead stores.
    asm volatile("" : : "r"(out.data()) : "memory");
  });
  for (DSSharedPcm& p : pcm) guest_free(p.guest);
  // The voices point into pcm, which dies on return, and the next case must be timed with its own
  // 32 voices alone.
  dsound_mixer_registry_clear();
  return mix;
}

}  // namespace

int main() {
  bring_up_heap();
  struct Case {
    const char* name;
    std::uint16_t bits, channels;
    std::uint32_t rate;
  } cases[] = {{"16-bit stereo 44.1 kHz", 16, 2, 44100}, {"8-bit mono 22.05 kHz", 8, 1, 22050}};
  for (const Case& c : cases) {
    double copy = 0;
    double mix = mixer_case(c.bits, c.channels, c.rate, &copy);
    std::printf("mixer, 32 looping panned voices, %s, per 10 ms of output: %.0f ns; memcpy of the output bytes %.0f "
                "ns; ratio %.1fx\n",
                c.name, mix, copy, mix / copy);
  }
  constexpr int kNibbles = 1000000;
  std::uint32_t in = guest_malloc(kNibbles / 2), out = guest_malloc(kNibbles * 2), state = guest_malloc(16);
  if (!in || !out || !state) return 1;
  auto* bytes = static_cast<std::uint8_t*>(guest_host_ptr(in));
  // The multiplier is odd, so the pattern runs through all 256 byte values before repeating, and
  // it is the same on every run.
  for (int i = 0; i < kNibbles / 2; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  std::vector<std::int16_t> ref(kNibbles);
  double reference_ns = best_ns(5, 3, [&] {
    ImaReference decoder;
    decoder.mono(bytes, kNibbles, ref.data());
    asm volatile("" : : "r"(ref.data()) : "memory");
  });
  double native_ns = best_ns(5, 3, [&] {
    // Each run restarts from zero state, with the predictors at state and the indices 8 bytes on;
    // otherwise later runs would carry on from the previous one.
    guest_fill_bytes(state, 0, 16);
    run_body(override_00616770, {out, in, kNibbles, state, state + 8});
  });
  std::printf("IMA ADPCM, 10^6 nibbles: native %.2f ms; reference loop %.2f ms; ratio %.2fx (the guest body under "
              "vexmill is not measured: no guest body is linked into this benchmark)\n",
              native_ns / 1e6, reference_ns / 1e6, native_ns / reference_ns);
  return 0;
}
