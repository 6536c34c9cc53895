// The movie's sound on its way to the mixer, and the movie clock: the
// seconds of movie sound actually played out.
#pragma once

#include <cstdint>

namespace tarn::audio {

int movie_audio_open(int rate);
// frames: interleaved float stereo.
int movie_audio_queue(const float* frames, std::uint64_t count);
void movie_audio_play();
void movie_audio_pause(int flag);
void movie_audio_close();
// out may be null: only consumes and advances the clock.
void movie_audio_mix(float* out, int frames, int rate);
double movie_audio_played_seconds();
double movie_audio_queued_seconds();
int movie_audio_active();
void movie_audio_report();
// Ring capacity in frames, for tests.
std::uint64_t movie_audio_capacity();

}  // namespace tarn::audio
