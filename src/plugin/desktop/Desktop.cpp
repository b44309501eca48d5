#include "Desktop.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "Log.h"
#include "osutil.h"
#include "tarsel_paths.h"

namespace {

const char* const kNotUnder = "File path given to Desktop.open is not under the plugin directory.";

struct FreeDeleter {
  void operator()(char* p) const { free(p); }
};

// The path with every symbolic link resolved; false (one log line) when it can't be.
bool resolvedPath(const std::string& path, std::string& out) {
  std::unique_ptr<char, FreeDeleter> resolved(realpath(path.c_str(), nullptr));
  if (!resolved) {
    DLOG("realpath of %s failed: %s", path.c_str(), strerror(errno));
    return false;
  }
  out = resolved.get();
  return true;
}

enum class OpenCheck { allowed, notUnder, unresolved };

// Decides whether the page may open `path`. `target` gets the path handed to the system: the
// normal form made absolute, since the normal form drops the leading '/' and would otherwise
// name the file relative to the browser's working directory. The lexical test catches "..";
// the test on the resolved paths catches a link inside the plug-in directory that leads out.
OpenCheck checkOpenPath(const std::string& path, std::string& target) {
  std::string normal;
  osutil::normPath(path, normal);
  std::string pluginDir;
  (void)tarsel_paths::getPluginDirectory(pluginDir);
  if (!osutil::pathIsUnder(normal, pluginDir)) return OpenCheck::notUnder;
  target = normal == "." ? std::string("/") : "/" + normal;
  std::string realDir;
  // A plug-in directory that can't be resolved holds no file to open. Without one at all, only
  // "/" passed the lexical test.
  if (!resolvedPath(pluginDir, realDir)) {
    return pluginDir.empty() ? OpenCheck::notUnder : OpenCheck::unresolved;
  }
  std::string realTarget;
  if (!resolvedPath(target, realTarget)) return OpenCheck::unresolved;
  return osutil::pathIsUnder(realTarget, realDir) ? OpenCheck::allowed : OpenCheck::notUnder;
}

}  // namespace

CDesktop::CDesktop() {
  DLOG("Enter.");
  registerMethod("getDragDropData", &CDesktop::getDragDropData);
  registerMethod("doDragAndDrop", &CDesktop::doDragAndDrop);
  registerMethod("open", &CDesktop::open);
  registerMethod("openDialog", &CDesktop::openDialog);
  registerMethod("saveDialog", &CDesktop::saveDialog);
  DLOG("Return.");
}

CDesktop::~CDesktop() { DLOG("Called."); }

void CDesktop::getDragDropData(JsCallInfo&) {
  throw JsException("Desktop.getDragDropData is unsupported on this platform.");
}

void CDesktop::doDragAndDrop(JsCallInfo&) {
  throw JsException("Desktop.doDragAndDrop is unsupported on this platform.");
}

void CDesktop::open(JsCallInfo& call) {
  if (call.getParamCount() != 1) throw JsException("Wrong number of parameters in Desktop.open.");
  std::string path;
  if (!call.getParam(0).getString(path)) {
    throw JsException("Parameter to Desktop.open is not a string.");
  }
  std::string target;
  OpenCheck check = checkOpenPath(path, target);
  if (check == OpenCheck::notUnder) throw JsException("%s", kNotUnder);
  if (check == OpenCheck::unresolved || !desktop_platform::openDocument(target)) {
    throw JsException("Failed to launch document: %s", target.c_str());
  }
  call.setReturnValue(true);
}

void CDesktop::openDialog(JsCallInfo& call) {
  int count = call.getParamCount();
  if (count > 1) {
    throw JsException(
        "Wrong number of parameters to Desktop.openDialog (takes zero to one parameters).");
  }
  std::string title;
  if (count == 1 && !call.getParam(0).getString(title)) {
    throw JsException("First parameter to Desktop.openDialog is not a string.");
  }
  std::vector<std::string> paths;
  if (!desktop_platform::runOpenPanel(title, paths)) {
    call.setReturnValueNull();
    return;
  }
  JsValue array = JsValue::NewArray(getNpp());
  if (array.isEmptyValue()) throw JsInternalErrorException(__FILE__, __LINE__);
  for (const std::string& path : paths) {
    JsValue item(path.c_str());
    (void)array.callMethod("push", item);
  }
  call.setReturnValue(array);
}

void CDesktop::saveDialog(JsCallInfo& call) {
  int count = call.getParamCount();
  if (count > 3) {
    throw JsException(
        "Wrong number of parameters to Desktop.saveDialog (takes zero to three parameters).");
  }
  bool saveAll = false;
  std::string title;
  std::string fileName;
  if (count >= 1 && !call.getParam(0).getBool(saveAll)) {
    throw JsException("First parameter to Desktop.saveDialog is not a boolean.");
  }
  if (count >= 2 && !call.getParam(1).getString(title)) {
    throw JsException("Second parameter to Desktop.saveDialog is not a string.");
  }
  if (count >= 3 && !call.getParam(2).getString(fileName)) {
    throw JsException("Third parameter to Desktop.saveDialog is not a string.");
  }
  std::string path;
  bool chosen = saveAll ? desktop_platform::runSaveAllPanel(title, path)
                        : desktop_platform::runSavePanel(title, fileName, path);
  if (!chosen) {
    call.setReturnValueNull();
    return;
  }
  call.setReturnValue(path);
}
