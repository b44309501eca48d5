// Whole files and text in tests.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace testsupport {

// The whole file, or nullopt when it can't be opened.
inline std::optional<std::string> readFileIfAny(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The whole file, or "" when it can't be opened.
inline std::string readFile(const std::filesystem::path& path) {
  return readFileIfAny(path).value_or("");
}

// Replaces the file's content, making missing parent directories first; false when the file
// can't be written.
inline bool writeFile(const std::filesystem::path& path, const std::string& content) {
  std::error_code ignored;  // a parent that can't be made shows as the write failing
  std::filesystem::create_directories(path.parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(out);
}

// How often needle occurs in text, overlapping occurrences included.
inline size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

}  // namespace testsupport
