// The text form of the registry: path|name|type|hex bytes, one value a line,
// nothing escaped. Apart from the ADVAPI32 rows so that the fuzz target can
// drive it alone.
#pragma once

#include <cstddef>
#include <cstdio>
#include <deque>

#include "tarn/native/advapi32.h"

namespace tarn::native {

// Appends every value line of f (2048-byte lines; comments, empty lines and
// lines with fewer than three '|' skipped) to values.
void registry_file_read(std::FILE* f, std::deque<RegValue>* values);
// The three comment lines, then every live value; false on a write error.
bool registry_file_write(std::FILE* f, const std::deque<RegValue>& values);
// The first n bytes of src (at most cap - 1) and a NUL.
void registry_copy_cut(char* dst, const char* src, std::size_t n, std::size_t cap);

}  // namespace tarn::native
