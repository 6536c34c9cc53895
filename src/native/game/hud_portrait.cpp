// The portrait anchor: a portrait's position from its own anchor and its
// parent's, computed natively in the game's own rounding while one player
// takes part, by the game's body otherwise; a verify mode runs both and
// stops on any difference. Every position is shown to the mapper hook.
#include <cstdlib>
#include <cstring>

#include "hud_internal.hpp"
#include "pellum/cvar.h"
#include "pellum/log.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/overrides.h"
#include "tarn/native/player_input.h"

namespace tarn::native {
namespace {

constexpr char kExe[] = "Brum2.exe";
constexpr std::uint32_t kAnchorVa = 0x005A1650;
constexpr std::uint32_t kParticipationVa = 0x0048DE40;

struct Counts {
  std::uint64_t calls, native, compared, mismatches;
};
Counts g_counts;
void (*g_mapper)(void*, std::uint32_t, float*) = nullptr;
void* g_mapper_context = nullptr;

// The players the game's participation manager counts; a missing manager
// or vtable counts as one.
std::uint32_t participants(const VexmCpu& cpu) {
  std::uint32_t getter = brum2_address(kParticipationVa);
  if (!getter) return 1;
  std::uint32_t manager = x86_guest_call_copy(cpu, getter, {}, 0).gpr[VEXM_EAX];
  std::uint32_t vtable = manager ? guest_word_or_zero(manager) : 0;
  std::uint32_t count = vtable ? guest_word_or_zero(vtable + 4) : 0;
  if (!count) return 1;
  return x86_guest_thiscall_copy(cpu, count, manager, {}, 0).gpr[VEXM_EAX];
}

void show_mapper(std::uint32_t portrait, float* position) {
  if (g_mapper) g_mapper(g_mapper_context, portrait, position);
}

void verify(const VexmCpu* cpu, std::uint32_t self, std::uint32_t out, const float* native) {
  VexmCpu copy = *cpu;
  x86_guest_body(&copy, kExe, kAnchorVa);
  float guest[3] = {};
  guest_memory_try_read(out, guest, sizeof guest);
  ++g_counts.compared;
  if (std::memcmp(guest, native, sizeof guest) == 0 && copy.gpr[VEXM_EAX] == out &&
      copy.gpr[VEXM_ESP] == cpu->gpr[VEXM_ESP] + 8) {
    return;
  }
  ++g_counts.mismatches;
  pellum_log_error("hud", "portrait position mismatch at %08x: native (%g,%g,%g), guest (%g,%g,%g)", self,
                   static_cast<double>(native[0]), static_cast<double>(native[1]), static_cast<double>(native[2]),
                   static_cast<double>(guest[0]), static_cast<double>(guest[1]), static_cast<double>(guest[2]));
  std::abort();
}

void portrait_position(VexmCpu* cpu) {
  ++g_counts.calls;
  std::uint32_t self = cpu->gpr[VEXM_ECX];
  std::uint32_t out = guest_word_or_zero(cpu->gpr[VEXM_ESP] + 4);
  HudPortraitAnchor own, parent;
  bool readable = guest_memory_try_read(self + 8, &own, sizeof own) &&
                  guest_memory_try_read(guest_word_or_zero(self + 0x2C) + 8, &parent, sizeof parent) &&
                  guest_memory_is_writable(out, 12);
  float position[3];
  if (participants(*cpu) >= 2 || !readable) {
    // Co-op portraits are relaid too.
    x86_guest_body(cpu, kExe, kAnchorVa);
    if (g_mapper && hud::floats_at(out, position, 3)) {
      show_mapper(self, position);
      hud::store_floats(out, position, 3);
    }
    return;
  }
  hud_portrait_position(&parent, &own, position);
  ++g_counts.native;
  if (pellum_cvar_flag("hud.verify", 0)) verify(cpu, self, out, position);
  cpu->gpr[VEXM_EAX] = out;
  cpu->gpr[VEXM_ESP] += 8;
  show_mapper(self, position);
  hud::store_floats(out, position, 3);
}

[[maybe_unused]] const int g_registered = x86_register_override(kExe, kAnchorVa, portrait_position);

}  // namespace

// The game's x87 code: x and z keep the extended products and add in
// extended precision before the store; y rounds to single after each step.
void hud_portrait_position(const HudPortraitAnchor* parent, const HudPortraitAnchor* own, float* out) {
  long double x = static_cast<long double>(own->scale) * own->x * parent->scale;
  out[0] = static_cast<float>(static_cast<long double>(parent->x) + x);
  float y = own->y * own->scale;
  y = y * parent->scale;
  out[1] = parent->y + y;
  float z = own->scale * own->z;
  out[2] = static_cast<float>(static_cast<long double>(parent->scale) * z + parent->z);
}

void hud_portrait_position_mapper(void (*mapper)(void*, std::uint32_t, float*), void* context) {
  g_mapper = mapper;
  g_mapper_context = context;
}

void hud_portrait_position_report() {
  pellum_log_info("hud", "portrait positions: %lu native of %lu calls; %lu original comparisons, %lu mismatches",
                  g_counts.native, g_counts.calls, g_counts.compared, g_counts.mismatches);
}

namespace hud {
void portrait_reset() { g_counts = {}; }
}  // namespace hud

}  // namespace tarn::native
