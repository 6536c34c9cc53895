// The power buttons of the touch controls follow the leading hero: after
// the game updates its HUD input map, the hero's power table is read
// through the game's own functions, and when it changed the four icons and
// the icon atlas named by the first power are rebuilt; the icons go to the
// touch controls at every update.
#include <cstring>

#include "hud_internal.hpp"
#include "pellum/log.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/guest_paths.h"
#include "tarn/native/overrides.h"
#include "tarn/native/player_input.h"

namespace tarn::native {
namespace {

constexpr char kExe[] = "Brum2.exe";
constexpr std::uint32_t kInputMapVa = 0x005A6C60;
// Offsets from the image base.
constexpr std::uint32_t kHeroHandle = 0x30B814;
constexpr std::uint32_t kResolve = 0x654B0, kHeroOf = 0x2B60, kPowerTable = 0x1D5A0;
constexpr std::uint32_t kSlotPower = 0xB8420, kPowerRef = 0x1B120, kPowerOf = 0x27CA0;
constexpr std::uint32_t kTextOffsets = 0x62C444, kTexts = 0x630448;
constexpr std::uint32_t kPowerNameSlot = 56;
constexpr std::size_t kNameMax = 255, kStemMax = 251, kAtlasMax = 511;
constexpr std::size_t kKeySize = 88;

char g_atlas[kAtlasMax + 1];
int g_icons[4] = {-1, -1, -1, -1};
std::uint8_t g_key[kKeySize];

std::uint32_t call(const VexmCpu& cpu, std::uint32_t entry, std::uint32_t self,
                   std::initializer_list<std::uint32_t> args) {
  return x86_guest_thiscall_copy(cpu, entry, self, args, 4 * static_cast<std::uint32_t>(args.size())).gpr[VEXM_EAX];
}

void no_powers() {
  g_atlas[0] = 0;
  for (int& icon : g_icons) icon = -1;
}

// The power's display name from the game's text table; false for none.
bool power_name(const VexmCpu& cpu, std::uint32_t base, std::uint32_t power, char (&name)[kNameMax + 1]) {
  std::uint32_t fn = guest_word_or_zero(guest_word_or_zero(power) + 4 * kPowerNameSlot);
  std::uint32_t info = fn ? call(cpu, fn, power, {}) : 0;
  std::uint32_t id = 0, offset = 0;
  if (!info || !guest_memory_try_read(info + 0x68, &id, sizeof id) ||
      !guest_memory_try_read(base + kTextOffsets + 4 * (id & 0xFFFFFF), &offset, sizeof offset)) {
    return false;
  }
  std::uint32_t text = base + kTexts + offset;
  std::size_t n = 0;
  while (n < kNameMax && guest_memory_try_read(text + static_cast<std::uint32_t>(n), &name[n], 1) && name[n]) ++n;
  name[n] = 0;
  return n > 0;
}

void rebuild(const VexmCpu& before, std::uint32_t self) {
  std::uint32_t base = brum2_address(0x00400000);
  // Two scratch dwords below the caller's stack: the hero handle the
  // resolver reads, and the power reference.
  VexmCpu cpu = before;
  std::uint32_t scratch = cpu.gpr[VEXM_ESP] - 8;
  cpu.gpr[VEXM_ESP] -= 16;
  std::uint32_t hero = 0, table = 0;
  if (base) {
    guest_write32(scratch, guest_word_or_zero(base + kHeroHandle));
    std::uint32_t handle = call(cpu, base + kResolve, scratch, {});
    hero = handle ? call(cpu, base + kHeroOf, self, {handle}) : 0;
    table = hero ? call(cpu, base + kPowerTable, hero, {}) : 0;
  }
  std::uint8_t key[kKeySize] = {};
  if (!table || !guest_memory_try_read(table + 0xC4, key + 4, kKeySize - 4)) {
    no_powers();
    std::memset(g_key, 0, sizeof g_key);
    return;
  }
  std::memcpy(key, &hero, 4);
  if (std::memcmp(key, g_key, sizeof key) == 0) return;
  char name[kNameMax + 1] = "";
  bool named = false;
  int icons[4];
  for (std::uint32_t i = 0; i < 4; ++i) {
    std::uint32_t id = call(cpu, base + kSlotPower, table, {i});
    call(cpu, base + kPowerRef, scratch, {id});
    std::uint32_t power = call(cpu, base + kPowerOf, hero, {scratch});
    std::uint8_t icon = 0;
    icons[i] = power && guest_memory_try_read(power + 0x13C, &icon, 1) ? icon : -1;
    if (power && !named) named = power_name(cpu, base, power, name);
  }
  const char* dot = std::strrchr(name, '.');
  std::size_t stem = dot ? static_cast<std::size_t>(dot - name) : std::strlen(name);
  const char* host = nullptr;
  if (name[0] && stem <= kStemMax) {
    char guest[kStemMax + 5];
    std::memcpy(guest, name, stem);
    std::memcpy(guest + stem, ".ozb", 5);
    host = win_path(guest);
  }
  // A path that does not fit is no atlas rather than another file.
  if (host && *host && std::strlen(host) <= kAtlasMax) {
    std::strcpy(g_atlas, host);
    std::memcpy(g_icons, icons, sizeof icons);
  } else {
    no_powers();
  }
  pellum_log_info("touch", "power slots: atlas \"%s\" -> %s; icons %d %d %d %d", name, g_atlas[0] ? g_atlas : "(none)",
                  g_icons[0], g_icons[1], g_icons[2], g_icons[3]);
  std::memcpy(g_key, key, sizeof key);
}

void input_map_update(VexmCpu* cpu) {
  VexmCpu before = *cpu;
  std::uint32_t self = cpu->gpr[VEXM_ECX];
  x86_guest_body(cpu, kExe, kInputMapVa);
  std::uint32_t busy = 1;
  if (!guest_memory_try_read(self + 0x1C, &busy, sizeof busy) || busy != 0 || !hud::touch().active()) return;
  rebuild(before, self);
  hud::touch().power_slots(g_icons);
}

[[maybe_unused]] const int g_registered = x86_register_override(kExe, kInputMapVa, input_map_update);

}  // namespace

const char* power_slots_atlas() { return g_atlas; }

namespace hud {
void power_slots_reset() {
  no_powers();
  std::memset(g_key, 0, sizeof g_key);
}
}  // namespace hud

}  // namespace tarn::native
