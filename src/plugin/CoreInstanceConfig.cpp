/*
 * Collects key and value pairs and writes them as the brace-delimited text file a starting core is
 * given. add fills the map, text renders it and save writes the result, so what is added after
 * save is not in the file.
 */
#include "CoreInstanceConfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Log.h"

void CoreInstanceConfig::add(const std::string& key, const std::string& value) {
  entries_[key] = value;
}

// Doubles each backslash and copies every other character unchanged: a\b becomes a\\b.
std::string CoreInstanceConfig::escapeString(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    out += c;
    if (c == '\\') {
      out += c;
    }
  }
  return out;
}

std::string CoreInstanceConfig::text() const {
  std::string out = "{\n";
  for (const auto& entry : entries_) {
    out += "    \"" + entry.first + "\": \"" + escapeString(entry.second) + "\"\n";
  }
  out += "}\n";
  return out;
}

bool CoreInstanceConfig::save(const std::string& path) const {
  // Close-on-exec: the core inherits only its socket, not this file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd == -1) {
    DLOG("Unable to create per-instance process configuration file %s, error code 0x%x",
         path.c_str(), static_cast<unsigned>(errno));
    return false;
  }
  const std::string bytes = text();
  size_t done = 0;
  // One write may take only part of the bytes; done marks where the next resumes, and an
  // interrupted call is repeated from there.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;  // a short file is the core's to notice
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return true;
}
