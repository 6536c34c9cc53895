// The game's save folder: which save is newest.
#pragma once

#include <cstdint>

namespace tarn::save {

struct SaveCandidate {
  char leaf[16];
  std::int64_t mtime_ns;
};

// 1 and the newest "saveslotN.save" (N 0-9) or "autosaveN.save" (N 0-4)
// regular file; 0 when the folder does not exist or holds none; -1 with
// errno for a NULL, empty or unreadable folder.
int save_catalog_latest(const char* dir, SaveCandidate* out);

}  // namespace tarn::save
