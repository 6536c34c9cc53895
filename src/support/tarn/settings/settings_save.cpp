// Saving zizivorazu.conf through path.new and a rename. The whole text is
// composed and checked first, so a refusal never touches the disk.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pellum/atomic_file.hpp"
#include "settings_internal.hpp"
#include "settings_keys.hpp"
#include "settings_text.hpp"

namespace tarn::config {
namespace {

using detail::put_message;

// Limit for the temporary path with its terminator, not for the final path alone.
constexpr std::size_t kPathMax = 1200;
constexpr std::size_t kLineMax = 510;
constexpr const char* kHeader = "# tarnnative settings -- edited by the in-game RmlUi menu";

// Appends KEY=VALUE lines, each checked as loading would read it back.
class Composer {
 public:
  // The check state starts from defaults, just as loading does, and takes in each line in turn.
  // The stream is borrowed: the caller closes it.
  explicit Composer(std::FILE* out) : out_(out) { detail::load_state_init(&check_); }

  // False, with the key kept for the message, when loading would refuse the
  // line or read back a different value.
  bool line(const char* key, const char* value) {
    // Loading strips values before applying them, so "ab " would come back as "ab"; such a value
    // is refused instead. The 1 stands for the '=' in the line length.
    bool ok = detail::is_stripped(value) && std::strlen(key) + 1 + std::strlen(value) <= kLineMax &&
              detail::apply_setting(&check_, key, value);
    if (!ok) {
      refused_ = key;
      return false;
    }
    // A stream failure shows in ferror at the end.
    std::fprintf(out_, "%s=%s\n", key, value);
    return true;
  }

  bool indexed(const char* format, unsigned index, const char* value) {
    char key[64];
    std::snprintf(key, sizeof key, format, index);
    return line(key, value);
  }

  const std::string& refused() const { return refused_; }

 private:
  std::FILE* out_;
  detail::LoadState check_;
  std::string refused_;
};

// The result may point into buf, so it must be used before buf is filled again; compose reuses one
// buffer for all its values.
const char* owner_text(int owner, char* buf, std::size_t size) {
  if (owner < 0) return detail::kUnassigned;
  std::snprintf(buf, size, "%d", owner);
  return buf;
}

enum class Compose { ok, refused, hud, stream };

Compose compose(const Settings& s, std::FILE* out, Composer& c) {
  char value[96];
  std::fprintf(out, "%s\n", kHeader);
  for (std::size_t i = 0; i < detail::kScalarKeyCount; ++i) {
    // Puts the HUD block in the middle of the scalar keys, just before the entry at that index is
    // written.
    if (i == detail::kScalarKeysBeforeHud && !tarn_hud_settings_write(&s.hud, out)) return Compose::hud;
    detail::kScalarKeys[i].format(s, value, sizeof value);
    if (!c.line(detail::kScalarKeys[i].key, value)) return Compose::refused;
  }
  // Marks the file as using the newer layout, so loading takes the owners below as they stand and
  // does not migrate.
  if (!c.line(detail::kAssignmentVersionKey, detail::kAssignmentVersion)) return Compose::refused;
  for (unsigned k = 0; k < kKeyboards; ++k) {
    if (!c.indexed(detail::kKeyboardPlayerKey, k, owner_text(s.keyboard_owner[k], value, sizeof value)))
      return Compose::refused;
  }
  for (unsigned i = 0; i < kControllerSlots; ++i) {
    const ControllerSlot& slot = s.controllers[i];
    // The id may fill its array without a terminator, so its length is bounded by id_length. An id
    // that long is then refused by the line check, which needs room for the terminator.
    std::string id(slot.id, detail::id_length(slot));
    if (!c.indexed(detail::kControllerIdKey, i, id.c_str()) ||
        !c.indexed(detail::kControllerPlayerKey, i, owner_text(slot.player, value, sizeof value)))
      return Compose::refused;
  }
  for (unsigned p = 0; p < kKeyboards; ++p) {
    const KeyboardProfile& profile = s.keyboard_profiles[p];
    for (unsigned row = 0; row < kKeyboardBindingRows; ++row) {
      // Rows left out load as uncustomised, so the file holds only what the player changed.
      if (!profile.customised[row]) continue;
      char key[64];
      std::snprintf(key, sizeof key, detail::kProfileRowKey, p, row);
      std::snprintf(value, sizeof value, "%u", profile.binding[row]);
      if (!c.line(key, value)) return Compose::refused;
    }
  }
  // Earlier fprintf results are ignored because the stream's error flag stays set until this test.
  return std::ferror(out) ? Compose::stream : Compose::ok;
}

// Writes text to tmp and renames it over path; on failure tmp is removed.
int publish(const std::string& text, const char* path, const char* tmp, char* message, int message_size) {
  pellum::AtomicFile file;
  if (!file.create(path, tmp)) {
    put_message(message, message_size, "cannot write %s: %s", tmp, std::strerror(file.error()));
    return 0;
  }
  if (!file.write(text.data(), text.size()) || !file.commit()) {
    put_message(message, message_size, "cannot publish %s: %s", path, std::strerror(file.error()));
    return 0;
  }
  put_message(message, message_size, "settings saved");
  return 1;
}

}  // namespace

int settings_save(const Settings* s, const char* path, char* message, int message_size) {
  // Checks the record as a whole, including rules between devices that no single line can show;
  // compose then checks each line.
  if (!s || !detail::settings_valid(s)) {
    put_message(message, message_size, "settings contain invalid values or conflicting device assignments");
    return 0;
  }
  if (!path || !*path) {
    put_message(message, message_size, "no settings path given");
    return 0;
  }
  // The temporary file sits in the same directory as the target, because a rename cannot replace a
  // file across file systems.
  std::string tmp = std::string(path) + ".new";
  // Counts the terminator and refuses at equality, so the longest accepted path has 1194
  // characters: 1194 + 4 for ".new" + 1 is 1199.
  if (tmp.size() + 1 >= kPathMax) {
    put_message(message, message_size, "settings path is too long");
    return 0;
  }

  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* mem = open_memstream(&text, &size);
  if (!mem) {
    put_message(message, message_size, "cannot compose settings: %s", std::strerror(errno));
    return 0;
  }
  Composer composer(mem);
  Compose result = compose(*s, mem, composer);
  // The buffer pointer and size of a memory stream are only up to date after a flush or close, so
  // the close must come before they are read. A failed close means the text may be incomplete.
  bool closed = std::fclose(mem) == 0;
  std::string content(text ? text : "", text ? size : 0);
  // The buffer belongs to the caller once the stream is closed. It is copied and freed before the
  // results are examined, so no return below leaks it.
  std::free(text);
  if (result == Compose::refused) {
    put_message(message, message_size, "cannot save settings: %s holds a value that loading would refuse",
                composer.refused().c_str());
    return 0;
  }
  if (result == Compose::hud) {
    put_message(message, message_size, "cannot write HUD settings");
    return 0;
  }
  if (result != Compose::ok || !closed) {
    put_message(message, message_size, "cannot compose settings: out of memory");
    return 0;
  }
  return publish(content, path, tmp.c_str(), message, message_size);
}

}  // namespace tarn::config
