// What the renderer uses of the overlay and presentation: the overlay's
// drawing over each finished frame, and the presentation services.
#pragma once

#include <SDL3/SDL_gpu.h>
#include <SDL3/SDL_video.h>

#include <cstdint>

#include "tarn/ui/presentation.h"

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
