/*
 * Creates directory paths level by level, for shared use with mode 0775 or privately with 0700.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "directory_internal.hpp"
#include "tarn/config/settings.h"

namespace tarn::config {
namespace detail {
namespace {

bool make_one(const std::string& dir, mode_t mode, int* error) {
  // EEXIST also covers a plain file, which the check at the end of make_directories catches.
  if (mkdir(dir.c_str(), mode) == 0 || errno == EEXIST) return true;
  *error = errno;
  return false;
}

}  // namespace

bool make_directories(const char* path, mode_t mode, int* error) {
  std::string p = path;
  // Starting at 1 skips the root slash: "/a/b" makes "/a" here and "/a/b" after the loop.
  for (std::size_t i = 1; i < p.size(); ++i) {
    if (p[i] == '/' && !make_one(p.substr(0, i), mode, error)) return false;
  }
  if (!make_one(p, mode, error)) return false;
  // "Exists" is only good news when it is a directory.
  struct stat st;
  if (stat(p.c_str(), &st) != 0) {
    *error = errno;
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = ENOTDIR;
    return false;
  }
  return true;
}

}  // namespace detail

int directory_create(const char* path) {
  if (!path || !*path || std::strlen(path) >= 512) return 0;
  int error = 0;
  return detail::make_directories(path, 0775, &error) ? 1 : 0;
}

int directory_create_private(const char* path) {
  // Reported when the path is null or empty and nothing was tried.
  int error = EINVAL;
  if (path && *path && detail::make_directories(path, 0700, &error)) return 1;
  errno = error;
  return 0;
}

}  // namespace tarn::config
