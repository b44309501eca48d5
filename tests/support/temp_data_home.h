// A temporary data home (XDG_DATA_HOME) for tests that link the plug-in's sources, and capture
// of the diagnostic log.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Log.h"
#include "tarsel_paths.h"
#include "temp_dir.h"
#include "test_files.h"

namespace testsupport {

// A fresh XDG_DATA_HOME for one test, removed afterwards (XDG_DATA_HOME is then unset); the
// plug-in directory lookup is made to forget any earlier one. The plug-in directory exists
// unless asked otherwise.
class TempDataHome {
 public:
  explicit TempDataHome(bool makePluginDirectory = true) {
    setenv("XDG_DATA_HOME", root().c_str(), 1);
    tarsel_paths::resetWritableDirectoryCacheForTesting();
    if (makePluginDirectory) {
      std::filesystem::create_directories(pluginDirectory());
    }
  }
  ~TempDataHome() {
    unsetenv("XDG_DATA_HOME");
    tarsel_paths::resetWritableDirectoryCacheForTesting();
  }
  TempDataHome(const TempDataHome&) = delete;
  TempDataHome& operator=(const TempDataHome&) = delete;

  const std::string& root() const { return dir_.path(); }
  std::string pluginDirectory() const { return root() + "/Tarsel/Plugin"; }

 private:
  TempDir dir_;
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

  const std::string& path() const { return path_; }
  std::string text() const { return readFile(path_); }
  bool contains(const std::string& needle) const {
    return text().find(needle) != std::string::npos;
  }
  size_t count(const std::string& needle) const { return countOf(text(), needle); }

 private:
  std::string path_;
};

}  // namespace testsupport
