// A change of the game's render resolution while it runs: the back buffer,
// the title display state, the window and the settings file move together,
// or everything goes back to the previous settings.
#include <cstdio>

#include "tarn/config/settings_store.h"
#include "tarn/d3d8/d3d8_device.h"
#include "tarn/ui/guest_ui.h"
#include "tarn/ui/presentation.h"

namespace tarn::presentation {

namespace {

// The initialisers are positional: back buffer, title display, window, save, text scale.
// Reordering the fields of LiveResolutionSteps means reordering this list too.
constexpr LiveResolutionSteps kRealSteps = {d3d8::d3d8_live_resolution_apply, display_mode_runtime_apply,
                                            window_settings_apply, config::settings_store_save,
                                            native::ui_text_scale_reapply};
const LiveResolutionSteps* g_steps = &kRealSteps;
// Holds a copy of the test's table, so the caller's own need not outlive the setter.
LiveResolutionSteps g_test_steps;

// A failed step's text, or its default when it left none.
struct StepText {
  char text[256] = "";
  const char* or_default(const char* fallback) const { return text[0] ? text : fallback; }
};

// Hands back the result it is given, so a caller can write its message and return in one
// statement. A null or zero-sized buffer drops the message but not the result, and snprintf cuts a
// long text to fit.
int say(char* msg, int msg_size, int result, const char* format, auto... args) {
  if (msg && msg_size > 0) std::snprintf(msg, static_cast<std::size_t>(msg_size), format, args...);
  return result;
}

// Window, title display and back buffer back at the previous settings; the
// message says what could not be restored.
int roll_back(SDL_Window* window, config::Settings* next, const config::Settings* previous, const char* first,
              char* msg, int msg_size) {
  *next = *previous;
  StepText window_err, title_err, resize_err;
  // Each restore is tried even if an earlier one failed, so one stuck part does not leave the
  // others at the new size.
  bool window_ok = g_steps->window(window, previous, window_err.text, sizeof window_err.text);
  bool title_ok = g_steps->title_display(previous->width, previous->height, title_err.text, sizeof title_err.text);
  bool resize_ok = g_steps->resize(previous->width, previous->height, resize_err.text, sizeof resize_err.text);
  // A title display failure is reported alone, even when the window or the back buffer failed as
  // well.
  if (!title_ok) {
    return say(msg, msg_size, 0, "%s; rollback failed (%s)", first,
               title_err.or_default("title display rollback failed"));
  }
  // With both failed the message reads "first; rollback failed (window text; D3D8 text)"; with one
  // failed, its separator and the other text are empty.
  if (!window_ok || !resize_ok) {
    return say(msg, msg_size, 0, "%s; rollback failed (%s%s%s)", first,
               window_ok ? "" : window_err.or_default("window rollback failed"), !window_ok && !resize_ok ? "; " : "",
               resize_ok ? "" : resize_err.or_default("D3D8 rollback failed"));
  }
  return say(msg, msg_size, 0, "%s; previous resolution restored", first);
}

}  // namespace

int live_resolution_apply(SDL_Window* window, config::Settings* next, const config::Settings* previous, char* msg,
                          int msg_size) {
  if (!window || !next || !previous) {
    return say(msg, msg_size, 0, "window, settings and previous settings are required");
  }
  const std::uint32_t width = next->width, height = next->height;
  StepText resized;
  // The back buffer goes first, so when it fails only the settings need putting back.
  if (!g_steps->resize(width, height, resized.text, sizeof resized.text)) {
    *next = *previous;
    return say(msg, msg_size, 0, "%s", resized.text);
  }
  StepText title;
  if (!g_steps->title_display(width, height, title.text, sizeof title.text)) {
    StepText resize_err;
    // The window has not been touched yet, so this undoes the back buffer alone instead of going
    // through roll_back.
    bool resize_ok = g_steps->resize(previous->width, previous->height, resize_err.text, sizeof resize_err.text);
    *next = *previous;
    if (resize_ok) return say(msg, msg_size, 0, "%s", title.text);
    return say(msg, msg_size, 0, "%s; rollback failed (%s)", title.text, resize_err.or_default("D3D8 rollback failed"));
  }
  StepText windowed, saved;
  if (!g_steps->window(window, next, windowed.text, sizeof windowed.text)) {
    return roll_back(window, next, previous, windowed.text, msg, msg_size);
  }
  // Saving is the last step that can fail: the file is written only after back buffer, title and
  // window have taken the new size. roll_back does not save again.
  if (!g_steps->save(saved.text, sizeof saved.text))
    return roll_back(window, next, previous, saved.text, msg, msg_size);
  // Reached only on full success, and its outcome is not checked.
  g_steps->text_scale();
  return say(msg, msg_size, 1, "Saved; game renders at %ux%u now", width, height);
}

// Null brings the real steps back.
void live_resolution_set_steps_for_test(const LiveResolutionSteps* steps) {
  if (!steps) {
    g_steps = &kRealSteps;
    return;
  }
  g_test_steps = *steps;
  g_steps = &g_test_steps;
}

}  // namespace tarn::presentation
