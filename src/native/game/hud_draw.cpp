// The HUD group draws under the mobile layout. Each group draw recomputes
// the frame's geometry and the placement and, when the placement exists,
// sets a relayout scope whose transform maps the group's box of the game's
// plane onto its rectangle; the submissions pass what they draw through it
// and put the game's values back afterwards. The draws also record the
// HUD regions the touch controls route taps to.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "hud_internal.hpp"
#include "pellum/cvar.h"
#include "pellum/log.h"
#include "tarn/config/settings_store.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/overrides.h"
#include "tarn/native/player_input.h"
#include "tarn/native/touch_layout.h"
#include "tarn/native/touch_runtime.h"
#include "tarn/ui/presentation.h"

namespace tarn::native {
namespace hud {

namespace {

int runtime_viewport(presentation::LayoutViewport* out) { return input::touch_runtime_viewport(out); }
int runtime_active() { return input::touch_runtime_active(); }

const HudTouch kRuntimeTouch = {runtime_viewport, runtime_active, input::touch_runtime_hud_placement,
                                input::touch_runtime_hud_regions, input::touch_runtime_power_slots};
// Every touch call goes through this pointer, so a test can swap the whole set at once.
const HudTouch* g_touch = &kRuntimeTouch;

}  // namespace

const HudTouch& touch() { return *g_touch; }

bool game_float(std::uint32_t va, float* out) {
  std::uint32_t at = brum2_address(va);
  return at != 0 && guest_memory_try_read(at, out, sizeof *out);
}

// Asks for writable memory as well as readable because callers such as sprite_submit store changed
// values back to the same address.
bool floats_at(std::uint32_t addr, float* out, unsigned count) {
  std::uint32_t bytes = 4 * count;
  return addr != 0 && guest_memory_is_writable(addr, bytes) && guest_memory_try_read(addr, out, bytes);
}

// Writes raw float bits with no check of its own; the address must have passed floats_at for the
// same count.
void store_floats(std::uint32_t addr, const float* in, unsigned count) {
  for (unsigned i = 0; i < count; ++i) guest_write32(addr + 4 * i, std::bit_cast<std::uint32_t>(in[i]));
}

// Rounds halves away from zero, so 12.5 gives 13 and -12.5 gives -13. NaN keeps the game's own
// value, and out-of-range results clamp, since casting them to an integer would be undefined.
std::uint32_t text_argument(float v, std::uint32_t game) {
  if (std::isnan(v)) return game;
  float r = std::round(v);
  if (r <= -2147483648.0f) return 0x80000000u;
  if (r >= 2147483648.0f) return 0x7FFFFFFFu;
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(r));
}

}  // namespace hud

