// The save directory behind drive S:, chosen once per run.
#include "tarn/native/save_dir.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "directory_internal.hpp"
#include "tarn/config.h"
#include "tarn/log.h"

namespace tarn::native {
namespace {

constexpr std::size_t kSaveDirMax = 1023;

// Tries the TARN_SAVE_DIR override first and the configuration directory only when no override is
// set, so a failed override ends in an error rather than in another directory. An empty result
// means failure.
std::string compute_save_dir() {
  std::string dir;
  std::string reason;
  const char* wanted = tarn::config::config_override_get(tarn::config::TARN_SAVE_DIR);
  if (wanted && *wanted) {
    // Set before the attempt, so that the error message can name the directory that failed.
    dir = wanted;
    int error = 0;
    // A cut-down path would be some other directory: refuse it instead.
    if (dir.size() > kSaveDirMax) {
      reason = "the path is longer than 1023 characters";
    } else if (!tarn::config::detail::make_directories(dir.c_str(), 0777, &error)) {
      reason = std::strerror(error);
    } else {
      return dir;
    }
  } else if (const char* config = tarn::config::config_directory()) {
    dir = config;
    if (tarn::config::config_directory_ensure()) return dir;
    reason = "cannot create the configuration directory with private permissions";
  } else {
    reason = "no user config directory";
  }
  tarn_log_error(
      "shell32: could not create the save directory \"%s\" (%s). Set TARN_SAVE_DIR to a writable directory and "
      "retry. The game will report that it cannot save, and it will be right.\n",
      dir.c_str(), reason.c_str());
  return {};
}

}  // namespace

// The first call does the work and later calls return the same text, so a failure is logged once
// and lasts for the run.
const char* save_dir() {
  static const std::string dir = compute_save_dir();
  return dir.c_str();
}

}  // namespace tarn::native
