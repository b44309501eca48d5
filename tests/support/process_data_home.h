// One data home (XDG_DATA_HOME) for a whole test process. The plug-in looks its directory up
// once per process and keeps it, so the home is set as the environment object is constructed,
// which is at static initialisation when registered the usual way:
//
//   auto* const dataHome = ::testing::AddGlobalTestEnvironment(
//       new testsupport::ProcessDataHome(testsupport::ProcessDataHome::kWithPluginDirectory));
//
// The home is removed when the tests end, unless TARSEL_KEEP_TEST_DIRS is set (for a look at the
// logs after a failure). One exists per process.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace testsupport {

class ProcessDataHome : public ::testing::Environment {
 public:
  enum Options { kBare = 0, kWithPluginDirectory = 1 };

  // subdirectory, when given, is the data home itself inside the temporary directory, and is
  // not created (for tests of a home that appears later).
  explicit ProcessDataHome(Options options = kBare, std::string subdirectory = "")
      : makePluginDirectory_(options == kWithPluginDirectory) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tarsel-test-home.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::abort();  // no test could run without it
    }
    root_ = pattern;
    home_ = subdirectory.empty() ? root_ : root_ + "/" + subdirectory;
    ::setenv("XDG_DATA_HOME", home_.c_str(), 1);
    instance_ = this;
  }

  void SetUp() override {
    if (makePluginDirectory_) {
      std::filesystem::create_directories(pluginDirectory());
    }
  }
  void TearDown() override {
    if (std::getenv("TARSEL_KEEP_TEST_DIRS") != nullptr) {
      return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // The temporary directory (the home, or the home's parent with a subdirectory).
  static const std::string& root() { return instance_->root_; }
  static const std::string& home() { return instance_->home_; }
  static std::string pluginDirectory() { return instance_->home_ + "/Tarsel/Plugin"; }
  static std::string logPath() { return pluginDirectory() + "/plugin.log"; }

 private:
  bool makePluginDirectory_;
  std::string root_;
  std::string home_;
  static inline ProcessDataHome* instance_ = nullptr;
};

}  // namespace testsupport
