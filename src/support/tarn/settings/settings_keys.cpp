/*
 * Turns one KEY=VALUE pair into a change to a LoadState, and holds the table that both parses and
 * formats the single-valued settings. apply_setting offers a key to the scalar table, the HUD
 * keys, the profile rows, the device assignments and the older per-player keys, in that order, and
 * the first group to claim it decides the result. load_state_init must run first. Lines are judged
 * one at a time here, while two flags in the state record which device layout the lines used, so
 * that loading can decide on a migration afterwards.
 */
#include "settings_keys.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "settings_internal.hpp"
#include "settings_text.hpp"

namespace tarn::config::detail {
namespace {

// Leaves the field untouched on refusal. The cast cannot lose digits as long as max fits the
// field's type, so check that when widening a range.
template <typename Field>
bool decimal_into(const char* value, unsigned long min, unsigned long max, Field* out) {
  unsigned long v;
  if (!parse_decimal(value, min, max, &v)) return false;
  *out = static_cast<Field>(v);
  return true;
}

bool parse_width(Settings* s, const char* v) { return decimal_into(v, kVideoWidthMin, kVideoWidthMax, &s->width); }
bool parse_height(Settings* s, const char* v) { return decimal_into(v, kVideoHeightMin, kVideoHeightMax, &s->height); }
bool parse_mode(Settings* s, const char* v) { return window_mode_parse(v, &s->window_mode) != 0; }
bool parse_shadows(Settings* s, const char* v) { return decimal_into(v, 0, 1, &s->dynamic_shadows); }
bool parse_touch(Settings* s, const char* v) { return decimal_into(v, 0, 2, &s->touch_controls); }
bool parse_boot(Settings* s, const char* v) { return boot_mode_parse(v, &s->boot_mode) != 0; }
bool parse_revive(Settings* s, const char* v) { return extraction_revive_parse(v, &s->extraction_revive) != 0; }

bool parse_shadow_resolution(Settings* s, const char* v) {
  unsigned long r;
  // The range alone is not enough: 1536 lies between 512 and 4096 but is not one of the four
  // accepted sizes.
  if (!parse_decimal(v, 512, 4096, &r) || (r != 512 && r != 1024 && r != 2048 && r != 4096)) return false;
  s->shadow_resolution = static_cast<std::uint16_t>(r);
  return true;
}

bool parse_text_scale(Settings* s, const char* v) {
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(v, &end);
  // An unmoved end means no number was found, and text left after it refuses input such as "1.5x".
  if (end == v || *end != '\0' || errno == ERANGE) return false;
  // Accepts exactly 0 or a value from 0.5 to 4. The negated range test also refuses NaN, for which
  // both comparisons are false.
  if (d != 0.0 && !(d >= 0.5 && d <= 4.0)) return false;
  s->text_scale = static_cast<float>(d);
  return true;
}

void format_unsigned(unsigned v, char* out, std::size_t size) { std::snprintf(out, size, "%u", v); }
void format_text(const char* v, char* out, std::size_t size) { std::snprintf(out, size, "%s", v); }

// The word's index is cast straight to LegacyDevice, so the order must follow that enumeration. A
// gamepad is not in the table because its value also carries an id.
constexpr NameTable kLegacyDevices = {{"none", "auto", "keyboard"}, "none"};
constexpr const char* kGamepadPrefix = "gamepad:";

// "unassigned" or a player 0 to 3.
bool parse_owner(const char* v, std::int8_t* out) {
  if (std::strcmp(v, kUnassigned) == 0) {
    *out = -1;
    return true;
  }
  return decimal_into(v, 0, kPlayers - 1, out);
}

// The index i (below count) for which the format names exactly this key.
bool match_indexed(const char* key, const char* format, unsigned count, unsigned* index) {
  char name[64];
  for (unsigned i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, format, i);
    if (std::strcmp(key, name) == 0) {
      *index = i;
      return true;
    }
  }
  return false;
}

// Profile rows: "input.profile<p>.row<r>", written without leading zeros.
bool apply_profile_row(Settings* s, const char* key, const char* value) {
  for (unsigned p = 0; p < kKeyboards; ++p) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "input.profile%u.row", p);
    std::size_t n = std::strlen(prefix);
    // The prefix includes the profile number and ".row", so at most one p can match and what
    // follows is the row number.
    if (std::strncmp(key, prefix, n) != 0) continue;
    const char* row_text = key + n;
    unsigned long row;
    if (!parse_decimal(row_text, 0, kKeyboardBindingRows - 1, &row)) return false;
    // parse_decimal takes "07" as 7, so without this test "row07" and "row7" would both name row
    // 7.
    if (row_text[0] == '0' && row_text[1] != '\0') return false;
    unsigned long binding;
    if (!parse_decimal(value, 0, 65535, &binding)) return false;
    s->keyboard_profiles[p].binding[row] = static_cast<std::uint16_t>(binding);
    // The flag, not the binding, marks a row as changed. Saving writes only flagged rows, so a row
    // deliberately bound to 0 survives a save and a load.
    s->keyboard_profiles[p].customised[row] = 1;
    return true;
  }
  return false;
}

