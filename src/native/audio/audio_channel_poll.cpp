// The game's poll over its 24 sound channels: a channel waiting on its
// buffer is finished once the buffer stops, and released when it asked to be.
#include "pellum/cvar.h"
#include "tarn/native/audio_overrides.h"
#include "audio_channels.hpp"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/dsound.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/overrides.h"

namespace tarn::native {
namespace {

// Replaces the guest's sound channel poll and moves each channel on once its buffer has stopped.
// The override reads its two cvars once, then runs the guest body, the verifying comparison or the
// native poll. The native poll works directly on the guest's records, and given a release list it
// notes the buffers there instead of releasing them.
int g_enabled = -1, g_verify = -1;

int flag(int* cached, const char* name, int fallback) {
  if (*cached < 0) *cached = pellum_cvar_flag(name, fallback) ? 1 : 0;
  return *cached;
}

}  // namespace

void audio_channel_poll_run(ChannelReleases* noted) {
  using namespace channels;
  if (guest_read32(exe(kGuard)) != 0) return;
  guest_write32(exe(kCounter), guest_read32(exe(kCounter)) + 1);
  for (std::uint32_t k = 0; k < kCount; ++k) {
    std::uint32_t rec = record(k);
    auto* bytes = static_cast<std::uint8_t*>(guest_host_ptr(rec));
    // State 2 is the waiting one; it leaves here as 0 when the channel is released or 1 when it is
    // merely finished.
    if (bytes[0] != 2) continue;
    std::uint32_t object = guest_read32(rec + 12);
    if (dsound_buffer_is_playing(object)) continue;
    if (bytes[1] & 1) {
      if (object) {
        if (noted) {
          noted->object[noted->count++] = object;
        } else {
          dsound_buffer_release_guest(object);
        }
        // Cleared so that a later poll cannot release the same object twice.
        guest_write32(rec + 12, 0);
      }
      // The slot number is one byte, so the highest entry, 255, ends at byte 511 of the 512-byte
      // table.
      auto* slot = static_cast<std::uint8_t*>(guest_host_ptr(exe(kSlots) + 2u * bytes[3]));
      slot[0] = 0;
      slot[1] = 255;
      bytes[0] = 0;
    } else {
      bytes[0] = 1;
    }
  }
}

void override_00594500(VexmCpu* cpu) {
  if (!flag(&g_enabled, "audio.channel_poll", 1)) {
    // The guest body gets the real cpu and does its own return, so EAX and ESP are not touched
    // again here.
    x86_guest_body(cpu, "Brum2.exe", kChannelPollVa);
    return;
  }
  if (flag(&g_verify, "audio.channel_poll_verify", 0)) {
    audio_channel_poll_verify(cpu);
  } else {
    audio_channel_poll_run();
  }
  cpu->gpr[VEXM_EAX] = 0;
  cpu->gpr[VEXM_ESP] += 4;
}

int register_audio_channel_poll() { return x86_register_override("Brum2.exe", kChannelPollVa, override_00594500); }

namespace {
[[maybe_unused]] const int g_registered = register_audio_channel_poll();
}

}  // namespace tarn::native
