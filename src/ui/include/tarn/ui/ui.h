// What the renderer uses of the overlay and presentation: the overlay's
// drawing over each finished frame, the aspect-fit rectangle every consumer
// of window coordinates shares, and the boot blackout.
#pragma once

#include <SDL3/SDL_gpu.h>
#include <SDL3/SDL_video.h>

#include <cstdint>

namespace tarn::presentation {

struct AspectRect {
  std::uint32_t x, y, width, height;
};

// The largest rectangle of aspect_w : aspect_h inside width x height,
// centred (margins halved and rounded down). 0 for a zero size, a null
// rectangle, or a fit that would be empty or larger than the area.
int aspect_fit(std::uint32_t width, std::uint32_t height, std::uint32_t aspect_w, std::uint32_t aspect_h,
               AspectRect* out);

// 1 while the boot blackout presents black frames; read once per frame end.
int boot_blackout_active();
// Called after each blacked-out frame.
void boot_blackout_frame_presented();

// The primary display's desktop mode in physical pixels; 0 when SDL video
// is not up or the mode cannot be read.
int display_pixel_size(std::uint32_t* width, std::uint32_t* height);
// The size the display-mode seed last published; 0 when none.
std::uint32_t display_mode_seed_width();
std::uint32_t display_mode_seed_height();
// Records a published size. Nothing in this build publishes one, so only
// tests call it.
void display_mode_seed_note(std::uint32_t width, std::uint32_t height);

}  // namespace tarn::presentation

namespace tarn::ui {

// Draws the overlay into target over the finished frame, in passes of its
// own recorded into cmd after the frame's pass has ended. window is null
// when headless.
void ui_render(SDL_GPUDevice* device, SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* target, std::uint32_t width,
               std::uint32_t height, SDL_Window* window);
// Releases the overlay's GPU objects if it made any.
void ui_gpu_shutdown();
// 1 while the settings overlay is visible (then every keyboard read is
// neutral); this build has no overlay, so 0 unless a test says otherwise.
int ui_captures_input();
// Tests: what ui_captures_input answers (-1: the overlay's own answer).
void ui_captures_input_set_for_test(int answer);

// "<directory>/<name>" in a static buffer that the next call overwrites
// (cut to 4095 bytes); the directory is TARN_UI_RESOURCE_DIR when set and not
// empty, else the one the build filled. A null name is the empty name.
char* ui_resource_path(const char* name);

}  // namespace tarn::ui
