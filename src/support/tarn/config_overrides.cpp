/*
 * Reads and changes the process environment through two doors. The config_override functions
 * accept an enumerator and translate it through a name table, refusing values outside it; the
 * guest_environment functions take any name directly. Both work on the same environment, so a
 * change made through one shows in the other.
 */
#include <cstdlib>
#include <cstring>

#include "tarn/config.h"

extern char** environ;

namespace tarn::config {
namespace {

// Built from the same macro list that supplies the names, with the enumerator serving as the
// index.
constexpr const char* kNames[] = {
#define TARN_CONFIG_OVERRIDE_NAME(name) #name,
    TARN_CONFIG_OVERRIDES(TARN_CONFIG_OVERRIDE_NAME)
#undef TARN_CONFIG_OVERRIDE_NAME
};
static_assert(sizeof kNames / sizeof kNames[0] == kConfigOverrideCount);

bool in_table(ConfigOverride which) { return which >= 0 && which < kConfigOverrideCount; }

}  // namespace

const char* config_override_name(ConfigOverride which) { return in_table(which) ? kNames[which] : nullptr; }

const char* config_override_get(ConfigOverride which) {
  return in_table(which) ? std::getenv(kNames[which]) : nullptr;
}

// With overwrite 0 an existing value stays and the call still returns 0.
int config_override_set(ConfigOverride which, const char* value, int overwrite) {
  if (!in_table(which) || !value) return -1;
  return setenv(kNames[which], value, overwrite);
}

int config_override_unset(ConfigOverride which) { return in_table(which) ? unsetenv(kNames[which]) : -1; }

int config_override_from_name(const char* name, ConfigOverride* out) {
  if (!name || !out) return 0;
  for (int i = 0; i < kConfigOverrideCount; ++i) {
    if (std::strcmp(name, kNames[i]) == 0) {
      *out = static_cast<ConfigOverride>(i);
      return 1;
    }
  }
  return 0;
}

const char* guest_environment_get(const char* name) { return name ? std::getenv(name) : nullptr; }

// A null value removes the variable, while an empty string sets it to empty.
int guest_environment_set(const char* name, const char* value) {
  if (!name || !*name) return -1;
  return value ? setenv(name, value, 1) : unsetenv(name);
}

void guest_environment_visit(void (*fn)(const char* entry, void* user), void* user) {
  if (!fn) return;
  for (char** e = environ; *e; ++e) fn(*e, user);
}

}  // namespace tarn::config
