// The movie audio queue: a growable ring of float stereo frames at the
// movie's rate, pulled by the mixer with linear resampling. The clock only
// moves when the mixer pulls, so video follows the audio device.
#include "tarn/native/movie_audio.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tarn/log.h"

namespace tarn::audio {
namespace {

// Decoded sound is appended at the tail of a ring and consumed from its head by the mixer, with
// one mutex guarding all the state. Opening resets the positions and the clock and leaves the
// queue paused; queueing works while paused, but mixing and the clock wait for play. Closing
// empties the queue yet keeps the allocated ring for the next movie and the played time until the
// next open.
struct Frame {
  float l, r;
};

std::mutex g_mu;
Frame* g_ring = nullptr;
std::uint64_t g_capacity = 0;
std::uint64_t g_head = 0;
std::uint64_t g_queued = 0;
int g_rate = 0;
bool g_active = false;
bool g_paused = true;
// Read position in source frames counted from g_head. Its fraction carries over between mixes, so
// block boundaries do not disturb the resampling.
double g_read = 0.0;
double g_played = 0.0;
unsigned long g_opens = 0;
unsigned long long g_total = 0;
unsigned long g_underruns = 0;

// Doubles from the current size, or from 4096 when there is none: a need of 44100 gives 65536.
std::uint64_t grown_capacity(std::uint64_t need) {
  std::uint64_t cap = g_capacity ? g_capacity : 4096;
  while (cap < need) cap *= 2;
  return cap;
}

// Moves the queued frames to the start of a ring of cap frames.
bool regrow(std::uint64_t cap) {
  auto* ring = static_cast<Frame*>(std::malloc(cap * sizeof(Frame)));
  // On failure the old ring and its contents are still intact.
  if (!ring) return false;
  // Unwraps the frames into order. On the first allocation g_capacity is 0, but g_queued is too,
  // so the modulo is not evaluated.
  for (std::uint64_t i = 0; i < g_queued; ++i) ring[i] = g_ring[(g_head + i) % g_capacity];
  std::free(g_ring);
  g_ring = ring;
  g_capacity = cap;
  g_head = 0;
  return true;
}

}  // namespace

int movie_audio_open(int rate) {
  std::lock_guard<std::mutex> hold(g_mu);
  if (rate <= 0) return 0;
  g_head = 0;
  g_queued = 0;
  g_rate = rate;
  g_active = true;
  g_paused = true;
  g_read = 0.0;
  g_played = 0.0;
  ++g_opens;
  // Guarantees room for at least one second of sound up front.
  if (g_capacity < static_cast<std::uint64_t>(rate) && !regrow(grown_capacity(static_cast<std::uint64_t>(rate)))) {
    g_active = false;
    return 0;
  }
  return 1;
}

int movie_audio_queue(const float* frames, std::uint64_t count) {
  std::lock_guard<std::mutex> hold(g_mu);
  if (!g_active || (!frames && count > 0)) return 0;
  // Growth happens before any frame is written, so a failed call queues nothing.
  if (g_queued + count > g_capacity && !regrow(grown_capacity(g_queued + count))) return 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    g_ring[(g_head + g_queued + i) % g_capacity] = {frames[2 * i], frames[2 * i + 1]};
  }
  g_queued += count;
  g_total += count;
  return 1;
}

void movie_audio_play() {
  std::lock_guard<std::mutex> hold(g_mu);
  if (g_active) g_paused = false;
}

void movie_audio_pause(int flag) {
  std::lock_guard<std::mutex> hold(g_mu);
  if (g_active) g_paused = flag != 0;
}

void movie_audio_close() {
  std::lock_guard<std::mutex> hold(g_mu);
  g_active = false;
  g_paused = true;
  g_queued = 0;
  g_head = 0;
  g_read = 0.0;
}

void movie_audio_mix(float* out, int frames, int rate) {
  std::lock_guard<std::mutex> hold(g_mu);
  if (rate <= 0 || frames <= 0 || !g_active || g_paused) return;
  // Source frames per output frame: 22050 Hz sound on a 44100 Hz device advances by 0.5.
  double step = static_cast<double>(g_rate) / rate;
  for (int k = 0; k < frames; ++k) {
    auto i = static_cast<std::uint64_t>(g_read);
    if (i < g_queued) {
      if (out) {
        const Frame& a = g_ring[(g_head + i) % g_capacity];
        // The newest queued frame has no successor yet, so it is interpolated with itself.
        const Frame& b = i + 1 < g_queued ? g_ring[(g_head + i + 1) % g_capacity] : a;
        auto f = static_cast<float>(g_read - static_cast<double>(i));
        // Added to what is already in the buffer, so the caller supplies initialized samples.
        out[2 * k] += a.l + f * (b.l - a.l);
        out[2 * k + 1] += a.r + f * (b.r - a.r);
      }
      g_read += step;
      if (g_read >= 1.0) {
        auto whole = static_cast<std::uint64_t>(g_read);
        // A step can pass the end of the queue. With step 2 and one frame queued, one is removed
        // and g_read stays at 1.0, so the next frame to arrive is skipped as the rate requires.
        std::uint64_t m = whole < g_queued ? whole : g_queued;
        g_head = (g_head + m) % g_capacity;
        g_queued -= m;
        g_read -= static_cast<double>(m);
      }
    } else {
      // The output is left as it was and the read position holds.
      ++g_underruns;
    }
    // Counts output time, also when the queue has run dry, so the movie clock keeps moving through
    // a gap in the sound.
    g_played += 1.0 / rate;
  }
}

double movie_audio_played_seconds() {
  std::lock_guard<std::mutex> hold(g_mu);
  return g_played;
}

double movie_audio_queued_seconds() {
  std::lock_guard<std::mutex> hold(g_mu);
  return g_rate > 0 ? static_cast<double>(g_queued) / g_rate : 0.0;
}

int movie_audio_active() {
  std::lock_guard<std::mutex> hold(g_mu);
  return g_active ? 1 : 0;
}

std::uint64_t movie_audio_capacity() {
  std::lock_guard<std::mutex> hold(g_mu);
  return g_capacity;
}

void movie_audio_report() {
  std::lock_guard<std::mutex> hold(g_mu);
  tarn_log_info("          movie audio: %lu open(s), %llu frame(s) queued, %lu underrun output frame(s)%s\n", g_opens,
                g_total, g_underruns, g_active ? " -- ACTIVE" : "");
}

}  // namespace tarn::audio
