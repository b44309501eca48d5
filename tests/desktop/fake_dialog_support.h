// Test helpers for the Desktop module: the directory through which a test talks to the stand-in
// dialog program (fake_dialog.cpp).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "scoped_env.h"
#include "temp_dir.h"
#include "test_files.h"

namespace desktoptest {

using Args = std::vector<std::string>;

// A fresh directory named by FAKE_DIALOG_DIR: answer() sets what the stand-in prints and its exit
// status; call(n) is the argument vector of its n-th run (argv[0] included).
class FakeDialog {
 public:
  const std::string& dir() const { return dir_.path(); }
  void answer(int status, const std::string& output) const {
    testsupport::writeFile(dir() + "/status", std::to_string(status));
    testsupport::writeFile(dir() + "/reply", output);
  }
  Args call(int n) const {
    std::string raw = testsupport::readFile(dir() + "/call-" + std::to_string(n));
    Args args;
    std::string::size_type start = 0;
    for (std::string::size_type at; (at = raw.find('\0', start)) != std::string::npos;
         start = at + 1) {
      args.push_back(raw.substr(start, at - start));
    }
    return args;
  }
  bool called(int n) const { return std::filesystem::exists(dir() + "/call-" + std::to_string(n)); }
  int calls() const {
    int n = 0;
    while (called(n + 1)) ++n;
    return n;
  }

 private:
  testsupport::TempDir dir_;
  testsupport::ScopedEnv env_{"FAKE_DIALOG_DIR", dir_.path()};
};

}  // namespace desktoptest
