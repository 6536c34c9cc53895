/*
 * Runs override bodies against a prepared guest machine. The fake game functions take their
 * arguments from the guest stack, record what they saw in the shared g_fakes and pop the stack as
 * a callee would. prompts_world_reset comes first, because it clears those records and the answers
 * in them; prompts_pad_player or prompts_stick_world then adds the state a test needs.
 * prompts_call puts a body on a new CPU and returns that CPU, so a test can check its registers,
 * stack and x87 state.
 */
#include "prompts_fixture.hpp"

#include <cstdio>
#include <cstring>

#include "pellum/cvar.hpp"
#include "tarn/config/settings_store.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dinput.h"
#include "tarn/native/overrides.h"
#include "tarn/native/player_input.h"
#include "tarn/native/prompt_glyphs.h"
#include "tarn/native/thunks.h"
#include "vexmill/x87_ops.h"

namespace ziz::host {

namespace {

using namespace tarn::native;

Fakes g_fakes;

// On entry ESP points at the return address, so the two arguments lie at +4 and +8. A correct
// return pops 12 bytes, the address and both arguments; the wrong mode pops 8 and leaves ESP four
// bytes low.
void fake_reader(VexmCpu* cpu) {
  std::uint32_t esp = cpu->gpr[VEXM_ESP];
  g_fakes.reader_ecx = cpu->gpr[VEXM_ECX];
  g_fakes.reader_args[0] = guest_read32(esp + 4);
  g_fakes.reader_args[1] = guest_read32(esp + 8);
  cpu->gpr[VEXM_EAX] = 0xA55E7;
  cpu->gpr[VEXM_ESP] += g_fakes.reader_pops_wrong ? 8 : 12;
}

void fake_input_object(VexmCpu* cpu) {
  cpu->gpr[VEXM_EAX] = kInputObject;
  cpu->gpr[VEXM_ESP] += 4;
}

void fake_slot_method(VexmCpu* cpu) {
  g_fakes.slot_arg = guest_read32(cpu->gpr[VEXM_ESP] + 4);
  cpu->gpr[VEXM_EAX] = g_fakes.slot_answer;
  cpu->gpr[VEXM_ESP] += 8;
}

void fake_value(VexmCpu* cpu) {
  g_fakes.value_ecx = cpu->gpr[VEXM_ECX];
  g_fakes.value_arg = guest_read32(cpu->gpr[VEXM_ESP] + 4);
  // The answer goes back on the x87 stack. Without the push the caller finds that stack as it left
  // it, which stands for a function that returned no value.
  if (g_fakes.value_answers) vexm_x87_push(&cpu->x87, g_fakes.raw);
  cpu->gpr[VEXM_ESP] += 8;
}

// The sum exists so that the three registrations run as one static initializer; its value is not
// read.
[[maybe_unused]] const int g_registered = x86_register_override("Brum2.exe", 0x00564B70, fake_reader) +
                                          x86_register_override("Brum2.exe", 0x00551ED0, fake_input_object) +
                                          x86_register_override("Brum2.exe", 0x00629630, fake_value);

const tarn_keycap_art kArt{0, 0, 0.1f, 0.1f, 10, 1};

}  // namespace

Fakes& fakes() { return g_fakes; }

const tarn_keycap_art* any_art(const std::uint16_t*, std::uint32_t) { return &kArt; }

const tarn_keycap_art* no_art(const std::uint16_t*, std::uint32_t) { return nullptr; }

void prompts_world_reset() {
  players_world_reset();
  prompt_glyphs_reset_for_test(1);
  keycap_label_art_set_for_test(nullptr);
  g_fakes = Fakes{};
  g_fakes.value_answers = true;
  // The records are cleared on every reset, but the stub code is placed once per process.
  static bool stubs = false;
  if (stubs) return;
  stubs = true;
  Asm(0x006281F0).mov_eax(kStubName).ret_n(8).place();
  Asm(0x006294B0).mov_eax(kStubRow).ret_n(16).place();
  Asm(0x00629BF0).mov_eax(kStubLookup).ret().place();
  // The label address is loaded when the stub runs, so a test changes the label by writing
  // kLabelCell.
  Asm(0x00619E30).bytes({0xA1}).imm32(kLabelCell).ret().place();  // mov eax, [label]; ret
  Asm(0x0061A4C0).mov_eax(kStubResolve).ret().place();
}

void prompts_pad_player() {
  for (unsigned c = 0; c < 16; ++c) construct_controller(c);
  game_enumerates();
  own_test_pad(0);
  keyboard_read();
  keyboard_read();
  tarn::input::player_input_note_gamepad_activity(0);
}

void prompts_stick_world() {
  static std::uint32_t method = 0;
  if (!method) method = x86_native_callback(fake_slot_method, "prompts", "slot_method", nullptr);
  guest_write32(kInputObject, kVtable);
  // Offset 60 is entry 15 of a table of 4-byte pointers.
  guest_write32(kVtable + 60, method);
  guest_write32(kPlayerId, 5);
  guest_write32(brum2_address(0x00A6AC04), 1);
  construct_controller(4 + 2);
  g_fakes.slot_answer = 2;
  guest_write32(kFlags, 0);
}

VexmCpu prompts_call(void (*body)(VexmCpu*), std::uint32_t ecx, std::initializer_list<std::uint32_t> args,
                     std::uint32_t ret) {
  VexmCpu cpu = fresh_cpu();
  // Pushing from last to first leaves the first argument next to the return address, at ESP + 4 on
  // entry.
  for (const std::uint32_t* a = args.end(); a != args.begin();) push(cpu, *--a);
  push(cpu, ret);
  cpu.gpr[VEXM_ECX] = ecx;
  // A marker, so a test can tell that a body left EAX alone.
  cpu.gpr[VEXM_EAX] = 0xEEEE;
  body(&cpu);
  return cpu;
}

std::uint32_t prompts_popped(const VexmCpu& cpu, std::size_t args) {
  // Rebuilds ESP as it was on entry. With two arguments that is 12 below the fresh ESP, so a body
  // that pops everything gives 12.
  return cpu.gpr[VEXM_ESP] - (fresh_cpu().gpr[VEXM_ESP] - 4 * static_cast<std::uint32_t>(args + 1));
}

VexmCpu prompts_resolve(std::uint32_t index, float scale, float stored) {
  std::uint32_t scale_bits, stored_bits;
  std::memcpy(&scale_bits, &scale, 4);
  std::memcpy(&stored_bits, &stored, 4);
  // The mask keeps the write inside 32 values: index 32 seeds value 0, while the body still
  // receives 32.
  guest_write32(kValues + 4 * (index & 31), stored_bits);
  return prompts_call(resolve_action, 0, {kFlags, kValues, index, 77, kPlayerId, scale_bits});
}

}  // namespace ziz::host
