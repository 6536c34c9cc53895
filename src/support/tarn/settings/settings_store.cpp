// The process-wide settings record. No lock: the overlay, input
// synchronisation, window and renderer all use it from the main thread.
#include "tarn/config/settings_store.h"

#include <cstdio>
#include <cstring>

#include "settings_text.hpp"
#include "tarn/log.h"
#include "tarn/native/save_dir.h"

namespace tarn::config {
namespace {

constexpr std::size_t kPathMax = 1200;
constexpr const char* kFileName = "/zizivorazu.conf";

// One record for all users: settings_store hands out a pointer to it, so a change is visible at
// once but reaches the disk only through settings_store_save.
Settings g_settings;
char g_path[kPathMax];
bool g_initialised = false;

}  // namespace

void settings_store_init() {
  if (g_initialised) return;
  // Set before the work, so a failed start is not retried and its errors are logged once.
  g_initialised = true;
  settings_defaults(&g_settings);
  // An empty path is the sign that nothing can be saved; the save and path functions both test for
  // it.
  g_path[0] = '\0';

  const char* dir = tarn::native::save_dir();
  if (!dir || !*dir) {
    tarn_log_error("SETTINGS: save directory is unavailable; defaults are active but changes cannot be persisted.\n");
    return;
  }
  int n = std::snprintf(g_path, sizeof g_path, "%s%s", dir, kFileName);
  // snprintf returns the length it needed, so a value at or above the buffer size means the path
  // was cut. It is cleared so that no other file is used by mistake.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof g_path) {
    g_path[0] = '\0';
    tarn_log_error(
        "SETTINGS: save directory path is too long; defaults are active but changes cannot be persisted.\n");
    return;
  }
  // Room for the whole path in the message, so the line number survives.
  char message[kPathMax + 256];
  if (settings_load(&g_settings, g_path, message, sizeof message)) {
    tarn_log_error("SETTINGS: %s (%s).\n", message, g_path);
  } else {
    tarn_log_error("SETTINGS: %s. The invalid file was NOT partly applied; complete defaults are active.\n",
                   message);
    // The path stays set after a refused load, so a later save replaces the refused file with the
    // current settings.
    settings_defaults(&g_settings);
  }
}

Settings* settings_store() {
  settings_store_init();
  return &g_settings;
}

int settings_store_save(char* message, int message_size) {
  settings_store_init();
  if (!g_path[0]) {
    detail::put_message(message, message_size, "settings path is unavailable");
    return 0;
  }
  return settings_save(&g_settings, g_path, message, message_size);
}

const char* settings_store_path() {
  settings_store_init();
  return g_path[0] ? g_path : nullptr;
}

}  // namespace tarn::config
