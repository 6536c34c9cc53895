// Gamepads as the DirectInput devices see them. This build has no pad
// inventory yet: nothing is connected, every lookup answers -1, and a pad
// read writes the neutral DIJOYSTATE2. The virtual pad's tick and the
// players' notes are the places the keyboard read already calls.
#include <cstring>

#include "pellum/cvar.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dinput.h"

namespace tarn::native {

namespace {

// Writes a joystick state at rest into guest memory and judges whether a given state shows input.
// The device's range goes through dinput_pad_fill_state to joystick_write_neutral, and
// joystick_active derives the same centre from the same range. A neutral state therefore reads as
// inactive as long as both get one range with min no greater than max. The pad lookups hold no
// state and give fixed answers.
constexpr std::uint32_t kJoyState2 = 176;

std::int32_t state_word(std::uint32_t state, std::uint32_t at) {
  return static_cast<std::int32_t>(guest_read32(state + at));
}

}  // namespace

void dinput_pad_refresh() {}
std::uint32_t dinput_pad_generation() { return 0; }
int dinput_pad_count() { return 0; }
int dinput_pad_for_guid(const std::uint8_t*) { return -1; }
int dinput_pad_for_joystick_id(std::uint32_t) { return -1; }
int dinput_pad_for_persistent_id(const char*) { return -1; }
const char* dinput_pad_name(int) { return nullptr; }
const char* dinput_pad_persistent_id(int) { return nullptr; }
int dinput_pad_button_count(int) { return 0; }
int dinput_pad_instance_guid(int, std::uint8_t*) { return 0; }
int dinput_pad_product_guid(int, std::uint8_t*) { return 0; }

int joystick_write_neutral(std::uint32_t state, std::uint32_t size, std::int32_t min, std::int32_t max) {
  guest_fill_bytes(state, 0, size);
  if (size < kJoyState2) return 0;
  // The difference is taken in 64 bits because a wide range overflows 32: -1000 to 1000 centres on
  // 0, and 0 to 65535 on 32767.
  auto centre = static_cast<std::int32_t>(min + (static_cast<std::int64_t>(max) - min) / 2);
  for (std::uint32_t i = 0; i < 8; ++i) guest_write32(state + 4 * i, static_cast<std::uint32_t>(centre));
  // All ones is a centred POV hat; the zero left by the fill would mean pointing north.
  for (std::uint32_t i = 0; i < 4; ++i) guest_write32(state + 32 + 4 * i, 0xFFFFFFFFu);
  return 1;
}

void dinput_pad_fill_state(DInputDevice* device, std::uint32_t state, std::uint32_t size) {
  if (!joystick_write_neutral(state, size, device->range_min, device->range_max)) {
    tarn_log_error("DINPUT8: a %u-byte joystick state is smaller than the 176 bytes DIJOYSTATE2 needs for axes, POVs "
                   "and buttons. Nothing is written.\n",
                   size);
  }
}

// In 64 bits: the game may set any i32 range, and max - min overflows i32.
int joystick_active(std::uint32_t state, std::uint32_t size, std::int32_t min, std::int32_t max) {
  // The buttons start at byte 48, so a state this short has none to read.
  if (size <= 48) return 0;
  std::int64_t span = static_cast<std::int64_t>(max) - min;
  // A tenth of the span on each side counts as rest: with -1000 to 1000, 200 is still idle and 201
  // is active.
  std::int64_t centre = min + span / 2, tolerance = span / 10;
  for (std::uint32_t at = 0; at <= 20; at += 4) {
    std::int64_t v = state_word(state, at);
    if (v < centre - tolerance || v > centre + tolerance) return 1;
  }
  if (guest_read32(state + 32) != 0xFFFFFFFFu) return 1;
  // At most 32 button bytes are scanned, even in a longer state; a shorter one ends the scan
  // early.
  std::uint32_t end = size < 80 ? size : 80;
  for (std::uint32_t at = 48; at < end; ++at) {
    // DirectInput marks a held button with the high bit of its byte.
    if (*static_cast<const std::uint8_t*>(guest_host_ptr(state + at)) & 0x80) return 1;
  }
  return 0;
}

void dinput_pad_virtual_tick(unsigned long) {}

void dinput_pad_virtual_from_env() {
  const char* want = pellum_cvar_text("virtual_pad");
  if (!want || !*want || std::strcmp(want, "0") == 0) return;
  tarn_log_error("DINPUT8: virtual_pad=%s asks for the virtual pad, which is not part of this build; no pad was "
                 "attached.\n",
                 want);
}

void dinput_pad_report() {
  tarn_log_info("  gamepads: NONE connected and none ever was -- either nothing is plugged in, or SDL's gamepad "
                "subsystem never came up (that is reported by name when it happens)\n");
}

void player_input_note_keyboard_state(std::uint32_t, std::uint32_t) {}
void player_input_note_gamepad_activity(int) {}
void player_input_note_gamepad_state(int, std::uint32_t, std::uint32_t) {}

}  // namespace tarn::native
