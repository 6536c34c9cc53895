/*
 * Streams diagnostic text into a temporary named with the process id, then commits it over the
 * target.
 */
#include "d3d8_diag_file.hpp"

#include <unistd.h>

namespace tarn::d3d8::detail {

int diag_file_open(DiagFile* f, const char* path) {
  f->path = path;
  f->file = nullptr;
  if (!f->writer.create(f->path, f->path + ".tmp." + std::to_string(static_cast<long>(getpid())))) return 0;
  f->file = f->writer.stream();
  return f->file != nullptr;
}

int diag_file_close(DiagFile* f) {
  if (!f->file) return 1;
  // Cleared first, so a second close returns 1 without committing again.
  f->file = nullptr;
  return f->writer.commit() ? 1 : 0;
}

}  // namespace tarn::d3d8::detail
