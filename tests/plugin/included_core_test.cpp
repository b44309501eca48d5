// The fallback to the included core beside the host executable. This test runs from a directory
// of its own, because it creates and removes "Core" beside its executable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "Core.h"
#include "temp_data_home.h"

namespace {

using testsupport::LogCapture;
using testsupport::TempDataHome;
using testsupport::writeFile;

// Exercises getCoreDirectory with and without a Core directory beside the running test binary,
// under a temporary data home. Each test first puts that directory into the state it needs, then
// checks the result, the output string and the log. The directory is real and common to the tests,
// so copies of this binary must not run in parallel from one place.
std::string executableDirectory() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

class IncludedCoreTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ignored;
    std::filesystem::remove_all(candidate_, ignored);
  }

  TempDataHome home_;
  // Must stay declared after home_, whose root its initializer reads.
  LogCapture log_{home_.root() + "/test.log"};
  std::string candidate_ = executableDirectory() + "/Core";
};

TEST_F(IncludedCoreTest, AbsentIncludedCore) {
  std::filesystem::remove_all(candidate_);
  std::string directory = "untouched";
  EXPECT_FALSE(getCoreDirectory(directory, true));
  EXPECT_EQ(directory, "untouched");
  EXPECT_TRUE(log_.contains("plugin/Core.cpp, getCoreDirectory ("));
  EXPECT_TRUE(log_.contains("No included Core directory exists at: " + candidate_ + "\n"));
}

TEST_F(IncludedCoreTest, PresentIncludedCore) {
  std::filesystem::create_directories(candidate_);
  std::string directory;
  ASSERT_TRUE(getCoreDirectory(directory, true));
  EXPECT_EQ(directory, candidate_);
  EXPECT_TRUE(log_.contains("Found an included Core directory: " + candidate_ + "\n"));
}

TEST_F(IncludedCoreTest, FlagFalseNeverTakesIncludedCore) {
  std::filesystem::create_directories(candidate_);
  std::string directory = "untouched";
  EXPECT_FALSE(getCoreDirectory(directory, false));
  EXPECT_EQ(directory, "untouched");
  // An empty log shows that the fallback was skipped without reporting either outcome.
  EXPECT_EQ(log_.text(), "");
}

TEST_F(IncludedCoreTest, IniWinsOverIncludedCore) {
  std::filesystem::create_directories(candidate_);
  // This location is never created here: the entry wins without having to exist.
  writeFile(home_.pluginDirectory() + "/core.ini", "[install]\nlocation=/from/ini\n");
  std::string directory;
  ASSERT_TRUE(getCoreDirectory(directory, true));
  EXPECT_EQ(directory, "/from/ini");
  // Both fallback messages contain this text, so its absence rules out either one.
  EXPECT_FALSE(log_.contains("Core directory"));
}

}  // namespace
