// The voice registry and the mixer: every playing voice, read straight from
// its PCM in guest memory, and the movie audio summed into one SDL stream of
// float stereo, or advanced by the guest clock on the timed silent device.
#include <SDL3/SDL.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tarn/config.h"
#include "tarn/log.h"
#include "tarn/native/dsound.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/movie_audio.h"
#include "tarn/native/user32.h"

namespace tarn::native {
namespace {

// Keeps the sound voices in one growable array and mixes them. With a host device open, SDL's
// audio thread calls audio_more, which has dsound_mixer_mix advance each live voice, add the movie
// audio and clamp the sum. Without one, dsound_mixer_tick_silent moves the same cursors by elapsed
// guest time and writes no samples. The device must be opened first, as that choice sets g_stream
// or g_silent. Voices and rate are shared with the audio thread, so code changing them brackets
// the change with dsound_mixer_lock and dsound_mixer_unlock.
DSBuffer* g_voices = nullptr;
int g_nvoices = 0;  // high-water mark
int g_capacity = 0;

// Atomic because the audio callback reads it while dsound_mixer_set_rate may be storing a new
// value.
std::atomic<int> g_rate{22050};
bool g_attempted = false;
// Atomic copy of g_attempted for dsound_mixer_stats, which may run on another thread than the
// opener.
std::atomic<bool> g_attempted_seen{false};
SDL_AudioStream* g_stream = nullptr;
std::atomic<bool> g_silent{false};  // the heartbeat reads it
// Guest time in seconds up to which the silent device has already advanced the voices.
double g_silent_clock = 0.0;
float* g_scratch = nullptr;
int g_scratch_frames = 0;

// Running totals for dsound_mixer_stats. They order no other data, so relaxed access is enough.
std::atomic<std::uint64_t> g_callbacks{0}, g_frames{0}, g_nonzero{0}, g_silent_advances{0};
std::atomic<float> g_peak{0.0f};

void bump(std::atomic<std::uint64_t>& c, std::uint64_t by = 1) { c.fetch_add(by, std::memory_order_relaxed); }

// Frame indexes reaching here are already below the block's frame count.
float sample_at(const std::uint8_t* pcm, std::uint32_t at, int bits) {
  // Both depths map to -1.0 up to just under 1.0: 16-bit -32768 gives -1.0, and unsigned 8-bit has
  // its zero at 128, so 64 gives -0.5. Another depth reads as silence.
  if (bits == 16) {
    std::int16_t s;
    std::memcpy(&s, pcm + at, sizeof s);
    return static_cast<float>(s) / 32768.0f;
  }
  if (bits == 8) return (static_cast<float>(pcm[at]) - 128.0f) / 128.0f;
  return 0.0f;
}

// Volume and pan are hundredths of a decibel, hence the division by 2000: -600 gives 10^-0.3,
// about 0.5. Anything below -9999 is a full mute instead of a tiny gain. Pan only attenuates the
// far side: a positive pan lowers the left and leaves the right at the volume gain.
void gains(const DSBuffer* v, float* left, float* right) {
  float g = v->volume < -9999 ? 0.0f : std::pow(10.0f, static_cast<float>(v->volume) / 2000.0f);
  *left = v->pan > 0 ? g * std::pow(10.0f, static_cast<float>(-v->pan) / 2000.0f) : g;
  *right = v->pan < 0 ? g * std::pow(10.0f, static_cast<float>(v->pan) / 2000.0f) : g;
}

void clamp_and_count(float* out, int frames) {
  std::uint64_t nonzero = 0;
  // The peak carries over from earlier blocks, so it is the loudest clamped sample since the
  // start, not of this block.
  float peak = g_peak.load(std::memory_order_relaxed);
  for (int i = 0; i < 2 * frames; ++i) {
    float s = out[i] > 1.0f ? 1.0f : out[i] < -1.0f ? -1.0f : out[i];
    out[i] = s;
    if (s != 0.0f) ++nonzero;
    if (std::fabs(s) > peak) peak = std::fabs(s);
  }
  g_peak.store(peak, std::memory_order_relaxed);
  bump(g_nonzero, nonzero);
}

void SDLCALL audio_more(void*, SDL_AudioStream* stream, int additional, int) {
  // SDL asks in bytes, and one stereo float frame takes 8. A request below one frame is left
  // unanswered.
  int frames = additional / 8;
  if (frames < 1) return;
  if (frames > g_scratch_frames) {
    // The scratch buffer grows to the largest request so far and is then reused. If growing fails,
    // the old buffer and its size stay valid for a later, smaller request.
    auto* grown = static_cast<float*>(std::realloc(g_scratch, static_cast<std::size_t>(frames) * 8));
    if (!grown) return;
    g_scratch = grown;
    g_scratch_frames = frames;
  }
  dsound_mixer_mix(g_scratch, frames, g_rate.load(std::memory_order_relaxed));
  SDL_PutAudioStreamData(stream, g_scratch, frames * 8);
  bump(g_callbacks);
  bump(g_frames, static_cast<std::uint64_t>(frames));
}

void go_silent() {
  g_silent.store(true, std::memory_order_relaxed);
  // Starting from the present keeps the guest time before the fallback from being played as one
  // long jump.
  g_silent_clock = guest_clock_now_s();
}

SDL_AudioSpec stream_format(int rate) { return SDL_AudioSpec{SDL_AUDIO_F32LE, 2, rate}; }

}  // namespace

// Linear search over the slots in use. The pointer aims into the registry array, so it holds only
// until a later allocation makes that array grow and move.
DSBuffer* dsound_mixer_voice_of(std::uint32_t guest_object) {
  for (int i = 0; i < g_nvoices; ++i) {
    if (g_voices[i].in_use && g_voices[i].guest_object == guest_object) return &g_voices[i];
  }
  return nullptr;
}

// Takes the lowest free slot, or opens a new one at the high-water mark. The caller gets a zeroed
// voice with one reference, or null when memory runs out, in which case the registry is unchanged.
// Growing may move the array and so invalidate voice pointers obtained earlier.
DSBuffer* dsound_mixer_alloc_voice() {
  int slot = 0;
  while (slot < g_nvoices && g_voices[slot].in_use) ++slot;
  if (slot == g_nvoices) {
    if (g_nvoices == g_capacity) {
      // Capacity goes 64, 128, 256, 512, so 300 voices end in an array of 512.
      int cap = g_capacity ? 2 * g_capacity : 64;
      auto* grown = static_cast<DSBuffer*>(std::realloc(g_voices, static_cast<std::size_t>(cap) * sizeof(DSBuffer)));
      if (!grown) return nullptr;
      // realloc leaves the added part undefined, so it is zeroed before the array is adopted.
      std::memset(grown + g_capacity, 0, static_cast<std::size_t>(cap - g_capacity) * sizeof(DSBuffer));
      g_voices = grown;
      g_capacity = cap;
    }
    ++g_nvoices;
  }
  DSBuffer* v = &g_voices[slot];
  *v = DSBuffer{};
  v->in_use = 1;
  v->refs = 1;
  return v;
}

// Only marks the slot as free: the array keeps its size and the high-water mark stays, so pointers
// to other voices remain valid. The PCM block is not released here.
void dsound_mixer_free_voice(DSBuffer* voice) {
  if (!voice) return;
  voice->in_use = 0;
  voice->playing = 0;
}

void dsound_mixer_voice_counts(int* live, int* playing) {
  int l = 0, p = 0;
  for (int i = 0; i < g_nvoices; ++i) {
    l += g_voices[i].in_use != 0;
    p += g_voices[i].in_use && g_voices[i].playing;
  }
  if (live) *live = l;
  if (playing) *playing = p;
}

void dsound_mixer_registry_clear() {
  std::free(g_voices);
  g_voices = nullptr;
  g_nvoices = 0;
  g_capacity = 0;
}

int dsound_mixer_registry_capacity() { return g_capacity; }

// Moves one voice by a number of output frames and, when out is given, adds its samples there.
// Passing null runs the same cursor arithmetic, so looping and the end of a one-shot fall on the
// same frame with or without sound.
void dsound_mixer_advance(DSBuffer* v, double frames, double rate, float* out) {
  // A locked voice is the guest's between Lock and Unlock: neither read nor moved.
  if (!v->playing || v->primary || !v->pcm || v->block_align == 0 || v->locked) return;
  std::uint32_t block_frames = v->pcm->bytes / v->block_align;
  // A block shorter than one frame has nothing to play, and stopping here also keeps fmod below
  // from dividing by zero.
  if (block_frames < 1) {
    v->playing = 0;
    return;
  }
  // A frequency of 0 means the format's own rate. The step is in source frames per output frame:
  // 11025 Hz into a 22050 Hz stream moves 0.5 each time.
  double source = v->frequency ? v->frequency : v->rate;
  double step = source / rate;
  float gl = 0.0f, gr = 0.0f;
  gains(v, &gl, &gr);
  auto n = static_cast<long long>(frames);
  // A block at guest address 0 is silence that still advances.
  const auto* pcm = v->pcm->guest ? static_cast<const std::uint8_t*>(guest_host_ptr(v->pcm->guest)) : nullptr;
  // Byte offset of the right sample within a frame: 2 for 16-bit stereo, 0 for mono, so that both
  // sides read the same sample.
  std::uint32_t align = v->block_align, right = v->channels == 2 ? v->bits / 8u : 0;
  double p = v->position;
  for (long long k = 0; k < n; ++k) {
    auto i = static_cast<std::uint32_t>(p);
    // The end is checked when the next frame is needed, not after the step. A one-shot that lands
    // exactly on the end therefore still counts as playing until the following advance.
    if (i >= block_frames) {
      if (!v->looping) {
        v->playing = 0;
        break;
      }
      // fmod keeps the fraction and copes with steps longer than the block: 9.5 in a block of 8
      // frames becomes 1.5.
      p = std::fmod(p, static_cast<double>(block_frames));
      i = static_cast<std::uint32_t>(p);
    }
    // Interpolation needs a right-hand neighbour. At the last frame a looping voice takes frame 0,
    // which joins the loop smoothly, and a one-shot repeats its last frame instead of reading past
    // the block.
    std::uint32_t j = i + 1 < block_frames ? i + 1 : (v->looping ? 0 : i);
    if (out && pcm) {
      auto f = static_cast<float>(p - i);
      float al = sample_at(pcm, i * align, v->bits), bl = sample_at(pcm, j * align, v->bits);
      float ar = sample_at(pcm, i * align + right, v->bits), br = sample_at(pcm, j * align + right, v->bits);
      out[2 * k] += (al + f * (bl - al)) * gl;
      out[2 * k + 1] += (ar + f * (br - ar)) * gr;
    }
    p += step;
  }
  v->position = p;
}

void dsound_mixer_mix(float* out, int frames, int rate) {
  // Voices and movie audio add into the buffer, so it must start at zero. Clamping waits until all
  // are summed, because loud parts may still cancel each other.
  if (out) std::memset(out, 0, static_cast<std::size_t>(frames) * 8);
  for (int i = 0; i < g_nvoices; ++i) {
    if (g_voices[i].in_use) dsound_mixer_advance(&g_voices[i], frames, rate, out);
  }
  tarn::audio::movie_audio_mix(out, frames, rate);
  if (out) clamp_and_count(out, frames);
}

void dsound_mixer_open_device() {
  // One attempt per process: after a failure the silent device stays in use and later calls return
  // at once.
  if (g_attempted) return;
  g_attempted = true;
  g_attempted_seen.store(true, std::memory_order_relaxed);
  const char* driver = tarn::config::config_override_get(tarn::config::SDL_AUDIODRIVER);
  bool dummy = driver && std::strcmp(driver, "dummy") == 0;
  bool hidden = win32_sdl_windows_hidden() != 0;
  // Hidden windows go silent unless the dummy driver was asked for, since that driver makes no
  // sound but still runs the callback.
  if (hidden && !dummy) {
    tarn_log_error("DSOUND: --no-window, so no host playback device is opened -- using the timed SILENT device. Play "
                   "cursors still advance at %d Hz, so audio-gated logic (cutscene advance, stream-complete waits) "
                   "runs exactly as it does with sound.\n",
                   dsound_mixer_rate());
    go_silent();
    return;
  }
  if (!SDL_WasInit(SDL_INIT_AUDIO) && !SDL_InitSubSystem(SDL_INIT_AUDIO)) {
    tarn_log_error("DSOUND: SDL audio init failed: %s -- using a timed SILENT device; cursors still advance.\n",
                   SDL_GetError());
    go_silent();
    return;
  }
  SDL_AudioSpec format = stream_format(dsound_mixer_rate());
  g_stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &format, audio_more, nullptr);
  // SDL opens a device stream paused, so the callback does not run until this resume succeeds.
  if (!g_stream || !SDL_ResumeAudioStreamDevice(g_stream)) {
    tarn_log_error("DSOUND: no host playback stream: %s -- using a timed SILENT device; cursors still advance.\n",
                   SDL_GetError());
    if (g_stream) SDL_DestroyAudioStream(g_stream);
    g_stream = nullptr;
    go_silent();
    return;
  }
  tarn_log_error("DSOUND: SDL3 playback opened at %d Hz, stereo F32; the game supplies PCM through DirectSound "
                 "buffers.%s\n",
                 dsound_mixer_rate(),
                 hidden ? " Hidden run on SDL's dummy driver: cursors advance on SDL's audio thread at the real "
                          "device cadence, so playback timing matches a player while staying silent."
                        : "");
}

