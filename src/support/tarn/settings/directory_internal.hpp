#pragma once

#include <sys/types.h>

namespace tarn::config::detail {

// Creates every directory along path, from the root, with mode; existing
// directories are fine. False with the system error in *error when a level
// could not be made or something other than a directory is in the way.
bool make_directories(const char* path, mode_t mode, int* error);

}  // namespace tarn::config::detail
