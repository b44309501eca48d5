// core-instance.json: what a freshly started core reads to find the included components and its
// socket. Entries are written in key order, one line each, with no commas between them (the core
// reads it line by line), values with each backslash doubled and nothing else escaped:
//   {
//       "included_components": "/x/y"
//       "ui_connection": "7"
//   }
//
// The file is replaced whole (a new file renamed over it), so two starts at once never leave a
// reader a mixed or cut file.
//
// Threads: one object per core start, used by the receive thread only.
#pragma once

#include <map>
#include <string>

class CoreInstanceConfig {
 public:
  // Sets the entry, replacing an earlier value of the same key.
  void add(const std::string& key, const std::string& value);
  static std::string escapeString(const std::string& value);
  // Writes the file; false after logging "Unable to create per-instance process configuration
  // file ..." when it cannot be created.
  [[nodiscard]] bool save(const std::string& path) const;
  // The bytes save writes.
  std::string text() const;

 private:
  std::map<std::string, std::string> entries_;
};
