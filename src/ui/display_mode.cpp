// The game's display mode: the seed of its Resolution registry value before
// it boots, its title display state moved to a new resolution, and the check
// after its display-settings load that it read the configured mode.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest_internal.hpp"
#include "tarn/config/settings_store.h"
#include "tarn/log.h"
#include "tarn/native/advapi32.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"
#include "tarn/native/overrides.h"
#include "tarn/native/player_input.h"
#include "tarn/ui/guest_ui.h"
#include "tarn/ui/presentation.h"

namespace tarn::presentation {

namespace {

using native::detail::guest_load;
using native::detail::guest_store;

constexpr char kExe[] = "Brum2.exe";

// The title display state, as offsets from the executable's mapped base.
constexpr std::uint32_t kTitleWidth = 0x609FFC, kTitleHeight = 0x60A000;
// The title object starts with a pointer to its type, which tells whether it is really there. It
// keeps its own copies of width and height beside the two globals, and both pairs must stay equal.
constexpr std::uint32_t kTitleSingleton = 0x60A138, kTitleType = 0x2A3A9C, kTitleBytes = 100;
constexpr std::uint32_t kAspect = 0x10, kHorizontal = 0x14, kWidthCopy = 0x20, kHeightCopy = 0x24;
constexpr std::uint32_t kVertical[2] = {0x40, 0x44};

// The display-settings load and the game's own registry reader.
constexpr std::uint32_t kLoadVa = 0x00619770, kContextVa = 0x00616A70, kReaderVa = 0x00616E10;
constexpr std::uint32_t kContextRoot = 0x2A3A64, kContextKey = 0x2A3A80, kContextKeyAlt = 0x2A3A70;
constexpr std::uint32_t kContextKeySwitch = 0x2F3C2D, kContextBytes = 120;
constexpr std::uint32_t kReaderName = 0x2A4DCC, kReaderDefault = 0x2A4E40, kReaderBuffer = 0x668D9C;
// Includes the terminating zero, so a mode of nine characters fits and one of ten is refused.
constexpr std::uint32_t kRetailModeCapacity = 10;

// Fills the optional message buffer and passes result through, so a caller can report and return
// in one statement. With a null err or a size of zero or less, just the result is given.
int say(char* err, int err_size, int result, const char* format, auto... args) {
  if (err && err_size > 0) std::snprintf(err, static_cast<std::size_t>(err_size), format, args...);
  return result;
}

bool positive_finite(float f) { return std::isfinite(f) && f > 0.0f; }

bool registry_mode(char* buffer, int size) {
  return native::advapi32_host_get_string(kDisplayKey, kDisplayValue, buffer, size) != 0;
}

// Ends the process, so code after a failed check may rely on the condition.
[[noreturn]] void refuse(const char* reason, const char* expected, const char* got) {
  tarn_log_error("DISPLAY RUNTIME: REFUSED: %s; expected '%s', got '%s'.", reason, expected, got);
  std::abort();
}

}  // namespace

// Returns 1 only when the registry was written. Zero covers a mode that cannot be formatted, a
// failed write and a value that needed no change, so callers follow up with
// display_mode_seed_is_current to tell success from failure.
int display_mode_seed_publish() {
  const config::Settings* s = config::settings_store();
  char mode[32], current[32];
  if (!display_mode_seed_format(s->width, s->height, mode, sizeof mode)) return 0;
  bool have = registry_mode(current, sizeof current);
  // A missing value is passed as null, which keeps it distinct from one that is present but empty.
  if (display_mode_seed_plan(have ? current : nullptr, s->width, s->height, mode, sizeof mode)) {
    if (!native::advapi32_host_set_string(kDisplayKey, kDisplayValue, mode)) return 0;
    display_mode_seed_note(s->width, s->height);
    return 1;
  }
  display_mode_seed_note(s->width, s->height);
  return 0;
}

// Reads the registry back and compares the text exactly, independent of what publishing reported.
int display_mode_seed_is_current() {
  const config::Settings* s = config::settings_store();
  char mode[32], current[32];
  return display_mode_seed_format(s->width, s->height, mode, sizeof mode) && registry_mode(current, sizeof current) &&
         std::strcmp(current, mode) == 0;
}

void display_mode_seed_boot() {
  config::Settings* s = config::settings_store();
  std::uint32_t display_w = 0, display_h = 0;
  if (display_pixel_size(&display_w, &display_h)) {
    // The width is derived from the configured height and the display, and stored in the settings
    // before publishing, so the registry and the later check on the settings load use the same
    // number. If the display size is unknown, the configured width stays.
    s->width = resolution_settings_width(s->height, display_w, display_h);
  }
  int published = display_mode_seed_publish();
  if (display_mode_seed_is_current()) {
    tarn_log_error(
        "DISPLAY SEED: %s video %ux%u against retail Display\\Resolution; the runtime settings-load bridge "
        "will verify the parsed value.",
        published ? "published" : "no change needed for", s->width, s->height);
  } else {
    // A refusal here is only logged; the settings-load override is where a mismatch ends the
    // process.
    tarn_log_error(
        "DISPLAY SEED: REFUSED video %ux%u; retail Display\\Resolution does not contain the configured "
        "mode.",
        s->width, s->height);
  }
}

// Makes all its checks before the first write, so a failure returns 0 with the guest's state
// unchanged. Success returns 1, and err receives a message either way.
int display_mode_runtime_apply(std::uint32_t width, std::uint32_t height, char* err, int err_size) {
  if (!width || !height) return say(err, err_size, 0, "title display dimensions must be non-zero");
  std::uint32_t base = x86_module_base(kExe);
  if (!base) return say(err, err_size, 0, "Brum2.exe mapping is unavailable");
  std::uint32_t globals = base + kTitleWidth, title = base + kTitleSingleton;
  // The two globals are adjacent: 0x60A000 + 4 - 0x609FFC is 8 bytes, covering both in one check.
  if (!guest_memory_is_writable(globals, kTitleHeight + 4 - kTitleWidth)) {
    return say(err, err_size, 0, "title display globals are unavailable");
  }
  if (!guest_memory_is_writable(title, kTitleBytes))
    return say(err, err_size, 0, "title display singleton is unavailable");
  if (guest_read32(title) != base + kTitleType) {
    return say(err, err_size, 0, "title display singleton has an unexpected type");
  }
  std::uint32_t old_w = guest_read32(base + kTitleWidth), old_h = guest_read32(base + kTitleHeight);
  // Zero or differing sizes mean the state is not initialised or not laid out as expected. The old
  // height also feeds the ratio below, where zero would wipe out the vertical scales.
  if (!old_w || !old_h || guest_read32(title + kWidthCopy) != old_w || guest_read32(title + kHeightCopy) != old_h) {
    return say(err, err_size, 0, "title display dimensions disagree");
  }
  float aspect = guest_load<float>(title + kAspect), horizontal = guest_load<float>(title + kHorizontal);
  float vertical[2] = {guest_load<float>(title + kVertical[0]), guest_load<float>(title + kVertical[1])};
  // The old aspect is a divisor, and a zero, infinite or NaN scale would carry over into the new
  // values.
  if (!positive_finite(aspect) || !positive_finite(horizontal) || !positive_finite(vertical[0]) ||
      !positive_finite(vertical[1])) {
    return say(err, err_size, 0, "title display aspect or pixel scales are invalid");
  }
  // From 640x480 to 1280x720 this ratio is 0.667 and the aspect goes from 1.333 to 1.778. The
  // horizontal scale then grows by 1.333, the new aspect over the old, and both vertical scales
  // shrink to 0.667 of their value.
  float h_ratio = static_cast<float>(old_h) / static_cast<float>(height);
  float new_aspect = static_cast<float>(width) / static_cast<float>(height);
  guest_write32(base + kTitleWidth, width);
  guest_write32(base + kTitleHeight, height);
  guest_write32(title + kWidthCopy, width);
  guest_write32(title + kHeightCopy, height);
  guest_store(title + kAspect, new_aspect);
  guest_store(title + kHorizontal, horizontal / aspect * new_aspect);
  for (int i = 0; i < 2; ++i) guest_store(title + kVertical[i], vertical[i] * h_ratio);
  return say(err, err_size, 1, "title display state is now %ux%u (aspect %.6g)", width, height,
             static_cast<double>(new_aspect));
}

// Runs the game's own load first, because it can write first-run defaults over the seeded value.
// The mode is then published again and read through the game's registry reader, and the process
// ends unless the text matches.
void tarn_override_display_settings_load(VexmCpu* cpu) {
  x86_guest_body(cpu, kExe, kLoadVa);
  const config::Settings* s = config::settings_store();
  char mode[32] = "";
  if (!display_mode_seed_format(s->width, s->height, mode, sizeof mode) || std::strlen(mode) >= kRetailModeCapacity) {
    refuse("configured mode exceeds the retail string capacity", mode, "");
  }
  display_mode_seed_publish();
  // The result of publishing is not tested, since 0 also means that nothing had to change.
  if (!display_mode_seed_is_current())
    refuse("configured mode could not be republished after first-run defaults", mode, "");
  std::uint32_t base = x86_module_base(kExe);
  if (!base) refuse("Brum2.exe mapping is unavailable", mode, "");
  // Ask the game itself, on a copy of the CPU, with its registry context in
  // free stack space below ESP.
  VexmCpu call = *cpu;
  // The context takes the 120 bytes under the current stack pointer; with ESP at 0x1000 it starts
  // at 0xF88. The copied CPU's ESP is set to that start, so whatever the calls push lands below
  // the context and does not overwrite it.
  std::uint32_t context = cpu->gpr[VEXM_ESP] - kContextBytes;
  guest_fill_bytes(context, 0, kContextBytes);
  call.gpr[VEXM_ESP] = context;
  // Starts at 1 so that an unreadable switch selects kContextKey; the alternative key needs a byte
  // actually read as 0.
  std::uint8_t key_switch = 1;
  guest_memory_try_read(base + kContextKeySwitch, &key_switch, 1);
  std::uint32_t key = base + (key_switch == 0 ? kContextKeyAlt : kContextKey);
  // The 8 matches two four-byte arguments, as the 16 below matches four. The constructor hands its
  // object back in EAX, so any other value means the call did not do what was expected.
  VexmCpu built =
      x86_guest_thiscall_copy(call, native::brum2_address(kContextVa), context, {base + kContextRoot, key}, 8);
  if (built.gpr[VEXM_EAX] != context) refuse("retail registry context constructor returned another object", mode, "");
  x86_guest_thiscall_copy(call, native::brum2_address(kReaderVa), context,
                          {base + kReaderName, base + kReaderDefault, base + kReaderBuffer, kRetailModeCapacity}, 16);
  // One byte longer than the read and zero-filled, so ten characters without a terminator still
  // form a valid string.
  char got[kRetailModeCapacity + 1] = "";
  guest_memory_try_read(base + kReaderBuffer, got, kRetailModeCapacity);
  if (std::strcmp(got, mode) != 0) refuse("retail Resolution reader did not produce the configured mode", mode, got);
  tarn_log_error("DISPLAY RUNTIME: retail settings resolved configured mode %s after first-run/default initialization.",
                 mode);
}

int tarn_display_mode_runtime_register_override() {
  return x86_register_override(kExe, kLoadVa, tarn_override_display_settings_load);
}

namespace {
// Registers the override during static initialisation, before main runs.
[[maybe_unused]] const int g_registered = tarn_display_mode_runtime_register_override();
// In the host the boot blackout times itself by the guest's clock.
[[maybe_unused]] const bool g_blackout_clock = (boot_blackout_set_clock(native::guest_clock_now_s), true);
}  // namespace

}  // namespace tarn::presentation
