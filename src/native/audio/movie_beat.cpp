// The movie overrides' heartbeat lines, from relaxed counters and the
// snapshot the guest thread publishes under its own mutex.
#include "movie_beat.hpp"

#include <atomic>
#include <cstring>
#include <mutex>

#include "tarn/log.h"
#include "tarn/native/movie.h"

namespace tarn::native {
namespace {

// Guest calls bump atomic counters and store a snapshot; a periodic report turns them into log
// lines with totals and growth since the last report. The counters are independent of one another,
// so relaxed order is enough, while the snapshot's three fields must match and therefore share a
// mutex. kCount is the enum's last entry and so sizes the arrays.
constexpr int kKinds = static_cast<int>(MovieBeat::kCount);

struct Snapshot {
  int held;
  int player_state;
  std::uint32_t state_word;
};

std::atomic<unsigned long> g_counts[kKinds];
std::mutex g_mu;
Snapshot g_snapshot{};

}  // namespace

void movie_beat_count(MovieBeat which) { g_counts[static_cast<int>(which)].fetch_add(1, std::memory_order_relaxed); }

void movie_beat_publish(int held, int player_state, std::uint32_t state_word) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_snapshot = {held, player_state, state_word};
}

// Heartbeat thread only: the previous beat's counts are its own.
void movie_beat_report() {
  // Unlocked static state, which is why only one thread may call this.
  static unsigned long before[kKinds] = {};
  unsigned long now[kKinds];
  // Read once into a local copy, so a printed total and its growth come from the same value.
  for (int i = 0; i < kKinds; ++i) now[i] = g_counts[i].load(std::memory_order_relaxed);
  // Stays silent until a load has been attempted.
  if (now[static_cast<int>(MovieBeat::kLoad)] == 0) return;
  auto count = [&](MovieBeat k) { return now[static_cast<int>(k)]; };
  // With 10 frame asks at the last report and 12 now, this gives 2.
  auto grew = [&](MovieBeat k) { return now[static_cast<int>(k)] - before[static_cast<int>(k)]; };
  tarn_log_error(
      "[HB]           movie: %lu load(s) (+%lu), %lu unload(s) (+%lu), %lu play(s) (+%lu), %lu state "
      "poll(s) (+%lu), %lu frame ask(s) (+%lu), %lu frame(s) copied (+%lu)\n",
      count(MovieBeat::kLoad), grew(MovieBeat::kLoad), count(MovieBeat::kUnload), grew(MovieBeat::kUnload),
      count(MovieBeat::kPlay), grew(MovieBeat::kPlay), count(MovieBeat::kPoll), grew(MovieBeat::kPoll),
      count(MovieBeat::kAsk), grew(MovieBeat::kAsk), count(MovieBeat::kCopied), grew(MovieBeat::kCopied));
  std::memcpy(before, now, sizeof now);
  Snapshot s;
  {
    // The lock covers only the copy, so the guest thread does not wait for logging.
    std::lock_guard<std::mutex> lock(g_mu);
    s = g_snapshot;
  }
  // Indexed by the player's state number; the order must follow that numbering.
  static const char* const kStates[] = {"READY", "PLAYING", "PAUSED", "FINISHED", "FAILED"};
  if (s.held) {
    tarn_log_error("[HB]             the movie the guest holds is %s, and the guest's own state word reads %u\n",
                   s.player_state >= 0 && s.player_state <= 4 ? kStates[s.player_state] : "?", s.state_word);
  } else {
    tarn_log_error("[HB]             no movie is loaded, so nothing here is waiting on this owner\n");
  }
}

}  // namespace tarn::native
