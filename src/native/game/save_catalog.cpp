// The newest save in the game's save folder, manual saves and autosaves alike.
#include "tarn/native/save_catalog.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tarn::save {

namespace {

struct SaveFamily {
  const char* prefix;
  char last_digit;
};
constexpr SaveFamily kFamilies[] = {{"saveslot", '9'}, {"autosave", '4'}};

bool is_save_leaf(const char* name) {
  for (const SaveFamily& f : kFamilies) {
    std::size_t n = std::strlen(f.prefix);
    if (std::strncmp(name, f.prefix, n) == 0 && name[n] >= '0' && name[n] <= f.last_digit &&
        std::strcmp(name + n + 1, ".save") == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

int save_catalog_latest(const char* dir, SaveCandidate* out) {
  if (!dir || !*dir) {
    errno = EINVAL;
    return -1;
  }
  DIR* d = opendir(dir);
  if (!d) return errno == ENOENT ? 0 : -1;
  int found = 0;
  while (dirent* e = readdir(d)) {
    if (!is_save_leaf(e->d_name)) continue;
    struct stat st {};
    std::string path = std::string(dir) + "/" + e->d_name;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::int64_t t = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (!found || t > out->mtime_ns) {
      std::strcpy(out->leaf, e->d_name);
      out->mtime_ns = t;
      found = 1;
    }
  }
  closedir(d);
  return found;
}

}  // namespace tarn::save
