#include "CoreInstanceConfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Log.h"
#include "ScopedFd.h"
#include "posix_io.h"

void CoreInstanceConfig::add(const std::string& key, const std::string& value) {
  entries_[key] = value;
}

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
  ScopedFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file.valid()) {
    DLOG("Unable to create per-instance process configuration file %s, error code 0x%x",
         path.c_str(), static_cast<unsigned>(errno));
    return false;
  }
  const std::string bytes = text();
  const bool written = posix_io::writeAll(file.get(), bytes.data(), bytes.size());
  const int writeError = written ? 0 : errno;
  // A failed close can be the first sign of a write that never reached the disk.
  const bool closed = file.close();
  const int closeError = closed ? 0 : errno;
  // A cut file would leave the core without its socket: the start is given up instead.
  if (!written || !closed) {
    DLOG("Unable to write per-instance process configuration file %s, error code 0x%x",
         path.c_str(), static_cast<unsigned>(writeError != 0 ? writeError : closeError));
    return false;
  }
  return true;
}
