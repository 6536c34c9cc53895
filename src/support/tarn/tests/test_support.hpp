// Small helpers shared by the configuration and diagnostics tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pellum/log.hpp"
#include "ziz_testing/log_capture.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace tarn::testing {

using ziz::testing::TempDir;

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

using ziz::testing::read_file;

// A directory the parent creates and its child re-executions share.
class SharedDir {
 public:
  SharedDir() {
    if (const char* e = std::getenv("TARN_TEST_DIR")) {
      path_ = e;
    } else {
      tmp_ = std::make_unique<TempDir>();
      path_ = tmp_->string();
    }
  }
  const std::string& string() const { return path_; }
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
