// A temporary data home (XDG_DATA_HOME) for a benchmark run, removed when it goes, so that the
// plug-in's directory is a fresh one and the real home is untouched.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace benchsupport {

class BenchDataHome {
 public:
  BenchDataHome() {
    char pattern[] = "/tmp/tarsel-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    root_ = pattern;
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
  }
  ~BenchDataHome() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  BenchDataHome(const BenchDataHome&) = delete;
  BenchDataHome& operator=(const BenchDataHome&) = delete;

  std::string pluginDirectory() const { return root_ + "/Tarsel/Plugin"; }

 private:
  std::string root_;
};

}  // namespace benchsupport