// Only collects the older layout in st->legacy and leaves the settings alone. The players can be
// turned into assignments only once every line has been read, because they may share a profile.
bool apply_legacy(LoadState* st, const char* key, const char* value) {
  unsigned p;
  if (match_indexed(key, "input.player%u.device", kPlayers, &p)) {
    LegacyPlayer& l = st->legacy[p];
    std::uint32_t word;
    std::size_t prefix = std::strlen(kGamepadPrefix);
    if (table_parse(kLegacyDevices, value, &word)) {
      l.device = static_cast<LegacyDevice>(word);
    } else if (std::strncmp(value, kGamepadPrefix, prefix) == 0) {
      // The id becomes a controller line, which cannot start with a blank.
      std::size_t len = std::strlen(value + prefix);
      // The length limit leaves room for the terminator in l.id.
      if (len == 0 || len >= kControllerIdSize || !is_stripped(value + prefix)) return false;
      l.device = LegacyDevice::gamepad;
      // Clears the tail of a longer id if the same key appeared on an earlier line.
      std::memset(l.id, 0, sizeof l.id);
      std::memcpy(l.id, value + prefix, len);
    } else {
      return false;
    }
    st->legacy_seen = true;
    return true;
  }
  if (match_indexed(key, "input.player%u.profile", kPlayers, &p)) {
    if (!decimal_into(value, 0, kKeyboards - 1, &st->legacy[p].profile)) return false;
    st->legacy_seen = true;
    return true;
  }
  return false;
}

// known separates a key that belongs elsewhere from a known key with a bad value. Without it, a
// bad value would send the key on to the older layout's parser.
bool apply_assignment(LoadState* st, const char* key, const char* value, bool* known) {
  Settings* s = &st->settings;
  unsigned i;
  *known = true;
  if (std::strcmp(key, kAssignmentVersionKey) == 0) {
    if (std::strcmp(value, kAssignmentVersion) != 0) return false;
  } else if (match_indexed(key, kKeyboardPlayerKey, kKeyboards, &i)) {
    if (!parse_owner(value, &s->keyboard_owner[i])) return false;
  } else if (match_indexed(key, kControllerIdKey, kControllerSlots, &i)) {
    // An empty id is accepted, because saving writes an id line for every slot, even one without a
    // controller.
    if (std::strlen(value) >= kControllerIdSize) return false;
    slot_set_id(s->controllers[i], value);
  } else if (match_indexed(key, kControllerPlayerKey, kControllerSlots, &i)) {
    if (!parse_owner(value, &s->controllers[i].player)) return false;
  } else {
    *known = false;
    return false;
  }
  // Reached only after an accepted line. It makes loading skip the migration of the older layout.
  st->assignment_seen = true;
  return true;
}

}  // namespace

