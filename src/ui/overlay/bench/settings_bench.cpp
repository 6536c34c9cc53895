// Benchmark (not a test): main-thread CPU of the overlay in the renderer's
// own frame end, in a 1920x1080 window on a private X server on lavapipe.
// The bare frame end (no overlay) is the baseline of the same run: ui_render
// with nothing to draw as a share of it (limit 1%); ui_render per frame with
// each tab of the settings window shown and unchanged (limit 2.5 ms); a
// rebuild of each tab with the frame that lays it out and draws it (limit
// 8 ms).
#include <cstdio>
#include <string>
#include <vector>

#include "guest_world.hpp"
#include "overlay_bench.hpp"
#include "overlay_internal.hpp"
#include "settings_document.hpp"
#include "tarn/ui/overlay.h"
#include "tarn/ui/ui.h"

namespace {

namespace ui = tarn::ui;
using namespace tarn::ui::bench;

struct Figure {
  std::string what;
  double ms;
  double limit_ms;  // negative: a share of the bare frame end, -limit
};

}  // namespace

int main() {
  BenchFrame frame;
  if (int status = frame.open("tarn_ui_settings_bench")) return status;
  constexpr int kFrames = 200;
  std::vector<Figure> figures;

  time_overlay(false);
  median_of(20, frame_end_ms);
  const double bare = median_of(kFrames, frame_end_ms);

  time_overlay(true);
  const double idle = median_of(kFrames, [] {
    frame_end_ms();
    return render_ms();
  });
  figures.push_back({"ui_render, nothing to draw", idle, -0.01});

  ui::settings_overlay_show();
  frame_end_ms();
  if (!ui::ui_overlay_initialized()) {
    std::fprintf(stderr, "tarn_ui_settings_bench: the overlay was not made\n");
    return 1;
  }
  const char* tabs[] = {"tab-general", "tab-video", "tab-input"};
  for (const char* tab : tabs) {
    ui::settings_state().document->GetElementById(tab)->Click();
    median_of(20, [] {
      frame_end_ms();
      return 0.0;
    });
    figures.push_back({std::string("ui_render, ") + (tab + 4) + " shown",
                       median_of(kFrames,
                                 [] {
                                   frame_end_ms();
                                   return render_ms();
                                 }),
                       2.5});
  }
  for (const char* tab : tabs) {
    ui::settings_state().document->GetElementById(tab)->Click();
    frame_end_ms();
    figures.push_back({std::string("rebuild of ") + (tab + 4) + " and its frame",
                       median_of(50,
                                 [] {
                                   double t0 = ziz::host::thread_ns();
                                   ui::settings_rebuild();
                                   double rebuild = (ziz::host::thread_ns() - t0) / 1e6;
                                   frame_end_ms();
                                   return rebuild + render_ms();
                                 }),
                       8.0});
  }

  int failed = 0;
  std::printf("bare frame end at %ux%u: %.4f ms main-thread CPU (median of %d)\n", kWidth, kHeight, bare, kFrames);
  for (const Figure& f : figures) {
    bool share = f.limit_ms < 0;
    bool ok = share ? f.ms <= -f.limit_ms * bare : f.ms <= f.limit_ms;
    failed += !ok;
    char limit[48];
    if (share) {
      std::snprintf(limit, sizeof limit, "limit %.0f%% of the frame end", -f.limit_ms * 100);
    } else {
      std::snprintf(limit, sizeof limit, "limit %.1f ms", f.limit_ms);
    }
    std::printf("%-36s %9.4f ms  %7.3f%% of the bare frame end  (%s)  %s\n", f.what.c_str(), f.ms, f.ms / bare * 100,
                limit, ok ? "ok" : "OVER");
  }
  ui::settings_overlay_hide();
  return failed ? 1 : 0;
}
