// The routes that play the game and the host's UI: game keys, the synthetic
// pad, touch contacts, session pad assignments, host-UI keys and clicks, the
// list of touch controls and the input probe.
#include <SDL3/SDL_events.h>
#include <SDL3/SDL_keyboard.h>
#include <SDL3/SDL_timer.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control_internal.h"
#include "tarn/control/control.h"
#include "tarn/gpu/gpu.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/touch_layout.h"
#include "tarn/native/touch_runtime.h"

namespace tarn::native {
namespace {

// Turns control-channel queries into input for the running game and answers each one in plain
// text. The key, pad, touch and assignment routes check their query first and answer 400 before
// anything reaches the guest, then hand the values to a control_command_ call.
// control_answer_command looks at that call's result: when it returns true the route stops at
// once, otherwise the route writes its own 200. The two host-UI routes skip the guest and push SDL
// events straight into the host's queue. The input and controls routes only read, and what they
// report is gathered through the same command step.
constexpr double kHoldMax = 600;
// The gameplay controls with every HUD region beside them.
constexpr std::uint64_t kVisualMax = 32;

// What /controls reports, taken on the guest thread that owns the touch
// runtime while the server thread waits.
struct ControlsSnapshot {
  // Only the entries below count are filled by a snapshot; the rest of the array is left
  // uninitialised, so readers must stop at count.
  tarn::input::TouchVisual visuals[kVisualMax];
  std::uint64_t count = 0;
  // has_viewport and has_skip say whether viewport and skip were really filled. Test them before
  // using either rectangle.
  bool has_viewport = false, has_skip = false, active = false, overlay_visible = false;
  tarn::presentation::LayoutViewport viewport;
  tarn::presentation::Rect skip;
  int skip_held = 0;
};

// Shown in the key route's reply when no hold was given. The command itself still receives 0, not
// this number.
constexpr double kDefaultHold = 0.3;

// Read while the reply is being built, so the number is the frame count after the command came
// back, not the one at which the request arrived.
unsigned long frame() { return static_cast<unsigned long>(gpu_frames_presented()); }

// The text goes through "%s", so a percent sign in a usage message is printed as it stands and
// never read as a format.
void bad_request(ControlReply* reply, const char* text) { control_reply_text(reply, 400, "Bad Request", "%s", text); }

// hold (absent: 0) as a finite number of seconds 0..600; a 400 otherwise.
bool read_hold(ControlReply* reply, const char* query, double* hold) {
  char text[16] = {};
  *hold = 0;
  // A missing hold is not an error: the caller gets true and 0. A hold that is present but
  // malformed, such as "0.3s", gets a 400 here, and the caller must return without replying again.
  if (!control_query_arg(query, "hold", text, sizeof text)) return true;
  if (finite_number(text, 0, kHoldMax, hold)) return true;
  control_reply_text(reply, 400, "Bad Request", "hold=%s is not a number of seconds from 0 to 600\n", text);
  return false;
}

// refusal is used as the format itself and must hold exactly one %s, which takes SDL's error text.
// On false the 503 has already been written, so the caller only returns.
bool push(SDL_Event* event, ControlReply* reply, const char* refusal) {
  if (SDL_PushEvent(event)) return true;
  control_reply_text(reply, 503, "Service Unavailable", refusal, SDL_GetError());
  return false;
}

}  // namespace

// Accepts text only if all of it is one number within lo..hi, both ends included. On failure *out
// is left untouched, which lets a caller preset a default.
int finite_number(const char* text, double lo, double hi, double* out) {
  if (!text || !*text) return 0;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  // strtod stops at the first character it can't use, so *end must be the terminator: "5x" fails.
  // It also parses "nan" and "inf", and since NaN compares false with both bounds, isfinite has to
  // reject it.
  if (end == text || *end || !std::isfinite(v) || v < lo || v > hi) return 0;
  *out = v;
  return 1;
}

void control_route_key(ControlReply* reply, const char* query) {
  char name[32] = {};
  if (!control_query_arg(query, "name", name, sizeof name) || !name[0]) {
    bad_request(reply, "no key named. Use /key?name=Return[&hold=0.3].\nNames are SDL scancode names: Return, Escape, "
                      "Up, Down,\nLeft, Right, Space, A, 1, F1 ...\n");
    return;
  }
  double hold = 0;
  // Zero goes on to the command when hold is absent; read_hold has already replied if it returns
  // false.
  if (!read_hold(reply, query, &hold)) return;
  char why[192] = {};
  int r = control_command_key(name, hold, why, sizeof why);
  if (control_answer_command(
          reply, r,
          "the guest did not poll its keyboard within 5s, so the key was NOT pressed.\nThat is a statement about the "
          "RUN, not about this channel: the game is stuck, still loading, or has not reached its input loop.\n",
          why))
    return;
  control_reply_text(reply, 200, "OK", "pressed \"%s\" for %.2fs at frame %lu\n", name,
                     hold > 0 ? hold : kDefaultHold, frame());
}

void control_route_pad(ControlReply* reply, const char* query) {
  char name[32] = {};
  // button is tried first and axis only when button is missing or empty, so a query with both uses
  // the button. Either way the result lands in name, and the command is given no other sign of
  // which kind was asked for.
  if ((!control_query_arg(query, "button", name, sizeof name) || !name[0]) &&
      (!control_query_arg(query, "axis", name, sizeof name) || !name[0])) {
    bad_request(reply, "no button or axis named.\n  /pad?button=a[&hold=0.3]\n  /pad?axis=leftx&value=-1[&hold=0.5]\n"
                      "Buttons: a b x y back start leftstick rightstick leftshoulder rightshoulder\nD-pad: up down "
                      "left right, held like a button\nAxes: leftx lefty rightx righty lefttrigger righttrigger, "
                      "value -1..1\n");
    return;
  }
  char value_text[16] = {};
  // Full deflection or a full press unless value says otherwise. finite_number writes only on
  // success, so the default survives when value is absent.
  double value = 1;
  if (control_query_arg(query, "value", value_text, sizeof value_text) &&
      !finite_number(value_text, -1, 1, &value)) {
    control_reply_text(reply, 400, "Bad Request", "value=%s is not from -1 to 1\n", value_text);
    return;
  }
  double hold = 0;
  if (!read_hold(reply, query, &hold)) return;
  char why[192] = {};
  int r = control_command_pad(name, value, hold, why, sizeof why);
  if (control_answer_command(reply, r, "the guest did not poll within 5s, so the pad was NOT set.\n", why)) return;
  // why is also printed on success here, so the command's own description of what it set reaches
  // the client.
  control_reply_text(reply, 200, "OK", "pad \"%s\" set at frame %lu -- %s\n", name, frame(), why);
}

void control_route_touch(ControlReply* reply, const char* query) {
  // The original text is kept beside the parsed numbers so that replies echo the position just as
  // the client wrote it.
  char xs[16] = {}, ys[16] = {};
  if (!control_query_arg(query, "x", xs, sizeof xs) || !control_query_arg(query, "y", ys, sizeof ys)) {
    bad_request(reply, "no contact position.\n  /touch?x=0.5&y=0.9[&phase=down|motion|up|cancel]\nx and y are "
                      "fractions of the window, 0..1. The default is a whole tap: press then release.\n");
    return;
  }
  double x = 0, y = 0;
  if (!finite_number(xs, 0, 1, &x) || !finite_number(ys, 0, 1, &y)) {
    control_reply_text(reply, 400, "Bad Request", "x=%s y=%s is outside the window; both are fractions of it, 0..1\n",
                       xs, ys);
    return;
  }
  char why[192] = {};
  char phase_text[16] = {};
  if (control_query_arg(query, "phase", phase_text, sizeof phase_text)) {
    // The index is the phase code passed to control_command_touch, so the order matters: down is
    // 0, motion 1, up 2, cancel 3. The tap below uses 0 and 2 directly.
    static constexpr const char* kPhases[] = {"down", "motion", "up", "cancel"};
    int phase = -1;
    for (int i = 0; i < 4; ++i) {
      if (std::strcmp(phase_text, kPhases[i]) == 0) phase = i;
    }
    if (phase < 0) {
      control_reply_text(reply, 400, "Bad Request", "no such phase \"%s\"; use down, motion, up or cancel\n",
                         phase_text);
      return;
    }
    // One phase per request. A client that sends down must send up or cancel itself, which is what
    // makes drags and long presses possible.
    int r = control_command_touch(x, y, phase, why, sizeof why);
    if (control_answer_command(reply, r, "the guest did not pump within 5s, so the contact was NOT delivered\n",
                               why))
      return;
    control_reply_text(reply, 200, "OK", "%s at %s,%s, frame %lu -- %s\n", phase_text, xs, ys, frame(), why);
    return;
  }
  // Without a phase the route performs a whole tap as two commands. The release is sent only after
  // the press has been accepted, so a failed press leaves nothing to lift.
  int r = control_command_touch(x, y, 0, why, sizeof why);
  if (control_answer_command(reply, r, "the guest did not pump within 5s, so the press was NOT delivered\n", why))
    return;
  r = control_command_touch(x, y, 2, why, sizeof why);
  // Checked by hand instead of through control_answer_command, because a failure here is no longer
  // "nothing happened": the press has landed. The 409 tells the client that the contact is still
  // down, with a negative r meaning the guest stopped pumping and any other value explained by
  // why.
  if (r == 1) {
    control_reply_text(reply, 200, "OK", "tapped %s,%s at frame %lu -- press and release routed\n", xs, ys, frame());
    return;
  }
  control_reply_text(reply, 409, "Conflict",
                     "the press was routed but the RELEASE was not, so a finger is still down: %s\n",
                     r < 0 ? "the guest stopped pumping" : why);
}

void control_route_assignment(ControlReply* reply, const char* query) {
  char text[8] = {};
  int player = 0;
  if (!control_query_arg(query, "player", text, sizeof text) || !bounded_number(text, 1, 4, &player)) {
    bad_request(reply, "use /assignment?player=1..4&pad=N or &clear=1\n");
    return;
  }
  int clear = 0;
  // Any nonzero integer clears. clear=0 or text that isn't a number counts as not clearing, and
  // the route then demands a pad.
  bool clearing = control_query_arg(query, "clear", text, sizeof text) &&
                  bounded_number(text, -2147483647 - 1, 2147483647, &clear) && clear != 0;
  int pad = -1;
  // Clearing wins over pad: with both given, pad is not even parsed.
  if (!clearing && (!control_query_arg(query, "pad", text, sizeof text) || !bounded_number(text, 0, 7, &pad))) {
    control_reply_text(reply, 400, "Bad Request", "name a live pad with &pad=0..%d, or &clear=1\n", 7);
    return;
  }
  char why[192] = {};
  // Players are 1..4 in the query but 0..3 in the command, and pad -1 means no pad. player=2&pad=0
  // becomes (1, 0), and player=2&clear=1 becomes (1, -1).
  int r = control_command_assignment(static_cast<std::uint32_t>(player - 1), clearing ? -1 : pad, why, sizeof why);
  if (control_answer_command(reply, r, "the guest did not poll within 5s, so the assignment was NOT applied\n",
                             why))
    return;
  control_reply_text(reply, 200, "OK", "player %d: %s\n", player, why);
}

void control_ui_key_route(ControlReply* reply, const char* query) {
  char name[32] = {};
  if (!control_query_arg(query, "name", name, sizeof name) || !name[0]) {
    bad_request(reply, "no key named. Use /ui/key?name=F2.\nNames are SDL key names: F2, Tab, Return, Escape,\nUp, "
                      "Down, Left, Right, Space ...\n");
    return;
  }
  // These are SDL key names, looked up as keycodes, whereas the game's key route takes scancode
  // names.
  SDL_Keycode key = SDL_GetKeyFromName(name);
  if (key == SDLK_UNKNOWN) {
    control_reply_text(reply, 400, "Bad Request", "SDL does not know a key named \"%s\".\n", name);
    return;
  }
  Uint64 t = SDL_GetTicksNS();
  SDL_Event event;
  SDL_zero(event);
  event.key.type = SDL_EVENT_KEY_DOWN;
  event.key.timestamp = t;
  event.key.key = key;
  // The scancode is derived from the keycode, and the same call fills in the modifiers needed to
  // type that key on the current layout.
  event.key.scancode = SDL_GetScancodeFromKey(key, &event.key.mod);
  event.key.down = true;
  if (!push(&event, reply, "SDL refused the press: %s\n")) return;
  // SDL_PushEvent copies the event, so the same struct can be turned into the release. Only type,
  // time and down change, which keeps key, scancode and modifiers matched between the two; the
  // extra nanosecond keeps them in order.
  event.key.type = SDL_EVENT_KEY_UP;
  event.key.timestamp = t + 1;
  event.key.down = false;
  if (!push(&event, reply, "the press was delivered but SDL refused the release: %s\n")) return;
  control_reply_text(reply, 200, "OK", "pushed host \"%s\" (down and up) at frame %lu\n", name, frame());
}

void control_ui_click_route(ControlReply* reply, const char* query) {
  char xs[16] = {}, ys[16] = {};
  double x = 0, y = 0;
  // The bounds are far wider than any window and serve to reject text that isn't a finite number.
  // A point outside the window is still pushed.
  if (!control_query_arg(query, "x", xs, sizeof xs) || !control_query_arg(query, "y", ys, sizeof ys) ||
      !finite_number(xs, -1e9, 1e9, &x) || !finite_number(ys, -1e9, 1e9, &y)) {
    bad_request(reply, "no point given. Use /ui/click?x=279&y=97.\nCoordinates are window pixels, the same frame a "
                      "/screenshot is in.\n");
    return;
  }
  Uint64 t = SDL_GetTicksNS();
  SDL_Event event;
  SDL_zero(event);
  // The pointer is moved before the press, as a real mouse would do, so that UI which tracks hover
  // from motion events sees the right spot when the button goes down.
  event.motion.type = SDL_EVENT_MOUSE_MOTION;
  event.motion.timestamp = t;
  event.motion.x = static_cast<float>(x);
  event.motion.y = static_cast<float>(y);
  if (!push(&event, reply, "SDL refused the pointer move: %s\n")) return;
  // SDL_Event is a union, so it's cleared before switching from motion to button fields; otherwise
  // bytes of the motion event would show through in fields not set here.
  SDL_zero(event);
  event.button.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
  event.button.timestamp = t + 1;
  event.button.button = SDL_BUTTON_LEFT;
  event.button.down = true;
  event.button.clicks = 1;
  event.button.x = static_cast<float>(x);
  event.button.y = static_cast<float>(y);
  if (!push(&event, reply, "SDL refused the press: %s\n")) return;
  // Position, button and click count carry over from the press. The three events are stamped t,
  // t+1 and t+2.
  event.button.type = SDL_EVENT_MOUSE_BUTTON_UP;
  event.button.timestamp = t + 2;
  event.button.down = false;
  if (!push(&event, reply, "the press was delivered but SDL refused the release: %s\n")) return;
  control_reply_text(reply, 200, "OK", "clicked host (%.0f, %.0f) at frame %lu\n", x, y, frame());
}

void route_input(ControlReply* reply, const char* query) {
  char text[16] = {};
  std::uint32_t controller = 0;
  if (control_query_arg(query, "controller", text, sizeof text)) {
    controller = static_cast<std::uint32_t>(std::strtol(text, nullptr, 10));
  }
  const char* report = nullptr;
  std::size_t length = 0;
  char why[192] = {};
  int r = control_command_input(controller, &report, &length, why, sizeof why);
  if (control_answer_command(reply, r,
                             "the guest did not reach an input poll within 10s, so its binding table was not "
                             "read.\nThat is a statement about the RUN: it is stuck, still loading, or has not "
                             "reached its input loop.\n",
                             why))
    return;
  // Sent by length rather than as a format, so percent signs in the report need no care.
  control_reply_bytes(reply, 200, "OK", "text/plain; charset=utf-8", report, length);
}

static void take_controls(void* context) {
  ControlsSnapshot& next = *static_cast<ControlsSnapshot*>(context);
  // The clamp keeps count within the array even if the runtime returns a number larger than the
  // capacity it was given.
  next.count = std::min(kVisualMax, tarn::input::touch_runtime_visuals(next.visuals, kVisualMax));
  next.has_viewport = tarn::input::touch_runtime_viewport(&next.viewport) != 0;
  next.has_skip = tarn::input::touch_runtime_skip_button(&next.skip, &next.skip_held) != 0;
  next.active = tarn::input::touch_runtime_active() != 0;
  next.overlay_visible = tarn::input::touch_runtime_overlay_visible() != 0;
}

void control_route_controls(ControlReply* reply, const char*) {
  ControlsSnapshot now;
  // take_controls is handed over as a callback with the snapshot as its context. now is read only
  // once the command has succeeded.
  if (control_answer_command(
          reply, control_command_guest_read(take_controls, &now),
          "the guest did not reach an input poll within 10s, so the controls were not read\n", ""))
    return;
  // The answers are tried in order: published controls, then the Skip button, then an explanation
  // of why nothing is drawn. When controls exist, a Skip button is not mentioned.
  if (now.count > 0) {
    char text[2048];
    std::size_t at = 0;
    auto add = [&](const char* format, auto... args) {
      if (at >= sizeof text - 1) return;
      int n = std::snprintf(text + at, sizeof text - at, format, args...);
      // snprintf returns the length it wanted, not what it wrote, so at is clamped to the last
      // byte. With at=2040 and a 30-character line, 7 characters fit, at becomes 2047 rather than
      // 2070, and later calls return at once. A long list is cut short, never overrun.
      if (n > 0) at = std::min(sizeof text - 1, at + static_cast<std::size_t>(n));
    };
    if (now.has_viewport) {
      add("viewport %gx%g\n", static_cast<double>(now.viewport.width), static_cast<double>(now.viewport.height));
    }
    for (std::uint64_t i = 0; i < now.count && at < sizeof text - 1; ++i) {
      const tarn::input::TouchVisual& v = now.visuals[i];
      // Edges are turned into a position and a size: left 10, top 20, right 110, bottom 70 prints
      // "10,20 100x50".
      add("%u %s %g,%g %gx%g %s", v.zone, v.stick == 1 ? "stick" : "button", static_cast<double>(v.left),
          static_cast<double>(v.top), static_cast<double>(v.right - v.left), static_cast<double>(v.bottom - v.top),
          tarn::input::touch_runtime_action_name(static_cast<int>(v.action)));
      if (v.stick == 1) {
        add(" deflect %.3f,%.3f", static_cast<double>(v.deflection_x), static_cast<double>(v.deflection_y));
      }
      add("\n");
    }
    control_reply_bytes(reply, 200, "OK", "text/plain; charset=utf-8", text, at);
    return;
  }
  if (now.has_skip) {
    const tarn::presentation::Rect& skip = now.skip;
    control_reply_text(reply, 200, "OK", "skip button %g,%g %gx%g%s\n", static_cast<double>(skip.left),
                       static_cast<double>(skip.top), static_cast<double>(skip.right - skip.left),
                       static_cast<double>(skip.bottom - skip.top), now.skip_held ? " held" : "");
    return;
  }
  // Prints the separate conditions behind an empty overlay, so the client can tell touch play
  // being off from an overlay that is visible but has no zones.
  control_reply_text(
      reply, 200, "OK",
      "the overlay is drawing no control at this moment.\n  touch play: %s\n  gameplay controls: %s\n  overlay: "
      "%s\nGameplay draws its controls and every other screen the menu pad, both only in touch play; a cinematic "
      "draws only its Skip button.\n",
      now.active ? "ACTIVE" : "NOT active",
      tarn_gameplay_control_name(tarn_gameplay_control_state(guest_clock_now_s())),
      now.overlay_visible ? "visible, but it published no zone" : "NOT visible");
}

}  // namespace tarn::native
