// The keys of zizivorazu.conf: how each line is applied when loading, and
// how the single-valued ones are written. Saving runs every line it writes
// through the same code, so it never writes what loading would refuse.
#pragma once

#include <cstddef>

#include "tarn/config/settings.h"

namespace tarn::config::detail {

// The per-player device of the older layout, before assignments existed.
enum class LegacyDevice { none, automatic, keyboard, gamepad };

struct LegacyPlayer {
  LegacyDevice device;
  char id[kControllerIdSize];
  unsigned profile;
};

struct LoadState {
  Settings settings;
  LegacyPlayer legacy[kPlayers];
  bool legacy_seen;
  // input.assignment_version, a keyboard owner or a controller line.
  bool assignment_seen;
};

void load_state_init(LoadState* state);
// One stripped KEY=VALUE; false for an unknown key or an invalid value.
bool apply_setting(LoadState* state, const char* key, const char* value);

struct ScalarKey {
  const char* key;
  bool (*parse)(Settings* s, const char* value);
  void (*format)(const Settings& s, char* out, std::size_t size);
};

// In file order; the HUD lines follow the first kScalarKeysBeforeHud.
extern const ScalarKey kScalarKeys[];
extern const std::size_t kScalarKeyCount;
inline constexpr std::size_t kScalarKeysBeforeHud = 6;

inline constexpr const char* kAssignmentVersionKey = "input.assignment_version";
inline constexpr const char* kAssignmentVersion = "2";
inline constexpr const char* kKeyboardPlayerKey = "input.keyboard%u.player";
inline constexpr const char* kControllerIdKey = "input.controller%u.id";
inline constexpr const char* kControllerPlayerKey = "input.controller%u.player";
inline constexpr const char* kProfileRowKey = "input.profile%u.row%u";
inline constexpr const char* kUnassigned = "unassigned";

}  // namespace tarn::config::detail
