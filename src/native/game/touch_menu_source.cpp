// The touch-menu source: the game's menu read at most every 33 ms of tick
// time while touch is in force, built into a touch screen and handed to the
// touch runtime. Anything unreadable publishes no view, so the touch menu
// disappears rather than showing stale rows.
#include "tarn/native/touch_menu_source.h"

#include <SDL3/SDL_timer.h>

#include "tarn/native/modules.h"
#include "tarn/native/touch_menu_view.h"
#include "tarn/native/touch_runtime.h"

namespace tarn::native {
namespace {

constexpr std::uint64_t kRefreshGapMs = 32;

// Offsets in Brum2.exe: the plane factors a, b, c, then the client size.
constexpr std::uint32_t kFactorA = 0x60A148, kFactorB = 0x60A180, kFactorC = 0x60A184;
constexpr std::uint32_t kClientWidth = 0x609FFC, kClientHeight = 0x60A000;

presentation::RetailScenePlane live_plane() {
  LiveGuestMemory live;
  return read_scene_plane(live, x86_module_base("Brum2.exe"));
}

menu::ReadStatus live_menu(menu::MenuSnapshot* out) { return menu::read_live_menu(out, nullptr); }

const TouchMenuSourceCalls kLive = {input::touch_runtime_active, live_menu, live_plane, input::touch_runtime_set_menu};

}  // namespace

presentation::RetailScenePlane read_scene_plane(const GuestMemoryView& view, std::uint32_t image_base) {
  GuestImageReader reader(view, image_base);
  float a = 0, b = 0, c = 0;
  std::uint32_t width = 0, height = 0;
  if (!image_base || !reader.bytes(image_base + kFactorA, &a, 4) || !reader.bytes(image_base + kFactorB, &b, 4) ||
      !reader.bytes(image_base + kFactorC, &c, 4) || !reader.u32(image_base + kClientWidth, &width) ||
      !reader.u32(image_base + kClientHeight, &height)) {
    return {};
  }
  return presentation::RetailScenePlane::from_viewport(a, b, c, width, height);
}

const TouchMenuSourceCalls& live_touch_menu_source_calls() { return kLive; }

void TouchMenuSource::refresh(std::uint64_t now_ms) {
  if (!calls_.touch_active()) {
    // Touch left force: clear the menu once.
    if (refreshed_) calls_.publish(std::nullopt);
    refreshed_ = false;
    return;
  }
  if (refreshed_ && now_ms - last_ms_ <= kRefreshGapMs) return;
  last_ms_ = now_ms;
  refreshed_ = true;
  std::optional<input::TouchMenuView> view;
  menu::MenuSnapshot snapshot;
  if (calls_.read_menu(&snapshot) == menu::ReadStatus::ok) {
    presentation::RetailScenePlane plane = calls_.read_plane();
    if (plane.valid) view = input::build_touch_menu_view(snapshot, plane);
  }
  calls_.publish(std::move(view));
}

void refresh_touch_menu() {
  static TouchMenuSource source;
  source.refresh(SDL_GetTicks());
}

}  // namespace tarn::native
