// The tutorial dialog's text: at its one call site, for a player on a pad,
// the game's controller asset text replaces the PC text the lookup would
// give. The asset reader runs on a frame of its own and must leave the
// stack where it found it.
#include <cstdlib>

#include "prompt_internal.hpp"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/modules.h"
#include "tarn/native/overrides.h"
#include "tarn/native/player_input.h"
#include "tarn/native/prompt_glyphs.h"
#include "tarn/native/win32_body.hpp"

namespace tarn::native {

namespace {

constexpr std::uint32_t kLookupVa = 0x00629BF0, kReaderVa = 0x00564B70, kCallSiteVa = 0x005EC066;
constexpr std::uint32_t kAssetName = 0x00685CBC, kAssetTable = 0x00681968;

unsigned long g_asset = 0, g_pc = 0, g_unrelated = 0;

}  // namespace

int dialog_prompts_use_asset_text(int uses_gamepad, std::uint32_t return_address) {
  std::uint32_t site = brum2_address(kCallSiteVa);
  return uses_gamepad && site && return_address == site;
}

void tarn_override_00629bf0(VexmCpu* cpu) {
  std::uint32_t slot = cpu->gpr[VEXM_ESP], ret = win32::return_address(cpu);
  X86Module* exe = x86_module_for(ret);
  std::uint32_t site = brum2_address(kCallSiteVa);
  if (!site || !exe || x86_module_base(exe->name) != x86_module_base("Brum2.exe") || ret != site) {
    ++g_unrelated;
    x86_guest_body(cpu, "Brum2.exe", kLookupVa);
    return;
  }
  if (!dialog_prompts_use_asset_text(tarn::input::player_input_uses_gamepad(0), ret)) {
    ++g_pc;
    x86_guest_body(cpu, "Brum2.exe", kLookupVa);
    return;
  }
  // The reader's frame below the return-address slot; it returns to the
  // host, which then returns for the lookup.
  VexmCpu call = *cpu;
  call.gpr[VEXM_ECX] = slot + 28;
  call.gpr[VEXM_ESP] = slot - 12;
  guest_write32(slot - 12, kHostReturnSentinel);
  guest_write32(slot - 8, brum2_address(kAssetName));
  guest_write32(slot - 4, brum2_address(kAssetTable));
  x86_dispatch(&call, brum2_address(kReaderVa));
  if (call.gpr[VEXM_ESP] != slot) {
    tarn_log_error("DIALOG-PROMPTS: asset text reader returned with ESP 0x%08x, expected 0x%08x; refusing a corrupted "
                   "guest stack.\n",
                   call.gpr[VEXM_ESP], slot);
    std::abort();
  }
  std::uint32_t eax = call.gpr[VEXM_EAX];
  *cpu = call;
  cpu->gpr[VEXM_EAX] = eax;
  cpu->gpr[VEXM_ESP] = slot + 4;
  ++g_asset;
}

void dialog_prompts_report() {
  tarn_log_info("  Tutorial dialog text: %lu controller asset, %lu PC override, %lu unrelated localization lookup(s)\n",
                g_asset, g_pc, g_unrelated);
}

void prompts::dialog_prompts_reset() { g_asset = g_pc = g_unrelated = 0; }

namespace {
[[maybe_unused]] const int g_registered = x86_register_override("Brum2.exe", kLookupVa, tarn_override_00629bf0);
}  // namespace

}  // namespace tarn::native
