// The game's participation manager reconciled with the seats the host
// hands out: joins and leaves go through the manager's own virtual
// functions, as the game's reaction to a controller plugged in or taken
// away would, read against the seat map of its controller manager. Also
// both sides of participation for the input probe. Every guest call is made
// on a copy of the CPU.
#include <algorithm>

#include "bounded_text.hpp"
#include "tarn/log.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/player_input.h"

namespace tarn::native {
namespace {

using tarn::input::PlayerSeatMap;

constexpr std::uint32_t kParticipationVa = 0x0048DE40;
constexpr std::uint32_t kPadManagerVa = 0x00551ED0;
// The participation manager's slots (byte offsets into its vtable).
constexpr std::uint32_t kIsActive = 16, kJoin = 20, kLeave = 24, kCommit = 104;
// The controller manager's and its player input objects' slots.
constexpr std::uint32_t kObjectCount = 112, kObjectAt = 76, kLogicalMask = 24;
constexpr std::uint32_t kPhysical = 764, kPhysicalFloats = 30;

// The function in an object's vtable slot; 0 when either cannot be read.
std::uint32_t slot(std::uint32_t object, std::uint32_t offset) {
  std::uint32_t vtable = guest_word_or_zero(object);
  return vtable ? guest_word_or_zero(vtable + offset) : 0;
}

std::uint32_t call(const VexmCpu& cpu, std::uint32_t fn, std::uint32_t self,
                   std::initializer_list<std::uint32_t> args) {
  return x86_guest_thiscall_copy(cpu, fn, self, args, 4 * static_cast<std::uint32_t>(args.size())).gpr[VEXM_EAX];
}

std::uint32_t getter(const VexmCpu& cpu, std::uint32_t va) {
  std::uint32_t fn = brum2_address(va);
  return fn ? x86_guest_call_copy(cpu, fn, {}, 0).gpr[VEXM_EAX] : 0;
}

// The participation manager when it is usable: non-zero with a vtable.
std::uint32_t participation_manager(const VexmCpu& cpu) {
  std::uint32_t m = getter(cpu, kParticipationVa);
  return m && guest_word_or_zero(m) ? m : 0;
}

bool is_active(const VexmCpu& cpu, std::uint32_t m, std::uint32_t player) {
  std::uint32_t fn = slot(m, kIsActive);
  return fn && (call(cpu, fn, m, {player}) & 0xFF) != 0;
}

// The game's seats: each player's controller and the free local
// controllers; without a readable controller manager players 0..3 on seats
// 0..3, all governed.
PlayerSeatMap read_seat_map(const VexmCpu& cpu) {
  PlayerSeatMap map{{0, 1, 2, 3}, 0x0F};
  std::uint32_t p = getter(cpu, kPadManagerVa);
  std::int32_t seats[4];
  std::uint32_t count = 0;
  std::uint8_t taken[4];
  if (!p || !guest_memory_try_read(p + 4, seats, sizeof seats) || !guest_memory_try_read(p + 48, &count, 4) ||
      !guest_memory_try_read(p + 20, taken, sizeof taken)) {
    return map;
  }
  std::copy(seats, seats + 4, map.seat);
  map.governed = 0;
  for (std::uint32_t i = 0; i < std::min<std::uint32_t>(count, 4); ++i) {
    if (taken[i] == 0) map.governed = static_cast<std::uint8_t>(map.governed | 1u << i);
  }
  return map;
}

void reconcile(const VexmCpu& cpu, std::uint32_t m, const PlayerSeatMap& map, std::uint8_t joins,
               std::uint8_t leaves) {
  bool called = false;
  for (std::uint32_t p = 0; p < 4; ++p) {
    std::uint32_t bit = 1u << p;
    if (!((joins | leaves) & bit)) continue;
    bool active = is_active(cpu, m, p);
    std::uint32_t fn = active && (leaves & bit) ? slot(m, kLeave) : !active && (joins & bit) ? slot(m, kJoin) : 0;
    if (!fn) continue;
    call(cpu, fn, m, {p});
    called = true;
  }
  if (!called) return;
  if (std::uint32_t commit = slot(m, kCommit)) call(cpu, commit, m, {});
  tarn_log_error("PLAYER-PARTICIPATION: retail reconcile; game players join=0x%02x leave=0x%02x; player->controller "
                 "%d %d %d %d, local controllers 0x%x.\n",
                 joins, leaves, map.seat[0], map.seat[1], map.seat[2], map.seat[3], map.governed);
}

void report_pad_manager(const VexmCpu& cpu, BoundedText& t) {
  std::uint32_t p = getter(cpu, kPadManagerVa);
  if (!p) {
    t.add("pad manager: not constructed; no player input state read\n");
    return;
  }
  std::uint32_t count_fn = slot(p, kObjectCount);
  if (!count_fn) {
    t.add("pad manager 0x%08x: player count unreadable\n", p);
    return;
  }
  std::uint32_t count = call(cpu, count_fn, p, {});
  t.add("pad manager 0x%08x: %u player input object(s)\n", p, count);
  std::uint32_t object_fn = slot(p, kObjectAt);
  for (std::uint32_t j = 0; j < std::min<std::uint32_t>(count, 4); ++j) {
    std::uint32_t object = object_fn ? call(cpu, object_fn, p, {j}) : 0;
    if (!object) {
      t.add("  player %u: no input object\n", j);
      continue;
    }
    std::uint32_t mask_fn = slot(object, kLogicalMask);
    t.add("  player %u object 0x%08x logical mask 0x%08x physical:", j, object,
          mask_fn ? call(cpu, mask_fn, object, {}) : 0);
    float physical[kPhysicalFloats] = {};
    guest_memory_try_read(object + kPhysical, physical, sizeof physical);
    unsigned shown = 0;
    for (std::uint32_t i = 0; i < kPhysicalFloats; ++i) {
      if (physical[i] == 0) continue;  // not a number is shown
      t.add(" [%u]=%.3f", i, static_cast<double>(physical[i]));
      ++shown;
    }
    t.add(shown ? "\n" : " 0 of 30 floats non-zero\n");
  }
}

}  // namespace

void player_participation_apply(VexmCpu* cpu, std::uint8_t joining_seats, std::uint8_t leaving_seats) {
  if (!cpu || (!joining_seats && !leaving_seats)) return;
  std::uint32_t m = participation_manager(*cpu);
  if (!m) return;
  PlayerSeatMap map = read_seat_map(*cpu);
  reconcile(*cpu, m, map, input::player_seats_to_players(&map, joining_seats),
            input::player_seats_to_players(&map, leaving_seats));
}

void player_participation_enforce_eligibility(VexmCpu* cpu, std::uint8_t eligible_seats) {
  if (!cpu) return;
  std::uint32_t m = participation_manager(*cpu);
  if (!m) return;
  PlayerSeatMap map = read_seat_map(*cpu);
  auto candidates = static_cast<std::uint8_t>(input::player_seats_governed(&map) &
                                              ~input::player_seats_to_players(&map, eligible_seats));
  if (candidates) reconcile(*cpu, m, map, 0, candidates);
}

std::size_t player_participation_probe_report(VexmCpu* cpu, char* buffer, std::size_t size) {
  if (!cpu || !buffer || !size) return 0;
  BoundedText t(buffer, size);
  if (!brum2_address(0x00400000)) {
    t.add("\nretail participation manager: not constructed; joined state unreadable\n");
    t.add("pad manager: not constructed; no player input state read\n");
    return t.length;
  }
  if (std::uint32_t m = participation_manager(*cpu)) {
    std::uint32_t mask = 0;
    unsigned active = 0;
    for (std::uint32_t p = 0; p < 4; ++p) {
      if (!is_active(*cpu, m, p)) continue;
      mask |= 1u << p;
      ++active;
    }
    auto state = [mask](int p) { return mask >> p & 1u ? "active" : "inactive"; };
    t.add("\nretail participation manager 0x%08x: joined mask 0x%x (%u active); P1 %s, P2 %s, P3 %s, P4 %s\n", m, mask,
          active, state(0), state(1), state(2), state(3));
  } else {
    t.add("\nretail participation manager: not constructed; joined state unreadable\n");
  }
  report_pad_manager(*cpu, t);
  return t.length;
}

}  // namespace tarn::native
