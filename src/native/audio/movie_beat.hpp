// What the heartbeat reads of the movie overrides: counters bumped by the
// guest thread and a snapshot of the held movie it publishes, so the
// heartbeat never touches a player the guest may free.
#pragma once

#include <cstdint>

namespace tarn::native {

enum class MovieBeat { kLoad, kUnload, kPlay, kPause, kPoll, kAsk, kCopied, kCount };

void movie_beat_count(MovieBeat which);
// The held movie's presence, its player's state and the guest's state word.
void movie_beat_publish(int held, int player_state, std::uint32_t state_word);

}  // namespace tarn::native
