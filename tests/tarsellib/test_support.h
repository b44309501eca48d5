// Helpers of the support library's tests.
#pragma once

#include <string>
#include <vector>

#include "scoped_env.h"
#include "temp_dir.h"
#include "test_files.h"

namespace tarsel_test {

// The message part of each log line (after "] ").
inline std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : testsupport::lines(text)) {
    const size_t at = line.find("] ");
    out.push_back(at == std::string::npos ? "<malformed:" + line + ">" : line.substr(at + 2));
  }
  return out;
}

// The messages of CodeLogger lines without their "file, function (line): " part.
inline std::vector<std::string> codeMessages(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& m : messages(text)) {
    const size_t at = m.find("): ");
    out.push_back(at == std::string::npos ? m : m.substr(at + 3));
  }
  return out;
}

}  // namespace tarsel_test
