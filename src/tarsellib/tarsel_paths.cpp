#include "tarsel_paths.h"

#include <atomic>
#include <cstdio>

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
// Whether standard error was told that the data directory could not be made; once, since the
// plug-in directory is asked for all the time.
std::atomic<bool> creationReported{false};

}  // namespace

bool getPlatformWritableDirectory(std::string& out) {
  return platform::userApplicationSupportDirectory(out);
}

bool getWritableDirectory(std::string& out) {
  if (!inited) {
    found = getPlatformWritableDirectory(dirPath);
    inited = true;
    // The log lives below this directory, so without it standard error is all there is.
    if (!found) {
      std::fprintf(stderr, "Tarsel: no data directory: neither XDG_DATA_HOME nor HOME is an "
                           "absolute path.\n");
    }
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
  std::string why;
  if (!osutil::pathIsDir(writable) && !platform::createDataDirectory(writable, why)) {
    if (!why.empty() && !creationReported.exchange(true)) {
      std::fprintf(stderr, "Tarsel: unable to create the data directory %s: %s\n",
                   writable.c_str(), why.c_str());
    }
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
  creationReported = false;
}

}  // namespace tarsel_paths
