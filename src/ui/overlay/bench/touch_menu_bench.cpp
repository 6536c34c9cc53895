// Benchmark (not a test): the touch menu's costs.
// - A refresh: a 24-row options snapshot built into a view and laid out by
//   the touch menu at 1920x1080, against copying the snapshot (limit 50 us).
// - In a 1920x1080 window on a private X server on lavapipe, main-thread
//   CPU: the overlay frame with touch on and no menu is the baseline; an
//   update of the touch menu document with nothing changed (limit 0.2 ms),
//   and a whole overlay frame with a drag moving the list (limit 2.5 ms).
#include <cstdio>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "guest_world.hpp"
#include "overlay_bench.hpp"
#include "overlay_internal.hpp"
#include "tarn/config/settings_store.h"
#include "tarn/native/touch_menu_view.h"
#include "tarn/native/touch_runtime.h"
#include "touch_menu_document.hpp"

namespace {

namespace ui = tarn::ui;
using namespace tarn::ui::bench;
using tarn::menu::MenuItem;
using tarn::menu::MenuSnapshot;

// An options menu of 24 rows with values, steps on every third, a title and
// two footers, as the menu model reads it.
MenuSnapshot options_snapshot() {
  MenuSnapshot s;
  s.address = 0x0300'0000;
  s.name = "options";
  s.class_name = "CMenuOptions";
  auto add = [&s](std::string name, std::string label) -> MenuItem& {
    MenuItem& m = s.items.emplace_back();
    m.slot = static_cast<std::uint32_t>(s.items.size() - 1);
    m.name = std::move(name);
    m.label = std::move(label);
    m.flags = 0x08;
    m.rect = {40, 300 - 10 * static_cast<int>(s.items.size()), 472, 310 - 10 * static_cast<int>(s.items.size())};
    return m;
  };
  add("label_options", "~01O P T I O N S");
  for (int i = 0; i < 24; ++i) {
    const int row = static_cast<int>(s.items.size());
    MenuItem& r = add("option" + std::to_string(i), "~02Option number " + std::to_string(i));
    if (i % 3 == 0) r.left = r.right = "step";
    r.value_item = row + 1;
    add("value" + std::to_string(i), std::to_string(i * 10) + " %");
    s.rows.push_back(row);
  }
  add("desctext1", "$MENU_BACK Back");
  add("desctext2", "$MENU_A Select");
  s.focus_index = s.rows[5];
  return s;
}

struct Figure {
  std::string what;
  double value, baseline, limit;  // limit in the value's unit
  const char* unit;
};

}  // namespace

int main() {
  std::vector<Figure> figures;
  const tarn::presentation::RetailScenePlane plane =
      tarn::presentation::RetailScenePlane::from_viewport(16.0f / 9, 1, 1, kWidth, kHeight);
  const MenuSnapshot snapshot = options_snapshot();
  {
    tarn::input::TouchMenu menu;
    menu.set_viewport({kWidth, kHeight});
    std::uint64_t now = 0;
    const double refresh = ziz::host::best_ns_per_call(2000, 5, [&] {
      menu.set_view(tarn::input::build_touch_menu_view(snapshot, plane), now += 40);
    });
    std::size_t sink = 0;
    const double copy = ziz::host::best_ns_per_call(2000, 5, [&] {
      MenuSnapshot c = snapshot;
      sink += c.items.size();
    });
    if (menu.state().view.rows.size() != 24 || !sink) {
      std::fprintf(stderr, "tarn_ui_touch_menu_bench: the options view has %zu rows\n",
                   menu.state().view.rows.size());
      return 1;
    }
    figures.push_back({"refresh: 24-row snapshot -> view -> layout", refresh / 1000, copy / 1000, 50, "us"});
  }

  BenchFrame bench;
  if (int status = bench.open("tarn_ui_touch_menu_bench")) return status;
  time_overlay(true);
  tarn::input::touch_runtime_window(bench.window());
  tarn::config::settings_store()->touch_controls = 2;
  constexpr int kFrames = 200;
  auto frame_render_ms = [] {
    frame_end_ms();
    return render_ms();
  };
  median_of(20, frame_render_ms);
  const double bare = median_of(kFrames, frame_render_ms);
  tarn::input::touch_runtime_set_menu(tarn::input::build_touch_menu_view(snapshot, plane));
  median_of(20, frame_render_ms);
  ui::TouchMenuDocument& doc = ui::ui_overlay_touch_menu_document();
  if (!ui::ui_overlay_initialized() || !doc.shown) {
    std::fprintf(stderr, "tarn_ui_touch_menu_bench: the touch menu was not drawn\n");
    return 1;
  }
  const double unchanged = median_of(kFrames, [&doc] {
    frame_end_ms();
    const double t0 = ziz::host::thread_ns();
    doc.update();
    return (ziz::host::thread_ns() - t0) / 1e6;
  });
  figures.push_back({"document update, nothing changed", unchanged, bare, 0.2, "ms"});

  // A finger on the list, dragging it 30 to 150 pixels on, 3 more each frame
  // and back.
  tarn::input::touch_inject(9, 0.5f, 0.5f, tarn::input::TouchPhase::down);
  int step = 0;
  const double drag = median_of(kFrames, [&step, &frame_render_ms] {
    const int offset = (step < 40 ? step : 80 - step) * 3;
    step = (step + 1) % 80;
    tarn::input::touch_inject(9, 0.5f, (540.0f - 30 - static_cast<float>(offset)) / kHeight,
                              tarn::input::TouchPhase::motion);
    return frame_render_ms();
  });
  const float scrolled = tarn::input::touch_menu_state().layout.scroll;
  tarn::input::touch_inject(9, 0.5f, 0.5f, tarn::input::TouchPhase::cancel);
  if (!(scrolled > 0)) {
    std::fprintf(stderr, "tarn_ui_touch_menu_bench: the drag did not move the list\n");
    return 1;
  }
  figures.push_back({"overlay frame with a drag", drag, bare, 2.5, "ms"});

  int failed = 0;
  std::printf("overlay frame at %ux%u with touch on and no menu: %.4f ms main-thread CPU (median of %d)\n", kWidth,
              kHeight, bare, kFrames);
  for (const Figure& f : figures) {
    const bool ok = f.value <= f.limit;
    failed += !ok;
    std::printf("%-44s %9.4f %s  %8.3fx its baseline  (limit %.1f %s)  %s\n", f.what.c_str(), f.value, f.unit,
                f.value / f.baseline, f.limit, f.unit, ok ? "ok" : "OVER");
  }
  std::printf("(the refresh's baseline is copying the snapshot: %.3f us; the others' the frame above)\n",
              figures[0].baseline);
  tarn::input::touch_runtime_set_menu(std::nullopt);
  return failed ? 1 : 0;
}
