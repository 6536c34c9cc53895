#include "zip_test_support.hpp"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace zip_test {

TempDir::TempDir() {
  char tmpl[] = "/tmp/pellum_zip_XXXXXX";
  if (mkdtemp(tmpl)) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

std::string TempDir::listing() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

void write_file(const fs::path& path, const zip_forge::Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

zip_forge::Bytes pattern(std::size_t size, unsigned seed) {
  zip_forge::Bytes out(size);
  unsigned x = seed;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = (x >> 16) % 7 == 0 ? (unsigned char)(x >> 8) : (unsigned char)('a' + i % 13);
  }
  return out;
}

zip_forge::Archive sample() {
  zip_forge::Archive a;
  a.entries.push_back({.name = "dir/"});
  a.entries.push_back({.name = "dir/a.txt", .data = zip_forge::bytes("hello")});
  a.entries.push_back({.name = "b.bin", .data = pattern(5000), .method = 8});
  a.entries.push_back({.name = "last.txt", .data = zip_forge::bytes("the end")});
  return a;
}

}  // namespace zip_test
