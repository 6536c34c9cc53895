// The native IMA ADPCM decoders against a decoder written here, and the
// sound-channel poll over a channel table in guest memory; the verify modes
// against small guest bodies.
#include "tarn/native/audio_overrides.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "guest_world.hpp"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dsound.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "ziz_testing/child.hpp"

namespace {

using namespace ziz::host;
using namespace tarn::native;
namespace zt = ziz::testing;

// The areas must not overlap: the largest decode below writes 0x10000 bytes at kOut, and kIn has
// 0xF000 bytes before the state words at kPred.
constexpr std::uint32_t kOut = kScratch + 0x10000;
constexpr std::uint32_t kIn = kScratch + 0x30000;
constexpr std::uint32_t kPred = kScratch + 0x3F000;
constexpr std::uint32_t kIndex = kScratch + 0x3F010;

// The reference decoder, written from the published algorithm.
struct Reference {
  int pred = 0, index = 0;
  // Bit 3 of the nibble is the sign, bits 0 to 2 the magnitude. From pred 0 and index 0, nibble 7
  // adds 7 + 3 + 1 + 0 = 11 and moves the index to 8; nibble 0 then adds 16 >> 3 = 2, giving 13
  // and index 7.
  int step(unsigned nibble) {
    static const int steps[89] = {
        7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45, 50, 55, 60, 66, 73, 80, 88, 97,
        107, 118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307, 337, 371, 408, 449, 494, 544, 598, 658, 724, 796,
        876, 963, 1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327, 3660, 4026, 4428,
        4871, 5358, 5894, 6484, 7132, 7845, 8630, 9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350,
        22385, 24623, 27086, 29794, 32767};
    static const int adjust[8] = {-1, -1, -1, -1, 2, 4, 6, 8};
    int s = steps[index];
    int magnitude = nibble & 7;
    int diff = 0;
    // Each part is truncated on its own, so one multiplication is no substitute: at step 7 with
    // magnitude 7, 15 * 7 / 8 would give 13 where this gives 11.
    for (int bit = 2, part = s; bit >= 0; --bit, part >>= 1) {
      if (magnitude & (1 << bit)) diff += part;
    }
    diff += s >> 3;
    pred += nibble & 8 ? -diff : diff;
    if (pred > 32767) pred = 32767;
    if (pred < -32768) pred = -32768;
    // The index moves by magnitude alone, whatever the sign. Clamping it to 0..88 keeps the next
    // lookup inside the step table.
    index += adjust[magnitude];
    if (index < 0) index = 0;
    if (index > 88) index = 88;
    return pred;
  }
};

void set_word(std::uint32_t at, std::uint32_t v) { std::memcpy(guest_host_ptr(at), &v, 4); }
std::int16_t sample(std::uint32_t at) {
  std::int16_t s;
  std::memcpy(&s, guest_host_ptr(at), 2);
  return s;
}

// One decoder call; EAX.
std::uint32_t decode(void (*body)(VexmCpu*), std::int32_t n) {
  // Arguments go output, input, count, predictors, indices. Five stay on the stack after the
  // return, so ESP ends 20 bytes below its start, unlike the bodies that call_body accepts.
  VexmCpu cpu = run_body(body, {kOut, kIn, static_cast<std::uint32_t>(n), kPred, kIndex});
  EXPECT_EQ(cpu.gpr[VEXM_ESP], fresh_cpu().gpr[VEXM_ESP] - 5 * 4) << "cdecl: the caller pops the arguments";
  return cpu.gpr[VEXM_EAX];
}

// Channel 0 uses the first word of each pair and channel 1 the word 4 bytes on. Needs guest memory
// brought up first.
void state(std::int32_t p0, std::int32_t i0, std::int32_t p1 = 0, std::int32_t i1 = 0) {
  set_word(kPred, static_cast<std::uint32_t>(p0));
  set_word(kPred + 4, static_cast<std::uint32_t>(p1));
  set_word(kIndex, static_cast<std::uint32_t>(i0));
  set_word(kIndex + 4, static_cast<std::uint32_t>(i1));
}

TEST(ImaAdpcm, StepEdges) {
  // out is both the expected return value and the expected predictor. The last case starts at
  // -32768 so that the sum, 4094, does not saturate and only the index is clamped, from 90 to 88.
  struct Case {
    const char* name;
    unsigned nibble;
    std::int32_t pred, index, out, index_after;
  } cases[] = {
      {"nibble 7 at step 7", 7, 0, 0, 11, 8},
      {"saturates at 32767", 7, 32760, 88, 32767, 88},
      {"saturates at -32768", 15, -32760, 88, -32768, 88},
      {"index stays at 0", 0, 0, 0, 0, 0},
      {"index stays at 88", 4, -32768, 88, -32768 + 32767 + (32767 >> 3), 88},
  };
  for (const Case& c : cases) {
    std::int32_t p = c.pred, i = c.index;
    EXPECT_EQ(ima_adpcm_step(c.nibble, &p, &i), c.out) << c.name;
    EXPECT_EQ(p, c.out) << c.name;
    EXPECT_EQ(i, c.index_after) << c.name;
  }
}

TEST(ImaAdpcm, MonoDecodesLowNibbleFirst) {
  bring_up_memory();
  state(0, 0);
  // One byte holds both samples: low nibble 7 gives 11, then high nibble 0 gives 13. Taking the
  // high nibble first would give 0 and then 11.
  guest_fill_bytes(kIn, 0x07, 1);
  EXPECT_EQ(decode(override_00616770, 2), 2u);
  EXPECT_EQ(sample(kOut), 11);
  EXPECT_EQ(sample(kOut + 2), 13);
  EXPECT_EQ(guest_read32(kPred), 13u);
  EXPECT_EQ(guest_read32(kIndex), 7u);
  // A marker over the decoded samples shows whether the call with a negative count writes any
  // output.
  set_word(kOut, 0x12345678);
  EXPECT_EQ(decode(override_00616770, -3), static_cast<std::uint32_t>(-3)) << "n as given";
  EXPECT_EQ(guest_read32(kOut), 0x12345678u) << "nothing decoded for n <= 0";
}

TEST(ImaAdpcm, StereoOfNothingWritesTheStateBackAndReturnsTheOutput) {
  bring_up_memory();
  state(100, 5, -200, 9);
  set_word(kOut, 0xAAAA5555);
  EXPECT_EQ(decode(override_00616880, 0), kOut);
  EXPECT_EQ(guest_read32(kOut), 0xAAAA5555u);
  EXPECT_EQ(static_cast<std::int32_t>(guest_read32(kPred + 4)), -200);
  EXPECT_EQ(guest_read32(kIndex + 4), 9u);
  // The return value is the end of the output: 3 frames of two 16-bit samples are 12 bytes. The
  // input is whatever kIn holds, as only the address is checked.
  EXPECT_EQ(decode(override_00616880, 3), kOut + 12);
}

TEST(ImaAdpcm, RandomNibblesMatchTheReference) {
  bring_up_memory();
  // The fixed seed gives the same nibbles on every run, so a mismatch can be reproduced.
  std::mt19937 rng(36);
  constexpr int kSamples = 100000;
  std::vector<std::uint8_t> bytes(kSamples / 2);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  std::uint32_t chunk = 0x8000;  // samples per call, state carried between calls
  Reference mono, left, right;
  state(0, 0);
  for (std::uint32_t at = 0; at < kSamples; at += chunk) {
    guest_write_bytes(kIn, bytes.data() + at / 2, chunk / 2);
    decode(override_00616770, static_cast<std::int32_t>(chunk));
    for (std::uint32_t j = 0; j < chunk; ++j) {
      std::uint8_t b = bytes[(at + j) / 2];
      ASSERT_EQ(sample(kOut + 2 * j), mono.step(j & 1 ? b >> 4 : b & 15)) << "mono sample " << at + j;
    }
  }
  // The mono pass left its final state in the first pair, so both channels go back to zero to
  // match the unused left and right references.
  state(0, 0, 0, 0);
  std::uint32_t frames = 0x4000;
  for (std::uint32_t at = 0; at < bytes.size(); at += frames) {
    // One input byte is one stereo frame, left in the low nibble and right in the high one. The
    // 50,000 bytes take three calls of 16,384 and a last one of 848.
    std::uint32_t n = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(bytes.size()) - at);
    guest_write_bytes(kIn, bytes.data() + at, n);
    decode(override_00616880, static_cast<std::int32_t>(n));
    for (std::uint32_t k = 0; k < n; ++k) {
      ASSERT_EQ(sample(kOut + 4 * k), left.step(bytes[at + k] & 15)) << "left frame " << at + k;
      ASSERT_EQ(sample(kOut + 4 * k + 2), right.step(bytes[at + k] >> 4)) << "right frame " << at + k;
    }
  }
  EXPECT_EQ(static_cast<std::int32_t>(guest_read32(kPred)), left.pred);
  EXPECT_EQ(static_cast<std::int32_t>(guest_read32(kIndex + 4)), right.index);
}

// A body that decodes nothing leaves the entry state, which the native
// decode moved on from.
TEST(ImaAdpcm, VerifyStopsOnAWrongGuestBody) {
  // The expected abort ends the process, so this runs in a child. If decode returned, the child
  // would exit normally and the signal check would fail.
  zt::ChildResult r = zt::run_child([] {
    bring_up({"audio.adpcm_verify=true"});
    // The page must be mapped before the one-instruction guest body is placed in it; exit code 10
    // tells a failed mapping from an abort.
    if (guest_memory_map_fixed(0x00616000, 0x1000, 3) != 0) return 10;
    Asm(kAdpcmMonoVa).ret().place();
    state(0, 0);
    guest_fill_bytes(kIn, 0x07, 1);
    decode(override_00616770, 2);
    return 0;
  });
  EXPECT_EQ(r.signal, SIGABRT) << r.err;
  EXPECT_NE(r.err.find("audio.adpcm_verify: native decode of Brum2.exe 0x00616770 disagrees with the guest body (4 "
                       "output byte(s), 1 channel(s)). The native ADPCM decoder is wrong; not continuing.\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
