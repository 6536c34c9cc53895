// Continue's and the extraction revive's costs on the Continue stand-in,
// each against the bare guest reads and calls it makes, measured in the same
// run: the main menu's rewrite (required at most 1.5x); a revive check over
// a party of five and 4,096 entity slots (required at most 1.5x, also in
// 16.7 ms frames); a revive poll between checks against its settings read
// and gate call (required at most 2x). Not a test: it prints the figures and
// fails when a required ratio is missed.
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_mallocs.hpp"
#include "bench_timing.hpp"
#include "continue_internal.hpp"
#include "continue_world.hpp"
#include "guest_calls.hpp"
#include "guest_world.hpp"
#include "tarn/config/settings_store.h"
#include "tarn/native/extraction.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/guest_view.h"
#include "tarn/native/touch_layout.h"

namespace {

using namespace ziz::cont;
using namespace tarn::native::game_calls;
constexpr double kFrameNs = 16.7e6;
constexpr std::uint32_t kImage = 0x00400000;
constexpr std::uint32_t kRowNames[6] = {0x006A135C, 0x006A134C, 0x006A1290, 0x006A12D8, 0x006A133C, 0x006A1280};

bool report(const char* what, double ns, double bare, double limit) {
  double ratio = ns / bare;
  std::printf("%s: %.2f us; bare guest work %.2f us; ratio %.2f (required at most %.1f: %s)\n", what, ns / 1000,
              bare / 1000, ratio, limit, ratio <= limit ? "yes" : "NO");
  return ratio <= limit;
}

bool menu_figures() {
  reset();
  VexmCpu cpu = ziz::cont::cpu();
  const std::uint32_t menu = ZIZ_WORLD_AT(menu);
  // Once first: the texts are copied and the commands interned.
  tarn::native::continue_menu_apply(&cpu, menu, true);
  constexpr int kCalls = 2000, kRounds = 11;
  double apply = ziz::host::best_ns_per_call(kCalls, kRounds, [&] {
    clear_log();
    tarn::native::continue_menu_apply(&cpu, menu, true);
  });
  std::uint32_t texts[6];
  for (std::uint32_t& t : texts) {
    t = tarn::native::guest_malloc(16);
    std::memcpy(guest_host_ptr(t), "a row", 6);
  }
  double bare = ziz::host::best_ns_per_call(kCalls, kRounds, [&] {
    clear_log();
    for (int i = 0; i < 6; ++i) {
      std::uint32_t item = call_method(cpu, menu, kImage + 0x1ADC10, {kRowNames[i]});
      guest_write32(item + 36, 0x02000001u + i);
      std::uint32_t shown = call_function(cpu, kImage + 0x229BF0, {texts[i]});
      call_function(cpu, kImage + 0x1ADCF0, {menu, kRowNames[i], shown ? shown : texts[i]});
    }
    std::uint32_t online = word_at(kImage + 0x3298A8);
    call_method(cpu, menu, kImage + 0x1ADE70, {kRowNames[5], online != 2});
    guest_write32(kImage + 0x2E6628, kRowNames[4]);
    guest_write32(kImage + 0x2E662C, kImage + 0x281968);
  });
  return report("apply_menu_plan, six rows", apply, bare, 1.5);
}

// A party of five off the pads, 4,096 entity slots with one pad: every
// check reads the party and scans the slots, and finds no hero on a pad.
void revive_world() {
  reset();
  tarn::config::settings_store()->extraction_revive = tarn::config::ExtractionRevive::free;
  lay_out_entities(4095, {{1000, 2000, 300}});
  for (unsigned i = 0; i < CONTINUE_PARTY; ++i) place_hero(i, -5000, -5000, 0);
  world().actors[1].fallen = 1;
}

// What a check asks of the guest, made bare: the party through the game's
// calls, then every slot's entity and its definition.
int bare_check(const VexmCpu& cpu) {
  std::uint32_t buffer = tarn::native::guest_malloc(64);
  guest_fill_bytes(buffer, 0, 64);
  std::uint32_t save = call_getter(cpu, kImage + 0x6DCE0);
  std::uint32_t list = method(save, 72);
  call_method(cpu, save, list, {buffer, 0xFFFFFFFFu, 0});
  std::uint32_t count = guest_read32(buffer + 20);
  int found = 0;
  for (std::uint32_t i = 0; i < count && i < 5; ++i) {
    std::uint32_t entity = call_function(cpu, kImage + 0x1FB10, {guest_read32(buffer + 4 * i)});
    std::uint32_t character = call_method(cpu, entity, kImage + 0x1D5A0, {});
    std::uint32_t actor = word_at(character + 0xC0);
    float position[3];
    tarn::native::LiveGuestMemory().read(entity + 0x20, position, sizeof position);
    found += static_cast<int>(call_method(cpu, actor, method(actor, 10), {}) & 1);
    found += static_cast<int>(call_method(cpu, character, kImage + 0xB87C0, {}) & 0xFFFF);
  }
  tarn::native::guest_free(buffer);
  tarn::native::LiveGuestMemory live;
  const std::uint32_t slots = kImage + 0x378B70, pool = kImage + 0x62C440;
  std::uint32_t mask = 0;
  live.read(slots + 0xC3C, &mask, 4);
  for (std::uint32_t slot = 0; slot <= mask && slot < 4096; ++slot) {
    std::uint32_t entity = 0, handle = 0, id = 0, offset = 0;
    float position[3];
    char text[48] = {};
    if (!live.read(slots + 4 + 4 * slot, &entity, 4) || entity == 0 || !live.read(entity + 28, &handle, 4) ||
        !live.read(entity + 20, &id, 4) || !live.read(entity + 32, position, sizeof position) ||
        !live.read(pool + 4 + 4 * (id & 0xFFFFFF), &offset, 4) || !live.read(pool + 0x4008 + offset, text, 47)) {
      continue;
    }
    found += std::strncmp(text, "xtraction_point", 15) == 0;
  }
  return found;
}

bool revive_figures() {
  revive_world();
  VexmCpu cpu = ziz::cont::cpu();
  tarn_gameplay_control_hud_drawn(tarn::native::guest_clock_now_s());
  double now = 1000;
  constexpr int kCalls = 200, kRounds = 7;
  double check = ziz::host::best_ns_per_call(kCalls, kRounds, [&] {
    clear_log();
    // Play stays active: the HUD drew just now.
    tarn_gameplay_control_hud_drawn(tarn::native::guest_clock_now_s());
    now += 0.3;
    tarn::native::extraction_revive_poll(&cpu, now);
  });
  volatile int sink = 0;
  double bare = ziz::host::best_ns_per_call(kCalls, kRounds, [&] {
    clear_log();
    tarn_gameplay_control_hud_drawn(tarn::native::guest_clock_now_s());
    sink = sink + bare_check(cpu);
  });
  bool ok = report("revive check, 5 heroes and 4,096 entity slots", check, bare, 1.5);
  std::printf("  the check is %.4f frames of 16.7 ms\n", check / kFrameNs);
  return ok;
}

bool poll_figures() {
  revive_world();
  VexmCpu cpu = ziz::cont::cpu();
  tarn_gameplay_control_hud_drawn(tarn::native::guest_clock_now_s());
  // One check, then every poll falls inside its quarter second.
  tarn::native::extraction_revive_poll(&cpu, 5000);
  constexpr int kCalls = 200000, kRounds = 7;
  unsigned long before = g_mallocs.load();
  double poll =
      ziz::host::best_ns_per_call(kCalls, kRounds, [&] { tarn::native::extraction_revive_poll(&cpu, 5000.1); });
  unsigned long mallocs = g_mallocs.load() - before;
  volatile int sink = 0;
  double bare = ziz::host::best_ns_per_call(kCalls, kRounds, [&] {
    const tarn::config::Settings* s = tarn::config::settings_store();
    sink = sink + static_cast<int>(s->extraction_revive) +
           tarn_gameplay_control_state(tarn::native::guest_clock_now_s());
  });
  std::printf("(the poll between checks made %lu mallocs)\n", mallocs);
  return report("revive poll between checks", poll, bare, 2.0);
}

}  // namespace

int main() {
  bool menu = menu_figures();
  bool check = revive_figures();
  bool poll = poll_figures();
  return menu && check && poll ? 0 : 1;
}
