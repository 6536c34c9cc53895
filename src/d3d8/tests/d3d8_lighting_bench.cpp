// Lighting's host cost in main-thread CPU time. Not a test: it prints
// ratios.
//   1. d3d8_build_draw of a lit draw with 8 of 200 set lights enabled,
//      against the same draw unlit.
//   2. SetLight called from a synthetic guest loop as an engine leaf (its
//      census on, the light log off), against SetRenderState.
#include <time.h>

#include <cstdio>
#include <memory>

#include "d3d8_device_internal.hpp"
#include "d3d8_world.hpp"
#include "guest_world.hpp"
#include "pellum/log.hpp"
#include "tarn/d3d8/d3d8_device.h"
#include "tarn/d3d8/d3d8_draw.h"
#include "tarn/gpu/gpu.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/engine.h"

namespace {

using namespace ziz::host;

// Times two things and prints their ratios: building a draw with lighting on and off, and calling
// SetLight and SetRenderState from a guest loop. The build half uses a state of its own; the call
// half resets the device's state and goes through a real device's vtable. Both keep the fastest of
// several rounds, which sheds delays from other work.
constexpr std::uint32_t kLoop = kScratch + 0x2000;
constexpr std::uint32_t kLight = kScratch + 0x3000;
constexpr int kBuilds = 200000;
constexpr std::uint32_t kCalls = 1000000;
constexpr int kRounds = 5;
constexpr int kSetLight = 44, kSetRenderState = 50;

double ns_per_build(const D3D8State* state, const D3D8DrawRequest* request) {
  double best = 1e30;
  GpuDraw d;
  for (int round = 0; round < kRounds; ++round) {
    double t0 = thread_ns();
    for (int i = 0; i < kBuilds; ++i) d3d8_build_draw(state, request, &d);
    double ns = (thread_ns() - t0) / kBuilds;
    if (ns < best) best = ns;
  }
  return best;
}

double ns_per_call(std::uint32_t slot, std::uint32_t self, std::uint32_t a0, std::uint32_t a1) {
  return ziz::d3d8::ns_per_vtable_call(kLoop, slot, self, a0, a1, kCalls, kRounds);
}

}  // namespace

int main() {
  // Discards log messages during the timing; the default sink returns before the results are
  // printed.
  pellum::set_sink([](pellum::Level, std::string_view) {});
  bring_up();
  bring_up_heap();
  using namespace tarn::d3d8;
  d3d8_device_install();
  d3d8_leaf_methods_install();

  auto state = std::make_unique<D3D8State>();
  d3d8_state_reset(state.get());
  // This vertex format is 12 bytes of position, 12 of normal and 4 of colour, the 28 used for
  // vertex_bytes.
  state->vertex_shader = 0x52;
  for (std::uint32_t i = 0; i < 200; ++i) {
    D3D8Light& l = state->light[i];
    l = {};
    l.type = i % 3 + 1;
    l.diffuse = {0.5f, 0.5f, 0.5f, 1};
    l.direction = {0, 0, 1};
    l.range = 100;
    l.attenuation0 = 1;
    state->light_set[i] = 1;
    // True for 0, 25, 50 and so on to 175: 8 of the 200.
    state->light_on[i] = i % 25 == 0;
  }
  D3D8DrawRequest r = {};
  r.vertex_buffer = 1;
  r.vertex_bytes = 3 * 28;
  r.primitive_type = kD3D8TriangleList;
  r.primitive_count = 1;
  double unlit = ns_per_build(state.get(), &r);
  // Render state 137 is LIGHTING. The unlit time is taken first because the reset state has it
  // off.
  d3d8_state_set_render(state.get(), 137, 1);
  double lit = ns_per_build(state.get(), &r);
  // A build outside the timing, to print how many lights really reached the draw.
  GpuDraw check;
  d3d8_build_draw(state.get(), &r, &check);

  d3d8_state_reset(d3d8_device_state());
  D3D8Object* device = d3d8_object_new(D3D8_IDirect3DDevice8, &detail::device_record());
  std::uint32_t self = d3d8_object_guest(device), vtable = guest_read32(self);
  D3D8Light l = {};
  l.type = 3;
  l.diffuse = {1, 1, 1, 1};
  l.direction = {0, 0, 1};
  guest_write_bytes(kLight, &l, sizeof l);
  // Entries are 4 bytes, so SetLight's slot is at vtable + 176. The slot's address is passed, not
  // the method's.
  double set_light = ns_per_call(vtable + 4 * kSetLight, self, 5, kLight);
  double set_render = ns_per_call(vtable + 4 * kSetRenderState, self, 7, 1);
  pellum::set_sink(nullptr);
  std::printf("d3d8_build_draw, best of %d rounds of %d builds (%d light(s) drawn of 8 enabled, 200 set):\n", kRounds,
              kBuilds, check.light_count);
  std::printf("  lit %.1f ns; the same draw unlit %.1f ns; ratio %.2f\n", lit, unlit, lit / unlit);
  std::printf("as engine leaves from a guest loop, best of %d rounds of %u calls:\n", kRounds, kCalls);
  std::printf("  SetLight (census on, light log off) %.1f ns; SetRenderState %.1f ns; ratio %.2f\n", set_light,
              set_render, set_light / set_render);
  return 0;
}
