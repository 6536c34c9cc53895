// DirectSound on one SDL stream: the guest's IDirectSound and buffer
// objects, the voice registry the mixer walks, the mixer with its timed
// silent device, and the reports.
#pragma once

#include <cstdint>

#include "vexmill/cpu.h"

namespace tarn::native {

struct DSSharedPcm {
  std::uint32_t guest;   // PCM block in the guest heap
  std::uint32_t bytes;
  std::int32_t sharers;  // voices playing this block
};

// One guest buffer: a voice.
struct DSBuffer {
  std::int32_t in_use;
  std::uint32_t primary;
  std::uint32_t guest_object;
  std::uint32_t refs;
  std::uint32_t flags;
  std::uint16_t format_tag, channels, block_align, bits;
  std::uint32_t rate, bytes_per_second;
  DSSharedPcm* pcm;
  double position;  // frames
  std::uint32_t frequency;  // 0 plays at the format's rate
  std::int32_t volume;      // hundredths of a dB
  std::int32_t pan;
  std::uint32_t playing, looping, locked;
  std::uint64_t plays, locks;
};

struct DsoundMixerStats {
  std::uint64_t callbacks, frames, nonzero, silent_advances;
  float peak;
  std::int32_t attempted, silent;
};

// The DirectSoundCreate export (stdcall, 3 arguments).
void imp_DSOUND_DirectSoundCreate(VexmCpu* cpu);
void dsound_install();
void dsound_report();
void dsound_audio_beat_report();
// The heartbeat's lines for the statistics now and at the previous beat.
void dsound_audio_beat_lines(const DsoundMixerStats& now, const DsoundMixerStats& before);
// The mixer self-test; its failure count.
int dsound_selftest();

// 1 while the voice of that guest object plays (after a silent advance).
int dsound_buffer_is_playing(std::uint32_t guest_object);
// The count after one release, exactly as the guest's Release; 0 when unknown.
std::uint32_t dsound_buffer_release_guest(std::uint32_t guest_object);
void dsound_movie_audio_begin();
void dsound_movie_audio_tick();

// Voice registry. A voice's address holds until the registry grows.
DSBuffer* dsound_mixer_voice_of(std::uint32_t guest_object);
DSBuffer* dsound_mixer_alloc_voice();
void dsound_mixer_free_voice(DSBuffer* voice);
void dsound_mixer_voice_counts(int* live, int* playing);
// Frees the registry's storage; for tests that start over.
void dsound_mixer_registry_clear();
int dsound_mixer_registry_capacity();

void dsound_mixer_open_device();
void dsound_mixer_tick_silent();
void dsound_mixer_lock();
void dsound_mixer_unlock();
int dsound_mixer_rate();
void dsound_mixer_set_rate(int hz);
float dsound_mixer_stats(DsoundMixerStats* out);
int dsound_mixer_selftest();
// Sums every voice and the movie audio into out (n stereo frames), or only
// advances the cursors when out is null.
void dsound_mixer_mix(float* out, int frames, int rate);
// One voice over `frames` output frames at `rate`.
void dsound_mixer_advance(DSBuffer* voice, double frames, double rate, float* out);

}  // namespace tarn::native
