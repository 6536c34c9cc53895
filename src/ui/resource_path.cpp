// Where the overlay's fonts, style sheets and icons are: TARN_UI_RESOURCE_DIR
// when set, else the directory the build filled.
#include <cstdio>

#include "tarn/config.h"
#include "tarn/ui/ui.h"

namespace tarn::ui {

char* ui_resource_path(const char* name) {
  static char path[4096];
  const char* dir = tarn::config::config_override_get(tarn::config::TARN_UI_RESOURCE_DIR);
  if (!dir || !*dir) dir = ZIZ_UI_RESOURCE_DIR;
  std::snprintf(path, sizeof path, "%s/%s", dir, name ? name : "");
  return path;
}

}  // namespace tarn::ui
