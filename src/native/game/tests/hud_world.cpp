#include "hud_world.hpp"

#include "guest_world.hpp"
#include "pellum/cvar.hpp"
#include "tarn/config/settings_store.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/hud_draw.h"

namespace ziz::hud {
namespace {

using namespace tarn::presentation;

TouchSide g_side;

int side_viewport(LayoutViewport* out) {
  // With no window the answer is 0 and *out is left as the caller had it.
  if (!g_side.window) return 0;
  *out = g_side.viewport;
  return 1;
}
int side_active() { return g_side.active; }
void side_placement(const HudPlacement* p) {
  // A null placement is kept as an empty entry, so the list still shows that the call came and
  // when.
  g_side.placements.push_back(p ? std::optional<HudPlacement>(*p) : std::nullopt);
}
void side_regions(const HudRegions* r) { g_side.regions.push_back(*r); }
void side_icons(const int icons[4]) { g_side.icons.push_back({icons[0], icons[1], icons[2], icons[3]}); }

// The initialisers are positional, so their order must follow HudTouch's members.
const tarn::native::HudTouch kSide = {side_viewport, side_active, side_placement, side_regions, side_icons};

void call(std::uint32_t entry, std::uint32_t self) {
  VexmCpu cpu = host::fresh_cpu();
  cpu.gpr[VEXM_ECX] = self;
  x86_guest_call_args(&cpu, entry, 0);
}

}  // namespace

TouchSide& touch_side() { return g_side; }

HudStandIn& stand_in() { return *static_cast<HudStandIn*>(guest_host_ptr(HUD_STAND_IN_AT)); }

void reset() {
  static bool up = false;
  // The guest image and the settings store come up once per process; the steps below run at every
  // reset.
  if (!up) {
    up = true;
    host::bring_up_with_exe(ZIZ_HUD_IMAGE);
    tarn::config::settings_store_init();
  }
  call(HUD_STAND_IN_SETUP, 0);
  tarn::native::hud_draw_reset_for_test();
  tarn::native::hud_touch_set_for_test(&kSide);
  // Assigned in place, so a reference taken from touch_side() before a reset stays valid but sees
  // empty records.
  g_side = TouchSide{};
  tarn::config::Settings& s = *tarn::config::settings_store();
  // The defaults go in first, as they would overwrite the picture size and layout set below.
  tarn::config::settings_defaults(&s);
  s.width = 960;
  s.height = 720;
  s.hud.layout = TARN_HUD_LAYOUT_MOBILE;
  pellum::cvar::set_arg("hud.trace", "0");
  pellum::cvar::set_arg("hud.verify", "0");
}

void root() { call(0x005A43D0, HUD_STAND_IN_AT + offsetof(HudStandIn, party)); }
void mouse_overlay() { call(0x005FC100, 0); }
void input_map_update() { call(0x005A6C60, HUD_STAND_IN_AT + offsetof(HudStandIn, input_map)); }

void frame() {
  mouse_overlay();
  root();
}

HudSpace retail_plane() { return hud_space(4.0f / 3, 1, 1); }

// The 960 x 720 picture sits 160 pixels in from each side.
HudSpace window_plane() {
  HudSpace r = retail_plane();
  // The margin is 160/960, a sixth of the plane's width, so the window starts that far left of the
  // plane and is 1280/960, or 4/3, as wide. Both are 720 high, so top and height stay the plane's.
  return {r.left - 160.0f * r.width / 960, r.top + 0.0f * r.height / 720, r.width / 960 * 1280, r.height / 720 * 720};
}

// 1280 less 160 on both sides leaves 960 x 720, the picture size reset() sets.
LayoutViewport letterboxed_viewport() { return {1280, 720, 160, 0, 160, 0}; }

}  // namespace ziz::hud
