// Shared set-up of the black-box tests: one temporary data home per test process (the plug-in
// looks its directory up once per process, so it can't change between tests).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace plugintest {

// Sets XDG_DATA_HOME before the plug-in first looks at it and removes the directory at exit.
// The subdirectory, when given, is the data home itself and is not created.
class ProcessDataHome : public ::testing::Environment {
 public:
  explicit ProcessDataHome(std::string subdirectory = "") : subdirectory_(std::move(subdirectory)) {
    char pattern[] = "/tmp/plugin-obj-bb-XXXXXX";
    const char* dir = mkdtemp(pattern);
    root_ = dir != nullptr ? dir : "/nonexistent-temp";
    home_ = subdirectory_.empty() ? root_ : root_ + "/" + subdirectory_;
    setenv("XDG_DATA_HOME", home_.c_str(), 1);
    instance_ = this;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  static const std::string& home() { return instance_->home_; }
  static std::string pluginDirectory() { return instance_->home_ + "/Tarsel/Plugin"; }
  static std::string logPath() { return pluginDirectory() + "/plugin.log"; }

 private:
  std::string subdirectory_;
  std::string root_;
  std::string home_;
  static inline ProcessDataHome* instance_ = nullptr;
};

}  // namespace plugintest
