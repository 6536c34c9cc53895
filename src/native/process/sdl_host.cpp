/*
 * Prepares SDL for the host: its log output is redirected first, so that messages from the later
 * steps already reach the log, then touch-to-mouse conversion is turned off and video is started
 * if a window is wanted. Setup returns 1 on success and 0 on failure.
 */
#include <SDL3/SDL.h>

#include "pellum/log.h"
#include "tarn/log.h"
#include "tarn/native/startup.h"

namespace tarn::native {
namespace {

PellumLogLevel level_of(SDL_LogPriority priority) {
  switch (priority) {
    case SDL_LOG_PRIORITY_INFO: return PELLUM_LOG_INFO;
    case SDL_LOG_PRIORITY_WARN: return PELLUM_LOG_WARN;
    case SDL_LOG_PRIORITY_ERROR:
    case SDL_LOG_PRIORITY_CRITICAL: return PELLUM_LOG_ERROR;
    // Verbose, debug and any unlisted priority end up as debug.
    default: return PELLUM_LOG_DEBUG;
  }
}

}  // namespace

// SDL's own messages become lines on channel "sdl".
void route(void*, int, SDL_LogPriority priority, const char* message) {
  pellum_log(level_of(priority), "sdl", "%s", message);
}

int sdl_host_setup(int window) {
  SDL_SetLogOutputFunction(route, nullptr);
  if (!SDL_SetHint("SDL_TOUCH_MOUSE_EVENTS", "0")) {
    tarn_log_error("zizivorazu: could not disable SDL touch-to-mouse events: %s\n", SDL_GetError());
    return 0;
  }
  if (window && !SDL_InitSubSystem(SDL_INIT_VIDEO)) {
    tarn_log_error("zizivorazu: SDL video would not start: %s\n", SDL_GetError());
    return 0;
  }
  return 1;
}

}  // namespace tarn::native