// Saving writes the keys in this order and puts the HUD lines before index kScalarKeysBeforeHud,
// which is 6 and so falls before "boot.mode". Adding or removing an entry above that point means
// changing the constant too.
const ScalarKey kScalarKeys[] = {
    {"video.width", parse_width, [](const Settings& s, char* o, std::size_t n) { format_unsigned(s.width, o, n); }},
    {"video.height", parse_height, [](const Settings& s, char* o, std::size_t n) { format_unsigned(s.height, o, n); }},
    {"video.mode", parse_mode,
     [](const Settings& s, char* o, std::size_t n) { format_text(window_mode_name(s.window_mode), o, n); }},
    {"video.dynamic_shadows", parse_shadows,
     [](const Settings& s, char* o, std::size_t n) { format_unsigned(s.dynamic_shadows, o, n); }},
    {"video.shadow_resolution", parse_shadow_resolution,
     [](const Settings& s, char* o, std::size_t n) { format_unsigned(s.shadow_resolution, o, n); }},
    {"ui.text_scale", parse_text_scale,
     [](const Settings& s, char* o, std::size_t n) { std::snprintf(o, n, "%g", static_cast<double>(s.text_scale)); }},
    {"boot.mode", parse_boot,
     [](const Settings& s, char* o, std::size_t n) { format_text(boot_mode_name(s.boot_mode), o, n); }},
    {"gameplay.extraction_revive", parse_revive,
     [](const Settings& s, char* o, std::size_t n) { format_text(extraction_revive_name(s.extraction_revive), o, n); }},
    {"input.touch_controls", parse_touch,
     [](const Settings& s, char* o, std::size_t n) { format_unsigned(s.touch_controls, o, n); }},
};
const std::size_t kScalarKeyCount = sizeof kScalarKeys / sizeof kScalarKeys[0];

// Starts from complete defaults, so a key missing from the file keeps its default value.
void load_state_init(LoadState* st) {
  std::memset(st, 0, sizeof *st);
  settings_defaults(&st->settings);
  for (unsigned p = 0; p < kPlayers; ++p) {
    // Defaults for players the older file does not mention: player 0 is on a keyboard, the others
    // have no device, and each has the profile of its own number.
    st->legacy[p].device = p == 0 ? LegacyDevice::automatic : LegacyDevice::none;
    st->legacy[p].profile = p;
  }
}

bool apply_setting(LoadState* st, const char* key, const char* value) {
  // A value is printable text on one line: a control byte inside it (a bare
  // CR, say) would load but could never be written back.
  if (has_control_byte(value)) return false;
  for (std::size_t i = 0; i < kScalarKeyCount; ++i) {
    // A key found here is settled here: a bad value is refused at once and no later group sees it.
    if (std::strcmp(key, kScalarKeys[i].key) == 0) return kScalarKeys[i].parse(&st->settings, value);
  }
  // An array rather than a pointer, so sizeof gives the length at compile time; the 1 subtracted
  // is the terminator.
  static constexpr char kHudPrefix[] = "ui.hud.";
  if (std::strncmp(key, kHudPrefix, sizeof kHudPrefix - 1) == 0) {
    return tarn_hud_settings_parse(&st->settings.hud, key + sizeof kHudPrefix - 1, value) != 0;
  }
  // The older "input.player0.profile" does not start with this prefix, so it still reaches
  // apply_legacy.
  static constexpr char kProfilePrefix[] = "input.profile";
  if (std::strncmp(key, kProfilePrefix, sizeof kProfilePrefix - 1) == 0) {
    return apply_profile_row(&st->settings, key, value);
  }
  bool known = false;
  bool applied = apply_assignment(st, key, value, &known);
  if (known) return applied;
  return apply_legacy(st, key, value);
}

}  // namespace tarn::config::detail
