/*
 * Finds a lavapipe manifest by probing fixed file names in a list of directories built from the
 * XDG variables, then exports its path to the Vulkan loader through the process environment.
 */
#include "ziz_testing/lavapipe.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

namespace ziz::testing {
namespace {

constexpr const char* kDebianIcd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
constexpr const char* kIcdNames[] = {"lvp_icd.x86_64.json", "lvp_icd.json"};

bool is_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void add_list(std::vector<std::string>& dirs, const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  // A variable that is set but empty counts as unset and gets the fallback.
  std::string list = v && *v ? v : fallback;
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    // Empty entries are dropped: "/a::/b" adds /a/vulkan/icd.d and /b/vulkan/icd.d only.
    if (end > start) dirs.push_back(list.substr(start, end - start) + "/vulkan/icd.d");
    start = end + 1;
  }
}

// An XDG home directory: the variable, else its default under HOME.
void add_home(std::vector<std::string>& dirs, const char* var, const char* under_home) {
  const char* v = std::getenv(var);
  const char* home = std::getenv("HOME");
  if (v && *v) {
    dirs.push_back(std::string(v) + "/vulkan/icd.d");
  } else if (home && *home) {
    dirs.push_back(std::string(home) + "/" + under_home + "/vulkan/icd.d");
  }
}

// The directories the Vulkan loader searches on Linux, in its order.
std::vector<std::string> icd_directories() {
  std::vector<std::string> dirs;
  add_home(dirs, "XDG_CONFIG_HOME", ".config");
  add_list(dirs, "XDG_CONFIG_DIRS", "/etc/xdg");
  dirs.push_back("/etc/vulkan/icd.d");
  add_home(dirs, "XDG_DATA_HOME", ".local/share");
  add_list(dirs, "XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  return dirs;
}

}  // namespace

std::string find_lavapipe_icd() {
  // Checked before the search, so this file wins even over a manifest in the user's XDG
  // directories.
  if (is_file(kDebianIcd)) return kDebianIcd;
  for (const std::string& dir : icd_directories()) {
    // Both names are tried in one directory before the next, so directory order outranks name
    // order.
    for (const char* name : kIcdNames) {
      std::string path = dir + "/" + name;
      if (is_file(path)) return path;
    }
  }
  return "";
}

// Looks the manifest up first and leaves the environment untouched on failure. On success the
// values replace any earlier ones and stay set after the return; error may be null.
bool use_lavapipe(std::string* error) {
  std::string icd = find_lavapipe_icd();
  if (icd.empty()) {
    if (error) *error = "lavapipe is not installed (no lvp_icd manifest; package mesa-vulkan-drivers)";
    return false;
  }
  // VK_DRIVER_FILES for current loaders, VK_ICD_FILENAMES for older ones.
  setenv("VK_DRIVER_FILES", icd.c_str(), 1);
  setenv("VK_ICD_FILENAMES", icd.c_str(), 1);
  return true;
}

}  // namespace ziz::testing
