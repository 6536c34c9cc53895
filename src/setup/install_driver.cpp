// Start-up's installation step: the remembered installation, else the setup
// screen until the player's pick is accepted, exported as GAME_PC_DIR.
#include <SDL3/SDL_timer.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "driver_internal.hpp"
#include "picker_internal.hpp"
#include "tarn/config.h"
#include "tarn/log.h"
#include "tarn/setup/install.h"
#include "tarn/setup/view.h"
#include "tarn/ui/ui.h"
#include "tarn/ui/window_icon.hpp"

namespace tarn::native {

namespace detail {

// Returned by reference so that an observer can be installed by assignment; while it is empty,
// render_frame skips it.
SetupFrameObserver& setup_frame_observer() {
  static SetupFrameObserver observer;
  return observer;
}

setup_ui::Config install_setup_config() {
  setup_ui::Config c;
  c.title = "Brum Saga II";
  c.message = "Choose your PC installation of Brum Saga II.";
  c.hint = "Brum2.exe, the folder that holds it, or a ZIP containing exactly one Brum2.exe.";
  c.footer = "Unofficial native port. No game files are included; use your own legally obtained copy.";
  // The empty file name lets one file or folder of any name fill the row; the validator decides
  // whether it is usable.
  c.files = {{"install", "", "PC installation"}};
  // A ZIP can still be picked: it fills the single row like any other file, and the validator
  // resolves it.
  c.archive_allowed = false;
  c.adopt_in_place = true;
  c.choose_label = "Choose installation";
  c.accepted_message = "Installation accepted.";
  return c;
}

// Read afresh on each progress call, so a change takes effect at once; 0 draws on every call.
int& setup_progress_interval_ms() {
  static int interval = 50;
  return interval;
}

}  // namespace detail

namespace {

constexpr unsigned kPathBytes = 4096;

setup_ui::ViewOptions view_options(SDL_Surface* icon) {
  setup_ui::ViewOptions o;
  o.title = "Brum Saga II setup";
  o.width = 960;
  o.height = 540;
  o.resizable = true;
  o.font_path = tarn::ui::ui_resource_path("LatoLatin-Regular.ttf");
  o.display_scale = 0;
  o.icon = icon;
  o.offscreen = false;
  return o;
}

void render_frame(setup_ui::View& view, const setup_ui::Session& session) {
  view.frame();
  if (const detail::SetupFrameObserver& observe = detail::setup_frame_observer()) observe(view, session);
}

// What a ZIP's unpacking redraws: the bar, at most once an interval. Its
// frames leave the queued requests for the loop and cannot validate again,
// since the validation they run inside is under way.
struct Screen {
  setup_ui::View& view;
  setup_ui::Session& session;
  Uint64 last_frame_ns;
};

// Called during validation with the Screen as user. A total of 0 shows an empty bar instead of
// dividing by zero; 25 of 100 sets 0.25.
void draw_progress(std::uint64_t done, std::uint64_t total, void* user) {
  Screen& s = *static_cast<Screen*>(user);
  s.session.set_progress(total ? double(done) / double(total) : 0.0);
  const Uint64 now = SDL_GetTicksNS();
  // The interval is turned from milliseconds into nanoseconds: 50 becomes 50,000,000. Progress was
  // stored above, so a skipped frame loses nothing and the next one shows the latest value.
  if (now - s.last_frame_ns < Uint64(detail::setup_progress_interval_ms()) * 1'000'000) return;
  render_frame(s.view, s.session);
  // The clock is read again after drawing, so that slow frames do not use up the interval and
  // leave the unpacking no time between them.
  s.last_frame_ns = SDL_GetTicksNS();
}

std::string refuse(std::string why) {
  tarn_log_error("install setup: %s\n", why.c_str());
  return why;
}

// The returned function keeps a reference to result, which must outlive the session that holds the
// validator.
setup_ui::Validator validator(std::string& result) {
  return [&result](const std::vector<setup_ui::StagedFile>& staged) -> std::string {
    // A refused pick must not leave the directory of an earlier one behind.
    result.clear();
    if (staged.size() != 1) return refuse("Choose one Brum2.exe, folder or ZIP.");
    char directory[kPathBytes], error[512];
    if (install_picker_resolve_selection(staged[0].path.c_str(), nullptr, directory, sizeof directory, error,
                                         sizeof error)) {
      result = directory;
      return {};
    }
    // An empty text would mean acceptance, so a failure without a reason gets a general sentence.
    return refuse(*error ? error : "That is not a usable Brum Saga II install.");
  };
}

void browse(setup_ui::Session& session) {
  char picked[kPathBytes];
  const int chosen = install_picker_browse(picked, sizeof picked);
  if (chosen < 0) tarn_log_error("install setup: the file dialog failed: %s\n", detail::dialog_state().error);
  // Without a pick the function leaves before reset(), so the earlier selection and its message
  // stay.
  if (chosen != 1) return;
  // The new pick replaces the old one instead of being added to it.
  session.reset();
  std::string error;
  if (session.add_selected({picked}, error) == 0) {
    tarn_log_error("install setup: %s\n", error.c_str());
    session.set_message(error);
  }
}

enum class Asked { chosen, nothing, unavailable };

// The order of the locals matters: result outlives the session whose validator writes to it, and
// session and icon outlive the view that uses them.
Asked ask(std::string& directory) {
  std::string result;
  setup_ui::Session session(detail::install_setup_config(), {}, validator(result));
  tarn::ui::WindowIcon icon;
  setup_ui::View view(session, view_options(icon.surface()));
  if (!view.open()) {
    tarn_log_error("install setup: the setup screen could not open: %s\n", view.last_error().c_str());
    return Asked::unavailable;
  }
  Screen screen{view, session, SDL_GetTicksNS()};
  install_picker_set_progress(draw_progress, &screen);
  // Declared after screen and so destroyed before it: on every way out the picker drops its
  // pointer to screen while that still exists.
  struct Unhook {
    ~Unhook() { install_picker_set_progress(nullptr, nullptr); }
  } unhook;
  for (;;) {
    const Uint64 started = SDL_GetTicksNS();
    if (!view.running()) {
      view.close();
      return Asked::nothing;
    }
    for (setup_ui::Request r : view.poll()) {
      // finish() does not leave the loop; the rest of this turn still runs, and the running() test
      // at the top ends it.
      if (r == setup_ui::Request::quit) view.finish();
      if (r == setup_ui::Request::browse) browse(session);
      // start: validation runs by itself once the pick is complete.
    }
    // May block for as long as a ZIP takes to unpack; draw_progress keeps the window drawn
    // meanwhile.
    session.validate_if_ready();
    // Clears what the unpacking left in the bar, whether the pick was accepted or refused.
    session.set_progress(0);
    if (session.status() == setup_ui::Status::accepted) {
      // One last frame, so that the accepted state is drawn before the window closes.
      render_frame(view, session);
      view.close();
      directory = result;
      return Asked::chosen;
    }
    render_frame(view, session);
    screen.last_frame_ns = SDL_GetTicksNS();
    // Presenting paces the loop only where vsync blocks; elsewhere (refused,
    // or a display without one) the frame is slept out.
    const Uint64 spent = SDL_GetTicksNS() - started;
    if (spent < detail::kSetupFrameNs) SDL_DelayNS(detail::kSetupFrameNs - spent);
  }
}

}  // namespace

// Returns 0 when start-up may go on, 1 when the player left without choosing and 2 on a failure. A
// directory that is already given, or a disallowed screen, leaves everything as it is.
int install_setup_resolve_env(int ui_allowed, int install_dir_given) {
  const char* given = tarn::config::config_override_get(tarn::config::GAME_PC_DIR);
  if (install_dir_given || !ui_allowed || (given && *given)) return 0;
  char saved[kPathBytes];
  std::string directory;
  // A remembered directory is used without opening the screen.
  if (install_picker_saved_directory(saved, sizeof saved)) {
    directory = saved;
  } else {
    const Asked asked = ask(directory);
    if (asked != Asked::chosen) {
      tarn_log_error("zizivorazu: no PC installation was selected; exiting.\n");
      // A screen that could not open is a failure, not the player's choice.
      return asked == Asked::nothing ? 1 : 2;
    }
    // Reached only with a directory the validator accepted, so a refused pick is never remembered.
    install_picker_remember_directory(directory.c_str());
  }
  if (tarn::config::config_override_set(tarn::config::GAME_PC_DIR, directory.c_str(), 1) != 0) {
    tarn_log_error("zizivorazu: could not set the selected installation: %s\n", std::strerror(errno));
    return 2;
  }
  return 0;
}

}  // namespace tarn::native
