// The engine's three file-search functions written into the test world's
// blank zevIVUrud.dll: the setter keeps the pointer it is given in a cell,
// the getter answers the cell, and the function between them sets a path of
// its own. Also a copy of that function outside the image, where no
// override binds.
#pragma once

#include <cstdint>

namespace ziz::setup {

struct ZevFiles {
  std::uint32_t from_registry;  // where the override binds
  std::uint32_t plain_copy;     // the same code, no override
  std::uint32_t kept_cell;      // what the setter was last given
  std::uint32_t own_path;       // the path the function between sets
};

// After ziz::host::bring_up(); writes the code and answers where it lies.
ZevFiles place_zev_files();

}  // namespace ziz::setup
