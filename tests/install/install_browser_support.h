// Helpers to read the log files of the installer tests that drive the linked plug-in sources
// through the test browser (linked_plugin.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install_test_support.h"
#include "linked_plugin.h"

namespace install_test {

// A suite whose site directory www_ is served on 127.0.0.1 by server_ (check server_->ok()),
// with a data home of each test's own, home_, and room for the test's browser on the linked
// plug-in.
class ServedSiteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    www_ = new testsupport::TempDir;
    server_ = new HttpServer(www_->path());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete www_;
  }

  static inline testsupport::TempDir* www_ = nullptr;
  static inline HttpServer* server_ = nullptr;
  testsupport::TempDir home_;
  std::unique_ptr<testsupport::ScopedEnv> env_;
  std::unique_ptr<testbrowser::Browser> browser_;
  testbrowser::Instance* instance_ = nullptr;
};

// The messages of a log file: each line's text after "<function> (<line>): ", the lines
// without such a prefix (the mark) left out.
inline std::vector<std::string> logMessages(const std::string& path) {
  std::vector<std::string> messages;
  const std::string text = testsupport::readFile(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\n[", start);
    std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    size_t close = line.find("): ");
    if (line.find("] ") == std::string::npos || close == std::string::npos) continue;
    messages.push_back(line.substr(close + 3));
  }
  return messages;
}

// The whole line (with its prefix) holding the message, or "".
inline std::string logLineWith(const std::string& path, const std::string& message) {
  const std::string text = testsupport::readFile(path);
  size_t at = text.find(message);
  if (at == std::string::npos) return "";
  size_t begin = text.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  size_t end = text.find('\n', at);
  return text.substr(begin, end == std::string::npos ? end : end - begin);
}

inline bool contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

}  // namespace install_test