namespace {

using presentation::HudPlacement;
using presentation::HudRegions;
using presentation::HudSpace;
using presentation::HudTransform;
using presentation::LayoutViewport;
using presentation::Rect;

constexpr char kExe[] = "Brum2.exe";
constexpr std::uint32_t kRootVa = 0x005A43D0;
constexpr std::uint32_t kVitalsVa = 0x005A3320;
constexpr std::uint32_t kInventoryVa = 0x005A5170;
constexpr std::uint32_t kPortraitVa = 0x005A1AB0;
constexpr std::uint32_t kSpriteVa = 0x0059A140;
constexpr std::uint32_t kTextVa = 0x005F11B0;
constexpr std::uint32_t kSceneVa = 0x00570970;
constexpr std::uint32_t kMouseOverlayVa = 0x005FC100;

// The game's HUD data.
constexpr std::uint32_t kFactorA = 0x00A0A148, kFactorB = 0x00A0A180, kFactorC = 0x00A0A184;
constexpr std::uint32_t kInventoryShift = 0x00A0A190;
constexpr std::uint32_t kPotionAnchors[2] = {0x00A0A0BC, 0x00A0A118};  // health, energy
constexpr std::uint32_t kPortraitAnchors = 0x00A0A0CC;                 // 12 bytes a slot
constexpr std::uint32_t kButtonSize = 0x00683FFC;
constexpr std::uint32_t kButtonX[2] = {0x00A0A10C, 0x00A0A124}, kButtonY[2] = {0x00A0A114, 0x00A0A12C};

constexpr std::uint64_t kReportEvery = 300;

// kGroups is the count and must stay last: it sizes the counters and the trace flags.
enum Group : std::uint32_t { kParty = 0, kVitals, kInventory, kPortraits, kGroups };

// The relayout scope: saved, cleared and restored by every group draw, so
// group draws nest.
struct Scope {
  // captured is set once the open portrait's anchor has been seen, even when relayout is off;
  // active says whether submissions are transformed.
  std::uint32_t active, group, portrait_object, captured;
  HudTransform t;
  std::uint32_t slot;  // the portrait's party slot
};

// The frame's geometry from the last prepare_space: the viewport with its
// insets grown to the letterbox, the game's plane and the window in it.
struct Frame {
  LayoutViewport viewport;
  HudSpace retail, output;
};

struct Counts {
  std::uint64_t draws[kGroups], relaid[kGroups];
  std::uint64_t sprite, sprite_moved, text, text_moved, scene, scene_moved, root;
};

Scope g_scope;
Frame g_frame;
HudPlacement g_placement;
HudRegions g_regions;
// Measured by mouse_overlay_draw and used by the placements built after it; -1 until the first
// measurement.
float g_row_top = -1;
Counts g_counts;
bool g_traced[kGroups];

bool finite(const HudTransform& t) {
  return std::isfinite(t.scale) && std::isfinite(t.offset_x) && std::isfinite(t.offset_y);
}

// Reads the dword at ESP + 4n, so on entry to a guest function n = 1 is the first argument. v
// starts at 0, an address that floats_at refuses.
std::uint32_t arg(const VexmCpu* cpu, unsigned n) {
  std::uint32_t v = 0;
  guest_memory_try_read(cpu->gpr[VEXM_ESP] + 4 * n, &v, sizeof v);
  return v;
}

bool prepare_space() {
  // Cleared first, so after a failure the viewport width is 0, which portrait_draw tests before it
  // uses the geometry.
  g_frame = {};
  LayoutViewport v;
  if (!hud::touch().viewport(&v)) return false;
  // The sides become integers for the aspect fit.
  constexpr float kTwo32 = 4294967296.0f;
  // Written as a negated condition so that NaN fails too; the casts to unsigned below need values
  // in range.
  if (!(v.width > 0 && v.height > 0 && v.width < kTwo32 && v.height < kTwo32)) return false;
  float a, b, c;
  if (!hud::game_float(kFactorA, &a) || !hud::game_float(kFactorB, &b) || !hud::game_float(kFactorC, &c)) return false;
  HudSpace r = presentation::hud_space(a, b, c);
  const config::Settings* s = config::settings_store();
  presentation::AspectRect fit;
  if (!presentation::aspect_fit(static_cast<std::uint32_t>(v.width), static_cast<std::uint32_t>(v.height), s->width,
                                s->height, &fit)) {
    return false;
  }
  auto x = static_cast<float>(fit.x), y = static_cast<float>(fit.y);
  auto w = static_cast<float>(fit.width), h = static_cast<float>(fit.height);
  // Extends the game's plane from the fitted picture to the whole window. With a picture 1600 wide
  // at x = 200 in a 2000 wide window, a plane from -400 and 800 wide becomes one from -500 and
  // 1000 wide. The top is added to because the plane's y grows upwards.
  HudSpace o{r.left - x * r.width / w, r.top + y * r.height / h, r.width / w * v.width, r.height / h * v.height};
  const float margins[4] = {x, y, v.width - static_cast<float>(fit.x + fit.width),
                            v.height - static_cast<float>(fit.y + fit.height)};
  // The pointers go into v in the same order as margins, so the loop changes v itself and the copy
  // into g_frame has to come after it.
  float* insets[4] = {&v.left, &v.top, &v.right, &v.bottom};
  for (int i = 0; i < 4; ++i) {
    // The larger of inset and margin wins, not their sum: an inset of 50 beside a margin of 200
    // becomes 200. A NaN inset is replaced.
    if (std::isnan(*insets[i]) || margins[i] > *insets[i]) *insets[i] = margins[i];
  }
  g_frame = {v, r, o};
  return true;
}

HudTransform fit(HudSpace source, Rect target) {
  // Depends on g_frame, so it is meaningful only after prepare_space has succeeded for this draw.
  return presentation::hud_fit(g_frame.output, g_frame.viewport.width, g_frame.viewport.height, source, target);
}

void trace(std::uint32_t group, HudSpace source, HudTransform t) {
  // Logs a group once. The flag is set only when tracing is on, so turning the cvar on later still
  // gets the next relaid draw logged.
  if (g_traced[group] || !pellum_cvar_flag("hud.trace", 0)) return;
  g_traced[group] = true;
  pellum_log_info("hud", "group %u source=(%g,%g %gx%g) affine=(%g,%g,%g)", group, static_cast<double>(source.left),
                  static_cast<double>(source.top), static_cast<double>(source.width),
                  static_cast<double>(source.height), static_cast<double>(t.scale), static_cast<double>(t.offset_x),
                  static_cast<double>(t.offset_y));
}

Scope open_group(std::uint32_t group) {
  // The caller keeps the returned scope and puts it back after the guest body. Clearing here stops
  // a nested group from drawing with the outer group's transform.
  Scope saved = g_scope;
  g_scope = {};
  ++g_counts.draws[group];
  return saved;
}

// The frame's placement, handed to the touch controls (null when there is
// none); true when it was built.
bool place() {
  const config::Settings* s = config::settings_store();
  // prepare_space runs first even if the mobile layout turns out to be off, so g_frame is still
  // valid for portrait regions in the game's own layout.
  if (prepare_space() && presentation::hud_layout_mobile(&s->hud, hud::touch().active())) {
    bool built = presentation::hud_layout_build(g_frame.viewport, &s->hud, g_row_top, &g_placement) != 0;
    hud::touch().placement(built ? &g_placement : nullptr);
    return built;
  }
  hud::touch().placement(nullptr);
  return false;
}

// A transform that is not finite leaves the group in the game's layout.
void activate(std::uint32_t group, HudSpace source, Rect target) {
  HudTransform t = fit(source, target);
  if (!finite(t)) return;
  g_scope.active = 1;
  g_scope.group = group;
  g_scope.t = t;
  trace(group, source, t);
}

void run_group(VexmCpu* cpu, std::uint32_t group, std::uint32_t va) {
  // active is 0 or 1 here, so this counts just the draws that got a transform.
  g_counts.relaid[group] += g_scope.active;
  x86_guest_body(cpu, kExe, va);
}

void root_draw(VexmCpu* cpu) {
  ++g_counts.root;
  // Tells the control gate that the HUD was drawn, with the current time; touch_hud_report asks
  // for the gate's state against the same clock.
  tarn_gameplay_control_hud_drawn(guest_clock_now_s());
  hud_party_draw(cpu);
  if (g_counts.root % kReportEvery == 0) hud_draw_report();
}

void vitals_draw(VexmCpu* cpu) {
  Scope saved = open_group(kVitals);
  float at[3];
  if (place() && hud::floats_at(arg(cpu, 2), at, 3)) {
    float x = at[0], y = at[2];
    // From x = 256 on, the box ends at the anchor instead of starting there: x = 300 gives a left
    // edge of 169, x = 100 gives 100. The middle float of the anchor is not used.
    activate(kVitals, {x >= 256 ? x - 131 : x, y + 11.8f, 131, 24}, g_placement.vitals);
  }
  run_group(cpu, kVitals, kVitalsVa);
  g_scope = saved;
}

void inventory_draw(VexmCpu* cpu) {
  Scope saved = open_group(kInventory);
  float shift;
  if (place() && hud::game_float(kInventoryShift, &shift)) {
    const Rect* p = g_placement.potions;
    // The target runs from the first potion's top left to the second's bottom right, so one
    // transform covers both. Icons and counts are then fitted one by one in sprite_submit and
    // text_submit.
    activate(kInventory, {g_frame.retail.left + g_frame.retail.width * shift, 202, 60, 40},
             {p[0].left, p[0].top, p[1].right, p[1].bottom});
  }
  run_group(cpu, kInventory, kInventoryVa);
  // The anchors move only after the body has drawn, and unlike the submissions' values they are
  // not put back, so later readers find the relaid position.
  if (g_scope.active) {
    for (int k = 0; k < 2; ++k) {
      std::uint32_t at = brum2_address(kPotionAnchors[k]);
      float a[3];
      if (!hud::floats_at(at, a, 3)) continue;
      // The source is a 20 unit square centred on the anchor: an anchor at (100, 50) gives left 90
      // and top 60.
      HudTransform t = fit({a[0] - 10, a[2] + 10, 20, 20}, presentation::hud_potion_icon(g_placement.potions[k]));
      if (!finite(t)) continue;
      presentation::hud_transform_point(t, a);
      hud::store_floats(at, a, 3);
    }
    g_regions.potions[0] = g_placement.potions[0];
    g_regions.potions[1] = g_placement.potions[1];
    g_regions.potion_mask = 3;
  }
  g_scope = saved;
}

void portrait_draw(VexmCpu* cpu) {
  Scope saved = open_group(kPortraits);
  std::uint32_t self = cpu->gpr[VEXM_ECX];
  // 0xFF stands for an unread slot; it fails the slot <= 3 test, so no anchor or region is
  // touched.
  std::uint8_t slot = 0xFF, shown = 0;
  guest_memory_try_read(self + 0x4C, &slot, 1);
  // The scope goes active before it has a transform. capture_portrait fills in t when the body
  // reaches the portrait's position, or clears active if the fit is not finite.
  g_scope.active = place() ? 1 : 0;
  g_scope.portrait_object = self;
  g_scope.slot = slot;
  x86_guest_body(cpu, kExe, kPortraitVa);
  if (g_scope.active && g_scope.captured) ++g_counts.relaid[kPortraits];
  std::uint32_t at = slot <= 3 ? brum2_address(kPortraitAnchors + 12u * slot) : 0;
  float a[3];
  // Needs the capture, so a portrait whose body never reported its position leaves its region as
  // it was.
  if (at && g_scope.captured && g_frame.viewport.width > 0 && hud::floats_at(at, a, 3)) {
    // Kept from before the transform, because in the game's own layout the region is worked out
    // from the untouched anchor.
    float x = a[0], z = a[2];
    if (g_scope.active) {
      presentation::hud_transform_point(g_scope.t, a);
      hud::store_floats(at, a, 3);
    }
    std::uint32_t bit = 1u << slot;
    // An unreadable flag counts as not shown, and the slot's bit is cleared so that taps are not
    // routed to a hidden portrait.
    if (guest_memory_try_read(self + 0x18, &shown, 1) && shown) {
      g_regions.portraits[slot] =
          g_scope.active ? g_placement.portraits[slot]
                         : presentation::hud_output_rect(g_frame.output, g_frame.viewport.width,
                                                         g_frame.viewport.height, x, z, 20);
      g_regions.portrait_mask |= bit;
    } else {
      g_regions.portrait_mask &= ~bit;
    }
  }
  g_scope = saved;
}

// The anchor of the portrait being drawn fixes its group's transform.
void capture_portrait(void*, std::uint32_t portrait, float* position) {
  // Outside a portrait draw portrait_object is 0, so this also turns away calls that belong to no
  // open portrait.
  if (portrait == 0 || portrait != g_scope.portrait_object) return;
  // Set before the check on active: portrait_draw needs it to record a region even when nothing is
  // relaid.
  g_scope.captured = 1;
  if (g_scope.slot > 3 || !g_scope.active) return;
  // An 80 unit square centred on the anchor, wider than the 20 passed for the region in
  // portrait_draw.
  HudSpace source{position[0] - 40, position[2] + 40, 80, 80};
  HudTransform t = fit(source, g_placement.portraits[g_scope.slot]);
  if (!finite(t)) {
    g_scope.active = 0;
    return;
  }
  g_scope.group = kPortraits;
  g_scope.t = t;
  trace(kPortraits, source, t);
}

void sprite_submit(VexmCpu* cpu) {
  ++g_counts.sprite;
  float pos[3], size[2];
  std::uint32_t pos_at = 0, size_at = 0;
  // The addresses are stored as the chain runs, so both are set by the time the code below writes
  // through them.
  if (!g_scope.active || !hud::floats_at(pos_at = arg(cpu, 1), pos, 3) ||
      !hud::floats_at(size_at = arg(cpu, 2), size, 2)) {
    x86_guest_body(cpu, kExe, kSpriteVa);
    return;
  }
  HudTransform t = g_scope.t;
  bool inventory = g_scope.group == kInventory;
  if (inventory) {
    int k = pos[2] <= 182.5f ? 1 : 0;  // the lower potion is the energy one
    // In the inventory each sprite is fitted by its own box onto its potion's icon, in place of
    // the group's transform.
    t = fit({pos[0], pos[2], size[0], size[1]}, presentation::hud_potion_icon(g_placement.potions[k]));
    if (!finite(t)) {
      x86_guest_body(cpu, kExe, kSpriteVa);
      return;
    }
  }
  float moved[3] = {pos[0], pos[1], pos[2]};
  presentation::hud_transform_point(t, moved);
  const float scaled[2] = {size[0] * t.scale, size[1] * t.scale};
  hud::store_floats(pos_at, moved, 3);
  hud::store_floats(size_at, scaled, 2);
  // Argument 4 is zeroed for inventory sprites only. It is not among the values put back below.
  if (inventory) guest_write32(cpu->gpr[VEXM_ESP] + 16, 0);
  ++g_counts.sprite_moved;
  x86_guest_body(cpu, kExe, kSpriteVa);
  // The body has read the moved values by now. Without this a caller that reuses its vectors would
  // have them transformed twice.
  hud::store_floats(pos_at, pos, 3);
  hud::store_floats(size_at, size, 2);
}

void text_submit(VexmCpu* cpu) {
  ++g_counts.text;
  // ESP + 8 is argument 2. The five dwords from there are taken as x, y, two integer sizes and a
  // float scale.
  std::uint32_t at = cpu->gpr[VEXM_ESP] + 8;
  std::uint32_t saved[5];
  if (!g_scope.active || !guest_memory_is_writable(at, sizeof saved) ||
      !guest_memory_try_read(at, saved, sizeof saved)) {
    x86_guest_body(cpu, kExe, kTextVa);
    return;
  }
  auto x = static_cast<std::int32_t>(saved[0]), y = static_cast<std::int32_t>(saved[1]);
  HudTransform t = g_scope.t;
  if (g_scope.group == kInventory) {
    // Text splits the two potions at 173, not at the sprites' 182.5; below it is the second
    // potion.
    int k = y < 173 ? 1 : 0;
    t = fit({static_cast<float>(x), static_cast<float>(y), 16, 16},
            presentation::hud_potion_count(g_placement.potions[k]));
    if (!finite(t)) {
      x86_guest_body(cpu, kExe, kTextVa);
      return;
    }
  }
  auto scale = std::bit_cast<float>(saved[4]);
  // Offsets apply to the position only; sizes are just scaled. With scale 1.5 and offset 20, x =
  // 100 becomes 170 and a size of 16 becomes 24.
  const std::uint32_t moved[5] = {
      hud::text_argument(static_cast<float>(x) * t.scale + t.offset_x, saved[0]),
      hud::text_argument(static_cast<float>(y) * t.scale + t.offset_y, saved[1]),
      hud::text_argument(static_cast<float>(static_cast<std::int32_t>(saved[2])) * t.scale, saved[2]),
      hud::text_argument(static_cast<float>(static_cast<std::int32_t>(saved[3])) * t.scale, saved[3]),
      std::bit_cast<std::uint32_t>(scale * t.scale)};
  for (int i = 0; i < 5; ++i) guest_write32(at + 4 * i, moved[i]);
  ++g_counts.text_moved;
  x86_guest_body(cpu, kExe, kTextVa);
  // Puts back the saved dwords rather than undoing the arithmetic, which rounding would make
  // inexact.
  for (int i = 0; i < 5; ++i) guest_write32(at + 4 * i, saved[i]);
}

void scene_matrix(VexmCpu* cpu) {
  ++g_counts.scene;
  float m[16];
  std::uint32_t at = 0;
  if (!g_scope.active || !hud::floats_at(at = arg(cpu, 1), m, 16)) {
    x86_guest_body(cpu, kExe, kSceneVa);
    return;
  }
  float moved[16];
  // m stays untouched as the copy to restore; only moved is transformed.
  __builtin_memcpy(moved, m, sizeof m);
  presentation::hud_transform_matrix(g_scope.t, moved);
  hud::store_floats(at, moved, 16);
  ++g_counts.scene_moved;
  x86_guest_body(cpu, kExe, kSceneVa);
  hud::store_floats(at, m, 16);
}

// The game's two mouse-overlay menu buttons, whatever the layout: their
// squares become HUD regions, and the higher top edge is where the next
// placement puts its row.
void mouse_overlay_draw(VexmCpu* cpu) {
  x86_guest_body(cpu, kExe, kMouseOverlayVa);
  float size, x[2], y[2];
  // An x of 0 for the second button means no regions this time. prepare_space is called directly
  // because the geometry is needed even without a mobile placement.
  if (!hud::game_float(kButtonX[1], &x[1]) || x[1] == 0 || !prepare_space()) return;
  if (!hud::game_float(kButtonSize, &size) || !hud::game_float(kButtonX[0], &x[0]) ||
      !hud::game_float(kButtonY[0], &y[0]) || !hud::game_float(kButtonY[1], &y[1])) {
    return;
  }
  // Half the size turns a corner into a centre: size 30 at (10, 50) gives the centre (25, 35),
  // with 15 passed as the extent.
  float d = 0.5f * size;
  for (int i = 0; i < 2; ++i) {
    g_regions.menu_buttons[i] = presentation::hud_output_rect(g_frame.output, g_frame.viewport.width,
                                                              g_frame.viewport.height, x[i] + d, y[i] - d, d);
  }
  g_regions.menu_button_mask = 3;
  g_row_top = presentation::hud_min(g_regions.menu_buttons[0].top, g_regions.menu_buttons[1].top);
}

// Runs during static initialisation, so the overrides are in place without a call from elsewhere.
// The sum only gives the calls an initializer to live in.
[[maybe_unused]] const int g_registered =
    x86_register_override(kExe, kRootVa, root_draw) + x86_register_override(kExe, kVitalsVa, vitals_draw) +
    x86_register_override(kExe, kInventoryVa, inventory_draw) +
    x86_register_override(kExe, kPortraitVa, portrait_draw) + x86_register_override(kExe, kSpriteVa, sprite_submit) +
    x86_register_override(kExe, kTextVa, text_submit) + x86_register_override(kExe, kSceneVa, scene_matrix) +
    x86_register_override(kExe, kMouseOverlayVa, mouse_overlay_draw) +
    (hud_portrait_position_mapper(capture_portrait, nullptr), 1);

}  // namespace

