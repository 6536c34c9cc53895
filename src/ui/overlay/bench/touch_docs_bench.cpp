// Benchmark (not a test): main-thread CPU of the overlay per frame at
// 1920x1080, in the renderer's own frame end on lavapipe: with the gameplay
// touch zones and a stick that moves every frame (ui_render, limit 1 ms),
// and with the Skip button, revive banner and autosave notice up and
// unchanged on top (limit 0.1 ms more, and no markup set while they stay).
// Both are also printed as ratios of the frame end with all of it hidden,
// measured in the same run; blocks of each alternate so that drift in the
// machine falls on both alike.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "notice_documents.hpp"
#include "overlay_bench.hpp"
#include "tarn/config/settings_store.h"
#include "tarn/native/autosave.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/revive_prompt.h"
#include "tarn/native/touch_runtime.h"
#include "touch_fixture.hpp"

namespace {

namespace ui = tarn::ui;
using namespace tarn::ui::bench;
using namespace tarn::input;

std::chrono::steady_clock::time_point still() { return std::chrono::steady_clock::time_point{}; }

struct Sample {
  double render_ms, frame_ms;
};

// One frame with the HUD drawn and the thumb a step further round its
// circle.
Sample touch_frame(float cx, float cy, int step) {
  tarn_gameplay_control_hud_drawn(tarn::native::guest_clock_now_s());
  const float a = 0.3f * float(step);
  touch_inject(1, (cx + 60 * std::cos(a)) / kWidth, (cy + 60 * std::sin(a)) / kHeight, TouchPhase::motion);
  double frame = frame_end_ms();
  return {render_ms(), frame};
}

void notices(bool up) {
  tarn_cutscene_skip_offer(up ? 1 : 0);
  if (up) {
    revive_prompt().offer("Revive the party for 300 gold", false);
  } else {
    revive_prompt().withdraw();
  }
}

}  // namespace

int main() {
  BenchFrame frame;
  if (int status = frame.open("tarn_ui_touch_docs_bench")) return status;
  touch_runtime_reset_for_test(&ziz::touch::kNoPad);
  touch_runtime_window(frame.window());
  tarn::config::settings_store()->touch_controls = 0;
  time_overlay(true);
  constexpr int kFrames = 200, kBlocks = 4, kWarm = 10;

  median_of(20, frame_end_ms);
  const double hidden = median_of(kFrames, frame_end_ms);

  tarn::config::settings_store()->touch_controls = 2;
  tarn_gameplay_control_hud_drawn(tarn::native::guest_clock_now_s());
  std::vector<TouchVisual> zones(touch_runtime_visuals(nullptr, 0));
  touch_runtime_visuals(zones.data(), zones.size());
  if (zones.empty() || !zones[0].stick) {
    std::fprintf(stderr, "tarn_ui_touch_docs_bench: the gameplay controls have no stick\n");
    return 1;
  }
  const float cx = (zones[0].left + zones[0].right) / 2, cy = (zones[0].top + zones[0].bottom) / 2;
  touch_inject(1, cx / kWidth, cy / kHeight, TouchPhase::down);
  tarn::save::AutosaveNotice autosave(still);
  ui::autosave_document_set_notice_for_test(&autosave);
  autosave.saved();

  std::vector<double> touch_render, touch_frame_ms, notice_render, notice_frame_ms;
  std::uint64_t sets = 0;
  bool drawn = true;  // the notices were up through every block of them
  int step = 0;
  for (int block = 0; block < 2 * kBlocks; ++block) {
    const bool up = block % 2 == 1;
    notices(up);
    for (int i = 0; i < kWarm; ++i) touch_frame(cx, cy, step++);
    const std::uint64_t before = ui::notice_documents_rml_sets();
    for (int i = 0; i < kFrames / kBlocks; ++i) {
      Sample s = touch_frame(cx, cy, step++);
      (up ? notice_render : touch_render).push_back(s.render_ms);
      (up ? notice_frame_ms : touch_frame_ms).push_back(s.frame_ms);
    }
    if (!up) continue;
    sets += ui::notice_documents_rml_sets() - before;
    drawn = drawn && ui::SkipDocument::wanted() && ui::ExtractionReviveDocument::wanted() &&
            ui::AutosaveNoticeDocument::wanted();
  }

  const double touch = median(touch_render), with = median(notice_render);
  const double added = with - touch;
  const bool touch_ok = touch <= 1.0, added_ok = added <= 0.1 && sets == 0 && drawn;
  std::printf("frame end with the overlay's documents hidden at %ux%u: %.4f ms main-thread CPU (median of %d)\n",
              kWidth, kHeight, hidden, kFrames);
  std::printf("%-52s %8.4f ms  frame end %.3fx hidden  (limit 1.0 ms)  %s\n",
              "ui_render, gameplay zones and a moving stick", touch, median(touch_frame_ms) / hidden,
              touch_ok ? "ok" : "OVER");
  std::printf("%-52s %8.4f ms  frame end %.3fx hidden\n", "ui_render, the same with the three notices up", with,
              median(notice_frame_ms) / hidden);
  std::printf("%-52s %8.4f ms  markup set %lu times  (limit 0.1 ms, none set)  %s\n",
              "  added by the unchanged notices", added, static_cast<unsigned long>(sets), added_ok ? "ok" : "OVER");
  notices(false);
  ui::autosave_document_set_notice_for_test(nullptr);
  touch_runtime_reset_for_test(nullptr);
  return touch_ok && added_ok ? 0 : 1;
}
