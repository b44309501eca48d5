#include "tarsel_paths.h"

#include "Log.h"
#include "osutil.h"

namespace tarsel_paths {

namespace {

// Whether openPluginLog has opened dlog. Main thread only.
bool logOpen = false;

constexpr uint64_t kLogMaxSize = 2097152;
constexpr int kLogRotations = 5;

// Filled by the first getWritableDirectory call, on the main thread before any worker exists.
bool inited = false;
bool found = false;
std::string dirPath;

}  // namespace

bool getPlatformWritableDirectory(std::string& out) {
  return platform::userApplicationSupportDirectory(out);
}

bool getWritableDirectory(std::string& out) {
  if (!inited) {
    found = getPlatformWritableDirectory(dirPath);
    inited = true;
  }
  if (!found) {
    DLOG("getWritableDirectory: Failed to find directory.");
    return false;
  }
  out = dirPath;
  return true;
}

bool getPluginDirectory(std::string& out) {
  std::string writable;
  if (!getWritableDirectory(writable)) {
    return false;
  }
  osutil::concatPath(writable, "Tarsel", "Plugin", out);
  if (osutil::pathExists(out)) {
    return true;
  }
  DLOG("getPluginDirectory: Plugin directory \"%s\" does not exist, will create it.", out.c_str());
  if (!osutil::pathIsDir(writable)) {
    DLOG("getPluginDirectory: Plugin directory tree parent \"%s\" does not exist, returning "
         "failure.",
         writable.c_str());
    return false;
  }
  if (!osutil::makeDirs(out)) {
    DLOG("getPluginDirectory: Unable to create plugin directory.");
    return false;
  }
  return true;
}

bool openPluginLog() {
  if (logOpen) {
    return false;
  }
  dlog.configure(kLogMaxSize, kLogRotations);
  std::string directory;
  if (!getPluginDirectory(directory)) {
    return false;
  }
  std::string path;
  osutil::concatPath(directory, "plugin.log", path);
  logOpen = dlog.open(path);
  return logOpen;
}

bool getIncludedComponentsDirectory(std::string& out) {
  out = "./";
  std::string resources;
  if (!platform::hostResourcesDirectory(resources)) {
    return false;
  }
  out = resources;
  return true;
}

void resetWritableDirectoryCacheForTesting() {
  inited = false;
  found = false;
  dirPath.clear();
}

}  // namespace tarsel_paths
