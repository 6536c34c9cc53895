// pellum::platform: the per-user directory an application keeps its files in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pellum/platform.h"

namespace pellum::platform {

// Each view is empty when the variable is unset. APPDATA has no effect here.
struct Environment {
  std::string_view home;
  std::string_view xdg_config_home;
  std::string_view appdata;
};

// XDG_CONFIG_HOME/app, else HOME/.config/app; both bases must be absolute
// and app a plain name of letters, digits, '-', '.' and '_'.
std::optional<std::filesystem::path> resolve_user_data_directory(std::string_view app, Environment env);
// The override when one is set, else the resolution of the process environment.
std::optional<std::filesystem::path> user_data_directory(std::string_view app);
// An empty dir removes the override; a relative one is refused.
bool set_user_data_directory(std::filesystem::path dir);
// Creates dir (and missing parents) and gives dir itself mode 0700.
bool ensure_user_data_directory(const std::filesystem::path& dir, std::string& error);

}  // namespace pellum::platform
