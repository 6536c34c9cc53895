// The program's configuration: the environment overrides, the guest's view
// of the process environment, the project .env file, the configuration
// directory and the runtime-variable table with its runtime file and --set.
#pragma once

namespace tarn::config {

// The environment variables the program reads, in table order; the
// enumerator value of a name is its row.
#define TARN_CONFIG_OVERRIDES(X) \
  X(DISPLAY) X(GAME_PC_DIR) X(TARN_ASSETS) \
  X(TARN_BOOT_CMD_TRACE) X(TARN_BOOT_MAP) X(TARN_DRAW_OBJ) \
  X(TARN_DRAW_RANGE) X(TARN_DRAW_TEXTURES) X(TARN_EPCOUNT) \
  X(TARN_EXIT_RING) X(TARN_FILES) X(TARN_FMV_PROBE) \
  X(TARN_FRAME_DUMP) X(TARN_FRAME_TABLE) X(TARN_GPU_DEBUG) \
  X(TARN_HEARTBEAT) X(TARN_HOTEP) X(TARN_INPUT_FIFO) \
  X(TARN_INPUT_SCRIPT) X(TARN_LIGHTLOG) X(TARN_LIGHT_ADDR) \
  X(TARN_LIGHT_DUMP) X(TARN_LIGHT_DUMP_MIN) X(TARN_LIGHT_DUMP_SKIP) \
  X(TARN_LIGHT_RAW) X(TARN_LIGHT_SURVEY) X(TARN_LIGHT_SURVEY_EVERY) \
  X(TARN_MATERIAL_DUMP) X(TARN_MAX_FRAMES) X(TARN_NATIVE_FMV) \
  X(TARN_PAD_GLYPH_PROBE) X(TARN_PHYS_MB) X(TARN_PROFILE) \
  X(TARN_PROMPT_GLYPHS) X(TARN_QUANTUM) X(TARN_SAVE_DIR) \
  X(TARN_SAVE_TRACE) X(TARN_SB_DUMP) X(TARN_SCRIPTS) \
  X(TARN_SECURITY_WATCH) X(TARN_SELECTOR_PROBE) X(TARN_SELECTOR_TEXTURE) \
  X(TARN_SETTINGS_OPEN) X(TARN_SHOT) X(TARN_SHOT_AFTER_FILE) \
  X(TARN_SHOT_EVERY) X(TARN_SHOT_KEEP) X(TARN_SHOT_MIN_DRAWS) \
  X(TARN_SHOT_VS) X(TARN_SPIN) X(TARN_STACKCHECK) \
  X(TARN_TEXTURE_LEVELS) X(TARN_TEXTURE_LUMA) X(TARN_TEXTURE_LUMA_ALL) \
  X(TARN_TEXTURE_PROBE) X(TARN_TEXT_SCALE) X(TARN_UI_RESOURCE_DIR) \
  X(TARN_UNBOUNDED) X(TARN_UNPACED) X(TARN_VERBOSE) \
  X(TARN_VIRTUAL_PAD) X(TARN_VIRTUAL_PAD_ID) X(VK_DRIVER_FILES) \
  X(VK_ICD_FILENAMES) X(TARN_VSCONST) X(TARN_WATCH) \
  X(TARN_WATCH_LOG) X(TARN_WATCH_MEM) X(TARN_WATCH_MAX) \
  X(TARN_WATCH_SELFTEST) X(TARN_FAULT) X(TARN_FAULT_STACK) \
  X(TARN_FAULT_SELFTEST) X(SDL_AUDIODRIVER) X(TARN_LOG_DIR)

enum ConfigOverride : int {
#define TARN_CONFIG_OVERRIDE_ENUM(name) name,
  TARN_CONFIG_OVERRIDES(TARN_CONFIG_OVERRIDE_ENUM)
#undef TARN_CONFIG_OVERRIDE_ENUM
};

inline constexpr int kConfigOverrideCount = 75;

// Null for an index outside the table.
const char* config_override_name(ConfigOverride which);
// getenv of the override; null when unset or outside the table.
const char* config_override_get(ConfigOverride which);
// setenv's result; -1 outside the table or for a null value.
int config_override_set(ConfigOverride which, const char* value, int overwrite);
int config_override_unset(ConfigOverride which);
// 1 and *out when name is one of the overrides (exact match), else 0.
int config_override_from_name(const char* name, ConfigOverride* out);

// The guest reads and writes the host process environment itself.
const char* guest_environment_get(const char* name);
// A null value removes the variable; -1 for a null or empty name.
int guest_environment_set(const char* name, const char* value);
void guest_environment_visit(void (*fn)(const char* entry, void* user), void* user);

// "brum2" under the user data directory, or null when none resolves. The
// text is per thread and replaced by the next call on the same thread.
const char* config_directory();
// Nonzero when the directory exists afterwards with private permissions.
int config_directory_ensure();

// Registers the runtime variables, reads zizivorazu-runtime.conf and applies
// every --set of the command line; exits 2 after all tokens were tried when
// any was refused.
void runtime_config_init(int argc, char** argv);
// One --set NAME=VALUE token; false (after an error line) when refused.
bool runtime_config_apply_set_token(const char* token);

}  // namespace tarn::config

namespace tarn::native {

// Loads the project .env file: 1 loaded, 0 none found, -1 refused (nothing
// from the file was applied).
int load_project_env(const char* argv0);

}  // namespace tarn::native
