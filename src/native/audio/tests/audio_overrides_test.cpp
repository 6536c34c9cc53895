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
#include "ima_reference.hpp"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dsound.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/thunks.h"
#include "ziz_testing/child.hpp"

namespace {

using namespace ziz::host;
using namespace tarn::native;
namespace zt = ziz::testing;

// Guest functions are replaced by native ones that work on guest memory, and these tests call them
// through a simulated CPU and inspect that memory afterwards. The decoder tests place input,
// output, predictors and step indexes at fixed scratch addresses and compare the samples with
// known values or a reference decoder. The poll tests build channel records and registered voices,
// run one poll and check records, slots and reference counts. Cases that switch on a verify mode
// run in a child process, so its settings and any abort stay there.
constexpr std::uint32_t kOut = kScratch + 0x10000;
constexpr std::uint32_t kIn = kScratch + 0x30000;
constexpr std::uint32_t kPred = kScratch + 0x3F000;
constexpr std::uint32_t kIndex = kScratch + 0x3F010;

using Reference = ImaReference;

void set_word(std::uint32_t at, std::uint32_t v) { std::memcpy(guest_host_ptr(at), &v, 4); }
std::int16_t sample(std::uint32_t at) {
  std::int16_t s;
  std::memcpy(&s, guest_host_ptr(at), 2);
  return s;
}

// One decoder call; EAX.
std::uint32_t decode(void (*body)(VexmCpu*), std::int32_t n) {
  // The order is the guest signature: output, input, count, predictor pointer, index pointer.
  VexmCpu cpu = run_body(body, {kOut, kIn, static_cast<std::uint32_t>(n), kPred, kIndex});
  // After the return address is popped, the five 4-byte arguments must still be on the stack,
  // leaving ESP 20 below its start.
  EXPECT_EQ(cpu.gpr[VEXM_ESP], fresh_cpu().gpr[VEXM_ESP] - 5 * 4) << "cdecl: the caller pops the arguments";
  return cpu.gpr[VEXM_EAX];
}

// Sets predictors and indexes for two channels; the mono decoder tests care only about the first.
void state(std::int32_t p0, std::int32_t i0, std::int32_t p1 = 0, std::int32_t i1 = 0) {
  set_word(kPred, static_cast<std::uint32_t>(p0));
  set_word(kPred + 4, static_cast<std::uint32_t>(p1));
  set_word(kIndex, static_cast<std::uint32_t>(i0));
  set_word(kIndex + 4, static_cast<std::uint32_t>(i1));
}

TEST(ImaAdpcm, StepEdges) {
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
  // One byte holds two samples: low nibble 7 first, then high nibble 0.
  guest_fill_bytes(kIn, 0x07, 1);
  EXPECT_EQ(decode(override_00616770, 2), 2u);
  EXPECT_EQ(sample(kOut), 11);
  // The first sample moved the index to 8, where the step is 16. Nibble 0 still adds 16 >> 3 = 2,
  // so 11 becomes 13 and the index falls to 7.
  EXPECT_EQ(sample(kOut + 2), 13);
  EXPECT_EQ(guest_read32(kPred), 13u);
  EXPECT_EQ(guest_read32(kIndex), 7u);
  // A marker in the output shows whether a call with a negative count writes anything.
  set_word(kOut, 0x12345678);
  EXPECT_EQ(decode(override_00616770, -3), static_cast<std::uint32_t>(-3)) << "n as given";
  EXPECT_EQ(guest_read32(kOut), 0x12345678u) << "nothing decoded for n <= 0";
}

TEST(ImaAdpcm, StereoOfNothingWritesTheStateBackAndReturnsTheOutput) {
  bring_up_memory();
  // Distinct values per channel, one of them negative, would expose swapped channels or a lost
  // sign.
  state(100, 5, -200, 9);
  set_word(kOut, 0xAAAA5555);
  EXPECT_EQ(decode(override_00616880, 0), kOut);
  EXPECT_EQ(guest_read32(kOut), 0xAAAA5555u);
  EXPECT_EQ(static_cast<std::int32_t>(guest_read32(kPred + 4)), -200);
  EXPECT_EQ(guest_read32(kIndex + 4), 9u);
  // Three stereo frames of two 16-bit samples take 12 bytes, and the result points just past them.
  EXPECT_EQ(decode(override_00616880, 3), kOut + 12);
}

TEST(ImaAdpcm, RandomNibblesMatchTheReference) {
  bring_up_memory();
  // The fixed seed makes each run decode the same nibbles.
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
  // Clears the state the mono pass left in guest memory, to match the fresh left and right
  // references.
  state(0, 0, 0, 0);
  std::uint32_t frames = 0x4000;
  for (std::uint32_t at = 0; at < bytes.size(); at += frames) {
    // The last call is shorter: 50000 frames are three blocks of 16384 and one of 848.
    std::uint32_t n = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(bytes.size()) - at);
    guest_write_bytes(kIn, bytes.data() + at, n);
    decode(override_00616880, static_cast<std::int32_t>(n));
    for (std::uint32_t k = 0; k < n; ++k) {
      // In stereo each input byte is one frame, with the left channel in the low nibble and the
      // right in the high one.
      ASSERT_EQ(sample(kOut + 4 * k), left.step(bytes[at + k] & 15)) << "left frame " << at + k;
      ASSERT_EQ(sample(kOut + 4 * k + 2), right.step(bytes[at + k] >> 4)) << "right frame " << at + k;
    }
  }
  // Checks the written-back state as well as the samples, since the next call would start from it.
  EXPECT_EQ(static_cast<std::int32_t>(guest_read32(kPred)), left.pred);
  EXPECT_EQ(static_cast<std::int32_t>(guest_read32(kIndex + 4)), right.index);
}

