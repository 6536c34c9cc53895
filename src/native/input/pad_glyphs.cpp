// The game's pad control names and prompt rows, answered for a pad shown
// with Xbox glyphs: a control name becomes one glyph byte, and a prompt
// row answers from the binding of the pad its player is using. Anything
// the native answer needs and does not find runs the game's own body.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "prompt_internal.hpp"
#include "tarn/config.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dinput.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/overrides.h"
#include "tarn/native/player_input.h"
#include "tarn/native/prompt_glyphs.h"
#include "tarn/native/win32_body.hpp"

namespace tarn::native {

namespace {

// Two routines of Brum2.exe are replaced by overrides registered during static initialisation. The
// first writes a one-character string into the game's own name buffer and returns its address; the
// second walks the four entries of a binding row and returns the first one whose pad its player is
// using. Both leave registers and stack alone until they are sure of an answer, so the game's body
// can still run with the call as it came. Counters of both outcomes feed the report.
constexpr std::uint32_t kNameVa = 0x006281F0, kRowVa = 0x006294B0, kNameBuffer = 0x00A6AEC8;

unsigned long g_names = 0, g_names_deferred = 0;
unsigned long g_rows = 0, g_rows_answered = 0, g_rows_deferred = 0;
int g_probe = -1;  // the probe byte, read at the first native answer

// Takes hexadecimal or a plain character: "0x41" and "A" both give 0x41. The result is kept, 0
// meaning no probe, so the setting is read and the warning logged once until a reset.
int probe_byte() {
  if (g_probe >= 0) return g_probe;
  const char* text = tarn::config::config_override_get(tarn::config::TARN_PAD_GLYPH_PROBE);
  g_probe = 0;
  if (text && (std::strncmp(text, "0x", 2) == 0 || std::strncmp(text, "0X", 2) == 0)) {
    g_probe = static_cast<int>(std::strtoul(text + 2, nullptr, 16) & 0xFF);
  } else if (text) {
    g_probe = static_cast<unsigned char>(text[0]);
  }
  if (g_probe) {
    tarn_log_error("PAD-GLYPHS: TARN_PAD_GLYPH_PROBE -- every pad prompt will draw byte 0x%02x ('%c') instead of its "
                   "glyph. This is a diagnostic; unset it to see the real art.\n",
                   g_probe, std::isprint(g_probe) ? g_probe : '.');
  }
  return g_probe;
}

// The host pad a binding's device code names, -1 when none.
int host_pad_of_device(std::uint32_t device) {
  // Device codes 3 to 12 stand for controller slots 0 to 9, so code 5 asks for the host pad behind
  // slot 2.
  return device >= 3 && device <= 12 ? dinput8_controller_host_pad_for_slot(static_cast<int>(device - 3)) : -1;
}

}  // namespace

void tarn_override_006281f0(VexmCpu* cpu) {
  std::uint32_t device = win32::arg(cpu, 0), control = win32::arg(cpu, 1);
  std::uint8_t glyph = pad_glyph_code(control);
  int pad = host_pad_of_device(device);
  std::uint32_t buffer = brum2_address(kNameBuffer);
  bool native = glyph && pad >= 0 && prompt_glyphs_enabled() && prompt_glyph_available(glyph) &&
                dinput_pad_uses_xbox_glyphs(pad) && buffer;
  if (!native) {
    ++g_names_deferred;
    x86_guest_body(cpu, "Brum2.exe", kNameVa);
    return;
  }
  int probe = probe_byte();
  const std::uint8_t name[2] = {probe ? static_cast<std::uint8_t>(probe) : glyph, 0};
  guest_write_bytes(buffer, name, 2);
  cpu->gpr[VEXM_EAX] = buffer;
  // The override must clean the stack as the callee: 4 bytes of return address and two 4-byte
  // arguments.
  cpu->gpr[VEXM_ESP] += 12;
  ++g_names;
}

void tarn_override_006294b0(VexmCpu* cpu) {
  ++g_rows;
  std::uint32_t table = cpu->gpr[VEXM_ECX], row = win32::arg(cpu, 0);
  std::uint32_t device_out = win32::arg(cpu, 2), code_out = win32::arg(cpu, 3);
  if (row < tarn::input::kBindingRows && prompt_glyphs_enabled()) {
    for (std::uint32_t e = 0; e < 4; ++e) {
      std::uint32_t device = 0, code = 0;
      if (!tarn::input::input_bindings_read(table, row, e, &device, &code)) continue;
      int pad = host_pad_of_device(device);
      if (pad < 0 || !tarn::input::player_input_pad_is_active_source(pad)) continue;
      // Either output pointer may be null in the guest; the row still counts as answered.
      if (device_out) guest_write32(device_out, device);
      if (code_out) guest_write32(code_out, code);
      // Return address and four arguments, 4 + 16 bytes, although the second argument is not read.
      cpu->gpr[VEXM_ESP] += 20;
      ++g_rows_answered;
      return;
    }
  }
  ++g_rows_deferred;
  x86_guest_body(cpu, "Brum2.exe", kRowVa);
}

void pad_glyphs_report() {
  tarn_log_info("  Xbox prompt names: %lu glyph(s), %lu original name(s); native prompt rendering %s\n", g_names,
                g_names_deferred, prompt_glyphs_enabled() ? "enabled" : "disabled");
  tarn_log_info("  Xbox prompt rows: %lu label read(s) -- %lu answered with the row's pad binding, %lu had none and "
                "used the game's own slot order\n",
                g_rows, g_rows_answered, g_rows_deferred);
  prompt_labels_report();
}

void prompts::pad_glyphs_reset() {
  g_names = g_names_deferred = g_rows = g_rows_answered = g_rows_deferred = 0;
  g_probe = -1;
}

namespace {
// The sum has no use as a number; it lets one initialiser make both registrations.
[[maybe_unused]] const int g_registered = x86_register_override("Brum2.exe", kNameVa, tarn_override_006281f0) +
                                          x86_register_override("Brum2.exe", kRowVa, tarn_override_006294b0);
}  // namespace

}  // namespace tarn::native
