// Every test process keeps its settings file in a fresh directory of its
// own, set before anything reads the settings.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "ziz_testing/temp_dir.hpp"

namespace {

class SaveDirEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_.emplace();
    setenv("TARN_SAVE_DIR", dir_->path().c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::optional<ziz::testing::TempDir> dir_;
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new SaveDirEnvironment);

}  // namespace
