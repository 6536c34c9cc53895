#include "d3d8_diag_file.hpp"

#include <unistd.h>

namespace tarn::d3d8::detail {

int diag_file_open(DiagFile* f, const char* path) {
  f->path = path;
  f->temporary = f->path + ".tmp." + std::to_string(static_cast<long>(getpid()));
  f->file = std::fopen(f->temporary.c_str(), "w");
  return f->file != nullptr;
}

int diag_file_close(DiagFile* f) {
  if (!f->file) return 1;
  bool ok = !std::ferror(f->file);
  ok = std::fclose(f->file) == 0 && ok;
  f->file = nullptr;
  ok = ok && std::rename(f->temporary.c_str(), f->path.c_str()) == 0;
  if (!ok) std::remove(f->temporary.c_str());
  return ok ? 1 : 0;
}

}  // namespace tarn::d3d8::detail
