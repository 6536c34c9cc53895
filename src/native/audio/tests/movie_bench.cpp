// Benchmark (not a test): the SFD player's decode and present over a whole
// movie against real time and against a plain libavcodec and swscale loop
// over the same file, and the padded frame copy against one memcpy.
//
//   tarn_native_movie_bench MOVIE.sfd
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_timing.hpp"
#include "fmv_reference.hpp"
#include "tarn/native/fmv_player.h"

namespace {

using namespace tarn::media;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int accept_sound(void*, const float*, int, int) { return 1; }

struct PlayerRun {
  double seconds, movie_seconds;
  int width, height;
  std::uint64_t pictures;
};

// Plays the movie as fast as it decodes: the clock steps a frame per update.
PlayerRun play(const char* path) {
  TarnFmvAudioSink sink{nullptr, accept_sound, nullptr};
  char err[256];
  auto t0 = Clock::now();
  FmvPlayer* p = fmv_open(path, &sink, err, sizeof err);
  if (!p) {
    std::fprintf(stderr, "movie bench: %s\n", err);
    std::exit(1);
  }
  fmv_play(p);
  double t = 0;
  while (fmv_state(p) < 3) {
    fmv_update(p, t);
    t += 1 / 30.0;
  }
  PlayerRun r{seconds_since(t0), static_cast<double>(fmv_decoded_audio_frames(p)) / fmv_sample_rate(p), fmv_width(p),
              fmv_height(p), fmv_counts(p).displayed};
  fmv_close(p);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tarn_native_movie_bench MOVIE.sfd\n");
    return 2;
  }
  av_log_set_level(AV_LOG_QUIET);
  PlayerRun best{1e300, 0, 0, 0, 0};
  double plain = 1e300;
  for (int round = 0; round < 3; ++round) {
    PlayerRun r = play(argv[1]);
    if (r.seconds < best.seconds) best = r;
    auto t0 = Clock::now();
    ziz::movie::Reference ref = ziz::movie::decode_reference(argv[1], false);
    double s = seconds_since(t0);
    if (s < plain) plain = s;
  }
  std::printf(
      "movie %dx%d, %.2f s, %llu pictures: player decode and present %.3f s (%.1fx real time); plain "
      "libavcodec + swscale loop %.3f s; player / plain %.2fx\n",
      best.width, best.height, best.movie_seconds, static_cast<unsigned long long>(best.pictures), best.seconds,
      best.movie_seconds / best.seconds, plain, best.seconds / plain);

  // One picture into the game's padded image (rows at the power-of-two
  // pitch) against one memcpy of the picture's bytes.
  TarnFmvAudioSink sink{nullptr, accept_sound, nullptr};
  char err[256];
  FmvPlayer* p = fmv_open(argv[1], &sink, err, sizeof err);
  if (!p || fmv_update(p, 0) != 1) return 1;
  std::size_t w = static_cast<std::size_t>(fmv_width(p)), h = static_cast<std::size_t>(fmv_height(p));
  std::size_t pitch = 4;
  while (pitch < w * 4) pitch *= 2;
  std::size_t rows = 1;
  while (rows < h) rows *= 2;
  std::vector<std::uint8_t> image(pitch * rows), flat(w * h * 4);
  double copy = ziz::host::best_ns_per_call(200, 7, [&] {
    fmv_copy_bgra(p, image.data(), image.size(), pitch);
    asm volatile("" : : "r"(image.data()) : "memory");
  });
  const std::uint8_t* src = fmv_current_bgra(p);
  double mem = ziz::host::best_ns_per_call(200, 7, [&] {
    std::memcpy(flat.data(), src, flat.size());
    asm volatile("" : : "r"(flat.data()) : "memory");
  });
  std::printf("padded frame copy %zux%zu into pitch %zu: %.0f ns; one memcpy of %zu bytes %.0f ns; ratio %.2fx\n", w, h,
              pitch, copy, flat.size(), mem, copy / mem);
  fmv_close(p);
  return 0;
}
