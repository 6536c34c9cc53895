/*
 * Gives tests a scratch directory that deletes itself and its contents when the object goes away,
 * with whole-file byte helpers and a sorted listing that fits one string comparison.
 */
#include "ziz_testing/temp_dir.hpp"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace ziz::testing {

TempDir::TempDir(const fs::path& root) {
  std::string tmpl = ((root.empty() ? fs::temp_directory_path() : root) / "ziz-test-XXXXXX").string();
  // mkdtemp fills in the X's in place, so tmpl then holds the real name; on failure path_ is not
  // assigned.
  if (mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) fs::remove_all(path_, ec);
}

std::string listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

void write_file(const fs::path& path, std::span<const unsigned char> bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace ziz::testing
