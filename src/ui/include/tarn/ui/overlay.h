// The host's overlay: one document context drawn over every presented frame
// that has something to show (the settings window, touch controls, touch
// menu, Skip button, revive prompt, autosave notice), the window's events
// routed to it, and its teardown with the GPU device. Main thread only.
#pragma once

#include <SDL3/SDL_events.h>
#include <SDL3/SDL_gpu.h>
#include <SDL3/SDL_video.h>

#include <cstdint>

class OzbTextureRenderInterface;

namespace tarn::ui {

// Draws the overlay into target (the window's swapchain format, width by
// height) in a pass of its own on command_buffer, keeping what is there;
// returns without touching the command buffer when nothing is to be drawn
// or any handle is null. The document layer is made at the first frame that
// has something to draw.
void ui_render(SDL_GPUDevice* device, SDL_GPUCommandBuffer* command_buffer, SDL_GPUTexture* target, std::uint32_t width,
               std::uint32_t height, SDL_Window* window);
// 1 when the overlay took the event (it then goes nowhere else), 0 when the
// caller handles it. F2 toggles the settings overlay at any time; while it
// is shown every event is taken.
int ui_handle_event(SDL_Event* event);
// Releases everything the overlay made on the GPU device; nothing when it
// was not made. The next frame that has something to draw makes it anew.
void ui_gpu_shutdown();
// The render interface, null while the overlay is not made.
OzbTextureRenderInterface* ozb_texture_interface();

}  // namespace tarn::ui
