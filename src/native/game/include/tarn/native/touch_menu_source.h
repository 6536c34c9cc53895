// The link from the game's current menu to the touch menu: at the start of
// each pass of the host's event pump, while touch is in force and more than
// 32 ms after the last refresh, the live menu and the game's 2D plane are
// read, the touch screen is built, and it (or its absence) goes to the
// touch runtime.
#pragma once

#include <cstdint>
#include <optional>

#include "tarn/native/guest_view.h"
#include "tarn/native/menu_snapshot.h"
#include "tarn/ui/touch_menu.h"

namespace tarn::native {

// The game's 2D plane from its three plane factors and client size; not
// valid when any of the five reads fails.
presentation::RetailScenePlane read_scene_plane(const GuestMemoryView& view, std::uint32_t image_base);

// What a refresh reads and where it publishes; the live game and the touch
// runtime unless a test says otherwise.
struct TouchMenuSourceCalls {
  int (*touch_active)();
  menu::ReadStatus (*read_menu)(menu::MenuSnapshot* out);
  presentation::RetailScenePlane (*read_plane)();
  void (*publish)(std::optional<input::TouchMenuView> view);
};
const TouchMenuSourceCalls& live_touch_menu_source_calls();

class TouchMenuSource {
 public:
  explicit TouchMenuSource(const TouchMenuSourceCalls& calls = live_touch_menu_source_calls()) : calls_(calls) {}
  // now_ms: SDL ticks.
  void refresh(std::uint64_t now_ms);

 private:
  TouchMenuSourceCalls calls_;
  std::uint64_t last_ms_ = 0;
  bool refreshed_ = false;  // published since touch came into force
};

// The one source's refresh at SDL's tick count; the event pump calls it.
void refresh_touch_menu();

}  // namespace tarn::native
