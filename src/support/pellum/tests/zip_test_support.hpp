// Temporary directories and archive samples shared by the ZIP tests.
#pragma once

#include <filesystem>
#include <string>

#include "zip_forge.hpp"

namespace zip_test {

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // The names directly inside, sorted.
  std::string listing() const;

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const zip_forge::Bytes& bytes);
std::string read_file(const std::filesystem::path& path);

// Bytes that deflate to something but not to nothing.
zip_forge::Bytes pattern(std::size_t size, unsigned seed = 1);

// A directory, a stored file, a deflated file and a last stored file.
zip_forge::Archive sample();

}  // namespace zip_test
