// The overlay's GPU side. There is no overlay in this build, so a frame gets
// nothing drawn over it and there is nothing to release.
#include "tarn/ui/ui.h"

namespace tarn::ui {

void ui_render(SDL_GPUDevice*, SDL_GPUCommandBuffer*, SDL_GPUTexture*, std::uint32_t, std::uint32_t, SDL_Window*) {}

void ui_gpu_shutdown() {}

namespace {
int g_capture_answer = -1;
}  // namespace

int ui_captures_input() { return g_capture_answer > 0 ? 1 : 0; }

void ui_captures_input_set_for_test(int answer) { g_capture_answer = answer; }

}  // namespace tarn::ui