void hud_party_draw(VexmCpu* cpu) {
  // Hands over the regions gathered since the last party draw before the masks are cleared for the
  // new round. In the other order the touch controls would be handed empty masks.
  hud::touch().regions(&g_regions);
  g_regions.portrait_mask = g_regions.potion_mask = g_regions.menu_button_mask = 0;
  Scope saved = open_group(kParty);
  std::uint32_t self = cpu->gpr[VEXM_ECX];
  float x, y;
  // The object's floats at +8 and +16 are read only once there is a placement; if either fails,
  // the group draws in the game's layout.
  if (place() && guest_memory_try_read(self + 8, &x, sizeof x) && guest_memory_try_read(self + 16, &y, sizeof y)) {
    activate(kParty, {x - 24, y + 24, 48, 48}, g_placement.party);
  }
  run_group(cpu, kParty, kRootVa);
  g_scope = saved;
}

void hud_draw_report() {
  // Totals since the start or the last reset, not since the last report; each pair is relaid or
  // moved over all.
  const Counts& c = g_counts;
  pellum_log_info("hud",
                  "mobile groups party %lu/%lu, vitals %lu/%lu, inventory %lu/%lu, portraits %lu/%lu; transformed "
                  "sprite %lu/%lu, text %lu/%lu, scene %lu/%lu submissions",
                  c.relaid[kParty], c.draws[kParty], c.relaid[kVitals], c.draws[kVitals], c.relaid[kInventory],
                  c.draws[kInventory], c.relaid[kPortraits], c.draws[kPortraits], c.sprite_moved, c.sprite,
                  c.text_moved, c.text, c.scene_moved, c.scene);
  hud_portrait_position_report();
}

void touch_hud_report() {
  pellum_log_info("hud", "%lu visible party draws; control gate %s", g_counts.root,
                  tarn_gameplay_control_name(tarn_gameplay_control_state(guest_clock_now_s())));
  hud_draw_report();
}

// Keeps the pointer, not a copy, so the test's table must outlive its use. Null brings the runtime
// table back.
void hud_touch_set_for_test(const HudTouch* touch) { hud::g_touch = touch ? touch : &hud::kRuntimeTouch; }

void hud_draw_reset_for_test() {
  // Clears the state of every group and of the portrait and power slot code, but not the touch
  // table, which has its own setter.
  g_scope = {};
  g_frame = {};
  g_placement = {};
  g_regions = {};
  g_row_top = -1;
  g_counts = {};
  for (bool& t : g_traced) t = false;
  hud::portrait_reset();
  hud::power_slots_reset();
}

}  // namespace tarn::native