// A body that decodes nothing leaves the entry state, which the native
// decode moved on from.
TEST(ImaAdpcm, VerifyStopsOnAWrongGuestBody) {
  // The mismatch aborts the process, so it has to happen in a child.
  zt::ChildResult r = zt::run_child([] {
    bring_up({"audio.adpcm_verify=true"});
    if (guest_memory_map_fixed(0x00616000, 0x1000, 3) != 0) return 10;
    // A guest body that returns at once leaves output and state as they were, while the native
    // decode of nibble 7 changes both.
    Asm(kAdpcmMonoVa).ret().place();
    state(0, 0);
    guest_fill_bytes(kIn, 0x07, 1);
    decode(override_00616770, 2);
    return 0;
  });
  // The abort signal alone could have another cause, so the message is matched too. Two 16-bit
  // samples are the 4 output bytes it names.
  EXPECT_EQ(r.signal, SIGABRT) << r.err;
  EXPECT_NE(r.err.find("audio.adpcm_verify: native decode of Brum2.exe 0x00616770 disagrees with the guest body (4 "
                       "output byte(s), 1 channel(s)). The native ADPCM decoder is wrong; not continuing.\n"),
            std::string::npos)
      << r.err;
}


// --- the channel poll -------------------------------------------------------

constexpr std::uint32_t kGuard = 0x0080431C, kCounter = 0x00804330, kRecords = 0x00804198, kSlots = 0x00804098;
constexpr std::uint32_t kTablePage = 0x00804000;

void map_table() {
  // The page sits at a fixed address and is mapped once per process, however many tests ask for
  // it.
  static bool done = false;
  if (done) return;
  done = true;
  if (guest_memory_map_fixed(kTablePage, 0x1000, 3) != 0) std::abort();
}

std::uint8_t* bytes_at(std::uint32_t at) { return static_cast<std::uint8_t*>(guest_host_ptr(at)); }

// Records are 16 bytes: state at 0, flags at 1, slot number at 3 and the buffer object at 12.
// Other bytes keep their old contents.
void channel(std::uint32_t k, std::uint8_t state_byte, std::uint8_t flags, std::uint8_t slot, std::uint32_t object) {
  std::uint8_t* r = bytes_at(kRecords + 16 * k);
  r[0] = state_byte;
  r[1] = flags;
  r[3] = slot;
  set_word(kRecords + 16 * k + 12, object);
}

// A voice the registry knows under a made-up guest object, with 2 references.
std::uint32_t voice(std::uint32_t object, int playing) {
  DSBuffer* v = dsound_mixer_alloc_voice();
  v->guest_object = object;
  // Two references let a single release show as 1, distinct both from no release and from a voice
  // that is gone.
  v->refs = 2;
  v->playing = static_cast<std::uint32_t>(playing);
  return object;
}

// A voice the registry does not know reads as 0 references.
std::uint32_t refs(std::uint32_t object) {
  const DSBuffer* v = dsound_mixer_voice_of(object);
  return v ? v->refs : 0;
}

