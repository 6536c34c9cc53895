// Benchmark (not a test): on the HUD stand-in, the sprite submission
// outside a relaid group against a pass-through override of the same guest
// body (required at most 1.1x), the cost of one submission inside a relaid
// group, and the portrait anchor computed natively against the stand-in's
// x87 body under the engine.
#include <algorithm>
#include <cstdio>

#include "guest_world.hpp"
#include "hud_world.hpp"
#include "tarn/config/settings_store.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/hud_draw.h"
#include "tarn/native/overrides.h"

namespace {

using namespace ziz::host;
using ziz::hud::stand_in;

void pass_through(VexmCpu* cpu) { x86_guest_body(cpu, "Brum2.exe", HUD_SPRITE_AGAIN); }

[[maybe_unused]] const int g_registered = x86_register_override("Brum2.exe", HUD_SPRITE_AGAIN, pass_through);

constexpr std::uint32_t kCalls = 20000;
constexpr int kRounds = 7;

std::uint32_t world(std::uint32_t offset) { return HUD_STAND_IN_AT + offset; }

// ns per call of a cdecl sprite submission at entry.
double sprite_ns(std::uint32_t entry) {
  std::uint32_t pos = world(offsetof(HudStandIn, vitals_at));
  return ns_per_loop_call(
      kScratch + 0x30000,
      [&](Asm& a) {
        a.bytes({0x51}).push_imm(1).push_imm(7).push_imm(pos + 4).push_imm(pos).call(entry);
        a.bytes({0x83, 0xC4, 0x10, 0x59});  // add esp, 16; pop ecx
      },
      kCalls, kRounds, nullptr);
}

// ns per call of the anchor at entry on portrait 0.
double anchor_ns(std::uint32_t entry) {
  std::uint32_t out = kScratch + 0x31000;
  std::uint32_t portrait = world(offsetof(HudStandIn, portraits));
  return ns_per_loop_call(
      kScratch + 0x30000,
      [&](Asm& a) { a.bytes({0x51}).push_imm(out).mov_ecx(portrait).call(entry).bytes({0x59}); }, kCalls, kRounds,
      nullptr);
}

// ns of one vitals draw (mobile, so relaid) that submits `extra` sprites more.
double vitals_draw_ns(std::uint32_t extra) {
  stand_in().vitals_extra = extra;
  std::uint32_t at = world(offsetof(HudStandIn, vitals_at));
  return ns_per_loop_call(
      kScratch + 0x30000,
      [&](Asm& a) { a.bytes({0x51}).push_imm(at).push_imm(0).call(0x005A3320).bytes({0x83, 0xC4, 0x08, 0x59}); }, 200,
      kRounds, nullptr);
}

}  // namespace

int main() {
  ziz::hud::reset();
  stand_in().log_count = 0;
  // Alternated, the best of each, so that a busy machine weighs on both.
  double outside = 1e30, plain = 1e30;
  for (int k = 0; k < 5; ++k) {
    outside = std::min(outside, sprite_ns(0x0059A140));
    plain = std::min(plain, sprite_ns(HUD_SPRITE_AGAIN));
  }
  std::printf("sprite submission outside a relaid group: %.1f ns; a pass-through override of the same body %.1f ns; "
              "ratio %.3f (required <= 1.1: %s)\n",
              outside, plain, outside / plain, outside / plain <= 1.1 ? "met" : "NOT met");
  double base = vitals_draw_ns(0), many = vitals_draw_ns(200);
  std::printf("sprite submission inside a relaid group (vitals draw with 200 more, mobile layout): %.1f ns each\n",
              (many - base) / 200);
  double native = anchor_ns(0x005A1650), guest = anchor_ns(HUD_ANCHOR_COPY);
  std::printf("portrait anchor: the override's native path %.1f ns (participation check included); the stand-in's x87 "
              "body under the engine %.1f ns; ratio %.2f\n",
              native, guest, native / guest);
  HudStandIn& w = stand_in();
  tarn::native::HudPortraitAnchor own{w.portraits[1].x, w.portraits[1].y, w.portraits[1].z, w.portraits[1].scale};
  tarn::native::HudPortraitAnchor parent{w.parent.x, w.parent.y, w.parent.z, w.parent.scale};
  float out[3];
  auto t0 = clock_ns(CLOCK_MONOTONIC);
  volatile float sink = 0;
  for (std::uint32_t i = 0; i < kCalls; ++i) {
    tarn::native::hud_portrait_position(&parent, &own, out);
    sink = sink + out[0];
  }
  std::printf("portrait anchor computed in the host alone: %.1f ns\n", (clock_ns(CLOCK_MONOTONIC) - t0) / kCalls);
  return outside / plain <= 1.1 ? 0 : 1;
}
