// The cost of the gameplay touch controls: ns per TouchControls::route of
// one moving finger while ten more are held (every held finger re-sent, as
// the runtime does) against the bare Router::route calls it makes on the
// same zones; ns per rebuild_zones against layout_build alone; and the
// rebuilds that re-sending identical HUD data, placement and icons causes.
// Not a test: it prints ratios measured in the same run.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench_timing.hpp"
#include "tarn/native/touch_controls.h"
#include "touch_internal.hpp"

namespace {

using namespace tarn::input;
using pellum::touch::Contact;

constexpr int kIterations = 20000;
constexpr int kRounds = 5;

template <typename F>
double best_ns(F&& body) {
  return ziz::host::best_ns_per_call(kIterations, kRounds, body);
}

// The gameplay zones or the HUD-region zones (ids from 50) of the controls.
std::vector<pellum::touch::Zone> zones_of(std::span<const TouchControls::ZoneVisual> visuals, bool regions) {
  std::vector<TouchControls::ZoneVisual> some;
  for (const auto& v : visuals) {
    if ((v.id >= 50) == regions) some.push_back(v);
  }
  return router_zones(some);
}

}  // namespace

int main() {
  const Viewport viewport{1280, 720};
  tarn::presentation::HudRegions regions;
  for (int i = 0; i < 4; ++i) regions.portraits[i] = {100.0f + 70 * i, 100, 160.0f + 70 * i, 160};
  regions.portrait_mask = 15;
  regions.potions[0] = {20, 200, 60, 240};
  regions.potions[1] = {70, 200, 110, 240};
  regions.potion_mask = 3;
  tarn::presentation::HudPlacement placement;
  placement.vitals = {20, 20, 300, 60};
  for (auto& r : placement.potions) r = {20, 70, 400, 170};
  for (auto& r : placement.portraits) r = {20, 70, 400, 170};
  const std::array<int, 4> icons = {1, 2, 3, 4};

  TouchControls controls;
  controls.set_viewport(viewport);
  controls.set_hud(regions);
  controls.set_hud_placement(&placement);
  controls.set_power_icons(icons);

  // Ten held fingers over buttons, portraits, potions and the camera; the
  // eleventh drags the stick.
  std::vector<Contact> contacts;
  const float held[10][2] = {{1050, 620}, {1160, 490}, {1050, 360}, {930, 490}, {130, 130},
                             {200, 130}, {40, 220},   {640, 300},  {700, 250}, {800, 280}};
  for (int i = 0; i < 10; ++i) contacts.push_back({i + 1, {held[i][0], held[i][1]}, pellum::touch::Phase::began});
  contacts.push_back({99, {150, 600}, pellum::touch::Phase::began});
  controls.route(contacts);
  for (Contact& c : contacts) c.phase = pellum::touch::Phase::moved;

  pellum::touch::Router gameplay, region;
  gameplay.set_zones(zones_of(controls.zones(), false));
  region.set_zones(zones_of(controls.zones(), true));
  std::vector<Contact> bare = contacts;
  for (Contact& c : bare) c.phase = pellum::touch::Phase::began;
  for (const Contact& c : bare) {
    if (region.route(std::span(&c, 1)).empty()) gameplay.route(std::span(&c, 1));
  }
  for (Contact& c : bare) c.phase = pellum::touch::Phase::moved;

  std::size_t events = 0;
  double route_ns = best_ns([&](int i) {
    contacts.back().position.x = 150.0f + static_cast<float>(i % 64);
    events += controls.route(contacts).size();
  });
  double bare_ns = best_ns([&](int i) {
    bare.back().position.x = 150.0f + static_cast<float>(i % 64);
    for (const Contact& c : bare) {
      std::vector<pellum::touch::Event> got = region.route(std::span(&c, 1));
      if (got.empty()) got = gameplay.route(std::span(&c, 1));
      events += got.size();
    }
  });
  std::printf("route, 1 moving + 10 held fingers: %.0f ns (bare Router::route calls %.0f ns, ratio %.2f)\n", route_ns,
              bare_ns, route_ns / bare_ns);

  tarn::presentation::Rect slots[tarn::presentation::kLayoutSlots];
  int built = 0;
  double rebuild_ns = best_ns([&](int) { controls.rebuild_zones(); });
  double layout_ns = best_ns([&](int) { built += tarn::presentation::layout_build(viewport, &placement, slots); });
  std::printf("rebuild_zones: %.0f ns (layout_build alone %.0f ns, ratio %.2f)\n", rebuild_ns, layout_ns,
              rebuild_ns / layout_ns);

  std::uint64_t before = controls.rebuilds();
  std::size_t releases = 0;
  for (int frame = 0; frame < kIterations; ++frame) {
    releases += controls.set_hud(regions).size() + controls.set_hud_placement(&placement).size() +
                controls.set_power_icons(icons).size();
  }
  std::printf("identical HUD data, placement and icons for %d frames: %llu rebuild(s), %zu release(s)\n", kIterations,
              static_cast<unsigned long long>(controls.rebuilds() - before), releases);
  std::printf("(%zu events routed, %d layouts built)\n", events, built);
  return controls.rebuilds() == before ? 0 : 1;
}