// The table runs every channel in a single poll, so the cases also show that one channel's
// handling does not disturb the next.
TEST(ChannelPoll, FinishesStoppedChannelsAndReleasesWhenAsked) {
  bring_up_heap();
  map_table();
  guest_fill_bytes(kTablePage, 0, 0x1000);
  struct Case {
    const char* name;
    std::uint8_t state, flags;
    int known, playing;
    std::uint8_t state_after;
    std::uint32_t refs_after;
    bool object_kept, slot_freed;
  } cases[] = {
      {"playing is left alone", 2, 1, 1, 1, 2, 2, true, false},
      {"stopped, bit 0: released and freed", 2, 1, 1, 0, 0, 1, false, true},
      {"stopped, no bit 0: finished and kept", 2, 0, 1, 0, 1, 2, true, false},
      {"released elsewhere counts as stopped", 2, 1, 0, 0, 0, 0, false, true},
      {"state 1 is not polled", 1, 1, 1, 0, 1, 2, true, false},
  };
  std::uint32_t k = 0;
  for (const Case& c : cases) {
    // Each case gets its own object address 16 bytes apart; the check loop below recomputes the
    // same addresses.
    std::uint32_t object = kScratch + 0x3D000 + 16 * k;
    // Leaving the voice out of the registry stands for a buffer that was already released.
    if (c.known) voice(object, c.playing);
    channel(k, c.state, c.flags, static_cast<std::uint8_t>(10 + k), object);
    ++k;
  }
  // First pass with the guard word set: neither the counter nor a channel that is due may change.
  set_word(kGuard, 1);
  run_body(override_00594500, {});
  EXPECT_EQ(guest_read32(kCounter), 0u) << "the guard holds the poll";
  // Record 1 is the stopped case with bit 0 set, so its state would become 0 if the poll ran.
  EXPECT_EQ(bytes_at(kRecords + 16)[0], 2) << "the guard holds the poll";
  set_word(kGuard, 0);
  EXPECT_EQ(run_body(override_00594500, {}).gpr[VEXM_EAX], 0u);
  EXPECT_EQ(guest_read32(kCounter), 1u);
  k = 0;
  for (const Case& c : cases) {
    std::uint32_t object = kScratch + 0x3D000 + 16 * k;
    EXPECT_EQ(bytes_at(kRecords + 16 * k)[0], c.state_after) << c.name;
    EXPECT_EQ(refs(object), c.refs_after) << c.name;
    EXPECT_EQ(guest_read32(kRecords + 16 * k + 12), c.object_kept ? object : 0u) << c.name;
    // Slots are two bytes each and channel k uses slot 10 + k. A freed slot reads {0, 255}, unlike
    // the zeros the page was filled with.
    const std::uint8_t* slot = bytes_at(kSlots + 2 * (10 + k));
    EXPECT_EQ(slot[0] == 0 && slot[1] == 255, c.slot_freed) << c.name;
    ++k;
  }
  // Removes the made-up voices so that they do not outlive this test in the registry.
  dsound_mixer_registry_clear();
}

// What the guest's Release does, for the guest bodies below.
void release_body(VexmCpu* cpu) {
  // At entry the return address is at ESP and the object at ESP + 4. The callee pops both, hence
  // the 8 below.
  std::uint32_t self = guest_read32(cpu->gpr[VEXM_ESP] + 4);
  cpu->gpr[VEXM_EAX] = dsound_buffer_release_guest(self);
  cpu->gpr[VEXM_ESP] += 8;
}

// One channel waiting on a stopped buffer that asked to be released, and a
// guest poll body that either frees it as the game does or does nothing.
zt::ChildResult verify_run(bool faithful) {
  return zt::run_child([faithful] {
    bring_up({"audio.channel_poll_verify=true"});
    bring_up_heap();
    map_table();
    if (guest_memory_map_fixed(0x00594000, 0x1000, 3) != 0) return 10;
    std::uint32_t vtable = kScratch + 0x3E000, object = kScratch + 0x3E100;
    // Release is the third 4-byte entry of the table, so it sits at offset 8, which the guest code
    // below calls through.
    set_word(vtable + 8, x86_native_callback(release_body, "test", "Release", nullptr));
    set_word(object, vtable);
    voice(object, 0);
    // State 2 with flag bit 0 on a voice that is not playing is the case that must release and
    // free slot 3.
    channel(0, 2, 1, 3, object);
    Asm body(kChannelPollVa);
    body.inc_mem(kCounter);
    // Without these writes the body only moves the counter, so the channel is left as it was and
    // differs from the native result.
    if (faithful) {
      body.bytes({0xC6, 0x05}).imm32(kRecords).bytes({0x00});                 // state = 0
      body.bytes({0xC7, 0x05}).imm32(kRecords + 12).imm32(0);                 // buffer = 0
      body.bytes({0x66, 0xC7, 0x05}).imm32(kSlots + 6).bytes({0x00, 0xFF});  // slot 3 = {0, 255}
      // Pushes the object, loads its table pointer and calls the entry at offset 8, which reaches
      // release_body.
      body.push_imm(object).bytes({0xA1}).imm32(object).bytes({0xFF, 0x50, 0x08});  // Release
    }
    body.ret().place();
    run_body(override_00594500, {});
    // Packs both results into the exit code: the tens digit is the reference count and the units
    // digit the poll counter.
    return static_cast<int>(refs(object) * 10 + guest_read32(kCounter));
  });
}

TEST(ChannelPoll, VerifyReleasesOnceAndReportsDivergence) {
  // With a matching body 2 references drop to 1 and the counter reads 1, giving 11. A release made
  // by both passes would lower the count further.
  zt::ChildResult same = verify_run(true);
  EXPECT_EQ(same.exit_code, 11) << "one reference left, the counter moved once\n" << same.err;
  EXPECT_NE(same.err.find("audio.channel_poll_verify: run 1, 1 channel(s) awaiting completion, native poll matches "
                          "the guest body\n"),
            std::string::npos)
      << same.err;
  EXPECT_EQ(same.err.find("diverged"), std::string::npos) << same.err;
  zt::ChildResult lazy = verify_run(false);
  // The guest body released nothing, so both references remain: 2 * 10 + 1 = 21. This mismatch is
  // logged and the run goes on, unlike the decoder's.
  EXPECT_EQ(lazy.exit_code, 21) << "the native pass notes the release without making it\n" << lazy.err;
  EXPECT_NE(lazy.err.find("audio.channel_poll_verify: channel 0 diverged -- guest state=2 obj=0x"), std::string::npos)
      << lazy.err;
}

}  // namespace
