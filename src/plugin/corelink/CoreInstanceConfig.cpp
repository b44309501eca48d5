#include "CoreInstanceConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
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

namespace {

// Writes bytes to fd and closes it; the first error, or 0.
int writeAndClose(ScopedFd& file, const std::string& bytes) {
  const bool written = posix_io::writeAll(file.get(), bytes.data(), bytes.size());
  const int writeError = written ? 0 : errno;
  // A failed close can be the first sign of a write that never reached the disk.
  const bool closed = file.close();
  const int closeError = closed ? 0 : errno;
  return writeError != 0 ? writeError : closeError;
}

void logCreateFailure(const std::string& path, int error) {
  DLOG("Unable to create per-instance process configuration file %s, error code 0x%x",
       path.c_str(), static_cast<unsigned>(error));
}

// A cut file would leave the core without its socket: the start is given up instead.
void logWriteFailure(const std::string& path, int error) {
  DLOG("Unable to write per-instance process configuration file %s, error code 0x%x",
       path.c_str(), static_cast<unsigned>(error));
}

// Something other than a file is there (a device): written through, as it is.
bool writeInPlace(const std::string& path, const std::string& bytes) {
  // Close-on-exec: the core inherits only its socket, not this file.
  ScopedFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file.valid()) {
    logCreateFailure(path, errno);
    return false;
  }
  const int error = writeAndClose(file, bytes);
  if (error != 0) {
    logWriteFailure(path, error);
    return false;
  }
  return true;
}

}  // namespace

bool CoreInstanceConfig::save(const std::string& path) const {
  const std::string bytes = text();
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return writeInPlace(path, bytes);
  }
  // A new file beside the old one, renamed over it: a core reading the file while another
  // start writes it sees the old bytes or the new ones, never a part.
  std::string temporary = path + ".XXXXXX";
  ScopedFd file(mkostemp(&temporary[0], O_CLOEXEC));
  if (!file.valid()) {
    logCreateFailure(path, errno);
    return false;
  }
  int error = fchmod(file.get(), 0644) == 0 ? 0 : errno;
  if (error == 0) {
    error = writeAndClose(file, bytes);
  }
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    (void)::unlink(temporary.c_str());
    logWriteFailure(path, error);
    return false;
  }
  return true;
}
