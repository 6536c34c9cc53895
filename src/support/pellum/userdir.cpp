// The per-user application directory: resolution, override and creation.
#include <pthread.h>
#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "pellum/platform.hpp"

namespace fs = std::filesystem;

namespace pellum::platform {
namespace {

// Guarded by override_mutex; an empty path means that no override is set.
fs::path app_private_directory;
pthread_mutex_t override_mutex = PTHREAD_MUTEX_INITIALIZER;

// Accepts a single path component only: no separator passes, and "." and ".." are refused, so
// joining the name to a base stays directly below that base.
bool plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<fs::path> child_directory(const fs::path& base, std::string_view name) {
  // A relative base is refused because the result would depend on the current working directory.
  if (base.empty() || !plain_name(name) || !base.is_absolute()) return std::nullopt;
  return base / name;
}

std::string_view env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::optional<fs::path> resolve_user_data_directory(std::string_view app, Environment env) {
  // XDG_CONFIG_HOME comes first: "/x" and app "foo" give "/x/foo". When it is empty or relative,
  // HOME "/h" gives "/h/.config/foo". An app name that is not plain fails on both routes.
  if (auto dir = child_directory(fs::path(env.xdg_config_home), app)) return dir;
  if (auto config = child_directory(fs::path(env.home), ".config")) return child_directory(*config, app);
  return std::nullopt;
}

std::optional<fs::path> user_data_directory(std::string_view app) {
  pthread_mutex_lock(&override_mutex);
  // The path is copied under the lock, so the rest runs without it while another thread may
  // replace the override.
  fs::path chosen = app_private_directory;
  pthread_mutex_unlock(&override_mutex);
  if (!chosen.empty()) return chosen;
  return resolve_user_data_directory(
      app, {env_or_empty("HOME"), env_or_empty("XDG_CONFIG_HOME"), env_or_empty("APPDATA")});
}

bool set_user_data_directory(fs::path dir) {
  // An empty path is let through because it clears the override.
  if (!dir.empty() && !dir.is_absolute()) return false;
  pthread_mutex_lock(&override_mutex);
  app_private_directory = std::move(dir);
  pthread_mutex_unlock(&override_mutex);
  return true;
}

bool ensure_user_data_directory(const fs::path& dir, std::string& error) {
  if (dir.empty() || !dir.is_absolute()) {
    error = "directory must be an absolute path";
    return false;
  }
  std::error_code ec;
  fs::file_status st = fs::status(dir, ec);
  // A failed status also takes the creation branch, where create_directories then reports the
  // error. Status follows symlinks, so a link to a directory counts as a directory.
  if (!ec && fs::exists(st)) {
    std::error_code again;
    bool is_dir = fs::is_directory(dir, again);
    if (again) {
      error = again.message();
      return false;
    }
    if (!is_dir) {
      error = "path exists but is not a directory";
      return false;
    }
  } else {
    std::error_code made;
    fs::create_directories(dir, made);
    if (made) {
      error = made.message();
      return false;
    }
  }
  // Runs for a directory that already existed as well as for a new one, so its mode becomes
  // owner-only either way.
  if (chmod(dir.c_str(), 0700) != 0) {
    error = "could not apply private directory permissions";
    return false;
  }
  return true;
}

}  // namespace pellum::platform

namespace pp = pellum::platform;

extern "C" const char* pellum_platform_user_data_directory(const char* app) {
  if (!app) return nullptr;
  auto dir = pp::user_data_directory(app);
  if (!dir) return nullptr;
  // One buffer per thread keeps the returned pointer valid until the next call on the same thread;
  // callers that need it longer must copy it.
  thread_local std::string result;
  result = dir->string();
  return result.c_str();
}

extern "C" int pellum_platform_set_user_data_directory(const char* dir) {
  // Null becomes an empty path, which clears the override.
  return pp::set_user_data_directory(dir ? fs::path(dir) : fs::path()) ? 1 : 0;
}

extern "C" int pellum_platform_ensure_user_data_directory(const char* app) {
  if (!app) return 0;
  auto dir = pp::user_data_directory(app);
  if (!dir) return 0;
  std::string error;
  return pp::ensure_user_data_directory(*dir, error) ? 1 : 0;
}