void dsound_mixer_tick_silent() {
  if (!g_silent.load(std::memory_order_relaxed)) return;
  double now = guest_clock_now_s();
  // No guest time has passed, or the clock went back: nothing moves until it is past the last
  // position again.
  if (!(now > g_silent_clock)) return;
  int rate = dsound_mixer_rate();
  // Only whole frames are played, and the clock moves by exactly those. At 22050 Hz, 0.01 s is
  // 220.5 frames: 220 are advanced and the half frame stays for the next tick, so no time is lost
  // to rounding.
  auto frames = std::floor((now - g_silent_clock) * rate);
  if (frames < 1.0) return;
  g_silent_clock += frames / rate;
  for (int i = 0; i < g_nvoices; ++i) {
    if (g_voices[i].in_use) dsound_mixer_advance(&g_voices[i], frames, rate, nullptr);
  }
  tarn::audio::movie_audio_mix(nullptr, static_cast<int>(frames), rate);
  bump(g_silent_advances);
}

// SDL holds this same lock while it runs the stream's callback, so the mixer cannot touch the
// voices in between. Without a stream there is no callback to hold off and the call does nothing.
void dsound_mixer_lock() {
  if (g_stream && SDL_WasInit(SDL_INIT_AUDIO)) SDL_LockAudioStream(g_stream);
}

