// The game's mono and stereo IMA ADPCM nibble decoders, natively. The state
// (predictors, step indices) belongs to the guest's callers; the decoders
// only step it and write it back.
#include <cstring>
#include <vector>

#include "pellum/cvar.h"
#include "tarn/native/audio_overrides.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/overrides.h"

namespace tarn::native {
namespace {

// Decodes 4-bit ADPCM samples into 16-bit PCM in guest memory, for one channel or two interleaved
// ones. Each entry point hands its guest call to decode, which loads the caller's predictors and
// indices, runs every nibble through Channel::step and writes the state back so that the next call
// can continue the stream. ima_adpcm_step offers the same arithmetic for a single nibble. In
// verify mode the input and entry state are saved first, and the finished result is checked before
// the guest stack is popped.
constexpr std::int16_t kStep[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Looked up by the low three bits alone, since the sign bit does not affect the index. Small codes
// shrink the step by one place; codes 4 to 7 grow it by up to eight.
constexpr std::int8_t kIndexAdjust[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

// -1 means the cvar has not been read yet; the first call to verifying() settles it at 0 or 1 for
// the rest of the run.
int g_verify = -1;

bool verifying() {
  if (g_verify < 0) g_verify = pellum_cvar_flag("audio.adpcm_verify", 0) ? 1 : 0;
  return g_verify != 0;
}

// Skips the return address at ESP, so argument 0 is at ESP + 4 and argument 4 at ESP + 20. It
// holds only while ESP is as it was on entry.
std::uint32_t stack_arg(const VexmCpu* cpu, int i) { return guest_read32(cpu->gpr[VEXM_ESP] + 4 + 4 * i); }

// Saturates before narrowing; a bare cast would turn 32768 into -32768, an audible click.
std::int16_t clamp16(std::int32_t v) { return static_cast<std::int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }

// One channel's state in registers: stepping through the caller's pointers
// would reload them (and the guest base) around every sample's store.
// The index is clamped once on entry: every step leaves it in range, so the
// table lookup that starts each step needs no clamp of its own.
struct Channel {
  std::int32_t predictor, index;
  // With predictor 0 and index 0, nibble 7 has step 7, so diff is 0 + 7 + 3 + 1 = 11; the
  // predictor becomes 11 and the index 8. Nibble 15 gives -11 and the same index.
  std::int16_t step(std::uint32_t nibble) {
    std::int32_t step = kStep[index];
    std::int32_t next = index + kIndexAdjust[nibble & 7];
    index = next < 0 ? 0 : next > 88 ? 88 : next;
    // Each term is shifted separately and loses its own fraction. Folding them into one
    // multiplication would round differently and drift from the guest's output.
    std::int32_t diff = step >> 3;
    if (nibble & 4) diff += step;
    if (nibble & 2) diff += step >> 1;
    if (nibble & 1) diff += step >> 2;
    predictor = clamp16(nibble & 8 ? predictor - diff : predictor + diff);
    return static_cast<std::int16_t>(predictor);
  }
};

std::int32_t clamp_index(std::int32_t i) { return i < 0 ? 0 : i > 88 ? 88 : i; }

void put_sample(std::uint8_t* out, std::int16_t v) { std::memcpy(out, &v, sizeof v); }

// channels 1: n samples from n/2 bytes; channels 2: n frames from n bytes.
void decode(VexmCpu* cpu, std::uint32_t va, int channels) {
  std::uint32_t out = stack_arg(cpu, 0), in = stack_arg(cpu, 1);
  auto n = static_cast<std::int32_t>(stack_arg(cpu, 2));
  std::uint32_t pred_at = stack_arg(cpu, 3), index_at = stack_arg(cpu, 4);
  std::int32_t pred[2], index[2], entry_pred[2], entry_index[2];
  for (int c = 0; c < channels; ++c) {
    entry_pred[c] = pred[c] = static_cast<std::int32_t>(guest_read32(pred_at + 4u * c));
    entry_index[c] = index[c] = static_cast<std::int32_t>(guest_read32(index_at + 4u * c));
  }
  std::uint32_t count = n > 0 ? static_cast<std::uint32_t>(n) : 0;
  // An odd mono count still reads its last byte, of which only the low nibble is used: 5 samples
  // take 3 bytes.
  std::uint32_t input_bytes = channels == 1 ? (count + 1) / 2 : count;
  std::vector<std::uint8_t> input;
  if (verifying()) {
    // Copied before decoding because the output may overlap the input.
    const auto* src = static_cast<const std::uint8_t*>(guest_host_ptr(in));
    input.assign(src, src + input_bytes);
  }
  const auto* bytes = static_cast<const std::uint8_t*>(guest_host_ptr(in));
  auto* dst = static_cast<std::uint8_t*>(guest_host_ptr(out));
  // Indexing with channels - 1 keeps the mono case from reading the unset second entry; right is
  // then just an unused copy of left.
  Channel left{pred[0], clamp_index(index[0])}, right{pred[channels - 1], clamp_index(index[channels - 1])};
  if (channels == 1) {
    for (std::uint32_t j = 0; j < count; ++j) {
      std::uint8_t b = bytes[j / 2];
      // The low nibble comes first in time, the high nibble second.
      put_sample(dst + 2 * j, left.step(j & 1 ? b >> 4 : b & 0x0F));
    }
  } else {
    for (std::uint32_t k = 0; k < count; ++k) {
      std::uint8_t b = bytes[k];
      put_sample(dst + 4 * k, left.step(b & 0x0F));
      put_sample(dst + 4 * k + 2, right.step(b >> 4));
    }
  }
  pred[0] = left.predictor;
  index[0] = left.index;
  if (channels == 2) {
    pred[1] = right.predictor;
    index[1] = right.index;
  }
  for (int c = 0; c < channels; ++c) {
    guest_write32(pred_at + 4u * c, static_cast<std::uint32_t>(pred[c]));
    guest_write32(index_at + 4u * c, static_cast<std::uint32_t>(index[c]));
  }
  // EAX differs by decoder: mono returns n as passed, even when negative, and stereo returns the
  // address just past the last frame written.
  cpu->gpr[VEXM_EAX] = channels == 1 ? static_cast<std::uint32_t>(n) : out + 4 * count;
  if (verifying()) {
    audio_adpcm_verify_or_abort(cpu, va, channels, entry_pred, entry_index, input.data(), input_bytes,
                                count * 2u * static_cast<std::uint32_t>(channels));
  }
  // Pops the return address only; the arguments stay for the caller. This must follow the verify
  // call, which finds the arguments relative to the entry ESP.
  cpu->gpr[VEXM_ESP] += 4;
}

}  // namespace

std::int32_t ima_adpcm_step(std::uint32_t nibble, std::int32_t* predictor, std::int32_t* index) {
  Channel c{*predictor, clamp_index(*index)};
  c.step(nibble);
  *predictor = c.predictor;
  *index = c.index;
  return c.predictor;
}

void override_00616770(VexmCpu* cpu) { decode(cpu, kAdpcmMonoVa, 1); }
void override_00616880(VexmCpu* cpu) { decode(cpu, kAdpcmStereoVa, 2); }

int audio_adpcm_register_overrides() {
  return x86_register_override("Brum2.exe", kAdpcmMonoVa, override_00616770) +
         x86_register_override("Brum2.exe", kAdpcmStereoVa, override_00616880);
}

namespace {
[[maybe_unused]] const int g_registered = audio_adpcm_register_overrides();
}

}  // namespace tarn::native
