// Mesa's software Vulkan driver (lavapipe) for GPU tests.
#pragma once

#include <string>

namespace ziz::testing {

// Path of lavapipe's ICD manifest: the usual Debian file, else the first
// lavapipe manifest in the Vulkan loader's standard ICD directories; "" when
// lavapipe is not installed.
std::string find_lavapipe_icd();

// Points the Vulkan loader at lavapipe alone (VK_DRIVER_FILES and
// VK_ICD_FILENAMES), so a GPU device created afterwards in this process runs
// on it whatever hardware drivers are installed. False with the reason in
// *error when lavapipe is not installed.
bool use_lavapipe(std::string* error);

}  // namespace ziz::testing

// Skips the current test when lavapipe is not installed, else selects it.
#define ZIZ_USE_LAVAPIPE_OR_SKIP()                                  \
  do {                                                              \
    std::string ziz_lavapipe_error_;                                \
    if (!::ziz::testing::use_lavapipe(&ziz_lavapipe_error_)) {      \
      GTEST_SKIP() << ziz_lavapipe_error_;                          \
    }                                                               \
  } while (0)
