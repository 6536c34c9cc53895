// The movie audio queue: ring growth, resampled pulls, the clock and the
// pause and close rules.
#include "tarn/native/movie_audio.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace tarn::audio;

// Interleaved stereo: n frames become 2n floats, with frame k's left sample at out[2 * k] and its
// right one at out[2 * k + 1]. The checks below index mixed output the same way.
std::vector<float> frames(std::size_t n, float left, float right) {
  std::vector<float> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(left);
    out.push_back(right);
  }
  return out;
}

TEST(MovieAudio, OpenGrowsTheRingToOneSecondByDoubling) {
  ASSERT_EQ(movie_audio_open(0), 0);
  EXPECT_EQ(movie_audio_active(), 0);
  ASSERT_EQ(movie_audio_open(48000), 1);
  // Capacity counts frames, not floats. One second at 48000 Hz does not fit in 32768, so the ring
  // doubles to 65536; the 70000 frames queued next exceed that and double it again to 131072.
  EXPECT_EQ(movie_audio_capacity(), 65536u);
  std::vector<float> many = frames(70000, 0.1f, 0.2f);
  ASSERT_EQ(movie_audio_queue(many.data(), 70000), 1);
  EXPECT_EQ(movie_audio_capacity(), 131072u);
  EXPECT_EQ(movie_audio_queue(nullptr, 1), 0);
  EXPECT_EQ(movie_audio_queue(nullptr, 0), 1);
  movie_audio_close();
  EXPECT_EQ(movie_audio_queue(many.data(), 1), 0) << "closed";
}

TEST(MovieAudio, PausedQueueFillsButNeitherConsumesNorTicks) {
  ASSERT_EQ(movie_audio_open(32000), 1);
  std::vector<float> sound = frames(48000, 0.25f, -0.25f);
  ASSERT_EQ(movie_audio_queue(sound.data(), 48000), 1);
  EXPECT_DOUBLE_EQ(movie_audio_queued_seconds(), 1.5);
  std::vector<float> out(2 * 22050, 0.0f);
  movie_audio_mix(out.data(), 22050, 22050);
  EXPECT_EQ(movie_audio_played_seconds(), 0.0);
  EXPECT_DOUBLE_EQ(movie_audio_queued_seconds(), 1.5);
  EXPECT_EQ(out[0], 0.0f);
  movie_audio_play();
  // 22050 output frames at 22050 Hz are one second. They use up 32000 of the 48000 queued source
  // frames and leave 16000, or 0.5 s; the tolerance below allows the read position to be one
  // source frame off.
  movie_audio_mix(out.data(), 22050, 22050);
  EXPECT_NEAR(movie_audio_played_seconds(), 1.0, 1e-9);
  // 32000 / 22050 source frames per output frame: one second of each.
  EXPECT_NEAR(movie_audio_queued_seconds(), 0.5, 1.0 / 32000 + 1e-9);
  EXPECT_FLOAT_EQ(out[0], 0.25f);
  EXPECT_FLOAT_EQ(out[1], -0.25f);
  movie_audio_pause(1);
  movie_audio_mix(out.data(), 100, 22050);
  EXPECT_NEAR(movie_audio_played_seconds(), 1.0, 1e-9);
  movie_audio_close();
}

TEST(MovieAudio, DryQueueTicksTheClockSilently) {
  ASSERT_EQ(movie_audio_open(22050), 1);
  std::vector<float> sound = frames(10, 1.0f, 1.0f);
  ASSERT_EQ(movie_audio_queue(sound.data(), 10), 1);
  movie_audio_play();
  std::vector<float> out(2 * 100, 0.0f);
  // Both rates are 22050 Hz, so output frame k is source frame k: frame 9 is the last with sound,
  // 10 to 99 stay silent, and the clock still counts the full 100.
  movie_audio_mix(out.data(), 100, 22050);
  EXPECT_NEAR(movie_audio_played_seconds(), 100.0 / 22050, 1e-12);
  EXPECT_EQ(out[2 * 9], 1.0f);
  for (int k = 10; k < 100; ++k) EXPECT_EQ(out[2 * k], 0.0f) << k;
  movie_audio_close();
  EXPECT_NEAR(movie_audio_played_seconds(), 100.0 / 22050, 1e-12) << "kept after close";
  ASSERT_EQ(movie_audio_open(22050), 1);
  EXPECT_EQ(movie_audio_played_seconds(), 0.0) << "reset by the next open";
  movie_audio_close();
}

TEST(MovieAudio, LinearBetweenSourceFrames) {
  ASSERT_EQ(movie_audio_open(11025), 1);
  const float two[] = {0.0f, 1.0f, 1.0f, 0.0f};
  ASSERT_EQ(movie_audio_queue(two, 2), 1);
  movie_audio_play();
  float out[4] = {};
  // Each output frame advances half a source frame (11025 / 22050), so the second one lands
  // midway: left going 0 to 1 and right going 1 to 0 both give 0.5.
  movie_audio_mix(out, 2, 22050);
  EXPECT_FLOAT_EQ(out[2], 0.5f);
  EXPECT_FLOAT_EQ(out[3], 0.5f);
  movie_audio_close();
}

// Run under ThreadSanitizer by the sanitizer build of this test: the guest
// side queues while a mixer thread pulls.
TEST(MovieAudio, QueueAgainstAMixerThread) {
  ASSERT_EQ(movie_audio_open(44100), 1);
  movie_audio_play();
  std::thread mixer([] {
    std::vector<float> out(2 * 512);
    for (int i = 0; i < 400; ++i) movie_audio_mix(out.data(), 512, 44100);
  });
  std::vector<float> chunk = frames(600, 0.1f, 0.1f);
  for (int i = 0; i < 400; ++i) {
    EXPECT_EQ(movie_audio_queue(chunk.data(), 600), 1);
    (void)movie_audio_played_seconds();
  }
  mixer.join();
  // The mixer asks for 400 * 512 = 204800 frames, about 4.64 s. Pulls from a dry queue tick too,
  // so the total does not depend on how the threads interleave, but it is final only after the
  // join.
  EXPECT_NEAR(movie_audio_played_seconds(), 400.0 * 512 / 44100, 1e-6);
  movie_audio_close();
}

}  // namespace
