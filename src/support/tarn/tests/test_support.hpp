// Small helpers shared by the configuration and diagnostics tests.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pellum/log.hpp"
#include "ziz_testing/log_capture.hpp"

namespace tarn::testing {

// A fresh directory under the system temporary directory, removed again.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarn-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A directory the parent creates and its child re-executions share.
class SharedDir {
 public:
  SharedDir() {
    if (const char* e = std::getenv("TARN_TEST_DIR")) {
      path_ = e;
    } else {
      tmp_ = std::make_unique<TempDir>();
      path_ = tmp_->str();
    }
  }
  const std::string& str() const { return path_; }
  std::string env() const { return "TARN_TEST_DIR=" + path_; }

 private:
  std::unique_ptr<TempDir> tmp_;
  std::string path_;
};

using ziz::testing::CaptureLog;

// Runs in a directory and returns to the previous one.
class InDirectory {
 public:
  explicit InDirectory(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

}  // namespace tarn::testing
