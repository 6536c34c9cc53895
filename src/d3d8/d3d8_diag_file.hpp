// Files a diagnostic writes whole: the text goes to a sibling temporary
// file that replaces the named one only when it is closed, so a reader
// never sees half a file.
#pragma once

#include <cstdio>
#include <string>

#include "pellum/atomic_file.hpp"

namespace tarn::d3d8::detail {

struct DiagFile {
  std::FILE* file = nullptr;
  std::string path;
  pellum::AtomicFile writer;
};

// 1 with the temporary file open for writing, 0 when it cannot be made.
int diag_file_open(DiagFile* f, const char* path);
// Closes and renames over the named file; 0 (and the temporary removed)
// when any write, the close or the rename failed. Nothing open: 1.
int diag_file_close(DiagFile* f);

}  // namespace tarn::d3d8::detail
