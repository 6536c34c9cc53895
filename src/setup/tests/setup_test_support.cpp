/*
 * Runs the archive preparation for tests and can make chosen file operations in it fail. While a
 * ScopedFaults lives, the preparation's table of operations points at the wrappers here; each asks
 * the planted list first and calls the default operation only when no fault is due. The list and
 * the table are shared by the whole process, so only one ScopedFaults may live at a time.
 */
#include "setup_test_support.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

#include "install_internal.hpp"
#include "tarn/setup/install.h"
#include "ziz_testing/temp_dir.hpp"

namespace fs = std::filesystem;

namespace ziz::setup {
namespace {

std::vector<Fault> g_faults;

int planted(char op, const char* path, const char* to) {
  for (Fault& f : g_faults) {
    if (f.op != op || !std::string_view(path).ends_with(f.path)) continue;
    // A fault with a target matches only calls that have one, so it never fires for a query or a
    // tree removal.
    if (!f.to.empty() && (!to || !std::string_view(to).ends_with(f.to))) continue;
    // Each match counts down and the fault fires once, at zero. With skip 1 the first matching
    // call passes, the second fails, and later ones pass because the count is negative.
    if (f.skip-- == 0) return f.err;
  }
  return 0;
}

int query(const char* path, struct stat* st) {
  if (int err = planted('q', path, nullptr)) return err;
  return tarn::native::detail::default_archive_file_ops().query(path, st);
}

int rename(const char* from, const char* to) {
  if (int err = planted('r', from, to)) return err;
  return tarn::native::detail::default_archive_file_ops().rename(from, to);
}

int remove_tree(const char* path) {
  if (int err = planted('d', path, nullptr)) return err;
  return tarn::native::detail::default_archive_file_ops().remove_tree(path);
}

}  // namespace

Prepared prepare_to(const fs::path& zip, const fs::path& destination) {
  // Filled beforehand so that a result the call did not write shows up as stale.
  char exe[4096] = "stale", error[1024] = "stale";
  int ok = tarn::native::install_archive_prepare_to(zip.c_str(), destination.c_str(), exe, sizeof exe, error,
                                                    sizeof error);
  return {ok, exe, error};
}

std::string tree_text(const fs::path& dir) {
  std::vector<fs::path> all;
  for (const auto& e : fs::recursive_directory_iterator(dir)) all.push_back(e.path());
  // Directory iteration has no fixed order, and two equal trees must give equal texts.
  std::sort(all.begin(), all.end());
  std::string out;
  for (const fs::path& p : all) {
    out += p.lexically_relative(dir).string();
    // Links are tested first because is_directory follows them and would report a link to a folder
    // as a folder.
    if (fs::is_symlink(fs::symlink_status(p))) {
      out += " -> " + fs::read_symlink(p).string() + "\n";
    } else if (fs::is_directory(p)) {
      out += "/\n";
    } else {
      const std::string bytes = ziz::testing::read_file(p);
      out += " " + std::to_string(bytes.size()) + " bytes, hash " +
             std::to_string(std::hash<std::string_view>{}(bytes)) + "\n";
    }
  }
  return out;
}

ScopedFaults::ScopedFaults(std::vector<Fault> faults) {
  g_faults = std::move(faults);
  tarn::native::detail::archive_file_ops() = {query, rename, remove_tree};
}

ScopedFaults::~ScopedFaults() {
  // Puts back the defaults, not whatever was installed before, so nested objects would lose the
  // outer one's faults.
  tarn::native::detail::archive_file_ops() = tarn::native::detail::default_archive_file_ops();
  g_faults.clear();
}

}  // namespace ziz::setup
