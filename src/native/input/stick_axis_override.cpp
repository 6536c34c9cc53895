// The game's action resolution for analog stick axes: the same raw value
// from the game's own functions, answered by magnitude and scale without
// the 0.75 gate, so that partial stick deflections reach the game. Buttons,
// triggers and any call whose indices would leave the game's tables run
// the game's own body.
#include <cmath>
#include <cstring>

#include "prompt_internal.hpp"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/overrides.h"
#include "tarn/native/player_input.h"
#include "tarn/native/prompt_glyphs.h"
#include "tarn/native/win32_body.hpp"
#include "vexmill/x87_ops.h"

namespace tarn::native {

namespace {

constexpr std::uint32_t kResolveVa = 0x0061A4C0, kInputObjectVa = 0x00551ED0, kValueVa = 0x00629630;
constexpr std::uint32_t kSetIndex = 0x00A6AC04, kControllerTable = 0x00A68F40;
constexpr std::uint32_t kSlotMethodOffset = 60;

unsigned long g_native = 0, g_below_gate = 0, g_retail = 0;

void retail(VexmCpu* cpu) {
  ++g_retail;
  x86_guest_body(cpu, "Brum2.exe", kResolveVa);
}

bool read_u32(std::uint32_t addr, std::uint32_t* out) { return addr && guest_memory_try_read(addr, out, 4); }

}  // namespace

void resolve_action(VexmCpu* cpu) {
  std::uint32_t flags_at = win32::arg(cpu, 0), values_at = win32::arg(cpu, 1), index = win32::arg(cpu, 2);
  std::uint32_t action = win32::arg(cpu, 3), player_at = win32::arg(cpu, 4), scale_bits = win32::arg(cpu, 5);
  float scale;
  std::memcpy(&scale, &scale_bits, 4);
  // An index past the flags word would shift past its width.
  if (scale == 0.0f || index > 31) {
    retail(cpu);
    return;
  }
  VexmCpu input = *cpu;
  x86_guest_call(&input, brum2_address(kInputObjectVa));
  std::uint32_t object = input.gpr[VEXM_EAX], vtable = 0, method = 0, player = 0, set = 0, controller = 0;
  if (!read_u32(object, &vtable) || !read_u32(vtable + kSlotMethodOffset, &method) || !read_u32(player_at, &player)) {
    retail(cpu);
    return;
  }
  std::uint32_t slot = x86_guest_thiscall_copy(*cpu, method, object, {player}, 4).gpr[VEXM_EAX];
  if (!read_u32(brum2_address(kSetIndex), &set) || set > 3 || slot > 3 ||
      !read_u32(brum2_address(kControllerTable) + set * 16 + slot * 4, &controller) || controller == 0 ||
      !guest_memory_is_readable(controller + 24, 4)) {
    retail(cpu);
    return;
  }
  VexmCpu value = x86_guest_thiscall_copy(*cpu, brum2_address(kValueVa), controller + 24, {action}, 4);
  auto raw = static_cast<float>(x87_require_st0(&value, "0x00629630 returned no action value"));
  ++g_native;
  std::uint32_t element = values_at + 4 * index;
  if (raw != 0.0f) {
    if (std::fabs(raw) <= 0.75f) ++g_below_gate;
    guest_write32(flags_at, guest_read32(flags_at) | 1u << index);
    float stored = scale * std::fabs(raw);
    std::uint32_t bits;
    std::memcpy(&bits, &stored, 4);
    guest_write32(element, bits);
  }
  std::uint32_t bits = guest_read32(element);
  float current;
  std::memcpy(&current, &bits, 4);
  if (!vexm_x87_push(&cpu->x87, current)) x87_fault("x87 stack overflow");
  cpu->gpr[VEXM_EAX] = values_at;
  cpu->gpr[VEXM_ESP] += 4;
}

void stick_axis_report() {
  tarn_log_info("stick axes: %lu axis resolution(s) native, %lu of them below retail's 0.75 gate; %lu button/trigger "
                "resolution(s) by the retail body\n",
                g_native, g_below_gate, g_retail);
}

void prompts::stick_axis_reset() { g_native = g_below_gate = g_retail = 0; }

namespace {
[[maybe_unused]] const int g_registered = x86_register_override("Brum2.exe", kResolveVa, resolve_action);
}  // namespace

}  // namespace tarn::native
