// What the setup tests share: a preparation with its answer as strings, a
// tree's text for comparing whole directories, and failures planted in the
// preparation's file operations.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ziz::setup {

struct Prepared {
  int ok;
  std::string exe;
  std::string error;
};
Prepared prepare_to(const std::filesystem::path& zip, const std::filesystem::path& destination);

// Every entry below dir, in name order: its relative path, its kind and, for
// a file, its size and a hash of its bytes; equal texts are byte-identical
// trees.
std::string tree_text(const std::filesystem::path& dir);

// One planted failure: the skip-th (from 0) call of an operation on a path
// ending in `path` (a rename's source, and its target ending in `to` when
// given) fails with err.
struct Fault {
  char op;  // 'q' query, 'r' rename, 'd' tree removal
  std::string path;
  std::string to;
  int skip = 0;
  int err = 13;  // EACCES
};

// The preparation's file operations with the faults planted, until the
// object goes.
class ScopedFaults {
 public:
  explicit ScopedFaults(std::vector<Fault> faults);
  ~ScopedFaults();
  ScopedFaults(const ScopedFaults&) = delete;
  ScopedFaults& operator=(const ScopedFaults&) = delete;
};

}  // namespace ziz::setup
