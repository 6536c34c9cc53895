// Gamepads as the DirectInput devices see them: every SDL gamepad, whatever
// the hardware, becomes an Xbox 360 pad of six axes, ten buttons and one
// POV in one of eight slots, with an instance GUID per connection and an
// identity text that survives restarts. Reads go through SDL's gamepad
// mapping and are counted so that the reports can say what the game saw.
#include <SDL3/SDL.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "dinput_internal.hpp"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dinput.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/quillon_controller_bridge.h"

namespace tarn::native {

namespace {

constexpr std::uint32_t kJoyState2 = 176;
constexpr std::uint32_t kJoyStateMin = 36;
constexpr int kPadButtons = 10;

struct PadSlot {
  bool used;
  SDL_Gamepad* handle;
  std::uint32_t joystick_id;
  std::uint8_t instance_guid[16];
  std::uint8_t product_guid[16];
  char name[128];
  char persistent_id[64];
  int buttons;
  bool xbox_glyphs;
};

PadSlot g_pads[DINPUT_PAD_MAX];
std::uint64_t g_generation = 0, g_opens = 0, g_closes = 0;
bool g_scanned = false;
bool g_subsystem_failed_logged = false;
// SDL's list is taken only when a device came or went (or a pad is still
// waiting for a slot or an open): taking it allocates, and the refresh runs
// at every keyboard read.
std::atomic<bool> g_devices_changed{true};
bool g_watching = false;

bool SDLCALL note_device_event(void*, SDL_Event* event) {
  switch (event->type) {
    case SDL_EVENT_JOYSTICK_ADDED:
    case SDL_EVENT_JOYSTICK_REMOVED:
    case SDL_EVENT_GAMEPAD_ADDED:
    case SDL_EVENT_GAMEPAD_REMOVED:
    case SDL_EVENT_GAMEPAD_REMAPPED: g_devices_changed.store(true, std::memory_order_relaxed); break;
    default: break;
  }
  return true;
}

TarnPadPollCounts g_counts{};
std::uint64_t g_button_reads[kPadButtons]{};
std::uint64_t g_axis_reads[6]{};
std::uint64_t g_pov_reads = 0;

// Ids already told about (a ninth pad, a failed open); counted past the list.
struct NotedIds {
  std::uint32_t ids[32];
  int n;
  std::uint64_t events;
  // True the first time the id is seen.
  bool first(std::uint32_t id) {
    ++events;
    for (int i = 0; i < n; ++i) {
      if (ids[i] == id) return false;
    }
    if (n < 32) ids[n++] = id;
    return true;
  }
};
NotedIds g_no_slot{}, g_open_failed{};

// DirectInput button -> SDL gamepad button.
constexpr SDL_GamepadButton kBtn[kPadButtons] = {
    SDL_GAMEPAD_BUTTON_SOUTH,         SDL_GAMEPAD_BUTTON_EAST,       SDL_GAMEPAD_BUTTON_WEST,
    SDL_GAMEPAD_BUTTON_NORTH,         SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER,
    SDL_GAMEPAD_BUTTON_BACK,          SDL_GAMEPAD_BUTTON_START,      SDL_GAMEPAD_BUTTON_LEFT_STICK,
    SDL_GAMEPAD_BUTTON_RIGHT_STICK};

constexpr float kLeftDeadZone = 7849.0f / 32767.0f;
constexpr float kRightDeadZone = 8689.0f / 32767.0f;

PadSlot* used_slot(int slot) { return slot >= 0 && slot < DINPUT_PAD_MAX && g_pads[slot].used ? &g_pads[slot] : nullptr; }

SDL_Gamepad* readable(int slot) {
  PadSlot* p = used_slot(slot);
  return p ? p->handle : nullptr;
}

std::uint32_t le32(const std::uint8_t* b) {
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

void put_le32(std::uint8_t* b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t fnv1a(std::uint64_t h, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

bool id_listed(std::uint32_t id, const SDL_JoystickID* ids, int n) {
  for (int i = 0; i < n; ++i) {
    if (ids[i] == id) return true;
  }
  return false;
}

bool open_pad(int slot, SDL_JoystickID id) {
  SDL_Gamepad* gp = SDL_OpenGamepad(id);
  if (!gp) {
    if (g_open_failed.first(id)) {
      tarn_log_error("DINPUT-PAD: SDL_OpenGamepad(%u) failed (%s); this pad is NOT enumerated rather than enumerated "
                     "and dead.\n",
                     static_cast<unsigned>(id), SDL_GetError());
    }
    return false;
  }
  PadSlot& p = g_pads[slot];
  p = PadSlot{};
  p.used = true;
  p.handle = gp;
  p.joystick_id = id;
  SDL_GUID guid = SDL_GetJoystickGUIDForID(id);
  dinput_pad_make_instance_guid(p.instance_guid, guid.data, id);
  std::uint16_t vendor = SDL_GetGamepadVendorForID(id), product = SDL_GetGamepadProductForID(id);
  dinput_pad_make_product_guid(p.product_guid, vendor, product);
  const char* name = SDL_GetGamepadNameForID(id);
  std::snprintf(p.name, sizeof p.name, "%s", name && *name ? name : "Gamepad");
  PadIdentity who{};
  who.override_id = dinput_pad_virtual_identity_override(id);
  who.serial = SDL_GetGamepadSerial(gp);
  who.path = SDL_GetGamepadPath(gp);
  who.name = p.name;
  std::memcpy(who.sdl_guid, guid.data, 16);
  who.joystick_id = id;
  who.vendor = vendor;
  who.product = product;
  dinput_pad_make_persistent_id(who, p.persistent_id);
  p.buttons = kPadButtons;
  p.xbox_glyphs = dinput_pad_type_uses_xbox_glyphs(SDL_GetGamepadType(gp)) != 0;
  ++g_opens;
  ++g_generation;
  tarn_log_error("DINPUT-PAD: pad %d connected -- \"%s\" (vendor 0x%04x product 0x%04x). Presented to the game as an "
                 "Xbox 360 DirectInput pad: 6 axes, 10 buttons, 1 POV.\n",
                 slot, p.name, vendor, product);
  return true;
}

void close_slot(int slot) {
  PadSlot& p = g_pads[slot];
  if (p.handle) SDL_CloseGamepad(p.handle);
  p = PadSlot{};
  ++g_closes;
  ++g_generation;
}

// The stick component of axis 0, 1, 3 or 4 as a raw value -32767..32767.
std::int32_t stick_raw(int slot, SDL_Gamepad* gp, int axis) {
  bool left = axis < 2;
  SDL_GamepadAxis ax = left ? SDL_GAMEPAD_AXIS_LEFTX : SDL_GAMEPAD_AXIS_RIGHTX;
  SDL_GamepadAxis ay = left ? SDL_GAMEPAD_AXIS_LEFTY : SDL_GAMEPAD_AXIS_RIGHTY;
  float x = static_cast<float>(SDL_GetGamepadAxis(gp, ax)) / 32767.0f;
  float y = static_cast<float>(SDL_GetGamepadAxis(gp, ay)) / 32767.0f;
  std::uint32_t virtual_id = dinput_pad_virtual_joystick_id();
  if (virtual_id == 0 || g_pads[slot].joystick_id != virtual_id) {
    float d = left ? kLeftDeadZone : kRightDeadZone;
    float m = std::hypot(x, y);
    if (m > d) {
      float k = (std::fmin(m, 1.0f) - d) / (1.0f - d) / m;
      x *= k;
      y *= k;
    } else {
      x = y = 0;
    }
  }
  float c = (axis == 1 || axis == 4) ? y : x;
  return static_cast<std::int32_t>(std::round(c * 32767.0f));
}

std::int32_t axis_value(int slot, int axis, std::int32_t min, std::int32_t max, bool count) {
  std::int64_t span = static_cast<std::int64_t>(max) - min;
  std::int64_t centre = min + span / 2;
  if (count && axis >= 0 && axis < 6) {
    ++g_counts.axis_reads;
    ++g_axis_reads[axis];
  }
  SDL_Gamepad* gp = readable(slot);
  if (!gp || axis < 0 || axis > 5) return static_cast<std::int32_t>(centre);
  std::int64_t g = 0;
  switch (axis) {
    case 2:
      g = static_cast<std::int64_t>(SDL_GetGamepadAxis(gp, SDL_GAMEPAD_AXIS_LEFT_TRIGGER)) -
          SDL_GetGamepadAxis(gp, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER);
      break;
    case 5: g = 0; break;
    default: g = stick_raw(slot, gp, axis); break;
  }
  if (count && g != 0) ++g_counts.off_centre_reads;
  if (g < -32766) g = -32767;
  return static_cast<std::int32_t>(centre + g * span / 65534);
}

int button_value(int slot, int button, bool count) {
  if (count) {
    ++g_counts.button_reads;
    if (button >= 0 && button < kPadButtons) ++g_button_reads[button];
  }
  PadSlot* p = used_slot(slot);
  if (!p) {
    if (count) ++g_counts.empty_reads;
    return 0;
  }
  if (!p->handle) {
    if (count) ++g_counts.unanswerable_reads;
    return 0;
  }
  if (button < 0 || button >= kPadButtons) return 0;
  int down = SDL_GetGamepadButton(p->handle, kBtn[button]) ? 1 : 0;
  if (count && down) ++g_counts.down_reads;
  return down;
}

std::int32_t pov_value(int slot, bool count) {
  if (count) ++g_pov_reads;
  SDL_Gamepad* gp = readable(slot);
  if (!gp) return -1;
  return dinput_pad_pov_of(SDL_GetGamepadButton(gp, SDL_GAMEPAD_BUTTON_DPAD_UP),
                           SDL_GetGamepadButton(gp, SDL_GAMEPAD_BUTTON_DPAD_RIGHT),
                           SDL_GetGamepadButton(gp, SDL_GAMEPAD_BUTTON_DPAD_DOWN),
                           SDL_GetGamepadButton(gp, SDL_GAMEPAD_BUTTON_DPAD_LEFT));
}

// The neutral DIJOYSTATE2 prefix for a range, in host memory.
void neutral_into(std::uint8_t* out, std::int32_t min, std::int32_t max) {
  std::memset(out, 0, kJoyState2);
  auto centre = static_cast<std::uint32_t>(min + (static_cast<std::int64_t>(max) - min) / 2);
  for (int i = 0; i < 8; ++i) put_le32(out + 4 * i, centre);
  for (int i = 0; i < 4; ++i) put_le32(out + 32 + 4 * i, 0xFFFFFFFFu);
}

struct ObjectRow {
  std::uint8_t guid_byte;
  std::uint32_t offset, type, flag;
  const char* name;
};
constexpr ObjectRow kAxisAndPovRows[] = {
    {0xE0, 0, 0x0002, 0x02, "X Axis"},     {0xE1, 4, 0x0102, 0x02, "Y Axis"},
    {0xE2, 8, 0x0202, 0x02, "Z Axis"},     {0xF4, 12, 0x0302, 0x02, "X Rotation"},
    {0xF5, 16, 0x0402, 0x02, "Y Rotation"}, {0xE3, 20, 0x0502, 0x02, "Z Rotation"},
    {0xF2, 32, 0x0010, 0x10, "Hat Switch"},
};
constexpr std::uint32_t kObjectSize = 316;
std::uint32_t g_object_buffer = 0;

bool offered(std::uint32_t want, std::uint32_t flag) { return want == 0 || (want & flag) != 0; }

// One object into the buffer and the callback; false once it stops.
bool offer_object(VexmCpu* cpu, std::uint32_t callback, std::uint32_t ref, std::uint8_t guid_byte,
                  std::uint32_t offset, std::uint32_t type, const char* name) {
  std::uint8_t obj[kObjectSize] = {};
  put_le32(obj, kObjectSize);
  static constexpr std::uint8_t kTail[16] = {0x00, 0x02, 0x6D, 0xA3, 0xF3, 0xC9, 0xCF, 0x11,
                                             0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00};
  std::memcpy(obj + 4, kTail, 16);
  obj[4] = guid_byte;
  put_le32(obj + 20, offset);
  put_le32(obj + 24, type);
  std::snprintf(reinterpret_cast<char*>(obj + 32), 260, "%s", name);
  guest_write_bytes(g_object_buffer, obj, kObjectSize);
  return dinput::call_enum_callback(cpu, callback, g_object_buffer, ref) != 0;
}

}  // namespace

// --- identities --------------------------------------------------------------

int dinput_pad_type_uses_xbox_glyphs(int type) { return type == 2 || type == 3; }

void dinput_pad_make_product_guid(std::uint8_t* out, std::uint16_t vendor, std::uint16_t product) {
  static constexpr std::uint8_t kPidvid[6] = {'P', 'I', 'D', 'V', 'I', 'D'};
  std::memset(out, 0, 16);
  out[0] = static_cast<std::uint8_t>(vendor);
  out[1] = static_cast<std::uint8_t>(vendor >> 8);
  out[2] = static_cast<std::uint8_t>(product);
  out[3] = static_cast<std::uint8_t>(product >> 8);
  std::memcpy(out + 8, kPidvid, 6);
}

void dinput_pad_make_instance_guid(std::uint8_t* out, const std::uint8_t* sdl_guid, std::uint32_t id) {
  static constexpr std::uint32_t kMix[4] = {0x9E3779B9u, 0x24234424u, 0xAA0F0E8Fu, 0x2FFAD8FAu};
  for (int i = 0; i < 4; ++i) put_le32(out + 4 * i, le32(sdl_guid + 4 * i) ^ (id * kMix[i]));
}

void dinput_pad_make_persistent_id(const PadIdentity& pad, char* out) {
  if (pad.override_id && *pad.override_id) {
    std::snprintf(out, 64, "%s", pad.override_id);
    return;
  }
  const char* kind = "session";
  const char* text = pad.name ? pad.name : "";
  if (pad.serial && *pad.serial) {
    kind = "serial";
    text = pad.serial;
  } else if (pad.path && *pad.path) {
    kind = "path";
    text = pad.path;
  }
  bool session = std::strcmp(kind, "session") == 0;
  std::uint64_t h = 0x14650fb0739d0383ull;
  h = fnv1a(h, kind, std::strlen(kind));
  h = fnv1a(h, text, std::strlen(text));
  h = fnv1a(h, pad.sdl_guid, 16);
  std::uint8_t tail[4] = {};
  if (session) put_le32(tail, pad.joystick_id);
  h = fnv1a(h, tail, 4);
  std::snprintf(out, 64, session ? "sdl-session-%04x-%04x-%016llx" : "sdl-%04x-%04x-%016llx", pad.vendor,
                pad.product, static_cast<unsigned long long>(h));
}

// --- inventory ---------------------------------------------------------------

int dinput_pad_subsystem_start() {
  if (!SDL_WasInit(SDL_INIT_GAMEPAD)) {
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    if (!SDL_InitSubSystem(SDL_INIT_GAMEPAD)) return 0;
  }
  if (!g_watching) {
    g_watching = SDL_AddEventWatch(note_device_event, nullptr);
    g_devices_changed.store(true, std::memory_order_relaxed);
  }
  return 1;
}

void dinput_pad_refresh() {
  if (!dinput_pad_subsystem_start()) {
    if (!g_subsystem_failed_logged) {
      g_subsystem_failed_logged = true;
      tarn_log_error("DINPUT-PAD: SDL_INIT_GAMEPAD failed (%s). NO pad can be enumerated in this run -- that is the "
                     "subsystem missing, not an empty USB port.\n",
                     SDL_GetError());
    }
    return;
  }
  if (g_watching && g_scanned && !g_devices_changed.exchange(false, std::memory_order_relaxed)) return;
  int n = 0;
  SDL_JoystickID* ids = SDL_GetGamepads(&n);
  if (!ids) return;
  bool waiting = false;
  for (int i = 0; i < n; ++i) {
    if (dinput_pad_for_joystick_id(ids[i]) >= 0) continue;
    int free_slot = -1;
    for (int s = 0; s < DINPUT_PAD_MAX && free_slot < 0; ++s) {
      if (!g_pads[s].used) free_slot = s;
    }
    if (free_slot < 0) {
      waiting = true;
      if (g_no_slot.first(ids[i])) {
        tarn_log_error("DINPUT-PAD: a %d-th pad appeared and there is no slot for it. The game supports four "
                       "players; the limit here is DINPUT_PAD_MAX in dinput_pad.\n",
                       DINPUT_PAD_MAX + 1);
      }
      continue;
    }
    if (!open_pad(free_slot, ids[i])) waiting = true;
  }
  for (int s = 0; s < DINPUT_PAD_MAX; ++s) {
    if (!g_pads[s].used || id_listed(g_pads[s].joystick_id, ids, n)) continue;
    tarn_log_error("DINPUT-PAD: pad %d disconnected -- \"%s\".\n", s, g_pads[s].name);
    close_slot(s);
  }
  SDL_free(ids);
  g_scanned = true;
  if (waiting) g_devices_changed.store(true, std::memory_order_relaxed);
}

std::uint64_t dinput_pad_generation() { return g_generation; }

int dinput_pad_count() {
  if (!g_scanned) dinput_pad_refresh();
  int n = 0;
  for (const PadSlot& p : g_pads) n += p.used;
  return n;
}

void dinput_pad_device_counts(std::uint64_t* opens, std::uint64_t* closes) {
  if (opens) *opens = g_opens;
  if (closes) *closes = g_closes;
}

int dinput_pad_handle(int slot, void** handle) {
  PadSlot* p = used_slot(slot);
  if (handle) *handle = p ? p->handle : nullptr;
  if (!p) return 0;
  return p->handle ? 2 : 1;
}

int dinput_pad_instance_guid(int slot, std::uint8_t* out) {
  PadSlot* p = used_slot(slot);
  if (!p) return 0;
  std::memcpy(out, p->instance_guid, 16);
  return 1;
}

int dinput_pad_product_guid(int slot, std::uint8_t* out) {
  PadSlot* p = used_slot(slot);
  if (!p) return 0;
  std::memcpy(out, p->product_guid, 16);
  return 1;
}

const char* dinput_pad_name(int slot) {
  PadSlot* p = used_slot(slot);
  return p ? p->name : nullptr;
}

const char* dinput_pad_persistent_id(int slot) {
  PadSlot* p = used_slot(slot);
  return p ? p->persistent_id : nullptr;
}

int dinput_pad_persistent_id_is_stable(int slot) {
  PadSlot* p = used_slot(slot);
  return p && std::strncmp(p->persistent_id, "sdl-session-", 12) != 0;
}

std::uint32_t dinput_pad_device_id(int slot) {
  PadSlot* p = used_slot(slot);
  return p ? p->joystick_id : 0;
}

int dinput_pad_button_count(int slot) {
  PadSlot* p = used_slot(slot);
  return p ? p->buttons : 0;
}

int dinput_pad_uses_xbox_glyphs(int slot) {
  PadSlot* p = used_slot(slot);
  return p && p->xbox_glyphs;
}

int dinput_pad_describe(int slot, const char** name, int* buttons, int* glyphs) {
  PadSlot* p = used_slot(slot);
  if (name) *name = p ? p->name : nullptr;
  if (buttons) *buttons = p ? p->buttons : 0;
  if (glyphs) *glyphs = p && p->xbox_glyphs;
  return p != nullptr;
}

int dinput_pad_for_guid(const std::uint8_t* guid) {
  if (!guid) return -1;
  for (int s = 0; s < DINPUT_PAD_MAX; ++s) {
    if (g_pads[s].used && std::memcmp(g_pads[s].instance_guid, guid, 16) == 0) return s;
  }
  return -1;
}

int dinput_pad_for_joystick_id(std::uint32_t id) {
  for (int s = 0; s < DINPUT_PAD_MAX; ++s) {
    if (g_pads[s].used && g_pads[s].joystick_id == id) return s;
  }
  return -1;
}

int dinput_pad_for_persistent_id(const char* id) {
  if (!id || !*id) return -1;
  for (int s = 0; s < DINPUT_PAD_MAX; ++s) {
    if (dinput_pad_persistent_id_is_stable(s) && std::strcmp(g_pads[s].persistent_id, id) == 0) return s;
  }
  return -1;
}

// --- sampling ----------------------------------------------------------------

void dinput_pad_refresh_state() {
  ++g_counts.refreshes;
  SDL_UpdateGamepads();
  dinput_pad_virtual_report_reader_view();
}

int dinput_pad_button(int slot, int button) { return button_value(slot, button, true); }
int dinput_pad_button_uncounted(int slot, int button) { return button_value(slot, button, false); }
std::int32_t dinput_pad_axis(int slot, int axis, std::int32_t min, std::int32_t max) {
  return axis_value(slot, axis, min, max, true);
}
std::int32_t dinput_pad_axis_uncounted(int slot, int axis, std::int32_t min, std::int32_t max) {
  return axis_value(slot, axis, min, max, false);
}
std::int32_t dinput_pad_pov(int slot) { return pov_value(slot, true); }
std::int32_t dinput_pad_pov_uncounted(int slot) { return pov_value(slot, false); }

// Opposite directions cancel: left with right is no horizontal push, and up
// wins over down by coming first.
std::int32_t dinput_pad_pov_of(bool up, bool right, bool down, bool left) {
  if (left && right) left = right = false;
  if (up && !left && !right) return 0;
  if (up && right) return 4500;
  if (right && !down && !up) return 9000;
  if (right && down) return 13500;
  if (down && !left && !right) return 18000;
  if (down && left) return 22500;
  if (left && !up && !down) return 27000;
  if (up && left) return 31500;
  return -1;
}

float dinput_pad_trigger_pressure(int slot, int trigger) {
  SDL_Gamepad* gp = readable(slot);
  if (!gp || trigger < 0 || trigger > 1) return 0;
  Sint16 v = SDL_GetGamepadAxis(gp, trigger ? SDL_GAMEPAD_AXIS_RIGHT_TRIGGER : SDL_GAMEPAD_AXIS_LEFT_TRIGGER);
  return v > 0 ? static_cast<float>(v) / 32767.0f : 0.0f;
}

int dinput_pad_open_gamepad_button(int slot, int button) {
  SDL_Gamepad* gp = readable(slot);
  if (!gp || button < 0 || button >= SDL_GAMEPAD_BUTTON_COUNT) return -1;
  return SDL_GetGamepadButton(gp, static_cast<SDL_GamepadButton>(button)) ? 1 : 0;
}

int dinput_pad_open_gamepad_axis(int slot, int axis) {
  SDL_Gamepad* gp = readable(slot);
  if (!gp || axis < 0 || axis >= SDL_GAMEPAD_AXIS_COUNT) return 0;
  return SDL_GetGamepadAxis(gp, static_cast<SDL_GamepadAxis>(axis));
}

void dinput_pad_poll_counts(TarnPadPollCounts* out) {
  if (out) *out = g_counts;
}
std::uint64_t dinput_pad_button_read_count(int b) { return b >= 0 && b < kPadButtons ? g_button_reads[b] : 0; }
std::uint64_t dinput_pad_axis_read_count(int a) { return a >= 0 && a < 6 ? g_axis_reads[a] : 0; }
std::uint64_t dinput_pad_pov_read_count() { return g_pov_reads; }

int axis_is_trigger(int sdl_axis) { return sdl_axis == 4 || sdl_axis == 5; }
std::int32_t trigger_raw(float pressure) { return static_cast<std::int32_t>(pressure * 65535.0f - 32768.0f); }

// --- DirectInput side -------------------------------------------------------

int joystick_write_neutral(std::uint32_t state, std::uint32_t size, std::int32_t min, std::int32_t max) {
  guest_fill_bytes(state, 0, size);
  if (size < kJoyState2) return 0;
  std::uint8_t neutral[kJoyState2];
  neutral_into(neutral, min, max);
  guest_write_bytes(state, neutral, 48);
  return 1;
}

// A state shorter than DIJOYSTATE2 but holding the axes and the first POV
// (DIJOYSTATE is 80 bytes) gets the layout cut at its size: zeros there
// would read as the POV held up and every axis at its minimum.
void dinput_joystick_state(DInputDevice* d, int slot, std::uint32_t state, std::uint32_t size) {
  dinput_pad_refresh_state();
  if (size < kJoyStateMin) {
    guest_fill_bytes(state, 0, size);
    if (!d->size_noted) {
      d->size_noted = true;
      tarn_log_error("DINPUT8: a %u-byte joystick state is smaller than the 176 bytes DIJOYSTATE2 needs for axes, "
                     "POVs and buttons. Nothing is written.\n",
                     size);
    }
    return;
  }
  if (size < kJoyState2 && !d->size_noted) {
    d->size_noted = true;
    tarn_log_error("DINPUT8: a %u-byte joystick state is smaller than the 176 bytes DIJOYSTATE2 needs for axes, POVs "
                   "and buttons. Only the first %u byte(s) are written.\n",
                   size, size);
  }
  std::uint8_t bytes[kJoyState2];
  neutral_into(bytes, d->range_min, d->range_max);
  std::uint32_t cut = size < kJoyState2 ? size : kJoyState2;
  tarn::input::DirectInputControllerSample sample;
  bool have = tarn::input::directinput_controller_capture(slot, d->range_min, d->range_max, &sample) != 0;
  if (have) tarn::input::directinput_controller_write(sample, bytes, cut);
  guest_write_bytes(state, bytes, cut);
  if (size > cut) guest_fill_bytes(state + cut, 0, size - cut);
  if (have) tarn::input::quillon_controller_observe(slot, &sample, d->range_min, d->range_max);
}

std::uint32_t dinput_joystick_enum_objects(VexmCpu* cpu, int slot, std::uint32_t callback, std::uint32_t ref,
                                           std::uint32_t flags) {
  if (!g_object_buffer) {
    g_object_buffer = guest_malloc(kObjectSize);
    if (!g_object_buffer) return kDiOutOfMemory;
  }
  for (const ObjectRow& r : kAxisAndPovRows) {
    if (!offered(flags, r.flag)) continue;
    if (!offer_object(cpu, callback, ref, r.guid_byte, r.offset, r.type, r.name)) return kDiOk;
  }
  if (!offered(flags, 0x04)) return kDiOk;
  int buttons = dinput_pad_button_count(slot);
  for (int i = 0; i < buttons; ++i) {
    char name[24];
    std::snprintf(name, sizeof name, "Button %d", i);
    auto u = static_cast<std::uint32_t>(i);
    if (!offer_object(cpu, callback, ref, 0xF0, 48 + u, u * 256 + 4, name)) return kDiOk;
  }
  return kDiOk;
}

// In 64 bits: the game may set any i32 range, and max - min overflows i32.
int joystick_active(std::uint32_t state, std::uint32_t size, std::int32_t min, std::int32_t max) {
  if (size <= 48) return 0;
  std::int64_t span = static_cast<std::int64_t>(max) - min;
  std::int64_t centre = min + span / 2, tolerance = span / 10;
  for (std::uint32_t at = 0; at <= 20; at += 4) {
    std::int64_t v = static_cast<std::int32_t>(guest_read32(state + at));
    if (v < centre - tolerance || v > centre + tolerance) return 1;
  }
  if (guest_read32(state + 32) != 0xFFFFFFFFu) return 1;
  std::uint32_t end = size < 80 ? size : 80;
  for (std::uint32_t at = 48; at < end; ++at) {
    if (*static_cast<const std::uint8_t*>(guest_host_ptr(state + at)) & 0x80) return 1;
  }
  return 0;
}

// --- reports -----------------------------------------------------------------

void dinput_pad_report() {
  static bool reported = false;
  if (reported) return;
  reported = true;
  int connected = 0;
  for (const PadSlot& p : g_pads) connected += p.used;
  if (!connected) {
    tarn_log_info("  gamepads: NONE connected%s\n",
                  g_opens ? " now (some were, earlier in this run)"
                          : " and none ever was -- either nothing is plugged in, or SDL's gamepad subsystem never "
                            "came up (that is reported by name when it happens)");
    return;
  }
  tarn_log_info("  gamepads: %d connected (%lu connect(s), %lu disconnect(s) this run)\n", connected,
                static_cast<unsigned long>(g_opens), static_cast<unsigned long>(g_closes));
  for (int s = 0; s < DINPUT_PAD_MAX; ++s) {
    const PadSlot& p = g_pads[s];
    if (!p.used) continue;
    tarn_log_info("         pad %d  \"%s\"  %d button(s), presented as an Xbox 360 DirectInput pad; prompts: %s\n", s,
                  p.name, p.buttons, p.xbox_glyphs ? "Xbox glyphs" : "game text");
  }
}

void dinput_pad_poll_report() {
  const TarnPadPollCounts& c = g_counts;
  auto ul = [](std::uint64_t v) { return static_cast<unsigned long>(v); };
  tarn_log_info("  pad: the game read a button %lu time(s); %lu of those came back DOWN, %lu could not answer at all. "
                "Axes read %lu time(s), %lu off centre. SDL state refreshed %lu time(s).\n",
                ul(c.button_reads), ul(c.down_reads), ul(c.unanswerable_reads), ul(c.axis_reads),
                ul(c.off_centre_reads), ul(c.refreshes));
  if (c.empty_reads) {
    tarn_log_info("       %lu read(s) asked a slot that holds no device at all. The game is polling a pad index this "
                  "port has nothing in.\n",
                  ul(c.empty_reads));
  }
  if (c.unanswerable_reads) {
    tarn_log_info("       %lu read(s) went to a pad SDL never handed this port a gamepad handle for. Those cannot "
                  "report a press however hard it is held; a joystick probe reading DOWN beside them is the tell.\n",
                  ul(c.unanswerable_reads));
  }
  if (c.button_reads && !c.refreshes) {
    tarn_log_info("       The game polled but SDL's pad state was NEVER refreshed, so every read returned whatever SDL "
                  "last latched -- which is nothing. This is the defect dinput_pad_refresh_state exists to fix; it is "
                  "not being called.\n");
  }
  if (!c.button_reads) {
    tarn_log_info("       ZERO reads: the game is not polling the pad at all, so no press could reach it whatever the "
                  "hardware does.\n");
  } else if (!c.down_reads) {
    tarn_log_info("       Reads happen but NONE was ever down: either nothing pressed anything, or the press is not "
                  "reaching SDL's gamepad state (a virtual pad needs SDL_SetJoystickVirtual*; a real one needs its "
                  "events pumped).\n");
  }
  std::uint64_t presses = 0, sets = 0, expired = 0;
  dinput_pad_virtual_counts(&presses, &sets, &expired);
  tarn_log_info("       %lu synthetic press(es) and %lu axis set(s) were requested; %lu press(es) were released by the "
                "expiry tick, and %lu release(s) waited for the game to read the press first.\n",
                ul(presses), ul(sets), ul(expired), ul(dinput_pad_virtual_deferred_releases()));
}

void dinput_pad_reset_for_test() {
  for (int s = 0; s < DINPUT_PAD_MAX; ++s) {
    if (g_pads[s].used && g_pads[s].handle) SDL_CloseGamepad(g_pads[s].handle);
    g_pads[s] = PadSlot{};
  }
  g_generation = g_opens = g_closes = 0;
  g_scanned = false;
  g_devices_changed.store(true, std::memory_order_relaxed);
  g_counts = {};
  std::memset(g_button_reads, 0, sizeof g_button_reads);
  std::memset(g_axis_reads, 0, sizeof g_axis_reads);
  g_pov_reads = 0;
  g_no_slot = {};
  g_open_failed = {};
}

}  // namespace tarn::native
