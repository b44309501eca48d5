#include "CoreLaunch.h"

#include "CoreInstanceConfig.h"
#include "CoreLocation.h"
#include "Log.h"
#include "osutil.h"
#include "tarsel_paths.h"

std::unique_ptr<CoreConnection::CoreProcessInfo> CoreLaunch::prepare(const Page& page) {
  std::string pluginDirectory;
  // A missing plug-in directory shows up when the core's start fails to write its files.
  (void)tarsel_paths::getPluginDirectory(pluginDirectory);
  auto info = std::make_unique<CoreConnection::CoreProcessInfo>();
  std::string coreDirectory;
  if (!getCoreDirectoryForStart(coreDirectory, info->directoryLock)) {
    return nullptr;
  }
  osutil::concatPath(coreDirectory, "Python", "bin/plumocore", info->executable);
  std::string script;
  if (!findStartupScript(coreDirectory, script)) {
    return nullptr;
  }
  // The first three are options for the core's interpreter.
  info->arguments = {"-E", "-OO", "-B", script, pluginDirectory, page.text1, page.text2,
                     page.baseUrl, page.flag1 ? "d" : "p", page.flag2 ? "c" : "n"};
  return info;
}

bool CoreLaunch::findStartupScript(const std::string& coreDirectory, std::string& script) {
  std::string base;
  osutil::concatPath(coreDirectory, "Code/tarsel/startup.py", base);
  for (const char* suffix : {"", "c", "o"}) {
    const std::string candidate = base + suffix;
    if (osutil::pathExists(candidate)) {
      DLOG("Found startup script: %s", candidate.c_str());
      script = candidate;
      return true;
    }
    DLOG("Haven't found startup script yet, looked for: %s", candidate.c_str());
  }
  DLOG("Failed to find startup script.");
  return false;
}

std::string CoreLaunch::instanceConfigPath() {
  std::string pluginDirectory;
  (void)tarsel_paths::getPluginDirectory(pluginDirectory);
  std::string path;
  osutil::concatPath(pluginDirectory, "core-instance.json", path);
  return path;
}

void CoreLaunch::addInstanceEntries(CoreInstanceConfig& config, std::string& components) {
  // On failure the directory is "./", and the core is told so.
  (void)tarsel_paths::getIncludedComponentsDirectory(components);
  config.add("included_components", components);
}
