// The test browser driving the plug-in sources linked into the test (plugin_static), and
// helpers to read log files.
#pragma once

#include <string>
#include <vector>

#include "TestBrowser.h"
#include "install_test_support.h"
#include "npapi_entry.h"

namespace install_test {

// The linked plug-in's exports, for testbrowser::Options::entryPoints.
inline const testbrowser::EntryPoints& linkedPlugin() {
  static testbrowser::EntryPoints entry = [] {
    testbrowser::EntryPoints e;
    e.getEntryPoints = &NP_GetEntryPoints;
    e.initialize = &NP_Initialize;
    e.shutdown = &NP_Shutdown;
    e.getMIMEDescription = &NP_GetMIMEDescription;
    e.getValue = &NP_GetValue;
    return e;
  }();
  return entry;
}

inline testbrowser::Options linkedPluginOptions() {
  testbrowser::Options options;
  options.entryPoints = &linkedPlugin();
  return options;
}

// The messages of a log file: each line's text after "<function> (<line>): ", the lines
// without such a prefix (the mark) left out.
inline std::vector<std::string> logMessages(const std::string& path) {
  std::vector<std::string> messages;
  const std::string text = readFileOrEmpty(path);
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
  const std::string text = readFileOrEmpty(path);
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
