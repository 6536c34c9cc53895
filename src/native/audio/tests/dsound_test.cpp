// DirectSound's objects through their guest vtables, the mixer on synthetic
// voices, the timed silent device and the reports.
#include "tarn/native/dsound.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cmath>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "guest_world.hpp"
#include "host_rows.hpp"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/thunks.h"
#include "tarn/native/user32.h"
#include "ziz_testing/child.hpp"

namespace {

using namespace ziz::host;
using namespace tarn::native;
namespace zt = ziz::testing;

constexpr std::uint32_t kInvalid = 0x8878000A, kLockState = 0x88780032;

// Slots as the guest's vtables hold them.
enum Device { kCreateSoundBuffer = 3, kDeviceCaps = 4, kDuplicate = 5 };
// A number here is an index into the table of 4-byte method addresses that the object's first word
// points to, so a changed value calls a different method.
enum Buffer {
  kAddRef = 1, kRelease = 2, kCaps = 3, kPosition = 4, kFormat = 5, kGetVolume = 6, kGetPan = 7, kGetFrequency = 8,
  kStatus = 9, kInitialize = 10, kLock = 11, kPlay = 12, kSetPosition = 13, kSetFormat = 14, kSetVolume = 15,
  kSetPan = 16, kSetFrequency = 17, kStop = 18, kUnlock = 19,
};

// Guest scratch: out words, a description, a format, a caps record.
constexpr std::uint32_t kOut = kScratch + 0x20000;
// These areas lie 0x100 bytes apart. kOut is used as several words, up to kOut + 16, and nearly
// every helper overwrites its first word, so a result must be read before the next call.
constexpr std::uint32_t kDesc = kScratch + 0x20100;
constexpr std::uint32_t kFmt = kScratch + 0x20200;
constexpr std::uint32_t kRec = kScratch + 0x20300;

std::uint32_t word(std::uint32_t at) { return guest_read32(at); }
// Guest addresses aren't host pointers; guest_host_ptr translates them. The copy also works at
// unaligned addresses.
void set_word(std::uint32_t at, std::uint32_t v) { std::memcpy(guest_host_ptr(at), &v, 4); }
void set_half(std::uint32_t at, std::uint16_t v) { std::memcpy(guest_host_ptr(at), &v, 2); }

// A method of a guest object through its vtable slot; checks the stdcall pop.
std::uint32_t com(std::uint32_t object, int slot, std::initializer_list<std::uint32_t> args) {
  VexmCpu cpu = fresh_cpu();
  std::vector<std::uint32_t> words(args);
  // Arguments go on the stack last to first, so the first one ends up nearest the top, just under
  // the object pointer and the return address pushed after it.
  for (auto w = words.rbegin(); w != words.rend(); ++w) push(cpu, *w);
  push(cpu, object);
  push(cpu, kScratch);
  std::uint32_t esp = cpu.gpr[VEXM_ESP];
  std::uint32_t thunk = word(word(object) + 4 * static_cast<std::uint32_t>(slot));
  EXPECT_EQ(x86_native_thunk_call(thunk, &cpu), 1) << "slot " << slot;
  // The callee must remove the return address, the object and its arguments. For Lock with seven
  // arguments that is 8 + 4 * 7 = 36 bytes. A wrong count would shift the stack of the guest code
  // that made the call.
  EXPECT_EQ(cpu.gpr[VEXM_ESP], esp + 8 + 4 * words.size()) << "slot " << slot << " popped wrong";
  return cpu.gpr[VEXM_EAX];
}

// Repeated calls in one process give the same object with one more reference, so tests here share
// a device and can't assume a fresh count. The object's address comes back through kOut.
std::uint32_t create_device() {
  bring_up_heap();
  EXPECT_EQ(call_body(imp_DSOUND_DirectSoundCreate, "DirectSoundCreate", {0, kOut, 0}), 0u);
  return word(kOut);
}

void write_format(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                  std::uint16_t align) {
  set_half(kFmt, tag);
  set_half(kFmt + 2, channels);
  set_word(kFmt + 4, rate);
  // Bytes per second follow from rate and alignment, for example 22050 * 4 = 88200. The fields
  // take 18 bytes in all, the size GetFormat asks for later.
  set_word(kFmt + 8, rate * align);
  set_half(kFmt + 12, align);
  set_half(kFmt + 14, bits);
  set_half(kFmt + 16, 0);
}

std::uint32_t create_buffer(std::uint32_t ds, std::uint32_t flags, std::uint32_t bytes, std::uint32_t fmt,
                            std::uint32_t* hr = nullptr) {
  set_word(kDesc, 20);
  set_word(kDesc + 4, flags);
  set_word(kDesc + 8, bytes);
  set_word(kDesc + 12, 0);
  set_word(kDesc + 16, fmt);
  // The out word is primed with a value no call should leave there, so a returned 0 proves that a
  // refusal cleared it.
  set_word(kOut, 0xDEADBEEF);
  std::uint32_t r = com(ds, kCreateSoundBuffer, {kDesc, kOut, 0});
  if (hr) *hr = r;
  return word(kOut);
}

// A secondary of the given PCM shape; 0 when refused.
std::uint32_t secondary(std::uint32_t ds, std::uint16_t bits, std::uint16_t channels, std::uint32_t rate,
                        std::uint32_t bytes) {
  // The alignment is derived, so it agrees with the shape: 16 bits * 2 channels / 8 = 4 bytes a
  // frame. Tests that need a bad alignment call write_format themselves.
  write_format(1, channels, rate, bits, static_cast<std::uint16_t>(bits * channels / 8));
  std::uint32_t hr = 0;
  std::uint32_t b = create_buffer(ds, 0, bytes, kFmt, &hr);
  return hr == 0 ? b : 0;
}

// Flag 1 asks for the primary buffer, which is created with no size and no format.
std::uint32_t primary(std::uint32_t ds) { return create_buffer(ds, 1, 0, 0); }

TEST(DsoundCom, CreateHandsOutOneObjectAndRefusesBadArguments) {
  bring_up_heap();
  std::uint32_t ds = create_device();
  ASSERT_NE(ds, 0u);
  // The second word of a guest object is its reference count.
  EXPECT_EQ(word(ds + 4), 2u) << "the host's reference and the caller's";
  EXPECT_EQ(create_device(), ds);
  EXPECT_EQ(word(ds + 4), 3u);
  EXPECT_EQ(call_body(imp_DSOUND_DirectSoundCreate, "DirectSoundCreate", {0, 0, 0}), kInvalid);
  set_word(kOut, 0x1234);
  // A nonzero third argument is refused as well, and the out word is cleared, which the 0x1234 put
  // there beforehand makes visible.
  EXPECT_EQ(call_body(imp_DSOUND_DirectSoundCreate, "DirectSoundCreate", {0, kOut, 0x5000}), kInvalid);
  EXPECT_EQ(word(kOut), 0u);
  dsound_install();
  EXPECT_NE(x86_native_export_addr("dsound.dll", "DirectSoundCreate"), 0u);
  // The record's first word declares its size. 23 is too small and is refused; with 96, offset 40
  // lies inside the record and must be overwritten.
  set_word(kRec, 23);
  EXPECT_EQ(com(ds, kDeviceCaps, {kRec}), kInvalid);
  set_word(kRec, 96);
  set_word(kRec + 40, 0xFFFFFFFF);
  EXPECT_EQ(com(ds, kDeviceCaps, {kRec}), 0u);
  EXPECT_EQ(word(kRec + 4), 0x0F1Fu);
  EXPECT_EQ(word(kRec + 12), 200000u);
  EXPECT_EQ(word(kRec + 40), 0u) << "cleared up to the declared size";
}

TEST(DsoundCom, CreateSoundBufferRefusesWhatIsNotPlainPcm) {
  std::uint32_t ds = create_device();
  // 16 is short of the 20 bytes a description needs. Unlike the refusals further down, which clear
  // the out word, this one must not touch it.
  set_word(kDesc, 16);
  set_word(kOut, 0x1111);
  EXPECT_EQ(com(ds, kCreateSoundBuffer, {kDesc, kOut, 0}), kInvalid);
  EXPECT_EQ(word(kOut), 0x1111u) << "a short description leaves the out pointer alone";
  // Each row breaks the format in one way. In the last, two channels of 16 bits need an alignment
  // of 4, and the row claims 2.
  struct Case {
    const char* name;
    std::uint16_t tag, channels;
    std::uint32_t rate;
    std::uint16_t bits, align;
  } cases[] = {
      {"tag 2", 2, 1, 22050, 16, 2},     {"no channels", 1, 0, 22050, 16, 0}, {"3 channels", 1, 3, 22050, 16, 6},
      {"12 bits", 1, 1, 22050, 12, 2},   {"rate 0", 1, 1, 0, 16, 2},          {"bad align", 1, 2, 22050, 16, 2},
  };
  for (const Case& c : cases) {
    write_format(c.tag, c.channels, c.rate, c.bits, c.align);
    std::uint32_t hr = 0;
    EXPECT_EQ(create_buffer(ds, 0, 1000, kFmt, &hr), 0u) << c.name;
    EXPECT_EQ(hr, kInvalid) << c.name;
  }
  std::uint32_t hr = 0;
  EXPECT_EQ(create_buffer(ds, 0, 1000, 0, &hr), 0u);
  EXPECT_EQ(hr, kInvalid) << "no format";
  // The format is valid here, so the refusal can come only from the size of 0.
  write_format(1, 1, 22050, 8, 1);
  EXPECT_EQ(create_buffer(ds, 0, 0, kFmt, &hr), 0u);
  EXPECT_EQ(hr, kInvalid) << "no bytes";
}

TEST(DsoundCom, NewPcmIsSilenceOfItsWidth) {
  std::uint32_t ds = create_device();
  // 8-bit PCM is unsigned with its middle at 0x80, while 16-bit is signed around 0. A block filled
  // with zeros would be a full negative level for an 8-bit voice.
  struct Case {
    std::uint16_t bits;
    std::uint8_t silence;
  } cases[] = {{8, 0x80}, {16, 0}};
  for (const Case& c : cases) {
    std::uint32_t b = secondary(ds, c.bits, 1, 22050, 64);
    ASSERT_NE(b, 0u);
    ASSERT_EQ(com(b, kLock, {0, 0, kOut, kOut + 4, kOut + 8, kOut + 12, 0}), 0u);
    const auto* pcm = static_cast<const std::uint8_t*>(guest_host_ptr(word(kOut)));
    for (int i = 0; i < 64; ++i) EXPECT_EQ(pcm[i], c.silence) << c.bits << "-bit byte " << i;
    EXPECT_EQ(com(b, kUnlock, {0, 0, 0, 0}), 0u);
  }
}

TEST(DsoundCom, LockSplitsAtTheEndOfTheBlockAndPairsWithUnlock) {
  std::uint32_t ds = create_device();
  std::uint32_t b = secondary(ds, 8, 1, 22050, 1000);
  ASSERT_NE(b, 0u);
  // A byte count of 0 locks the whole block: one range of 1000 bytes, and an empty second range
  // with a null pointer.
  ASSERT_EQ(com(b, kLock, {0, 0, kOut, kOut + 4, kOut + 8, kOut + 12, 0}), 0u);
  std::uint32_t base = word(kOut);
  EXPECT_EQ(word(kOut + 4), 1000u);
  EXPECT_EQ(word(kOut + 8), 0u);
  EXPECT_EQ(word(kOut + 12), 0u);
  EXPECT_EQ(com(b, kLock, {0, 0, kOut, kOut + 4, kOut + 8, kOut + 12, 0}), kLockState) << "locked twice";
  // Unlock succeeds with zeros for its ranges: what counts is whether the buffer is locked, not
  // what the caller passes back.
  EXPECT_EQ(com(b, kUnlock, {0, 0, 0, 0}), 0u);
  EXPECT_EQ(com(b, kUnlock, {0, 0, 0, 0}), kLockState) << "unlocked twice";
  // 900 + 300 runs 200 bytes past the end of 1000, so the first range holds the 100 bytes up to
  // the end and the second continues with 200 at the start of the block.
  ASSERT_EQ(com(b, kLock, {900, 300, kOut, kOut + 4, kOut + 8, kOut + 12, 0}), 0u);
  EXPECT_EQ(word(kOut), base + 900);
  EXPECT_EQ(word(kOut + 4), 100u);
  EXPECT_EQ(word(kOut + 8), base);
  EXPECT_EQ(word(kOut + 12), 200u);
  EXPECT_EQ(com(b, kUnlock, {0, 0, 0, 0}), 0u);
  // Valid offsets are 0 to 999; an offset equal to the size is refused, not wrapped.
  EXPECT_EQ(com(b, kLock, {1000, 10, kOut, kOut + 4, kOut + 8, kOut + 12, 0}), kInvalid) << "offset past the block";
  EXPECT_EQ(com(b, kUnlock, {0, 0, 0, 0}), kLockState) << "a refused Lock locks nothing";
}

TEST(DsoundCom, SettersClampAndGettersReadBack) {
  std::uint32_t ds = create_device();
  std::uint32_t b = secondary(ds, 16, 2, 44100, 4000);
  ASSERT_NE(b, 0u);
  // Negative settings travel as 32-bit guest words, hence the casts. Volume is held to -10000..0
  // and pan to -10000..10000, but a frequency isn't clamped, and 0 reads back as the rate of the
  // format.
  struct Case {
    const char* name;
    int set, get;
    std::uint32_t value, expect;
  } cases[] = {
      {"volume above 0", kSetVolume, kGetVolume, 500, 0},
      {"volume below -10000", kSetVolume, kGetVolume, static_cast<std::uint32_t>(-20000), static_cast<std::uint32_t>(-10000)},
      {"pan past the right", kSetPan, kGetPan, 12000, 10000},
      {"pan past the left", kSetPan, kGetPan, static_cast<std::uint32_t>(-12000), static_cast<std::uint32_t>(-10000)},
      {"frequency kept as given", kSetFrequency, kGetFrequency, 300000, 300000},
      {"frequency 0 is the format's", kSetFrequency, kGetFrequency, 0, 44100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(com(b, c.set, {c.value}), 0u) << c.name;
    // Primed so that a getter that writes nothing can't pass with the value of the row before.
    set_word(kOut, 0xDEAD);
    EXPECT_EQ(com(b, c.get, {kOut}), 0u) << c.name;
    EXPECT_EQ(word(kOut), c.expect) << c.name;
  }
}

TEST(DsoundCom, RefusalsOfCapsFormatAndPositionAnswerInvalid) {
  std::uint32_t ds = create_device();
  std::uint32_t b = secondary(ds, 16, 2, 22050, 4000);
  ASSERT_NE(b, 0u);
  set_word(kRec, 19);
  EXPECT_EQ(com(b, kCaps, {kRec}), kInvalid);
  set_word(kRec, 20);
  EXPECT_EQ(com(b, kCaps, {kRec}), 0u);
  EXPECT_EQ(word(kRec + 8), 4000u);
  // 17 bytes are too few for the format, but the refused call still reports the 18 it needs
  // through the third argument. That pointer may be null, as the next call shows.
  EXPECT_EQ(com(b, kFormat, {kRec, 17, kOut}), kInvalid);
  EXPECT_EQ(word(kOut), 18u);
  EXPECT_EQ(com(b, kFormat, {kRec, 18, 0}), 0u);
  EXPECT_EQ(word(kRec + 4), 22050u);
  EXPECT_EQ(com(b, kSetPosition, {4000}), kInvalid);
  // 43 bytes are 10 whole frames of 4 and 3 left over, so the cursor lands on 40. The call before
  // it shows that the block's size itself is out of range.
  EXPECT_EQ(com(b, kSetPosition, {43}), 0u);
  EXPECT_EQ(com(b, kPosition, {kOut, kOut + 4}), 0u);
  EXPECT_EQ(word(kOut), 40u) << "whole frames of 4 bytes";
  // A rate of 0 makes the format invalid. Reading the old rate back proves that the setter checks
  // before it stores.
  write_format(1, 1, 0, 16, 2);
  EXPECT_EQ(com(b, kSetFormat, {kFmt}), kInvalid);
  EXPECT_EQ(com(b, kFormat, {kRec, 18, 0}), 0u);
  EXPECT_EQ(word(kRec + 4), 22050u) << "a refused format leaves the voice as it was";
}

TEST(DsoundCom, CursorIsWholeFramesModuloTheBlock) {
  std::uint32_t ds = create_device();
  std::uint32_t b = secondary(ds, 16, 2, 22050, 4000);
  ASSERT_NE(b, 0u);
  // This is the host's record behind the guest object. Its position counts frames, with a
  // fraction, while the guest sees bytes.
  DSBuffer* v = dsound_mixer_voice_of(b);
  ASSERT_NE(v, nullptr);
  // 10.7 frames are cut to 10, times 4 bytes = 40. Play and write cursor come back equal.
  v->position = 10.7;
  EXPECT_EQ(com(b, kPosition, {kOut, kOut + 4}), 0u);
  EXPECT_EQ(word(kOut), 40u);
  EXPECT_EQ(word(kOut + 4), 40u);
  // 1000 frames * 4 bytes = 4000, the whole block, so the guest must see 0 and not an offset
  // beyond the last byte.
  v->position = 1000.0;
  EXPECT_EQ(com(b, kPosition, {kOut, 0}), 0u);
  EXPECT_EQ(word(kOut), 0u);
}

TEST(DsoundCom, DuplicateSharesPcmWithItsOwnCursorAndOutlivesItsSource) {
  std::uint32_t ds = create_device();
  std::uint32_t src = secondary(ds, 8, 1, 22050, 100);
  ASSERT_NE(src, 0u);
  ASSERT_EQ(com(src, kLock, {0, 0, kOut, kOut + 4, 0, 0, 0}), 0u);
  std::uint32_t pcm = word(kOut);
  // The new object goes to kOut + 16, clear of the words that Lock filled.
  set_word(kOut + 16, 0);
  ASSERT_EQ(com(ds, kDuplicate, {src, kOut + 16}), 0u);
  std::uint32_t dup = word(kOut + 16);
  ASSERT_NE(dup, 0u);
  // The source is still locked at this point, so this shows that the lock belongs to a voice and
  // not to the shared PCM.
  EXPECT_EQ(com(dup, kUnlock, {0, 0, 0, 0}), kLockState) << "a duplicate starts unlocked";
  EXPECT_EQ(com(src, kUnlock, {0, 0, 0, 0}), 0u);
  EXPECT_EQ(com(dup, kPlay, {0, 0, 1}), 0u);
  // The source's last reference goes while the duplicate plays. The host forgets the source, but
  // the PCM must stay, as the duplicate still uses it.
  EXPECT_EQ(com(src, kRelease, {}), 0u);
  EXPECT_EQ(dsound_mixer_voice_of(src), nullptr);
  EXPECT_EQ(com(dup, kStatus, {kOut}), 0u);
  // Bit 1 means playing and bit 4 looping; together they are 5.
  EXPECT_EQ(word(kOut), 5u) << "playing and looping";
  ASSERT_EQ(com(dup, kLock, {0, 0, kOut, kOut + 4, 0, 0, 0}), 0u);
  EXPECT_EQ(word(kOut), pcm) << "the same block";
  EXPECT_EQ(com(dup, kUnlock, {0, 0, 0, 0}), 0u);
  // AddRef and Release return the new count, and the word in the guest object has to match it.
  EXPECT_EQ(com(dup, kAddRef, {}), 2u);
  EXPECT_EQ(word(dup + 4), 2u);
  EXPECT_EQ(com(dup, kRelease, {}), 1u);
  EXPECT_EQ(com(dup, kRelease, {}), 0u);
  EXPECT_EQ(dsound_buffer_release_guest(dup), 0u) << "unknown now";
  // Asking for the same 100 bytes at once shows the block is free, because the heap hands the same
  // address out again. An allocation between the last Release and this call could take the block
  // and break the check.
  std::uint32_t again = guest_malloc(100);
  EXPECT_EQ(again, pcm) << "the block went back to the heap with its last sharer";
  guest_free(again);
  set_word(kOut, 0x77);
  EXPECT_EQ(com(ds, kDuplicate, {primary(ds), kOut}), kInvalid) << "the primary has no PCM to share";
}

// EXPECT_EXIT runs each block in a child process, so the abort doesn't end the test program, and
// each block sets up its own device.
TEST(DsoundComDeath, InitializeAndUnknownObjectsStopTheRun) {
  EXPECT_EXIT(
      {
        std::uint32_t ds = create_device();
        com(secondary(ds, 8, 1, 22050, 10), kInitialize, {0, 0});
      },
      ::testing::KilledBySignal(SIGABRT), "IDirectSoundBuffer::Initialize is not implemented; refusing instead of returning plausible silence");
  EXPECT_EXIT(
      {
        std::uint32_t ds = create_device();
        std::uint32_t b = secondary(ds, 8, 1, 22050, 10);
        std::uint32_t fake = kRec + 0x80;
        set_word(fake, word(b));
        com(fake, kStop, {});
      },
      ::testing::KilledBySignal(SIGABRT), "DSOUND: IDirectSoundBuffer method on unknown object 0x");
}

// Another thread's setter and Unlock go through while a buffer is locked:
// no host lock is held across the guest's code between Lock and Unlock.
TEST(DsoundCom, LockSetVolumeUnlockAcrossThreadsFinishes) {
  // The child isolates a possible deadlock and the device it opens. Its exit codes 10 to 15 tell
  // which step failed.
  zt::ChildResult r = zt::run_child([] {
    std::uint32_t ds = create_device();
    std::uint32_t p = primary(ds);
    std::uint32_t b = secondary(ds, 16, 2, 22050, 4000);
    write_format(1, 2, 22050, 16, 4);
    if (com(p, kSetFormat, {kFmt}) != 0) return 10;
    DsoundMixerStats s{};
    dsound_mixer_stats(&s);
    if (s.silent) return 11;  // the dummy driver's stream must be open
    if (com(b, kLock, {0, 0, kOut, kOut + 4, 0, 0, 0}) != 0) return 12;
    auto other = std::async(std::launch::async, [b] {
      // The two results are joined with a bitwise or, so the sum is 0 only when both calls
      // succeeded.
      return com(b, kSetVolume, {static_cast<std::uint32_t>(-600)}) | com(b, kUnlock, {0, 0, 0, 0});
    });
    // _exit and not return: the future from std::async waits for its thread when destroyed, so a
    // plain return would hang on the very deadlock being reported.
    if (other.wait_for(std::chrono::seconds(10)) != std::future_status::ready) _exit(13);
    if (other.get() != 0) return 14;
    // Locking again succeeds only if the other thread's Unlock took effect on this buffer.
    return com(b, kLock, {0, 0, kOut, kOut + 4, 0, 0, 0}) == 0 ? 0 : 15;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// --- the mixer on voices built here -----------------------------------------

struct Voice {
  DSSharedPcm pcm{};
  DSBuffer v{};
  // Builds a voice without a device or a guest object. Fields not set here stay zero, so it starts
  // at frame 0 as a playing one-shot with volume 0, pan 0 and the format's own rate. The heap has
  // to be up before guest_malloc.
  Voice(std::uint16_t bits, std::uint16_t channels, std::uint32_t rate, std::vector<std::uint8_t> bytes) {
    bring_up_heap();
    pcm = {guest_malloc(static_cast<std::uint32_t>(bytes.size())), static_cast<std::uint32_t>(bytes.size()), 1};
    std::memcpy(guest_host_ptr(pcm.guest), bytes.data(), bytes.size());
    v.in_use = 1;
    v.format_tag = 1;
    v.channels = channels;
    v.bits = bits;
    v.block_align = static_cast<std::uint16_t>(bits * channels / 8);
    v.rate = rate;
    v.pcm = &pcm;
    v.playing = 1;
  }
  ~Voice() { guest_free(pcm.guest); }
  // v.pcm points to the pcm member of the same object, and the destructor frees the guest block. A
  // copy would point into the other object and free the block a second time.
  Voice(const Voice&) = delete;
  Voice& operator=(const Voice&) = delete;
};

std::vector<std::uint8_t> s16(std::initializer_list<std::int16_t> samples) {
  std::vector<std::uint8_t> out;
  for (std::int16_t s : samples) {
    // Low byte first, as PCM is stored: 16384 is 0x4000 and becomes 0x00, 0x40.
    out.push_back(static_cast<std::uint8_t>(s & 0xFF));
    out.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
  }
  return out;
}

TEST(DsoundMixer, GainPanAndSampleWidths) {
  // An 8-bit sample is (byte - 128) / 128, so 0xC0 = 192 gives 0.5. Gain is 10^(volume / 2000).
  // Volume -10000 is a true zero, whereas a full pan still leaves 1e-5 on the far side.
  struct Case {
    const char* name;
    std::uint8_t byte;
    int volume, pan;
    float left, right;
  } cases[] = {
      {"8-bit 0x80 is silence", 0x80, 0, 0, 0.0f, 0.0f},
      {"8-bit 0xFF is 127/128", 0xFF, 0, 0, 127.0f / 128.0f, 127.0f / 128.0f},
      {"muted", 0xFF, -10000, 0, 0.0f, 0.0f},
      {"-9999 is 1e-5 of full", 0xC0, -9999, 0, 0.5f * std::pow(10.0f, -9999.0f / 2000.0f),
       0.5f * std::pow(10.0f, -9999.0f / 2000.0f)},
      {"pan right scales the left", 0xC0, 0, 10000, 0.5f * 1e-5f, 0.5f},
      {"pan left scales the right", 0xC0, 0, -10000, 0.5f, 0.5f * 1e-5f},
  };
  for (const Case& c : cases) {
    // Voice and mixer both run at 100, so each output frame moves one source frame, and equal
    // bytes make interpolation leave the value as it is.
    Voice voice(8, 1, 100, std::vector<std::uint8_t>(8, c.byte));
    voice.v.volume = c.volume;
    voice.v.pan = c.pan;
    float out[8] = {};
    dsound_mixer_advance(&voice.v, 4, 100, out);
    for (int k = 0; k < 4; ++k) {
      EXPECT_FLOAT_EQ(out[2 * k], c.left) << c.name;
      EXPECT_FLOAT_EQ(out[2 * k + 1], c.right) << c.name;
    }
    EXPECT_DOUBLE_EQ(voice.v.position, 4.0) << c.name << ": the cursor moves whatever the gain";
  }
}

TEST(DsoundMixer, CursorSteps) {
  // The step is the voice's rate divided by the mixer's, with a nonzero frequency replacing the
  // rate: 11025 / 22050 = 0.5, and four steps give 2.0. In the last row 7.25 + 2 + 2 = 11.25 wraps
  // in a block of 8 frames to 3.25.
  struct Case {
    const char* name;
    std::uint32_t rate, frequency;
    int looping;
    double start;
    int frames;
    double position;
    int playing;
  } cases[] = {
      {"44100 on a 22050 mixer steps 2", 44100, 0, 1, 0.0, 3, 6.0, 1},
      {"frequency 0 plays at the format's rate", 22050, 0, 1, 0.0, 5, 5.0, 1},
      {"frequency overrides the format", 22050, 11025, 1, 0.0, 4, 2.0, 1},
      {"one-shot of 8 frames stops at 8.0 within 10", 22050, 0, 0, 0.0, 10, 8.0, 0},
      {"looping wraps keeping the fraction", 44100, 0, 1, 7.25, 2, 3.25, 1},
  };
  for (const Case& c : cases) {
    Voice voice(16, 1, c.rate, s16({1, 2, 3, 4, 5, 6, 7, 8}));
    voice.v.frequency = c.frequency;
    voice.v.looping = static_cast<std::uint32_t>(c.looping);
    voice.v.position = c.start;
    // With a null output the voice still moves and stops as usual, which is what a device without
    // sound needs.
    dsound_mixer_advance(&voice.v, c.frames, 22050, nullptr);
    EXPECT_DOUBLE_EQ(voice.v.position, c.position) << c.name;
    EXPECT_EQ(voice.v.playing, static_cast<std::uint32_t>(c.playing)) << c.name;
  }
  Voice wrap(16, 1, 22050, s16({0, 0, 0, 0}));
  wrap.v.looping = 1;
  // The start lies past the 4-frame block, so it is wrapped first, 4.5 to 0.5, and then moved by
  // one step to 1.5.
  wrap.v.position = 4.5;
  dsound_mixer_advance(&wrap.v, 1, 22050, nullptr);
  EXPECT_DOUBLE_EQ(wrap.v.position, 1.5) << "fmod then one step";
}

TEST(DsoundMixer, StereoInterpolatesAndMonoPlaysOnBothSides) {
  // 11025 on a 22050 mixer steps half a frame. The first output is frame 0, which is 0 and 16384 /
  // 32768 = 0.5; the second lies midway to the swapped frame, 0.25 on both sides.
  Voice stereo(16, 2, 11025, s16({0, 16384, 16384, 0}));
  stereo.v.looping = 0;
  float out[4] = {};
  dsound_mixer_advance(&stereo.v, 2, 22050, out);
  EXPECT_FLOAT_EQ(out[0], 0.0f);
  EXPECT_FLOAT_EQ(out[1], 0.5f);
  EXPECT_FLOAT_EQ(out[2], 0.25f) << "halfway between frames";
  EXPECT_FLOAT_EQ(out[3], 0.25f);
}

TEST(DsoundMixer, LockedVoiceIsNeitherReadNorMoved) {
  Voice voice(8, 1, 22050, std::vector<std::uint8_t>(8, 0xFF));
  // Playing, looping and loud: with the lock flag set it must still add nothing and keep its
  // place, since the guest may be writing the block.
  voice.v.locked = 1;
  voice.v.looping = 1;
  float out[4] = {};
  dsound_mixer_advance(&voice.v, 2, 22050, out);
  EXPECT_EQ(voice.v.position, 0.0);
  EXPECT_EQ(out[0], 0.0f);
}

TEST(DsoundMixer, MixClampsAndKeepsThePeak) {
  std::uint32_t ds = create_device();
  std::uint32_t a = secondary(ds, 16, 1, 22050, 8), b = secondary(ds, 16, 1, 22050, 8);
  for (std::uint32_t o : {a, b}) {
    ASSERT_EQ(com(o, kLock, {0, 0, kOut, 0, 0, 0, 0}), 0u);
    // Each voice gives 30000 / 32768, about 0.916, so the sum is near 1.83 and must be cut to 1.0.
    std::vector<std::uint8_t> pcm = s16({30000, 30000, 30000, 30000});
    std::memcpy(guest_host_ptr(word(kOut)), pcm.data(), pcm.size());
    ASSERT_EQ(com(o, kUnlock, {0, 0, 0, 0}), 0u);
    ASSERT_EQ(com(o, kPlay, {0, 0, 1}), 0u);
  }
  float out[8] = {};
  // This call takes no voice: it finds the playing ones itself, so both buffers have to be
  // unlocked and started first.
  dsound_mixer_mix(out, 4, 22050);
  for (float s : out) EXPECT_EQ(s, 1.0f);
  EXPECT_EQ(dsound_mixer_stats(nullptr), 1.0f);
  // Tests in one process share the mixer, so looping voices left running would be mixed into later
  // ones.
  com(a, kStop, {});
  com(b, kStop, {});
}

TEST(DsoundMixer, SelftestPasses) {
  zt::ChildResult r = zt::run_child([] {
    bring_up_heap();
    return dsound_selftest();
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("DSOUND mixer selftest: PASSED -- shared PCM voices have independent cursors"),
            std::string::npos)
      << r.err;
}

// Hidden windows and a real driver name give the silent device, whose
// cursors advance at the mixer rate however tightly the guest polls.
TEST(DsoundMixer, SilentDeviceAdvancesAtTheMixerRate) {
  zt::ChildResult r = zt::run_child(
      [] {
        win32_sdl_hide_windows(1);
        std::uint32_t ds = create_device();
        std::uint32_t p = primary(ds);
        // One byte a frame makes this a 4 s block. Half a second of polling can't reach its end,
        // so the positions below can be subtracted without allowing for a wrap.
        std::uint32_t b = secondary(ds, 8, 1, 22050, 22050 * 4);
        write_format(1, 2, 22050, 16, 4);
        if (com(p, kSetFormat, {kFmt}) != 0) return 10;
        com(b, kPlay, {0, 0, 1});
        DSBuffer* v = dsound_mixer_voice_of(b);
        // The position is polled first and the clock read after it, as in the loop, so start and
        // end carry the same small delay.
        com(b, kPosition, {kOut, 0});
        double start = guest_clock_now_s(), now = start;
        double begin = v->position;
        while (now - start < 0.5) {
          com(b, kPosition, {kOut, 0});
          now = guest_clock_now_s();
        }
        double spent = now - start;
        double frames = v->position - begin;
        // Half a second should move about 11025 frames; the allowed error is 2 percent, about 220
        // frames.
        return std::fabs(frames - spent * 22050) < 0.02 * 22050 * spent ? 0 : 11;
      },
      {"SDL_AUDIODRIVER=pulseaudio"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("using the timed SILENT device. Play cursors still advance at 22050 Hz"), std::string::npos)
      << r.err;
}

TEST(DsoundMixer, ReportsAsGoldenText) {
  zt::ChildResult r = zt::run_child(
      [] {
        dsound_audio_beat_report();  // nothing before the device was tried
        win32_sdl_hide_windows(1);
        std::uint32_t ds = create_device();
        std::uint32_t p = primary(ds);
        write_format(1, 2, 44100, 16, 4);
        com(p, kSetFormat, {kFmt});
        dsound_audio_beat_report();
        dsound_report();
        return 0;
      },
      {"SDL_AUDIODRIVER=pulseaudio"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const char* line :
       {"[HB]           audio: timed SILENT device, 0 mixer callback(s) (+0), 0 frame(s) (+0), 0 silent advance(s) (+0)\n",
        "[HB]             movie clock: 0.000s played, 0.000s queued, idle\n",
        "  dsound: 1 DirectSoundCreate, 0 secondary buffer(s), 0 duplicate(s); 1 live / 0 playing, 0 Play, 0 Lock\n",
        "          mixer: 0 callback(s), 0 frame(s), 0 nonzero sample(s), peak 0.0000, 0 silent-clock advance(s) -- NO "
        "HOST AUDIO DEVICE\n",
        "          movie audio: 0 open(s), 0 frame(s) queued, 0 underrun output frame(s)\n"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
  // The first and the last match are at the same place, so the text occurs once. The report called
  // before the device was tried therefore printed nothing.
  EXPECT_EQ(r.err.find("[HB]           audio:"), r.err.rfind("[HB]           audio:")) << "one beat line only";
}

TEST(DsoundMixer, BeatOfAHostStreamNeverPulled) {
  zt::ChildResult r = zt::run_child([] {
    // The statistics are filled in by hand, so the text is tested without a device. Equal
    // snapshots with no callbacks bring out the warning.
    DsoundMixerStats before{0, 0, 0, 0, 0.0f, 1, 0}, now{0, 0, 0, 0, 0.0f, 1, 0};
    dsound_audio_beat_lines(now, before);
    // before stays at zero, so the growth in brackets equals the totals, +3 and +1536, and the
    // warning must be gone.
    now.callbacks = 3;
    now.frames = 1536;
    dsound_audio_beat_lines(now, before);
    return 0;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const char* line :
       {"[HB]           audio: host device, 0 mixer callback(s) (+0), 0 frame(s) (+0), 0 silent advance(s) (+0)\n",
        "[HB]             the host stream is open and its callback has NEVER run, so no play cursor is advancing and "
        "every audio-gated wait in the guest is stopped\n",
        "[HB]           audio: host device, 3 mixer callback(s) (+3), 1536 frame(s) (+1536), 0 silent advance(s) (+0)\n"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
  EXPECT_EQ(r.err.find("NEVER run"), r.err.rfind("NEVER run")) << "only while the count is 0";
}

}  // namespace
