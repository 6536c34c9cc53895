// How the game's picture reaches the window: the aspect-fit rectangle every
// consumer of window coordinates shares, the window mode of the player
// settings, the resolution ladder, the text of the game's display-mode
// registry value, and the boot blackout. Everything runs on the guest thread.
#pragma once

#include <SDL3/SDL_video.h>

#include <cstddef>
#include <cstdint>

namespace tarn::config {
struct Settings;
}  // namespace tarn::config

namespace tarn::presentation {

struct AspectRect {
  std::uint32_t x, y, width, height;
};

// The largest rectangle of aspect_w : aspect_h inside width x height,
// centred (margins halved and rounded down). 0 for a zero size, a null
// rectangle, or a fit that would be empty or larger than the area.
int aspect_fit(std::uint32_t width, std::uint32_t height, std::uint32_t aspect_w, std::uint32_t aspect_h,
               AspectRect* out);

// --- boot blackout ---------------------------------------------------------
inline constexpr std::uint64_t kBlackoutFrames = 5000;
inline constexpr double kBlackoutSeconds = 30.0;

// Arms once (a second arm while armed changes nothing); kind names the boot.
void boot_blackout_arm(const char* kind);
// Lifts an armed blackout; a null or empty reason reads "disarmed".
void boot_blackout_disarm(const char* reason);
// 1 while armed and under both limits; past either it lifts itself and
// answers 0. Read once per frame end.
int boot_blackout_active();
// Called after each blacked-out frame.
void boot_blackout_frame_presented();
// The one report line into buffer.
void boot_blackout_report(char* buffer, std::size_t size);
// The report line logged as the exit reports print it.
void boot_blackout_log_report();
// The seconds the blackout times itself by. The host installs the guest
// clock; with none, time stands still.
void boot_blackout_set_clock(double (*now_s)());
// Tests: back to never armed, nothing counted.
void boot_blackout_reset_for_test();

// --- display and resolution ladder -----------------------------------------
// The primary display's desktop mode in physical pixels (each side times
// the pixel density, rounded); 0 when SDL video is not up or the mode
// cannot be read.
int display_pixel_size(std::uint32_t* width, std::uint32_t* height);
// The even width of the display's aspect for height (16:9 when a display
// side is 0); 0 for height 0.
std::uint32_t resolution_width_for(std::uint32_t height, std::uint32_t display_w, std::uint32_t display_h);
// resolution_width_for kept inside the widths the settings file accepts, for
// every width that goes into the settings.
std::uint32_t resolution_settings_width(std::uint32_t height, std::uint32_t display_w, std::uint32_t display_h);
// 720 -> 1080 -> 1440 -> 2160 -> 720; a step the display (when its height is
// known, nonzero) is too short for, and any height off the ladder, give 720.
std::uint32_t resolution_next_height(std::uint32_t height, std::uint32_t display_h);
// "%up" into buffer; its length, or 0 and an empty buffer when it does not fit.
int resolution_label(std::uint32_t height, char* buffer, std::size_t size);
// The settings' next ladder step for the primary display.
void live_resolution_select_next(config::Settings* settings);

// --- the game's display-mode registry value ---------------------------------
inline constexpr char kDisplayKey[] = "HKEY_CURRENT_USER\\Software\\Mardellion\\Brum Saga 2\\Settings\\Display";
inline constexpr char kDisplayValue[] = "Resolution";

// 1 with "%ux%u" in buffer when both sides are 1..16384 and it fits.
int display_mode_seed_format(std::uint32_t width, std::uint32_t height, char* buffer, std::size_t size);
// 1 with the formatted mode in buffer when it differs from current (or
// current is null); 0 when it is equal or cannot be formatted.
int display_mode_seed_plan(const char* current, std::uint32_t width, std::uint32_t height, char* buffer,
                           std::size_t size);
// The size last published into or found in the guest registry; 0 when none.
std::uint32_t display_mode_seed_width();
std::uint32_t display_mode_seed_height();
void display_mode_seed_note(std::uint32_t width, std::uint32_t height);

// --- window mode -------------------------------------------------------------
// Applies the settings' window mode at their size. 1 with "<mode> WxH" in
// err, or 0 with the reason; an exclusive mode the window's display lacks
// fails before anything changes.
int window_settings_apply(SDL_Window* window, const config::Settings* settings, char* err, int err_size);
// 1 once a window mode was applied: the guest's own window moves and sizes
// then change nothing.
int window_settings_owns_geometry();
// Tests: ownership back to 0.
void window_settings_reset_for_test();

}  // namespace tarn::presentation
