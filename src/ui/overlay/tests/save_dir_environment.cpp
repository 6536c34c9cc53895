// Every test process keeps its settings file in a fresh directory of its
// own, set before anything reads the settings.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

class SaveDirEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/ziz_overlay_XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("TARN_SAVE_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::string dir_;
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new SaveDirEnvironment);

}  // namespace