void dsound_mixer_unlock() {
  if (g_stream && SDL_WasInit(SDL_INIT_AUDIO)) SDL_UnlockAudioStream(g_stream);
}

int dsound_mixer_rate() { return g_rate.load(std::memory_order_relaxed); }

void dsound_mixer_set_rate(int hz) {
  dsound_mixer_lock();
  g_rate.store(hz, std::memory_order_relaxed);
  // The open stream follows, or every voice would play at the wrong pitch.
  if (g_stream) {
    // The null leaves the stream's device side as it is; SDL converts from the new rate.
    SDL_AudioSpec format = stream_format(hz);
    SDL_SetAudioStreamFormat(g_stream, &format, nullptr);
  }
  dsound_mixer_unlock();
}

// The values are loaded one after another, so a callback running meanwhile can leave them slightly
// out of step.
float dsound_mixer_stats(DsoundMixerStats* out) {
  DsoundMixerStats s{g_callbacks.load(std::memory_order_relaxed),
                     g_frames.load(std::memory_order_relaxed),
                     g_nonzero.load(std::memory_order_relaxed),
                     g_silent_advances.load(std::memory_order_relaxed),
                     g_peak.load(std::memory_order_relaxed),
                     g_attempted_seen.load(std::memory_order_relaxed) ? 1 : 0,
                     g_silent.load(std::memory_order_relaxed) ? 1 : 0};
  if (out) *out = s;
  return s.peak;
}

