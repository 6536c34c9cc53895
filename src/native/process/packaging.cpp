/*
 * Works out from a program path whether the build runs from a package. The macOS check extracts
 * the bundle root, and the Windows check looks for a marker file beside the program and points the
 * UI resources there. Both work on any path given to them, while the platform hooks answer 0 here.
 */
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tarn/config.h"
#include "tarn/log.h"
#include "tarn/native/startup.h"

namespace tarn::native {

// Hooks only another platform fills.
void android_log_stdio() {}
int android_install_source() { return 0; }

// A Linux build is packaged only when started with --appimage.
int macos_bundle_init(const char*) { return 0; }
int windows_package_init() { return 0; }

int macos_bundle_root(const char* path, char* out, unsigned out_len) {
  static constexpr char kMarker[] = "/Contents/MacOS/";
  if (!path || !out || out_len <= 1) return 0;
  const char* hit = nullptr;
  // Keeps the last match, so with nested bundles the innermost one is used.
  for (const char* p = std::strstr(path, kMarker); p; p = std::strstr(p + 1, kMarker)) hit = p;
  if (!hit || hit == path || std::strchr(hit + sizeof kMarker - 1, '/')) return 0;
  std::size_t length = static_cast<std::size_t>(hit - path);
  // At least one character must precede ".app": "/A/B.app/Contents/MacOS/x" yields "/A/B.app", and
  // a result that does not fit with its terminator is refused.
  if (length <= 4 || length >= out_len || std::strncmp(hit - 4, ".app", 4) != 0) return 0;
  std::memcpy(out, path, length);
  out[length] = '\0';
  return 1;
}

int windows_package_init_from(const char* path) {
  if (!path) return 0;
  const char* slash = std::strrchr(path, '/');
  const char* back = std::strrchr(path, '\\');
  // The later of the two separators ends the directory, so mixed paths work.
  if (!slash || (back && back > slash)) slash = back;
  if (!slash) return 0;
  int length = static_cast<int>(slash - path);
  if (length < 1 || length > 4063) return 0;
  std::string dir(path, static_cast<std::size_t>(length));
  struct stat st{};
  if (stat((dir + "/brum2-package.txt").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  std::string ui = dir + "/ui";
  if (stat(ui.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    tarn::config::config_override_set(tarn::config::TARN_UI_RESOURCE_DIR, ui.c_str(), 0);
  } else {
    tarn_log_error("windows package: the UI resources are MISSING from this package (%s); the settings overlay will "
                   "not draw.\n",
                   ui.c_str());
  }
  tarn_log_info("windows package: running as the packaged product from %.*s\n", length, path);
  return 1;
}

}  // namespace tarn::native
