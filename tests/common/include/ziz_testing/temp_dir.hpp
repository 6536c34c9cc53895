// Temporary directories and whole-file reads and writes for tests.
#pragma once

#include <filesystem>
#include <span>
#include <string>

namespace ziz::testing {

// The names directly inside dir, sorted, one blank between.
std::string listing(const std::filesystem::path& dir);

// A fresh directory under root (the system temporary directory when
// empty), removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& root = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string string() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  std::string listing() const { return ziz::testing::listing(path_); }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::span<const unsigned char> bytes);
// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace ziz::testing