void dsound_movie_audio_begin() { dsound_mixer_open_device(); }
void dsound_movie_audio_tick() { dsound_mixer_tick_silent(); }

// Drives two private voices over one shared block, then fills the registry with 300 marked ones. A
// registry already in use counts as a failure, but its voices are left alone. Returns the number
// of failed checks.
int dsound_mixer_selftest() {
  int failed = g_nvoices != 0 ? 1 : 0;
  std::uint32_t block = guest_malloc(8);
  if (!block) {
    tarn_log_error("DSOUND mixer selftest: FAILED -- no guest PCM allocation\n");
    return 1;
  }
  const std::int16_t samples[4] = {0, 16384, -32768, -16384};
  std::memcpy(guest_host_ptr(block), samples, sizeof samples);
  DSSharedPcm pcm{block, 8, 2};
  DSBuffer a{};
  a.in_use = 1;
  a.format_tag = 1;
  a.channels = 1;
  a.block_align = 2;
  a.bits = 16;
  a.rate = a.frequency = 4;
  a.pcm = &pcm;
  a.playing = a.looping = 1;
  DSBuffer b = a;
  b.volume = -10000;
  float out[8] = {};
  dsound_mixer_advance(&a, 4, 4, out);
  dsound_mixer_advance(&b, 4, 4, out);
  failed += a.position != 4.0 || b.position != 4.0;
  // Source and output rates are both 4, so each output frame is one sample: 0, 0.5, -1.0, -0.5 on
  // the left. The muted voice adds nothing, yet its cursor must also reach 4.
  failed += !(std::fabs(out[0]) <= 0.0001f && out[2] >= 0.49f && out[4] <= -0.99f && out[6] <= -0.49f);
  a.looping = 0;
  a.position = 3.0;
  // From frame 3 the first step reaches 4, and the second finds the end of the block and stops the
  // voice with the cursor left there.
  dsound_mixer_advance(&a, 2, 4, nullptr);
  failed += a.playing != 0 || a.position != 4.0;
  bool was_empty = g_nvoices == 0;
  int before = g_nvoices;
  for (int i = 0; i < 300; ++i) {
    DSBuffer* v = dsound_mixer_alloc_voice();
    failed += v == nullptr;
    if (v) v->guest_object = 0xFFFFFFFFu;  // no guest object has this address
  }
  failed += g_nvoices - before != 300 || g_capacity < 300;
  // Live voices of a registry that was not empty are kept.
  if (was_empty) {
    dsound_mixer_registry_clear();
  } else {
    for (int i = 0; i < g_nvoices; ++i) {
      if (g_voices[i].guest_object == 0xFFFFFFFFu) dsound_mixer_free_voice(&g_voices[i]);
    }
  }
  guest_free(block);
  tarn_log_error("DSOUND mixer selftest: %s -- shared PCM voices have independent cursors, mute and one-shot stop "
                 "semantics; the registry grows past 256 objects\n",
                 failed ? "FAILED" : "PASSED");
  return failed;
}

}  // namespace tarn::native
