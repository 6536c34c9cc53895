// The channel poll's verify mode: the guest's body polls, then the native
// poll runs on the snapshot taken before it, noting the releases it would
// make instead of making them (the guest body's releases stand), and each
// difference is logged.
#include <cstring>

#include "audio_channels.hpp"
#include "tarn/log.h"
#include "tarn/native/audio_overrides.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/dsound.h"
#include "tarn/native/guest_memory.h"

namespace tarn::native {
namespace {

using namespace channels;

// Runs the guest's poll and the native one from the same starting memory and compares what each
// left behind. A snapshot is taken before the guest body, another after it, and the first is put
// back for the native poll, whose result then stays in guest memory. Real releases come from the
// guest body alone; the native poll's are only noted, and the two sets are matched through
// reference counts read before and after.
struct Snapshot {
  std::uint8_t state[kCount];
  std::uint32_t object[kCount];
  std::uint32_t counter;
  std::uint8_t slots[kSlotBytes];
};

Snapshot take() {
  Snapshot s{};
  for (std::uint32_t k = 0; k < kCount; ++k) {
    s.state[k] = *static_cast<const std::uint8_t*>(guest_host_ptr(record(k)));
    s.object[k] = guest_read32(record(k) + 12);
  }
  s.counter = guest_read32(exe(kCounter));
  std::memcpy(s.slots, guest_host_ptr(exe(kSlots)), kSlotBytes);
  return s;
}

// Restores every field the poll may change, the counter included, which would otherwise advance
// twice for one call.
void put_back(const Snapshot& s) {
  for (std::uint32_t k = 0; k < kCount; ++k) {
    *static_cast<std::uint8_t*>(guest_host_ptr(record(k))) = s.state[k];
    guest_write32(record(k) + 12, s.object[k]);
  }
  guest_write32(exe(kCounter), s.counter);
  guest_write_bytes(exe(kSlots), s.slots, kSlotBytes);
}

// An object with no voice counts as 0, so a buffer freed by its last release reads as a drop from
// its earlier count.
std::uint32_t refs_of(std::uint32_t object) {
  const DSBuffer* v = object ? dsound_mixer_voice_of(object) : nullptr;
  return v ? v->refs : 0;
}

bool noted(const ChannelReleases& r, std::uint32_t object) {
  for (int i = 0; i < r.count; ++i) {
    if (r.object[i] == object) return true;
  }
  return false;
}

unsigned long g_runs = 0;

}  // namespace

void audio_channel_poll_verify(VexmCpu* cpu) {
  // With the guard set the native poll returns at once, so there is nothing to compare.
  if (guest_read32(exe(kGuard)) != 0) {
    audio_channel_poll_run();
    return;
  }
  ++g_runs;
  Snapshot before = take();
  std::uint32_t refs[kCount];
  // Must be read before the guest body runs, since its releases lower these counts.
  for (std::uint32_t k = 0; k < kCount; ++k) refs[k] = refs_of(before.object[k]);
  // The guest body works on a copy of the registers, leaving the caller's for the override to
  // finish; guest memory is shared by both.
  VexmCpu copy = *cpu;
  x86_guest_body(&copy, "Brum2.exe", kChannelPollVa);
  Snapshot guest = take();
  bool guest_released[kCount];
  for (std::uint32_t k = 0; k < kCount; ++k) guest_released[k] = refs[k] && refs_of(before.object[k]) < refs[k];
  put_back(before);
  ChannelReleases releases{};
  audio_channel_poll_run(&releases);
  Snapshot native = take();
  int diverged = 0, awaiting = 0;
  for (std::uint32_t k = 0; k < kCount; ++k) {
    awaiting += before.state[k] == 2;
    // Objects that had no references beforehand are left out, as a release of them could not be
    // seen in the count.
    bool release_differs = refs[k] && noted(releases, before.object[k]) != guest_released[k];
    if (guest.state[k] != native.state[k] || guest.object[k] != native.object[k] || release_differs) {
      ++diverged;
      tarn_log_error("audio.channel_poll_verify: channel %d diverged -- guest state=%u obj=0x%08x, native state=%u "
                     "obj=0x%08x\n",
                     static_cast<int>(k), guest.state[k], guest.object[k], native.state[k], native.object[k]);
    }
  }
  // A matching poll is logged on the first run and then each 4096th, to show that the check is
  // alive without flooding the log.
  if (!diverged && (g_runs == 1 || g_runs % 4096 == 0)) {
    tarn_log_error("audio.channel_poll_verify: run %lu, %d channel(s) awaiting completion, native poll matches the "
                   "guest body\n",
                   g_runs, awaiting);
  }
}

}  // namespace tarn::native
