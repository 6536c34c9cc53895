// Loading zizivorazu.conf: all lines or none, then the older per-player
// layout rebuilt into device assignments.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "settings_internal.hpp"
#include "settings_keys.hpp"
#include "settings_text.hpp"
#include "tarn/config/input_assign.h"

namespace tarn::config {
namespace {

using detail::LegacyDevice;
using detail::LoadState;

// Bytes in a line without its newline. settings_save.cpp has its own constant of the same value,
// and the two must change together, or saving could write lines that loading refuses.
constexpr std::size_t kLineMax = 510;

enum class LineRead { line, end, too_long, bad_byte };

// One line without its newline into buf (kLineMax + 2 bytes); the last line
// may lack its newline.
LineRead read_line(std::FILE* f, char* buf) {
  std::size_t len = 0;
  bool bad = false;
  int c;
  while ((c = std::getc(f)) != EOF && c != '\n') {
    // Tested before storing, so a line of exactly 510 bytes passes and the 511th byte refuses it.
    // The rest of the line stays unread, which is fine because the caller stops there.
    if (len == kLineMax) return LineRead::too_long;
    // A zero byte would end the string early and hide what follows it, so the line is read to its
    // end and then refused.
    if (c == '\0') bad = true;
    buf[len++] = static_cast<char>(c);
  }
  buf[len] = '\0';
  // End of file after some bytes is a last line without a newline; the next call then reports the
  // end.
  if (c == EOF && len == 0) return LineRead::end;
  return bad ? LineRead::bad_byte : LineRead::line;
}

// Rebuilds the assignments of a file in the older layout, where each player
// named its device and its keyboard profile.
bool migrate_older_layout(LoadState* st) {
  Settings& s = st->settings;
  KeyboardProfile kept[kKeyboards];
  std::memcpy(kept, s.keyboard_profiles, sizeof kept);
  bool used[kKeyboards] = {};
  auto on_keyboard = [](LegacyDevice d) { return d == LegacyDevice::automatic || d == LegacyDevice::keyboard; };
  // Marks the profiles of all keyboard players before any is assigned. If players 0 and 1 share
  // profile 0 and player 2 uses profile 1, player 1 must not be given keyboard 1, although nobody
  // owns it yet.
  for (const detail::LegacyPlayer& l : st->legacy) {
    if (on_keyboard(l.device)) used[l.profile] = true;
  }
  // The defaults give keyboard 0 to player 0. Left in place, that would look like a shared profile
  // to the loop below.
  for (int k = 0; k < kKeyboards; ++k) s.keyboard_owner[k] = -1;
  for (ControllerSlot& c : s.controllers) detail::slot_clear(c);

  for (int p = 0; p < kPlayers; ++p) {
    const detail::LegacyPlayer& l = st->legacy[p];
    if (on_keyboard(l.device)) {
      int k = static_cast<int>(l.profile);
      if (s.keyboard_owner[k] != -1) {
        // Two players shared a profile: the later one gets a free keyboard
        // with a copy of that profile.
        int free_k = -1;
        for (int j = 0; j < kKeyboards && free_k < 0; ++j) {
          if (!used[j] && s.keyboard_owner[j] == -1) free_k = j;
        }
        if (free_k < 0) return false;
        s.keyboard_profiles[free_k] = kept[k];
        k = free_k;
      }
      if (!settings_assign_keyboard(&s, static_cast<unsigned>(k), p)) return false;
    } else if (l.device == LegacyDevice::gamepad) {
      if (!settings_assign_controller(&s, l.id, p)) return false;
    }
  }
  return true;
}

}  // namespace

// Returns 1 with the record filled, also when the file does not exist, or 0 with out untouched.
// Lines go into a local LoadState that is copied out only after the last check.
int settings_load(Settings* out, const char* path, char* message, int message_size) {
  using detail::put_message;
  if (!out || !path) {
    put_message(message, message_size, "no settings record or path given");
    return 0;
  }
  LoadState st;
  detail::load_state_init(&st);

  std::FILE* f = std::fopen(path, "r");
  if (!f) {
    if (errno == ENOENT) {
      std::memcpy(out, &st.settings, sizeof *out);
      put_message(message, message_size, "settings file does not exist; defaults loaded");
      return 1;
    }
    put_message(message, message_size, "cannot open %s: %s", path, std::strerror(errno));
    return 0;
  }

  char buf[kLineMax + 2];
  bool ok = true;
  for (unsigned line = 1; ok; ++line) {
    LineRead r = read_line(f, buf);
    if (r == LineRead::end) break;
    if (r == LineRead::too_long) {
      put_message(message, message_size, "%s:%u is longer than %zu bytes", path, line, kLineMax);
      ok = false;
      break;
    }
    char* text = detail::strip(buf);
    // A line with a zero byte is not skipped even if it looks blank or like a comment; it falls
    // through with no eq and is refused.
    if (r == LineRead::line && (*text == '\0' || *text == '#')) continue;
    char* eq = r == LineRead::line ? std::strchr(text, '=') : nullptr;
    // Splits at the first '=', so a value may itself contain one.
    if (eq) *eq = '\0';
    if (!eq || !detail::apply_setting(&st, detail::strip(text), detail::strip(eq + 1))) {
      put_message(message, message_size, "%s:%u has an unknown key or invalid value", path, line);
      ok = false;
    }
  }
  // getc returns EOF for a read error as well as for the end, so without this test a partly read
  // file would pass as a complete one.
  if (ok && std::ferror(f)) {
    put_message(message, message_size, "cannot read %s: %s", path, std::strerror(errno));
    ok = false;
  }
  std::fclose(f);
  if (!ok) return 0;

  // One line in the newer layout is enough to switch the migration off; older lines in the same
  // file are then parsed but have no effect.
  bool migrate = st.legacy_seen && !st.assignment_seen;
  if ((migrate && !migrate_older_layout(&st)) || !detail::settings_valid(&st.settings)) {
    put_message(message, message_size, "%s has invalid settings or conflicting device assignments", path);
    return 0;
  }
  std::memcpy(out, &st.settings, sizeof *out);
  put_message(message, message_size, "settings loaded");
  return 1;
}

}  // namespace tarn::config
