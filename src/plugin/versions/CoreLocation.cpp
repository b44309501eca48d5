#include "CoreLocation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "CoreIni.h"
#include "Log.h"
#include "osutil.h"
#include "tarsel_paths.h"

namespace {

// Opens core.ini read-only and waits for an exclusive advisory lock on it; the lock goes with
// the descriptor. -1 when the file can't be opened or locked.
int openLockedForReading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool getCoreIniPath(std::string& path) {
  std::string pluginDirectory;
  if (!tarsel_paths::getPluginDirectory(pluginDirectory)) {
    return false;
  }
  osutil::concatPath(pluginDirectory, "core.ini", path);
  return true;
}

bool getCoreDirectoryFromIni(std::string& directory) {
  std::string iniPath;
  if (!getCoreIniPath(iniPath)) {
    return false;
  }
  const int fd = openLockedForReading(iniPath);
  if (fd < 0) {
    return false;
  }
  std::FILE* stream = ::fdopen(fd, "r");
  if (stream == nullptr) {
    ::close(fd);
    return false;
  }
  const bool found = coreini::readInstallLocation(stream, directory);
  std::fclose(stream);  // releases the lock
  return found;
}

bool getCoreDirectory(std::string& directory, bool allowIncluded) {
  if (getCoreDirectoryFromIni(directory)) {
    return true;
  }
  if (!allowIncluded) {
    return false;
  }
  std::string components;
  // On failure the components directory is "./", so the candidate is relative to the current
  // directory.
  (void)tarsel_paths::getIncludedComponentsDirectory(components);
  std::string candidate;
  osutil::concatPath(components, "Core", candidate);
  if (!osutil::pathExists(candidate)) {
    DLOG("No included Core directory exists at: %s", candidate.c_str());
    return false;
  }
  DLOG("Found an included Core directory: %s", candidate.c_str());
  directory = candidate;
  return true;
}
