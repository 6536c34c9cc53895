// Benchmark (not a test): the mixer's cost per 10 ms of output for 32
// looping, panned voices against a plain copy of the same output bytes, and
// the native IMA ADPCM decoder against a plain reference loop and against
// the stand-in Brum2.exe's own decoder run under the engine.
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_timing.hpp"
#include "guest_world.hpp"
#include "ima_reference.hpp"
#include "tarn/native/audio_overrides.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dsound.h"
#include "tarn/native/engine.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/pe_image.h"

namespace {

using namespace ziz::host;
using namespace tarn::native;

double mixer_case(std::uint16_t bits, std::uint16_t channels, std::uint32_t rate, double* copy_ns) {
  constexpr int kVoices = 32, kFrames = 441;  // 10 ms at 44.1 kHz
  std::vector<DSSharedPcm> pcm(kVoices);
  std::vector<DSBuffer*> voices;
  for (int i = 0; i < kVoices; ++i) {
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
    v->pcm = &pcm[i];
    v->playing = v->looping = 1;
    v->pan = (i % 2 ? 1 : -1) * 300 * i;
    v->volume = -50 * i;
  }
  std::vector<float> out(2 * kFrames), src(2 * kFrames, 0.25f);
  double mix = best_ns_per_call(200, 7, [&] { dsound_mixer_mix(out.data(), kFrames, 44100); });
  *copy_ns = best_ns_per_call(200, 7, [&] {
    std::memcpy(out.data(), src.data(), out.size() * sizeof(float));
    asm volatile("" : : "r"(out.data()) : "memory");
  });
  for (DSSharedPcm& p : pcm) guest_free(p.guest);
  dsound_mixer_registry_clear();
  return mix;
}

// The stand-in image spans the page the usual test world maps for its
// cookie, so this world maps the image itself and nothing else of Brum2.exe.
// The decoder's address holds a jmp to its body, which is where the run
// starts: the override on the jmp is never reached.
std::uint32_t bring_up_guest_decoder() {
  bring_up_runtime();
  start_heap();
  PeImage image{};
  if (pe_map(ZIZ_AUDIO_BODIES_IMAGE, &image) != 0 || image.base != 0x00400000) return 0;
  start_engine(false);
  const auto* jmp = static_cast<const std::uint8_t*>(guest_host_ptr(kAdpcmMonoVa));
  if (jmp[0] != 0xE9) return 0;
  return kAdpcmMonoVa + 5 + guest_read32(kAdpcmMonoVa + 1);
}

}  // namespace

int main() {
  std::uint32_t guest_body = bring_up_guest_decoder();
  if (!guest_body) {
    std::fprintf(stderr, "mixer bench: %s did not map at 0x00400000 with a jmp at 0x%08x\n", ZIZ_AUDIO_BODIES_IMAGE,
                 kAdpcmMonoVa);
    return 1;
  }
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
  for (int i = 0; i < kNibbles / 2; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  std::vector<std::int16_t> ref(kNibbles);
  double reference_ns = best_ns_per_call(3, 5, [&] {
    ImaReference decoder;
    decoder.mono(bytes, kNibbles, ref.data());
    asm volatile("" : : "r"(ref.data()) : "memory");
  });
  double native_ns = best_ns_per_call(3, 5, [&] {
    guest_fill_bytes(state, 0, 16);
    run_body(override_00616770, {out, in, kNibbles, state, state + 8});
  });
  std::vector<std::int16_t> native(kNibbles);
  std::memcpy(native.data(), guest_host_ptr(out), kNibbles * 2);
  double guest_ns = best_ns_per_call(3, 5, [&] {
    guest_fill_bytes(state, 0, 16);
    VexmCpu cpu = fresh_cpu();
    for (std::uint32_t arg : {state + 8, state, static_cast<std::uint32_t>(kNibbles), in, out}) push(cpu, arg);
    push(cpu, kEngineReturnAddress);
    engine_call(guest_body, &cpu);
  });
  if (std::memcmp(native.data(), guest_host_ptr(out), kNibbles * 2) != 0 || native != ref) {
    std::fprintf(stderr, "mixer bench: the native, guest and reference decodes differ\n");
    return 1;
  }
  std::printf("IMA ADPCM, 10^6 nibbles: native %.2f ms; reference loop %.2f ms; ratio %.2fx; guest body under vexmill "
              "%.2f ms; native is %.1fx faster\n",
              native_ns / 1e6, reference_ns / 1e6, native_ns / reference_ns, guest_ns / 1e6, guest_ns / native_ns);
  return 0;
}
