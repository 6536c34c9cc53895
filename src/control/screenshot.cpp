// The capture machine the frame end steps while a screenshot is pending, and
// the /screenshot route.
#include <cstdio>
#include <cstdlib>

#include "control_internal.h"
#include "tarn/control/control.h"
#include "tarn/gpu/gpu.h"

namespace tarn::native {

// Steps one capture across repeated calls: the first requests a frame, later ones return 0 until
// its result arrives, and then the pixels become a PNG and 1 is returned. A set pending flag marks
// a request in flight; success, failure and abandoning each clear it and discard the capture. The
// finished PNG stays in the shared state until route_shot takes it for its reply.
int control_screenshot_poll(ControlScreenshot* shot, char* why, int size) {
  if (!shot) {
    std::snprintf(why, size, "the screenshot state owner is missing");
    return -1;
  }
  if (!shot->pending) {
    if (!gpu_capture_request(why, size)) return -1;
    shot->pending = 1;
    return 0;
  }
  const std::uint8_t* pixels = nullptr;
  std::uint32_t w = 0, h = 0;
  int r = gpu_capture_result(&pixels, &w, &h, why, size);
  if (r == 0) return 0;
  shot->pending = 0;
  if (r < 0) {
    gpu_capture_discard();
    return -1;
  }
  // Frees an earlier PNG that was not taken; after a take the pointer is null and this does
  // nothing.
  std::free(shot->png);
  shot->png = control_png_from_bgra(pixels, w, h, &shot->png_size);
  // Comes after the encode, which still reads the capture's pixels.
  gpu_capture_discard();
  if (!shot->png) {
    shot->png_size = 0;
    std::snprintf(why, size, "PNG encode of the bounded %ux%u capture failed", w, h);
    return -1;
  }
  shot->width = w;
  shot->height = h;
  return 1;
}

// Leaves a finished PNG in place.
void control_screenshot_abandon(ControlScreenshot* shot) {
  if (shot && shot->pending) {
    gpu_capture_discard();
    shot->pending = 0;
  }
}

const std::uint8_t* control_screenshot_png(const ControlScreenshot* shot, std::size_t* size) {
  if (size) *size = shot ? shot->png_size : 0;
  return shot ? shot->png : nullptr;
}

// Hands the buffer to the caller; clearing the pointer keeps the next capture from freeing it
// mid-send. Neither argument may be null.
std::uint8_t* control_screenshot_take(ControlScreenshot* shot, std::size_t* size) {
  std::uint8_t* png = shot->png;
  *size = shot->png_size;
  shot->png = nullptr;
  shot->png_size = 0;
  return png;
}

void route_shot(ControlReply* reply) {
  char why[192] = {};
  int r = control_command_shot(why, sizeof why);
  if (control_answer_command(reply, r,
                             "the renderer did not complete a capturable frame within 10s.\nThe run is "
                             "stuck, still loading, or not presenting -- ask /status for its frame "
                             "count.\n",
                             why))
    return;
  // Only the next screenshot, posted from this same thread, would replace
  // it; the reply owns it from here until it is sent.
  std::size_t size = 0;
  std::uint8_t* png = control_screenshot_take(control_screenshot_state(), &size);
  control_reply_owned(reply, 200, "OK", "image/png", png, size);
}

}  // namespace tarn::native
