// Linux versions of the two platform lookups behind tarsel_paths.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "osutil.h"
#include "tarsel_paths.h"

namespace tarsel_paths {
namespace platform {

namespace {

// The same limit as the macOS lookup: 1024 bytes with the terminating NUL.
constexpr size_t kMaxResourcesPath = 1024;

bool absoluteEnv(const char* name, std::string& out) {
  const char* value = getenv(name);
  if (value == nullptr || !osutil::pathIsAbsolute(value)) {
    return false;
  }
  out = value;
  return true;
}

}  // namespace

// $XDG_DATA_HOME when it is absolute (the XDG rule ignores relative values), else
// $HOME/.local/share.
bool userApplicationSupportDirectory(std::string& out) {
  if (absoluteEnv("XDG_DATA_HOME", out)) {
    return true;
  }
  std::string home;
  if (!absoluteEnv("HOME", home)) {
    return false;
  }
  osutil::concatPath(home, ".local/share", out);
  return true;
}

// The XDG base-directory rule: a missing data directory is made, mode 0700 (each missing
// level). A missing home directory is not made up: that is the system's to create.
bool createDataDirectory(const std::string& dir, std::string& why) {
  std::string home;
  std::string xdg;
  if (!absoluteEnv("XDG_DATA_HOME", xdg) && absoluteEnv("HOME", home) &&
      !osutil::pathIsDir(home)) {
    why = "the home directory " + home + " does not exist";
    return false;
  }
  if (!osutil::makeDirs(dir)) {
    why = std::strerror(errno);
    return false;
  }
  if (!osutil::pathIsDir(dir)) {
    why = std::strerror(ENOTDIR);
    return false;
  }
  return true;
}

// The host application here is the executable that loaded the plug-in.
bool hostResourcesDirectory(std::string& out) { return executableDirectory("/proc/self/exe", out); }

bool executableDirectory(const char* exeLink, std::string& out) {
  char buffer[kMaxResourcesPath];
  const ssize_t n = readlink(exeLink, buffer, sizeof buffer);
  // A result of the full size may have been cut short, and leaves no room for the NUL.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) {
    return false;
  }
  std::string head;
  std::string tail;
  osutil::splitPath(std::string(buffer, static_cast<size_t>(n)), head, tail);
  // The executable sits directly in "/" (head empty): its directory is "/".
  if (head.empty() && buffer[0] == '/') {
    head = "/";
  }
  if (!osutil::pathIsAbsolute(head)) {
    return false;
  }
  out = head;
  return true;
}

}  // namespace platform
}  // namespace tarsel_paths
