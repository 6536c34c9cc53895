// A ZIP installation is unpacked into a preparation directory beside its
// destination, its executable checked there, and only then swapped in by
// renames, the previous installation kept as a backup until the new one is
// in place. Every state an interruption can leave is brought back to idle by
// the next preparation: a leftover preparation or unpack is removed, a
// backup without a destination is put back.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>

#include "install_internal.hpp"
#include "pellum/zip.hpp"
#include "tarn/config.h"
#include "tarn/log.h"
#include "tarn/setup/install.h"

namespace fs = std::filesystem;

namespace tarn::native {

namespace detail {
namespace {

int query_path(const char* path, struct stat* st) { return lstat(path, st) == 0 ? 0 : errno; }
int rename_path(const char* from, const char* to) {
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}
int remove_path_tree(const char* path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return ec ? ec.value() : 0;
}

ArchiveFileOps g_ops = default_archive_file_ops();

std::string reason(int err) { return std::generic_category().message(err); }

// 0 exists, ENOENT absent, else the query's error.
int query(const fs::path& path) {
  struct stat st {};
  return g_ops.query(path.c_str(), &st);
}

}  // namespace

ArchiveFileOps default_archive_file_ops() { return {query_path, rename_path, remove_path_tree}; }
ArchiveFileOps& archive_file_ops() { return g_ops; }

bool clean_tree(const fs::path& path, std::string& text) {
  int err = g_ops.remove_tree(path.c_str());
  if (err == 0) return true;
  text = "cannot clean " + path.filename().string() + ": " + reason(err);
  return false;
}

bool validate_prepared_executable(const fs::path& exe, const fs::path& prepared, const fs::path& final, char* out,
                                  unsigned out_size, char* error, unsigned error_size) {
  if (!install_validate_executable(exe.c_str(), error, error_size)) return false;
  const fs::path relative = exe.lexically_relative(prepared);
  if (relative.empty() || relative.has_root_directory() || *relative.begin() == "..") {
    put_text(error, error_size, "That ZIP produced an invalid executable path.");
    return false;
  }
  const std::string published = (final / relative).string();
  if (published.empty() || published.size() + 1 > out_size) {
    put_text(error, error_size, "The extracted executable path is too long.");
    return false;
  }
  put_text(out, out_size, published);
  return true;
}

bool accept_preparation(const fs::path& prepared, const fs::path& destination, const fs::path& backup,
                        std::string& text) {
  if (!clean_tree(backup, text)) return false;
  int state = query(destination);
  if (state != 0 && state != ENOENT) {
    text = "cannot preserve the previous ZIP extraction: " + reason(state);
    return false;
  }
  if (state == ENOENT) {
    if (int err = g_ops.rename(prepared.c_str(), destination.c_str()); err != 0) {
      text = "cannot accept the prepared ZIP extraction: " + reason(err);
      return false;
    }
    return true;
  }
  if (int err = g_ops.rename(destination.c_str(), backup.c_str()); err != 0) {
    text = "cannot preserve the previous ZIP extraction: " + reason(err);
    return false;
  }
  if (int err = g_ops.rename(prepared.c_str(), destination.c_str()); err != 0) {
    text = "cannot accept the prepared ZIP extraction: " + reason(err);
    if (int back = g_ops.rename(backup.c_str(), destination.c_str()); back != 0)
      text += "; the previous extraction could not be restored: " + reason(back);
    return false;
  }
  if (int err = g_ops.remove_tree(backup.c_str()); err != 0) {
    tarn_log_error("install picker: accepted ZIP but could not remove its previous extraction: %s\n",
                   reason(err).c_str());
  }
  return true;
}

}  // namespace detail

namespace {

using detail::clean_tree;
using detail::fail;
using detail::put_text;

constexpr char kExecutable[] = "Brum2.exe";
constexpr pellum::zip::ExtractionLimits kLimits{4294967296ull, 4294967296ull, 268435456ull, 20000};

bool given(const char* text) { return text && *text; }

bool usable_buffers(const char* exe_out, unsigned exe_size, const char* error, unsigned error_size) {
  return exe_out && exe_size > 1 && error && error_size > 1;
}

// "dir/" names the same destination as "dir"; the suffixes go on "dir", not
// inside it.
fs::path without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The argument rule of both unpacks: false, writing nothing, for a missing
// name or an unusable buffer; else the buffers cleared and the destination.
bool start(const char* zip, const char* destination, char* exe_out, unsigned exe_size, char* error,
           unsigned error_size, fs::path& d) {
  if (!given(zip) || !given(destination) || !usable_buffers(exe_out, exe_size, error, error_size)) return false;
  exe_out[0] = 0;
  error[0] = 0;
  d = without_trailing_slashes(destination);
  return true;
}

fs::path with_suffix(const fs::path& p, const char* suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

// The path with links and dot components resolved as far as it exists.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(p, ec), ec);
  if (ec) out = fs::absolute(p, ec).lexically_normal();
  return without_trailing_slashes(out.string());
}

bool lies_inside(const fs::path& file, std::initializer_list<fs::path> dirs) {
  const fs::path f = resolved(file);
  for (const fs::path& dir : dirs) {
    const fs::path d = resolved(dir);
    auto at = f.begin();
    bool inside = true;
    for (const fs::path& part : d) {
      if (at == f.end() || *at != part) {
        inside = false;
        break;
      }
      ++at;
    }
    if (inside) return true;
  }
  return false;
}

pellum::zip::Progress reader_progress(InstallProgress progress, void* user) {
  if (!progress) return {};
  return [progress, user](std::size_t done, std::size_t total) { progress(done, total, user); };
}

// The sentence already in error, then "; " and the clean-up's when the tree
// could not be removed.
void clean_after(const fs::path& tree, char* error, unsigned error_size) {
  std::string text;
  if (!clean_tree(tree, text)) put_text(error, error_size, std::string(error) + "; " + text);
}

// A backup without its destination is an interrupted swap: put it back.
int repair(const fs::path& destination, const fs::path& backup, char* error, unsigned error_size) {
  const int state = detail::query(destination);
  if (state == 0) return 1;
  if (state != ENOENT)
    return fail(error, error_size, "cannot inspect the previous ZIP extraction: " + detail::reason(state));
  const int saved = detail::query(backup);
  if (saved == ENOENT) return 1;
  if (saved != 0) return fail(error, error_size, "cannot inspect the ZIP extraction backup: " + detail::reason(saved));
  if (int err = detail::archive_file_ops().rename(backup.c_str(), destination.c_str()); err != 0)
    return fail(error, error_size, "cannot restore the previous ZIP extraction: " + detail::reason(err));
  return 1;
}

}  // namespace

int install_archive_prepare(const char* zip, char* exe_out, unsigned exe_size, char* error, unsigned error_size,
                            InstallProgress progress, void* user) {
  if (!given(zip) || !usable_buffers(exe_out, exe_size, error, error_size)) return 0;
  const char* dir = tarn::config::config_directory_ensure() ? tarn::config::config_directory() : nullptr;
  if (!dir || !*dir) {
    exe_out[0] = 0;
    return fail(error, error_size, "The user configuration directory could not be created.");
  }
  const std::string destination = std::string(dir) + "/brum2-install";
  return install_archive_prepare_to(zip, destination.c_str(), exe_out, exe_size, error, error_size, progress, user);
}

int install_archive_prepare_to(const char* zip, const char* destination, char* exe_out, unsigned exe_size,
                               char* error, unsigned error_size, InstallProgress progress, void* user) {
  fs::path d;
  if (!start(zip, destination, exe_out, exe_size, error, error_size, d)) return 0;
  const fs::path p = with_suffix(d, ".preparing"), b = with_suffix(d, ".previous");
  // Our own unpack into the preparation works here; one cut short is ours to remove.
  const fs::path stage = pellum::zip::staging_path(p);
  // Steps below delete these trees, and the archive with them.
  if (lies_inside(zip, {d, p, b, stage}))
    return fail(error, error_size,
                "That ZIP lies inside the folder it would be unpacked into; move it elsewhere and choose it again.");
  std::string text;
  if (!clean_tree(p, text) || !clean_tree(stage, text)) return fail(error, error_size, text);
  if (!repair(d, b, error, error_size)) return 0;

  fs::path exe;
  if (!pellum::zip::extract_install(zip, p, kExecutable, exe, text, kLimits, reader_progress(progress, user))) {
    std::string clean;
    if (!clean_tree(p, clean)) text += "; " + clean;
    return fail(error, error_size, "That ZIP could not be used: " + text);
  }
  if (!detail::validate_prepared_executable(exe, p, d, exe_out, exe_size, error, error_size)) {
    exe_out[0] = 0;
    clean_after(p, error, error_size);
    return 0;
  }
  if (!detail::accept_preparation(p, d, b, text)) {
    exe_out[0] = 0;
    return fail(error, error_size, text);
  }
  return 1;
}

int install_archive_extract_unpublished(const char* zip, const char* destination, char* exe_out, unsigned exe_size,
                                        char* error, unsigned error_size, InstallProgress progress, void* user) {
  fs::path d;
  if (!start(zip, destination, exe_out, exe_size, error, error_size, d)) return 0;
  fs::path exe;
  std::string text;
  if (!pellum::zip::extract_install_unpublished(zip, d, kExecutable, exe, text, kLimits,
                                                reader_progress(progress, user)))
    return fail(error, error_size, "That ZIP could not be used: " + text);
  if (!detail::validate_prepared_executable(exe, d, d, exe_out, exe_size, error, error_size)) {
    exe_out[0] = 0;
    clean_after(d, error, error_size);
    return 0;
  }
  return 1;
}

}  // namespace tarn::native
