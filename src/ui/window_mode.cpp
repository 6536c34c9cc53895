// The window mode of the player settings: a centred window at the settings'
// size, desktop fullscreen without a frame, or an exclusive mode of the
// window's display at exactly that size.
#include <SDL3/SDL_error.h>
#include <SDL3/SDL_stdinc.h>
#include <SDL3/SDL_video.h>

#include <cstdio>

#include "tarn/config/settings.h"
#include "tarn/ui/presentation.h"

namespace tarn::presentation {

namespace {

using config::WindowMode;

// Set after an apply has gone through completely; a later one that fails does not clear it.
int g_owns_geometry = 0;

// 1, or 0 with "<step> failed: <SDL's reason>" in err.
int step(bool ok, const char* name, char* err, int err_size) {
  // The calls have already run when ok arrives. Callers join them with &&, which stops at the
  // first failure, so SDL's error text still belongs to that call.
  if (ok) return 1;
  if (err && err_size > 0)
    std::snprintf(err, static_cast<std::size_t>(err_size), "%s failed: %s", name, SDL_GetError());
  return 0;
}

// Returns 0 so that a failing caller can write its message and return in one statement.
int say(char* err, int err_size, const char* format, auto... args) {
  if (err && err_size > 0) std::snprintf(err, static_cast<std::size_t>(err_size), format, args...);
  return 0;
}

// The highest refresh rate among the display's modes of exactly w x h (the
// first of equal rates); false when it has none.
bool exclusive_mode(SDL_Window* window, std::uint32_t w, std::uint32_t h, SDL_DisplayMode* out) {
  int count = 0;
  SDL_DisplayMode** modes = SDL_GetFullscreenDisplayModes(SDL_GetDisplayForWindow(window), &count);
  const SDL_DisplayMode* best = nullptr;
  // SDL returns null when it cannot list the modes; the loop is then skipped and the result is
  // false.
  for (int i = 0; modes && i < count; ++i) {
    const SDL_DisplayMode* m = modes[i];
    if (static_cast<std::uint32_t>(m->w) != w || static_cast<std::uint32_t>(m->h) != h) continue;
    // Strictly greater, so the earlier of two equal rates stays.
    if (!best || m->refresh_rate > best->refresh_rate) best = m;
  }
  // best points into the memory that SDL_free releases, so the mode is copied out first.
  if (best) *out = *best;
  SDL_free(modes);
  return best != nullptr;
}

int enter_fullscreen(SDL_Window* window, const char* name, char* err, int err_size) {
  return step(SDL_SetWindowBordered(window, false) && SDL_SetWindowResizable(window, false) &&
                  SDL_SetWindowFullscreen(window, true),
              name, err, err_size);
}

}  // namespace

// Returns 1 with a summary in err, such as a mode name followed by 1280x720, or 0 with the reason,
// so text in err alone does not mean failure. Steps done before a failing one are not undone.
int window_settings_apply(SDL_Window* window, const config::Settings* settings, char* err, int err_size) {
  if (!window || !settings) return say(err, err_size, "window and settings are required");
  const std::uint32_t w = settings->width, h = settings->height;
  switch (settings->window_mode) {
    case WindowMode::windowed:
      // Fullscreen is left first, because size, frame and position are meant for the ordinary
      // window. The size comes before the position, as centring depends on it. The first failing
      // step skips the rest.
      if (!step(SDL_SetWindowFullscreen(window, false), "leaving fullscreen", err, err_size) ||
          !step(SDL_SetWindowFullscreenMode(window, nullptr), "clearing the exclusive display mode", err, err_size) ||
          !step(SDL_SetWindowBordered(window, true) && SDL_SetWindowResizable(window, true),
                "restoring the window frame", err, err_size) ||
          !step(SDL_SetWindowSize(window, static_cast<int>(w), static_cast<int>(h)), "setting the windowed resolution",
                err, err_size) ||
          !step(SDL_SetWindowPosition(window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED), "centring the window",
                err, err_size)) {
        return 0;
      }
      break;
    case WindowMode::borderless:
      // A null mode makes SDL use the desktop's own mode, so width and height appear in the
      // summary but do not size the window.
      if (!step(SDL_SetWindowFullscreenMode(window, nullptr), "selecting desktop fullscreen", err, err_size) ||
          !enter_fullscreen(window, "entering borderless fullscreen", err, err_size)) {
        return 0;
      }
      break;
    case WindowMode::fullscreen: {
      SDL_DisplayMode mode;
      if (!exclusive_mode(window, w, h, &mode)) return say(err, err_size, "display has no %ux%u exclusive mode", w, h);
      // The mode is chosen before fullscreen is entered, so the window does not pass through
      // desktop fullscreen on the way.
      if (!step(SDL_SetWindowFullscreenMode(window, &mode), "entering exclusive fullscreen", err, err_size) ||
          !enter_fullscreen(window, "entering exclusive fullscreen", err, err_size)) {
        return 0;
      }
      break;
    }
    default:
      return say(err, err_size, "unknown window mode %d", static_cast<int>(settings->window_mode));
  }
  // Window changes can be asynchronous in SDL. This waits for them, so that ownership is claimed
  // and success returned only once they have settled.
  if (!step(SDL_SyncWindow(window), "synchronising window", err, err_size)) return 0;
  g_owns_geometry = 1;
  say(err, err_size, "%s %ux%u", config::window_mode_name(settings->window_mode), w, h);
  return 1;
}

int window_settings_owns_geometry() { return g_owns_geometry; }

void window_settings_reset_for_test() { g_owns_geometry = 0; }

}  // namespace tarn::presentation
