// What the overlay's benchmarks share: a 1920x1080 window on a private X
// server with the renderer's GPU device on lavapipe, the renderer's own
// frame end timed in main-thread CPU, and ui_render's share of it.
#pragma once

#include <SDL3/SDL.h>

#include <optional>
#include <string>
#include <vector>

#include "ziz_testing/temp_dir.hpp"
#include "ziz_testing/xvfb.hpp"

namespace tarn::ui::bench {

inline constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

class BenchFrame {
 public:
  // 0 when ready; 77 without an X server or lavapipe, 1 without a window
  // or device, after a line on stderr naming the benchmark.
  int open(const char* name);
  ~BenchFrame();
  SDL_Window* window() const;

 private:
  ziz::testing::XvfbServer server_;
  std::optional<ziz::testing::TempDir> saves_;
  bool open_ = false;
};

// The frame end with ui_render timed (true) or with no overlay (false).
void time_overlay(bool timed);
// Main-thread CPU of one frame end, ms; -1 when the frame did not begin.
double frame_end_ms();
// Main-thread CPU of the last frame end's ui_render, ms.
double render_ms();
double median(std::vector<double> v);
// The median over n frames of what each frame reports.
template <typename F>
double median_of(int n, F&& each) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(each());
  return median(v);
}

}  // namespace tarn::ui::bench
