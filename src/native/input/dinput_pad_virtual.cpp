// The virtual pad: a synthetic Xbox 360 pad attached to SDL as a virtual
// joystick with a gamepad mapping, so that it joins the pad inventory and
// reaches the game like hardware. Presses carry deadlines, and a release
// can wait until the game has read the press, so that a press shorter than
// a frame is never lost.
#include <SDL3/SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "pellum/cvar.h"
#include "tarn/log.h"
#include "tarn/native/dinput.h"
#include "tarn/native/guest_clock.h"

namespace tarn::native {

namespace {

// These counts size the name tables, the per-control state arrays and the loops over them. The
// number of axes is also what the pad declares to SDL.
constexpr int kButtons = 10, kAxes = 6;
// Seconds, used in two ways: the length of a button or d-pad press given with a hold of 0, and the
// longest a deferred release waits for a reader before it happens anyway.
constexpr double kShortHold = 0.3;

// The position in this table is the button's number in the SDL virtual joystick, the N of bN in
// the mapping string, and the index into kDiButtonOf and kSdlButtonOf. Reordering one table means
// reordering all three.
constexpr const char* kButtonNames[kButtons] = {"a",     "b",         "x",          "y",           "back",
                                                "start", "leftstick", "rightstick", "leftshoulder", "rightshoulder"};
// The DirectInput button each virtual button lands on through the mapping,
// whose read count tells whether the game has seen the press.
constexpr int kDiButtonOf[kButtons] = {0, 1, 2, 3, 6, 7, 8, 9, 4, 5};
// The SDL gamepad button each virtual button maps to.
constexpr SDL_GamepadButton kSdlButtonOf[kButtons] = {
    SDL_GAMEPAD_BUTTON_SOUTH,      SDL_GAMEPAD_BUTTON_EAST,        SDL_GAMEPAD_BUTTON_WEST,
    SDL_GAMEPAD_BUTTON_NORTH,      SDL_GAMEPAD_BUTTON_BACK,        SDL_GAMEPAD_BUTTON_START,
    SDL_GAMEPAD_BUTTON_LEFT_STICK, SDL_GAMEPAD_BUTTON_RIGHT_STICK, SDL_GAMEPAD_BUTTON_LEFT_SHOULDER,
    SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER};
// The order carries meaning: 0 to 3 are sticks with a centre, 4 and 5 are triggers with a rest at
// one end, and axis_neutral and set_axis tell them apart by index alone. The same index is the aN
// of the mapping string.
constexpr const char* kAxisNames[kAxes] = {"leftx", "lefty", "rightx", "righty", "lefttrigger", "righttrigger"};
// Virtual axis -> DirectInput axis whose read count shows the game saw it.
constexpr int kDiAxisOf[kAxes] = {0, 1, 3, 4, 2, 2};
struct HatName {
  const char* name;
  std::uint8_t bits;
};
// The bits are SDL's hat bits and match h0.1, h0.2, h0.4 and h0.8 in the mapping string. Only one
// direction is held at a time here, since a press writes the whole hat.
constexpr HatName kHats[] = {{"up", 1}, {"right", 2}, {"down", 4}, {"left", 8}};

// Everything the pad remembers between calls. Zero is the resting state of each field except the
// two frame numbers, so value initialisation gives a pad that is absent, with nothing held and
// nothing due.
struct VirtualPad {
  std::uint32_t joystick_id;
  SDL_Joystick* handle;
  char identity[64];
  // Frames at which dinput_pad_virtual_tick plugs the pad in and out. A negative value means
  // nothing is scheduled, and the tick puts -1 back before it acts, so each schedule fires once.
  int attach_frame = -1, detach_frame = -1;
  // Time on the now_s clock at which the button is let go, with 0 for no deadline. The axis and
  // hat deadlines follow the same rule.
  double button_deadline[kButtons];
  // The reader's count when the press was made. Only a difference from it matters: a count that
  // still equals the snapshot means the game has not looked since.
  std::uint64_t button_reads_at_press[kButtons];
  // Set when a release was asked for but the press was still unread. The button stays down in SDL
  // until virtual_expire sees the count move or the deadline pass.
  bool button_pending[kButtons];
  // The last raw value SDL accepted for each axis. release_axis compares it with the neutral value
  // to decide whether there is anything worth holding for a reader.
  std::int16_t axis_value[kAxes];
  double axis_deadline[kAxes];
  std::uint64_t axis_reads_at_set[kAxes];
  bool axis_pending[kAxes];
  double hat_deadline;
  std::uint64_t hat_reads_at_set;
  bool hat_pending;
  std::uint8_t hat;
  // Not all of these cover the same controls: deferred_releases counts buttons, hat and axes,
  // while deadline_releases, read_releases and straight_releases count buttons alone.
  std::uint64_t presses, axis_sets, deadline_releases, deferred_releases, read_releases, straight_releases,
      refreshes_seen, reader_views, last_press_reported;
  bool press_facts_logged;
  int probes;
};

VirtualPad g_pad{};
// Replaces the guest clock when set through dinput_pad_virtual_reset_for_test. Deadlines are made
// and checked through now_s, so both sides follow the same clock.
double (*g_now)() = nullptr;

double now_s() { return g_now ? g_now() : guest_clock_now_s(); }

// A hash of the thread id, useful only for telling whether two log lines came from the same
// thread. It is not the number the operating system shows.
unsigned long long thread_number() {
  return static_cast<unsigned long long>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

// SDL holds a value set on a virtual joystick back until the next joystick update, so a read made
// before this call still returns the old state. Every path that changes a control ends here, or in
// the plain joystick update during attach.
void update() {
  SDL_UpdateJoysticks();
  SDL_UpdateGamepads();
}

// An exact, case-sensitive match that returns -1 when nothing fits. The name must not be null, so
// callers check it or substitute an empty string first.
int index_of(const char* const* names, int n, const char* name) {
  for (int i = 0; i < n; ++i) {
    if (std::strcmp(names[i], name) == 0) return i;
  }
  return -1;
}

std::int16_t axis_neutral(int axis) { return axis >= 4 ? -32768 : 0; }

// The hold rule for buttons and the d-pad. At now = 10, a hold of -1 gives 0 (down until
// released), a hold of 0 gives 10.3, and a hold of 0.05 gives 10.05. Axes have their own rule in
// set_axis.
double deadline_of(double now, double hold) {
  if (hold < 0) return 0;
  return now + (hold == 0 ? kShortHold : hold);
}

// Takes an int rather than a bool so that the probe can pass -1 for a joystick that would not
// open.
const char* updown(int v) { return v < 0 ? "UNOPENABLE" : v ? "DOWN" : "UP"; }

// The value is recorded only after SDL takes it, so a refused set leaves axis_value describing
// what the axis still holds.
bool set_axis_raw(int axis, std::int16_t value) {
  if (!SDL_SetJoystickVirtualAxis(g_pad.handle, axis, value)) return false;
  g_pad.axis_value[axis] = value;
  return true;
}

// The order matters: the GUID exists only once the joystick is attached, the mapping needs the
// GUID, and the inventory is refreshed last, when the id, the handle and the trigger rest values
// are in place. A failure before the id is stored leaves g_pad as it was.
void virtual_attach() {
  if (!dinput_pad_subsystem_start()) {
    tarn_log_error("DINPUT-PAD: TARN_VIRTUAL_PAD is set but SDL's gamepad subsystem would not start (%s). NO pad is "
                   "attached.\n",
                   SDL_GetError());
    return;
  }
  SDL_VirtualJoystickDesc desc;
  // Clears the description and stamps it with its size, which SDL uses as the interface version.
  // It has to run before any field is filled in, or it would wipe them.
  SDL_INIT_INTERFACE(&desc);
  desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
  desc.vendor_id = 0x045E;
  desc.product_id = 0x028E;
  desc.naxes = kAxes;
  desc.nbuttons = 11;
  desc.nhats = 1;
  desc.name = "TARN Virtual Xbox 360 Pad";
  SDL_JoystickID id = SDL_AttachVirtualJoystick(&desc);
  if (!id) {
    tarn_log_error("DINPUT-PAD: TARN_VIRTUAL_PAD is set but SDL_AttachVirtualJoystick failed (%s). NO pad is attached "
                   "-- the run continues WITHOUT one rather than pretending.\n",
                   SDL_GetError());
    return;
  }
  char guid[64], mapping[600];
  SDL_GUIDToString(SDL_GetJoystickGUIDForID(id), guid, sizeof guid);
  std::size_t length = dinput_pad_virtual_mapping(guid, mapping, sizeof mapping);
  int added = SDL_AddGamepadMapping(mapping);
  tarn_log_error("DINPUT-PAD: mapping offered (%zu bytes) -> %s\n", length,
                 added == 1 ? "added" : added == 0 ? "updated existing" : SDL_GetError());
  // The id is kept even if the open below fails. The pad then exists with an id but no handle, so
  // it can still be looked up and detached, while presses are turned away for lack of a handle.
  g_pad.joystick_id = id;
  g_pad.handle = SDL_OpenJoystick(id);
  if (!g_pad.handle) {
    tarn_log_error("DINPUT-PAD: the synthetic pad attached but could NOT be opened (%s), so nothing can press its "
                   "buttons. It will enumerate and read as all-zero forever.\n",
                   SDL_GetError());
  } else {
    set_axis_raw(4, -32768);
    set_axis_raw(5, -32768);
    SDL_UpdateJoysticks();
    tarn_log_error("DINPUT-PAD: synthetic triggers set to their REST value %d (a fresh virtual axis reads 0, which SDL "
                   "reports as a trigger held half down)\n",
                   -32768);
  }
  dinput_pad_refresh();
  // SDL allocates this string and the caller frees it. It is null when no mapping applies, which
  // both the log line and SDL_free accept.
  char* in_force = SDL_GetGamepadMappingForID(id);
  tarn_log_error("DINPUT-PAD: SDL_IsGamepad=%d; the mapping IN FORCE is: %s\n", SDL_IsGamepad(id) ? 1 : 0,
                 in_force ? in_force : "(none)");
  SDL_free(in_force);
  tarn_log_error("DINPUT-PAD: attached on thread %llu\n", thread_number());
  tarn_log_error("DINPUT-PAD: TARN_VIRTUAL_PAD -- a SYNTHETIC gamepad is attached. Nothing in this run's controller "
                 "behaviour came from real hardware, and this line is here so that cannot be mistaken.\n");
}

// Each half has its own guard, so a pad that attached but never opened can still be removed. The
// handle is closed before its device goes away, and the id is zeroed before the refresh so that
// slot and identity lookups no longer match the old pad.
void virtual_detach() {
  if (g_pad.handle) SDL_CloseJoystick(g_pad.handle);
  if (g_pad.joystick_id) SDL_DetachVirtualJoystick(g_pad.joystick_id);
  g_pad.handle = nullptr;
  g_pad.joystick_id = 0;
  dinput_pad_refresh();
}

bool sdl_button(int n) { return SDL_GetJoystickButton(g_pad.handle, n); }

// The pending flag and deadline are cleared only when SDL accepts the change. After a refusal they
// stay set, so the next virtual_expire tries again. hat_centre and axis_neutralise work the same
// way.
bool button_up(int n) {
  if (!SDL_SetJoystickVirtualButton(g_pad.handle, n, false)) return false;
  g_pad.button_pending[n] = false;
  g_pad.button_deadline[n] = 0;
  return true;
}

bool hat_centre() {
  if (!SDL_SetJoystickVirtualHat(g_pad.handle, 0, SDL_HAT_CENTERED)) return false;
  g_pad.hat = 0;
  g_pad.hat_pending = false;
  g_pad.hat_deadline = 0;
  return true;
}

bool axis_neutralise(int n) {
  if (!set_axis_raw(n, axis_neutral(n))) return false;
  g_pad.axis_pending[n] = false;
  g_pad.axis_deadline[n] = 0;
  return true;
}

// Button n let go, or held for its reader when may_defer and unread.
bool release_button(int n, bool may_defer) {
  std::uint64_t reads = dinput_pad_button_read_count(kDiButtonOf[n]);
  bool down = sdl_button(n);
  // Suppose the count was 40 at the press. If it is still 40 now, the game has not seen the button
  // and the release waits; at 41 it goes through at once. A button SDL already reports as up has
  // nothing to wait for.
  if (may_defer && down && reads == g_pad.button_reads_at_press[n]) {
    g_pad.button_pending[n] = true;
    // This replaces whatever deadline the press had, so even a press held without limit ends about
    // 0.3 s after the release if nobody reads it. Asking again while it is still unread moves the
    // deadline on.
    g_pad.button_deadline[n] = now_s() + kShortHold;
    ++g_pad.deferred_releases;
    if (g_pad.deferred_releases <= 2) {
      tarn_log_error("DINPUT-PAD: holding button %d (\"%s\") for its reader; it has been read %lu time(s), %lu at the "
                     "press.\n",
                     n, kButtonNames[n], static_cast<unsigned long>(reads),
                     static_cast<unsigned long>(g_pad.button_reads_at_press[n]));
    }
    // Success here means the release was accepted, not that the button is up.
    return true;
  }
  ++g_pad.straight_releases;
  if (g_pad.straight_releases <= 2) {
    tarn_log_error("DINPUT-PAD: releasing button %d (\"%s\") straight away -- taken back %d, SDL reports it down %d, "
                   "read %lu time(s) against %lu at the press.\n",
                   n, kButtonNames[n], may_defer ? 0 : 1, down ? 1 : 0, static_cast<unsigned long>(reads),
                   static_cast<unsigned long>(g_pad.button_reads_at_press[n]));
  }
  if (!button_up(n)) return false;
  update();
  return true;
}

// There is one hat and one read count for it, so releasing any direction name lets go of whichever
// direction is held.
bool release_hat(bool may_defer) {
  if (may_defer && g_pad.hat != 0 && dinput_pad_pov_read_count() == g_pad.hat_reads_at_set) {
    g_pad.hat_pending = true;
    g_pad.hat_deadline = now_s() + kShortHold;
    ++g_pad.deferred_releases;
    return true;
  }
  if (!hat_centre()) return false;
  update();
  return true;
}

// An axis already at its neutral value is not held back, since there is no deflection for the game
// to miss. Both triggers land on the same DirectInput axis, so a read of that axis counts for
// either one.
bool release_axis(int n) {
  if (g_pad.axis_value[n] != axis_neutral(n) && dinput_pad_axis_read_count(kDiAxisOf[n]) == g_pad.axis_reads_at_set[n]) {
    g_pad.axis_pending[n] = true;
    g_pad.axis_deadline[n] = now_s() + kShortHold;
    ++g_pad.deferred_releases;
    return true;
  }
  if (!axis_neutralise(n)) return false;
  update();
  return true;
}

// Returns 1 when the release was done or deferred, and 0 for a missing pad, a null or unknown
// name, or a refusal by SDL.
int release(const char* name, bool may_defer) {
  if (!g_pad.handle || !name) return 0;
  int b = index_of(kButtonNames, kButtons, name);
  if (b >= 0) return release_button(b, may_defer);
  for (const HatName& h : kHats) {
    if (std::strcmp(h.name, name) == 0) return release_hat(may_defer);
  }
  int a = index_of(kAxisNames, kAxes, name);
  if (a >= 0) return release_axis(a);
  return 0;
}

// Runs at the start of each tick. Releases that were waiting for a reader are settled first, then
// those whose time is up. Letting a control go zeroes its deadline, so a control handled in the
// first pass is skipped in the second and is not counted twice.
void virtual_expire() {
  if (!g_pad.handle) return;
  double now = now_s();
  bool changed = false;
  for (int n = 0; n < kButtons; ++n) {
    std::uint64_t reads = dinput_pad_button_read_count(kDiButtonOf[n]);
    if (!g_pad.button_pending[n] || reads == g_pad.button_reads_at_press[n]) continue;
    ++g_pad.read_releases;
    if (g_pad.read_releases <= 2) {
      tarn_log_error("DINPUT-PAD: letting button %d (\"%s\") go -- it has now been read %lu time(s), %lu at the "
                     "press, and SDL reported it %d.\n",
                     n, kButtonNames[n], static_cast<unsigned long>(reads),
                     static_cast<unsigned long>(g_pad.button_reads_at_press[n]), sdl_button(n) ? 1 : 0);
    }
    // The compound assignment evaluates its right side every time. Writing this as changed ||
    // button_up(n) would skip the later releases once one had succeeded.
    changed |= button_up(n);
  }
  for (int n = 0; n < kAxes; ++n) {
    if (g_pad.axis_pending[n] && dinput_pad_axis_read_count(kDiAxisOf[n]) != g_pad.axis_reads_at_set[n]) {
      changed |= axis_neutralise(n);
    }
  }
  bool hat_read = g_pad.hat_pending && dinput_pad_pov_read_count() != g_pad.hat_reads_at_set;
  // The deadline ends the hat press whether or not a release is pending, because the same field
  // carries the hold given at the press and the grace time given by release_hat.
  if (hat_read || (g_pad.hat_deadline > 0 && now >= g_pad.hat_deadline)) changed |= hat_centre();
  for (int n = 0; n < kButtons; ++n) {
    // Zero means no deadline, so a button pressed with a negative hold passes by here until it is
    // released by name. An expired deadline does not look at the read count.
    if (g_pad.button_deadline[n] <= 0 || now < g_pad.button_deadline[n]) continue;
    double late = now - g_pad.button_deadline[n];
    ++g_pad.deadline_releases;
    if (g_pad.deadline_releases <= 4) {
      tarn_log_error("DINPUT-PAD: releasing button %d, %.3fs past its deadline (clear #%lu)\n", n, late,
                     static_cast<unsigned long>(g_pad.deadline_releases));
    }
    changed |= button_up(n);
  }
  for (int n = 0; n < kAxes; ++n) {
    if (g_pad.axis_deadline[n] > 0 && now >= g_pad.axis_deadline[n]) changed |= axis_neutralise(n);
  }
  // One update covers the whole batch, so releases that fall due in the same tick reach SDL's
  // readers together.
  if (changed) update();
}

// The first call with a handle says what SDL knows of the pad.
void log_press_facts() {
  if (g_pad.press_facts_logged) return;
  g_pad.press_facts_logged = true;
  tarn_log_error("DINPUT-PAD: press handle %p on thread %llu -- id %u (attached as %u), connected=%d, virtual=%d, %d "
                 "button(s), %d axis(es)\n",
                 static_cast<void*>(g_pad.handle), thread_number(),
                 static_cast<unsigned>(SDL_GetJoystickID(g_pad.handle)), static_cast<unsigned>(g_pad.joystick_id),
                 SDL_JoystickConnected(g_pad.handle) ? 1 : 0, SDL_IsJoystickVirtual(g_pad.joystick_id) ? 1 : 0,
                 SDL_GetNumJoystickButtons(g_pad.handle), SDL_GetNumJoystickAxes(g_pad.handle));
}

// The mapped gamepad button in the virtual pad's own slot, for the answer.
void gamepad_reads(int b, int slot, char* out, std::size_t size) {
  void* gp = nullptr;
  // The returned pointer is used as an SDL gamepad only when the call answers 2; any other answer
  // is reported as text.
  if (dinput_pad_handle(slot, &gp) != 2) {
    std::snprintf(out, size, "UNREADABLE -- no open gamepad for pad %d", slot);
  } else {
    std::snprintf(out, size, "%s",
                  SDL_GetGamepadButton(static_cast<SDL_Gamepad*>(gp), kSdlButtonOf[b])
                      ? "DOWN"
                      : "UP -- SDL did NOT take it through the mapping");
  }
}

// Returns 1 once SDL accepts the press, even if the readings in msg say it did not come through.
// Those readings show how far it got: first the joystick itself, then the mapped gamepad.
int press_button(int b, char* msg, std::uint32_t size, double now, double hold) {
  if (!SDL_SetJoystickVirtualButton(g_pad.handle, b, true)) {
    std::snprintf(msg, size, "SDL refused button %d (%s): %s", b, kButtonNames[b], SDL_GetError());
    return 0;
  }
  g_pad.button_deadline[b] = deadline_of(now, hold);
  g_pad.button_reads_at_press[b] = dinput_pad_button_read_count(kDiButtonOf[b]);
  // Pressing again cancels a release still waiting from an earlier press. Without this, the next
  // virtual_expire could let the new press go as soon as the game read it.
  g_pad.button_pending[b] = false;
  ++g_pad.presses;
  update();
  bool stored = sdl_button(b);
  // A probe for the first presses only: a fresh open of the same id
  // returns the same counted handle, so it is closed again.
  if (g_pad.probes < 2) {
    ++g_pad.probes;
    int joysticks = 0;
    // Only the count is wanted, so the array SDL allocates is freed at once.
    SDL_free(SDL_GetJoysticks(&joysticks));
    SDL_Joystick* fresh = SDL_OpenJoystick(g_pad.joystick_id);
    int fresh_reads = fresh ? (SDL_GetJoystickButton(fresh, b) ? 1 : 0) : -1;
    if (fresh) SDL_CloseJoystick(fresh);
    tarn_log_error("DINPUT-PAD: probe -- %d joystick(s) attached; stored handle %p reads %s, a FRESH open of id %u "
                   "reads %s\n",
                   joysticks, static_cast<void*>(g_pad.handle), updown(stored), static_cast<unsigned>(g_pad.joystick_id),
                   updown(fresh_reads));
  }
  int slot = dinput_pad_virtual_slot();
  const char* name = dinput_pad_name(slot);
  char reads[64];
  gamepad_reads(b, slot, reads, sizeof reads);
  std::snprintf(msg, size, "joystick button %d set (joystick itself reads %s); gamepad \"%s\" (enum %d) now reads %s", b,
                updown(stored), name ? name : "", static_cast<int>(kSdlButtonOf[b]), reads);
  return 1;
}

// SDL stores the hat as one value, so pressing right while up is held leaves only right, with a
// fresh deadline and read snapshot.
int press_hat(const HatName& h, char* msg, std::uint32_t size, double now, double hold) {
  if (!SDL_SetJoystickVirtualHat(g_pad.handle, 0, h.bits)) {
    std::snprintf(msg, size, "SDL refused hat direction %s: %s", h.name, SDL_GetError());
    return 0;
  }
  g_pad.hat = h.bits;
  g_pad.hat_deadline = deadline_of(now, hold);
  g_pad.hat_reads_at_set = dinput_pad_pov_read_count();
  g_pad.hat_pending = false;
  update();
  std::snprintf(msg, size, "virtual d-pad direction %s is down", h.name);
  return 1;
}

int set_axis(int a, char* msg, std::uint32_t size, double now, double value, double hold) {
  std::int16_t raw;
  if (a < 4) {
    // Sticks clamp to -1..1 and scale evenly to both sides: 1 gives 32767, -1 gives -32767, and
    // 0.5 gives 16383 after truncation.
    raw = static_cast<std::int16_t>(std::fmax(-1.0, std::fmin(1.0, value)) * 32767.0);
  } else {
    // Triggers clamp to 0..1 and spread over the full signed range: 0 gives -32768, 1 gives 32767,
    // and 0.5 gives -0.5, which truncates to 0.
    raw = static_cast<std::int16_t>(std::fmax(0.0, std::fmin(1.0, value)) * 65535.0 - 32768.0);
  }
  if (!set_axis_raw(a, raw)) {
    std::snprintf(msg, size, "SDL refused axis %d (%s): %s", a, kAxisNames[a], SDL_GetError());
    return 0;
  }
  // Unlike a button, an axis given a hold of 0 gets no deadline and stays where it is put until it
  // is set again or released.
  g_pad.axis_deadline[a] = hold > 0 ? now + hold : 0;
  g_pad.axis_reads_at_set[a] = dinput_pad_axis_read_count(kDiAxisOf[a]);
  g_pad.axis_pending[a] = false;
  ++g_pad.axis_sets;
  update();
  int joystick = SDL_GetJoystickAxis(g_pad.handle, a);
  int slot = dinput_pad_virtual_slot();
  const char* name = dinput_pad_name(slot);
  // The warning needs a raw value other than 0, since 0 is also a valid result, for a centred
  // stick or a trigger at 0.5.
  std::snprintf(msg, size, "axis %d set to %d; joystick reads %d, gamepad \"%s\" reads %d%s", a, raw, joystick,
                name ? name : "", dinput_pad_open_gamepad_axis(slot, a),
                joystick == 0 && raw != 0 ? "  <-- the set did NOT land" : "");
  return 1;
}

}  // namespace

// snprintf returns the length it wanted, so n can run past size when the buffer is too small.
// Testing n < size before each step keeps size - n from wrapping round. A truncated string returns
// size - 1, the length actually stored, so size must be at least 1.
std::size_t dinput_pad_virtual_mapping(const char* guid_text, char* out, std::size_t size) {
  std::size_t n = static_cast<std::size_t>(std::snprintf(out, size, "%s,TARN Virtual Pad,", guid_text));
  for (int b = 0; b < kButtons && n < size; ++b) {
    n += static_cast<std::size_t>(std::snprintf(out + n, size - n, "%s:b%d,", kButtonNames[b], b));
  }
  if (n < size) {
    n += static_cast<std::size_t>(std::snprintf(out + n, size - n, "%s",
                                                "dpup:h0.1,dpright:h0.2,dpdown:h0.4,dpleft:h0.8,leftx:a0,lefty:a1,"
                                                "rightx:a2,righty:a3,lefttrigger:a4,righttrigger:a5,"));
  }
  return n < size ? n : size - 1;
}

void dinput_pad_virtual_from_env() {
  const char* want = pellum_cvar_text("virtual_pad");
  // Unset, empty, or anything starting with 0 means no pad.
  if (!want || !*want || want[0] == '0') return;
  const char* id = pellum_cvar_text("virtual_pad_id");
  if (id && *id) {
    // Stored before any attach, so the id is already there when the attach refreshes the
    // inventory. It is cut to 63 characters.
    std::snprintf(g_pad.identity, sizeof g_pad.identity, "%s", id);
    tarn_log_error("DINPUT-PAD: TARN_VIRTUAL_PAD_ID -- the synthetic pad will report persistent id \"%s\". SYNTHETIC: "
                   "this identity comes from the environment, not from hardware.\n",
                   g_pad.identity);
  }
  // A value starting with f gives a schedule: f120-300 attaches at frame 120 and detaches at 300,
  // and f120 attaches without a planned detach. Any other value attaches at once.
  if (want[0] != 'f') {
    virtual_attach();
    return;
  }
  char* end = nullptr;
  long attach = std::strtol(want + 1, &end, 10);
  g_pad.attach_frame = static_cast<int>(attach);
  if (end && *end == '-') g_pad.detach_frame = static_cast<int>(std::strtol(end + 1, nullptr, 10));
  tarn_log_error("DINPUT-PAD: TARN_VIRTUAL_PAD -- a SYNTHETIC gamepad will be attached at frame %d%s. Nothing in this "
                 "run's controller behaviour comes from real hardware.\n",
                 g_pad.attach_frame, g_pad.detach_frame >= 0 ? " and unplugged again later" : "");
}

// Can be called repeatedly: a pad that is already attached is reused. The answer rests on the id,
// not on whether the pad could be opened.
int dinput_pad_virtual_attach_for_touch() {
  if (!g_pad.joystick_id) {
    tarn_log_error("DINPUT-PAD: attaching a SYNTHETIC gamepad because the on-screen touch controls publish through "
                   "one. This pad is the touch overlay, not hardware.\n");
    virtual_attach();
  }
  return g_pad.joystick_id != 0;
}

void dinput_pad_virtual_tick(unsigned long frames) {
  virtual_expire();
  // At or past the frame rather than equal to it, so a skipped frame number does not lose the
  // event. The schedule is cleared before the attach, so a failed attach is not retried every
  // tick.
  if (g_pad.attach_frame >= 0 && frames >= static_cast<unsigned long>(g_pad.attach_frame)) {
    g_pad.attach_frame = -1;
    virtual_attach();
  }
  if (g_pad.detach_frame >= 0 && frames >= static_cast<unsigned long>(g_pad.detach_frame)) {
    g_pad.detach_frame = -1;
    if (g_pad.joystick_id) {
      tarn_log_error("DINPUT-PAD: TARN_VIRTUAL_PAD -- UNPLUGGING the synthetic pad at frame %lu.\n", frames);
      virtual_detach();
    }
  }
}

int dinput_pad_virtual_set(const char* name, char* msg, std::uint32_t size, double value, double hold) {
  char scratch[8];
  // A caller that wants no message still needs somewhere for the text to go, so it lands in a
  // small local buffer and is cut short there.
  if (!msg || size == 0) {
    msg = scratch;
    size = sizeof scratch;
  }
  const char* shown = name ? name : "";
  std::snprintf(msg, size, "(no reason recorded for \"%s\" -- a code path returned without saying anything)", shown);
  if (!g_pad.handle) {
    std::snprintf(msg, size, "this run has no synthetic pad to press (TARN_VIRTUAL_PAD is unset, or the pad attached "
                             "but could not be opened). A REAL controller is driven by the hardware, not from here.");
    return 0;
  }
  // NaN passes every clamp and its integer conversion is undefined.
  if (!std::isfinite(value) || !std::isfinite(hold)) {
    std::snprintf(msg, size, "\"%s\" was given a value or hold that is not a finite number (value %g, hold %g); "
                             "nothing was changed.",
                  shown, value, hold);
    return 0;
  }
  log_press_facts();
  double now = now_s();
  if (int b = index_of(kButtonNames, kButtons, shown); b >= 0) return press_button(b, msg, size, now, hold);
  for (const HatName& h : kHats) {
    if (std::strcmp(h.name, shown) == 0) return press_hat(h, msg, size, now, hold);
  }
  if (int a = index_of(kAxisNames, kAxes, shown); a >= 0) return set_axis(a, msg, size, now, value, hold);
  int n = std::snprintf(msg, size, "\"%s\" is not a button or axis on this pad. Buttons: ", shown);
  // n adds up wanted lengths, so it can pass size once the list is truncated. The check stops the
  // loop before msg + n leaves the buffer.
  for (int b = 0; b < kButtons && n >= 0 && static_cast<std::uint32_t>(n) < size; ++b) {
    n += std::snprintf(msg + n, size - n, "%s ", kButtonNames[b]);
  }
  if (n >= 0 && static_cast<std::uint32_t>(n) < size) {
    std::snprintf(msg + n, size - n, "| axes: leftx lefty rightx righty lefttrigger righttrigger");
  }
  return 0;
}

// The result can be 1 while the control is still down, waiting for its reader or for the 0.3 s
// limit.
int dinput_pad_virtual_release(const char* name) { return release(name, true); }
int dinput_pad_virtual_release_now(const char* name) { return release(name, false); }

std::uint32_t dinput_pad_virtual_joystick_id() { return g_pad.joystick_id; }
int dinput_pad_virtual_slot() { return g_pad.joystick_id ? dinput_pad_for_joystick_id(g_pad.joystick_id) : -1; }

// The pointer is into g_pad, so a reset empties the text behind it. An id of 0 never matches,
// which matters because 0 is also the stored id when no pad is attached.
const char* dinput_pad_virtual_identity_override(std::uint32_t id) {
  return id && id == g_pad.joystick_id && g_pad.identity[0] ? g_pad.identity : nullptr;
}

void dinput_pad_virtual_counts(std::uint64_t* presses, std::uint64_t* axis_sets, std::uint64_t* deadline_releases) {
  if (presses) *presses = g_pad.presses;
  if (axis_sets) *axis_sets = g_pad.axis_sets;
  if (deadline_releases) *deadline_releases = g_pad.deadline_releases;
}

std::uint64_t dinput_pad_virtual_deferred_releases() { return g_pad.deferred_releases; }

// Returns the lowest-numbered button that is down or awaiting a reader, or -1 if there is none or
// no open pad.
int dinput_pad_virtual_report_reader_view() {
  ++g_pad.refreshes_seen;
  if (!g_pad.handle) return -1;
  int first = -1;
  for (int n = 0; n < kButtons && first < 0; ++n) {
    if (sdl_button(n) || g_pad.button_pending[n]) first = n;
  }
  // One report per new press total, four at most. If three presses arrive between two calls, they
  // share a single report that names the latest.
  if (g_pad.reader_views < 4 && g_pad.presses > g_pad.last_press_reported) {
    ++g_pad.reader_views;
    g_pad.last_press_reported = g_pad.presses;
    auto refresh = static_cast<unsigned long>(g_pad.refreshes_seen);
    auto press = static_cast<unsigned long>(g_pad.presses);
    if (first >= 0) {
      tarn_log_error("DINPUT-PAD: reader view -- refresh %lu on thread %llu, the first after press %lu: button %d "
                     "(\"%s\") reads %d as a joystick button and %d through the game's own gamepad handle; release "
                     "pending %d.\n",
                     refresh, thread_number(), press, first, kButtonNames[first], sdl_button(first) ? 1 : 0,
                     dinput_pad_open_gamepad_button(dinput_pad_virtual_slot(), kSdlButtonOf[first]),
                     g_pad.button_pending[first] ? 1 : 0);
    } else {
      tarn_log_error("DINPUT-PAD: reader view -- refresh %lu on thread %llu, the first after press %lu, and NO "
                     "synthetic button is down or awaiting a reader. The press was gone before this thread looked.\n",
                     refresh, thread_number(), press);
    }
  }
  return first;
}

void dinput_pad_virtual_reset_for_test(double (*now)()) {
  // The pad has to leave SDL while its id and handle are still known, because the next line erases
  // both. Passing a null clock brings the guest clock back.
  if (g_pad.joystick_id) virtual_detach();
  g_pad = VirtualPad{};
  g_now = now;
}

}  // namespace tarn::native
