// Test helpers for the Desktop module: an environment variable set for one scope, and the
// directory through which a test talks to the stand-in dialog program (fake_dialog.cpp).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace desktoptest {

using Args = std::vector<std::string>;

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Sets an environment variable for one scope and restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// A fresh directory named by FAKE_DIALOG_DIR: answer() sets what the stand-in prints and its exit
// status; call(n) is the argument vector of its n-th run (argv[0] included).
class FakeDialog {
 public:
  FakeDialog() {
    char pattern[] = "/tmp/fake-dialog-XXXXXX";
    const char* made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    dir_ = made ? made : "";
    env_.reset(new ScopedEnv("FAKE_DIALOG_DIR", dir_));
  }
  ~FakeDialog() {
    env_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  FakeDialog(const FakeDialog&) = delete;
  FakeDialog& operator=(const FakeDialog&) = delete;

  const std::string& dir() const { return dir_; }
  void answer(int status, const std::string& output) const {
    writeFile(dir_ + "/status", std::to_string(status));
    writeFile(dir_ + "/reply", output);
  }
  Args call(int n) const {
    std::string raw = readFile(dir_ + "/call-" + std::to_string(n));
    Args args;
    std::string::size_type start = 0;
    for (std::string::size_type at; (at = raw.find('\0', start)) != std::string::npos;
         start = at + 1) {
      args.push_back(raw.substr(start, at - start));
    }
    return args;
  }
  bool called(int n) const { return std::filesystem::exists(dir_ + "/call-" + std::to_string(n)); }
  int calls() const {
    int n = 0;
    while (called(n + 1)) ++n;
    return n;
  }

 private:
  std::string dir_;
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace desktoptest
