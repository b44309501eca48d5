// Test helpers: a temporary data home (XDG_DATA_HOME) and capture of the diagnostic log.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Log.h"
#include "file_support.h"
#include "tarsel_paths.h"

namespace plugintest {

// A fresh XDG_DATA_HOME for one test, removed afterwards; the plug-in directory lookup is made
// to forget any earlier one. The plug-in directory exists unless asked otherwise.
class TempDataHome {
 public:
  explicit TempDataHome(bool makePluginDirectory = true) {
    char pattern[] = "/tmp/plugin-obj-test-XXXXXX";
    const char* dir = mkdtemp(pattern);
    EXPECT_NE(dir, nullptr);
    root_ = dir != nullptr ? dir : "";
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
    tarsel_paths::resetWritableDirectoryCacheForTesting();
    if (makePluginDirectory) {
      std::filesystem::create_directories(pluginDirectory());
    }
  }
  ~TempDataHome() {
    unsetenv("XDG_DATA_HOME");
    tarsel_paths::resetWritableDirectoryCacheForTesting();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempDataHome(const TempDataHome&) = delete;
  TempDataHome& operator=(const TempDataHome&) = delete;

  const std::string& root() const { return root_; }
  std::string pluginDirectory() const { return root_ + "/Tarsel/Plugin"; }

 private:
  std::string root_;
};

// Points dlog at a file of its own for the capture's lifetime.
class LogCapture {
 public:
  explicit LogCapture(const std::string& path) : path_(path) {
    dlog.configure(0, -1);
    EXPECT_TRUE(dlog.open(path_));
  }
  ~LogCapture() { (void)dlog.close(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return readFile(path_); }
  bool contains(const std::string& needle) const {
    return text().find(needle) != std::string::npos;
  }

 private:
  std::string path_;
};

}  // namespace plugintest
