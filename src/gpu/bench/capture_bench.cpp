// What captures and screenshot files cost headless 640 x 480 frames, and what
// frame timing costs per frame end:
// - ms per frame with a capture requested every 10th frame, and with a
//   TARN_SHOT file every 10th frame, as ratios against frames with neither
//   (medians of rounds of 100 frames, the three kinds taking turns; every
//   frame draws the same two triangles, the file rounds in two draws, which
//   TARN_SHOT_MIN_DRAWS=2 asks for, the others in one);
// - ns per gpu_frame_timing_note against a plain store of the same interval,
//   and the heap bytes it allocated;
// - ms per percentile call over a full ring against sorting a copy of the
//   same intervals directly.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "gpu_internal.hpp"
#include "gpu_selftest.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 640, kHeight = 480;
constexpr int kFrames = 100, kEvery = 10, kRounds = 11;
constexpr std::uint64_t kNotes = 10000000;
constexpr std::uint64_t kRing = 262144;
constexpr int kPercentileCalls = 20;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

enum class Kind { plain, capture, file };

// ms per frame of kFrames frames, each cleared and given the two triangles.
double frames(std::uint32_t vb, Kind kind) {
  GpuDraw both = gpu_scene::triangles(vb, 0, 2), first = gpu_scene::triangles(vb, 0, 1),
          second = gpu_scene::triangles(vb, 3, 1);
  auto start = Clock::now();
  for (int f = 1; f <= kFrames; ++f) {
    bool capture = kind == Kind::capture && f % kEvery == 0;
    if (capture && !gpu_capture_request(nullptr, 0)) std::exit(1);
    if (!gpu_frame_begin()) {
      std::fprintf(stderr, "gpu_capture_bench: no frame\n");
      std::exit(1);
    }
    gpu_frame_clear(GPU_CLEAR_COLOR | GPU_CLEAR_DEPTH, 0, 0, 0.25f, 1, 1, 0);
    if (kind == Kind::file) {
      gpu_draw(&first);
      gpu_draw(&second);
    } else {
      gpu_draw(&both);
    }
    gpu_frame_end();
    if (capture) {
      if (gpu_capture_result(nullptr, nullptr, nullptr, nullptr, 0) != 1) std::exit(1);
      gpu_capture_discard();
    }
  }
  gpu_frame_submit_drain(tarn::gpu::detail::device());
  return seconds_since(start) * 1e3 / kFrames;
}

void frame_costs() {
  gpu_device_headless(1, kWidth, kHeight);
  const gpu_scene::Triangle red = gpu_scene::triangle(320, 40, 600, 440, 40, 440, 0, 0xFFFF0000);
  const gpu_scene::Triangle twice[2] = {red, red};
  std::uint32_t vb = gpu_scene::vertex_buffer(twice, sizeof twice);
  if (!vb) std::exit(1);
  frames(vb, Kind::plain);  // warm-up
  std::vector<double> plain, captured, written;
  for (int r = 0; r < kRounds; ++r) {
    plain.push_back(frames(vb, Kind::plain));
    captured.push_back(frames(vb, Kind::capture));
    written.push_back(frames(vb, Kind::file));
  }
  double base = median(plain), cap = median(captured), shot = median(written);
  std::printf("headless %ux%u frame, median of %d rounds of %d frames:\n", kWidth, kHeight, kRounds, kFrames);
  std::printf("  neither:                          %8.3f ms/frame\n", base);
  std::printf("  a capture every %dth frame:       %8.3f ms/frame  ratio %.2f\n", kEvery, cap, cap / base);
  std::printf("  a TARN_SHOT file every %dth frame: %8.3f ms/frame  ratio %.2f\n", kEvery, shot, shot / base);
  gpu_buffer_destroy(vb);
}

void timing_costs() {
  using namespace tarn::gpu;
  gpu_frame_timing_reset();
  std::size_t heap_before = mallinfo2().uordblks;
  auto start = Clock::now();
  std::uint64_t t = 1000000000;
  for (std::uint64_t i = 0; i < kNotes; ++i) gpu_frame_timing_note(t += 1000000 + (i & 1023), i);
  double note_ns = seconds_since(start) * 1e9 / kNotes;
  std::size_t heap_after = mallinfo2().uordblks;

  // The least the note must do: one interval into a ring and a sum.
  std::vector<std::uint64_t> ring(kRing);
  volatile std::uint64_t sum = 0;
  start = Clock::now();
  t = 1000000000;
  std::uint64_t last = t;
  for (std::uint64_t i = 0; i < kNotes; ++i) {
    t += 1000000 + (i & 1023);
    ring[i & (kRing - 1)] = t - last;
    sum = sum + (t - last);
    last = t;
  }
  double store_ns = seconds_since(start) * 1e9 / kNotes;
  std::printf(
      "gpu_frame_timing_note: %.2f ns per call, a plain ring store %.2f ns  ratio %.2f; %zd heap bytes "
      "allocated over %llu calls\n",
      note_ns, store_ns, note_ns / store_ns, static_cast<std::ptrdiff_t>(heap_after - heap_before),
      static_cast<unsigned long long>(kNotes));

  std::uint64_t p50 = 0, p95 = 0, p99 = 0, count = 0;
  start = Clock::now();
  for (int i = 0; i < kPercentileCalls; ++i) gpu_frame_timing_percentiles(&p50, &p95, &p99, &count);
  double percentile_ms = seconds_since(start) * 1e3 / kPercentileCalls;
  start = Clock::now();
  for (int i = 0; i < kPercentileCalls; ++i) {
    std::vector<std::uint64_t> copy(ring);
    std::sort(copy.begin(), copy.end());
    sum = sum + copy[copy.size() / 2];
  }
  double sort_ms = seconds_since(start) * 1e3 / kPercentileCalls;
  std::printf(
      "gpu_frame_timing_percentiles over %llu intervals: %.3f ms per call, sorting a copy %.3f ms  ratio "
      "%.2f\n",
      static_cast<unsigned long long>(count), percentile_ms, sort_ms, percentile_ms / sort_ms);
}

}  // namespace

int main() {
  std::string dir = (std::filesystem::temp_directory_path() / "gpu-capture-bench-XXXXXX").string();
  if (!mkdtemp(dir.data())) return 1;
  setenv("TARN_SHOT", (dir + "/s.ppm").c_str(), 1);
  setenv("TARN_SHOT_EVERY", "10", 1);
  setenv("TARN_SHOT_MIN_DRAWS", "2", 1);
  if (!gpu_bench::open_device("gpu_capture_bench")) return 1;
  frame_costs();
  gpu_device_destroy();
  std::filesystem::remove_all(dir);
  timing_costs();
  return 0;
}
