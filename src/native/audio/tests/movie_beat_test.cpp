// The movie heartbeat under ThreadSanitizer: one thread loads and unloads
// (its counters and published snapshots) while another reports beats.
#include "movie_beat.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tarn/native/movie.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace tarn::native;

TEST(MovieOverrides, TheBeatSnapshotIsReadWhileAnotherThreadLoadsAndUnloads) {
  ziz::testing::CaptureLog log;
  std::atomic<bool> stop{false};
  std::thread guest([&] {
    // At least one load even when the reports finish before this thread
    // starts: the report is silent until something has loaded.
    for (int n = 0; n < 20000; ++n) {
      movie_beat_count(MovieBeat::kLoad);
      movie_beat_publish(1, n % 5, static_cast<std::uint32_t>(n % 4));
      movie_beat_count(MovieBeat::kAsk);
      movie_beat_count(MovieBeat::kUnload);
      movie_beat_publish(0, 0, 0);
      if (stop.load()) break;
    }
  });
  for (int beat = 0; beat < 200; ++beat) movie_beat_report();
  stop = true;
  guest.join();
  movie_beat_report();
  int counts = 0, states = 0;
  for (const std::string& line : log.lines()) {
    counts += line.find("[HB]           movie: ") != std::string::npos;
    states += line.find("the movie the guest holds is ") != std::string::npos ||
              line.find("no movie is loaded") != std::string::npos;
  }
  EXPECT_GT(counts, 0);
  EXPECT_EQ(states, counts);
}

}  // namespace
