#include "Desktop.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <utility>

#include "Log.h"
#include "MainThreadPoster.h"
#include "npn.h"
#include "formattstring.h"
#include "osutil.h"
#include "tarsel_paths.h"

namespace desktop_logic {
const char* const kNotUnder = "File path given to Desktop.open is not under the plugin directory.";
}  // namespace desktop_logic

namespace {

using desktop_logic::kNotUnder;
using desktop_logic::OpenCheck;

// realpath allocates its result with malloc when given a null buffer, so it has to go back through
// free, not delete.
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

}  // namespace

// Decides whether the page may open `path`. `target` gets the path handed to the system: the
// normal form made absolute, since the normal form drops the leading '/' and would otherwise
// name the file relative to the browser's working directory. The lexical test catches "..";
// the test on the resolved paths catches a link inside the plug-in directory that leads out.
OpenCheck desktop_logic::checkOpenPath(const std::string& path, std::string& target) {
  std::string normal;
  osutil::normPath(path, normal);
  std::string pluginDir;
  (void)tarsel_paths::getPluginDirectory(pluginDir);
  // A refusal here leaves target as the caller passed it; openChecked does not use it for
  // notUnder.
  if (!osutil::pathIsUnder(normal, pluginDir)) return OpenCheck::notUnder;
  // The root's normal form is ".", which must become "/" and not "/.". With a plug-in directory of
  // /opt/p, "/opt/p/a.pdf" becomes "opt/p/a.pdf" and then "/opt/p/a.pdf" again.
  target = normal == "." ? std::string("/") : "/" + normal;
  std::string realDir;
  // A plug-in directory that can't be resolved holds no file to open. Without one at all, only
  // "/" passed the lexical test.
  if (!resolvedPath(pluginDir, realDir)) {
    return pluginDir.empty() ? OpenCheck::notUnder : OpenCheck::unresolved;
  }
  std::string realTarget;
  if (!resolvedPath(target, realTarget)) return OpenCheck::unresolved;
  // Both sides are resolved before comparing. If /opt/p is itself a link to /srv/p, the target
  // resolves to /srv/p/a.pdf, which lies under /srv/p but would not match /opt/p.
  return osutil::pathIsUnder(realTarget, realDir) ? OpenCheck::allowed : OpenCheck::notUnder;
}

std::string desktop_logic::openChecked(const std::string& path) {
  std::string target;
  const OpenCheck check = checkOpenPath(path, target);
  if (check == OpenCheck::notUnder) return kNotUnder;
  // The order of the two tests matters: an unresolved path short-circuits, so the opener is not
  // started for it. Both failures give the same text, and an empty return means the document was
  // opened.
  if (check == OpenCheck::unresolved || !desktop_platform::openDocument(target)) {
    std::string text;
    formattstringA(text, "Failed to launch document: %s", target.c_str());
    return text;
  }
  return std::string();
}

namespace {

// A callback kept beyond the call: a copy that owns its data and carries the call's instance.
JsValue keptCallback(const JsCallInfo& call, int index) {
  const JsValue param = call.getParam(index);
  return JsValue(const_cast<NPVariant*>(&param.variant()), JsValue::storage_copy,
                 call.getInstance());
}

// Whether script can call the value. NPAPI has no test of its own: every function has a "call"
// method (from Function.prototype), which other objects normally lack.
bool isFunction(NPP npp, const JsValue& value) {
  const NPVariant& v = value.variant();
  return v.type == NPVariantType_Object &&
         NPN_HasMethod(npp, v.value.objectValue, NPN_GetStringIdentifier("call"));
}

}  // namespace

CDesktop::CDesktop() {
  DLOG("Enter.");
  registerMethod("getDragDropData", &CDesktop::getDragDropData);
  registerMethod("doDragAndDrop", &CDesktop::doDragAndDrop);
  registerMethod("open", &CDesktop::open);
  registerMethod("openDialog", &CDesktop::openDialog);
  registerMethod("saveDialog", &CDesktop::saveDialog);
  registerMethod("openDialogAsync", &CDesktop::openDialogAsync);
  registerMethod("saveDialogAsync", &CDesktop::saveDialogAsync);
  DLOG("Return.");
}

CDesktop::~CDesktop() { DLOG("Called."); }

// Registered even though unsupported, so a page that calls it gets an exception stating the
// reason.
void CDesktop::getDragDropData(JsCallInfo&) {
  throw JsException("Desktop.getDragDropData is unsupported on this platform.");
}

void CDesktop::doDragAndDrop(JsCallInfo&) {
  throw JsException("Desktop.doDragAndDrop is unsupported on this platform.");
}

void CDesktop::open(JsCallInfo& call) {
  const int count = call.getParamCount();
  if (count != 1 && count != 2) throw JsException("Wrong number of parameters in Desktop.open.");
  std::string path;
  if (!call.getParam(0).getString(path)) {
    throw JsException("Parameter to Desktop.open is not a string.");
  }
  if (count == 2 && !isFunction(getNpp(), call.getParam(1))) {
    throw JsException("Second parameter to Desktop.open is not a function.");
  }
  const std::string failure = desktop_logic::openChecked(path);
  if (count == 2) {
    // With a callback, the outcome goes there: true, or false and the text.
    Answer answer;
    answer.callback = keptCallback(call, 1);
    answer.kind = Answer::Kind::opened;
    answer.failure = failure;
    postAnswer(std::move(answer));
  } else if (!failure.empty()) {
    throw JsException("%s", failure.c_str());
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
  // False covers more than a cancel: without a dialog program, or when the dialog fails, the page
  // gets null as well.
  if (!desktop_platform::runOpenPanel(title, paths)) {
    call.setReturnValueNull();
    return;
  }
  JsValue array = pathsValue(paths);
  // An empty value means the array could not be created, which is kept apart from the null of a
  // cancelled panel.
  if (array.isEmptyValue()) throw JsInternalErrorException(__FILE__, __LINE__);
  call.setReturnValue(array);
}

// Builds the script array by calling its own push for each path, which keeps the panel's order.
// The empty value is returned if there is no array to fill.
JsValue CDesktop::pathsValue(const std::vector<std::string>& paths) {
  JsValue array = JsValue::NewArray(getNpp());
  if (array.isEmptyValue()) return array;
  for (const std::string& path : paths) {
    JsValue item(path.c_str());
    (void)array.callMethod("push", item);
  }
  return array;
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
  // Each parameter is optional from the right, and the count is tested first so that a missing one
  // keeps its default. A call without parameters shows the plain save panel with no title or
  // suggested name.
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
  // The save-all panel picks a directory, so a file name passed along with saveAll is type-checked
  // but not used.
  bool chosen = saveAll ? desktop_platform::runSaveAllPanel(title, path)
                        : desktop_platform::runSavePanel(title, fileName, path);
  if (!chosen) {
    call.setReturnValueNull();
    return;
  }
  call.setReturnValue(path);
}

void CDesktop::openDialogAsync(JsCallInfo& call) {
  const int count = call.getParamCount();
  if (count < 1 || count > 2) {
    throw JsException(
        "Wrong number of parameters to Desktop.openDialogAsync (takes one to two parameters).");
  }
  std::string title;
  if (count == 2 && !call.getParam(1).getString(title)) {
    throw JsException("Second parameter to Desktop.openDialogAsync is not a string.");
  }
  Answer answer;
  answer.callback = keptCallback(call, 0);
  answer.kind = Answer::Kind::paths;
  // The panel still blocks inside this call; only handing over the result is deferred.
  answer.chosen = desktop_platform::runOpenPanel(title, answer.paths);
  postAnswer(std::move(answer));
  call.setReturnValue(true);
}

void CDesktop::saveDialogAsync(JsCallInfo& call) {
  const int count = call.getParamCount();
  if (count < 1 || count > 4) {
    throw JsException(
        "Wrong number of parameters to Desktop.saveDialogAsync (takes one to four parameters).");
  }
  bool saveAll = false;
  std::string title;
  std::string fileName;
  // The callback takes position 0, so each parameter sits one place later than in saveDialog.
  if (count >= 2 && !call.getParam(1).getBool(saveAll)) {
    throw JsException("Second parameter to Desktop.saveDialogAsync is not a boolean.");
  }
  if (count >= 3 && !call.getParam(2).getString(title)) {
    throw JsException("Third parameter to Desktop.saveDialogAsync is not a string.");
  }
  if (count >= 4 && !call.getParam(3).getString(fileName)) {
    throw JsException("Fourth parameter to Desktop.saveDialogAsync is not a string.");
  }
  Answer answer;
  answer.callback = keptCallback(call, 0);
  answer.kind = Answer::Kind::path;
  std::string path;
  answer.chosen = saveAll ? desktop_platform::runSaveAllPanel(title, path)
                          : desktop_platform::runSavePanel(title, fileName, path);
  // Keeps the rule deliver relies on: for Kind::path, chosen being true means paths[0] exists.
  if (answer.chosen) answer.paths.push_back(path);
  postAnswer(std::move(answer));
  call.setReturnValue(true);
}

void CDesktop::postAnswer(Answer answer) {
  const uint64_t id = nextAnswer_++;
  answers_.emplace(id, std::move(answer));
  // The task holds no script value: the answer stays here, and the object may go first.
  if (!tasks_.post(getNpp(), [this, id] { deliver(id); })) {
    answers_.erase(id);
  }
}

void CDesktop::deliver(uint64_t id) {
  const auto it = answers_.find(id);
  if (it == answers_.end()) return;
  // The answer is moved out and its entry erased before the page's code runs. The callback may
  // call Desktop again and change answers_, and the local copy keeps the callback alive meanwhile.
  Answer answer = std::move(it->second);
  answers_.erase(it);
  std::vector<JsValue> args;
  switch (answer.kind) {
    case Answer::Kind::paths:
      args.push_back(answer.chosen ? pathsValue(answer.paths) : JsValue::null());
      break;
    case Answer::Kind::path:
      args.push_back(answer.chosen ? JsValue::fromString(answer.paths[0]) : JsValue::null());
      break;
    case Answer::Kind::opened:
      args.push_back(JsValue::fromBool(answer.failure.empty()));
      // The callback gets (true, null) on success, or for example (false, "Failed to launch
      // document: /opt/p/a.pdf").
      args.push_back(answer.failure.empty() ? JsValue::null() : JsValue::fromString(answer.failure));
      break;
  }
  // The values above were made without naming an instance, so each gets this object's before the
  // call.
  for (JsValue& arg : args) arg.setInstance(getNpp());
  // A posted task has no script caller to receive the exception, so it is logged and ends here.
  try {
    (void)answer.callback.call(args);
  } catch (const JsValueException&) {
    DLOG("Got JsValueException when calling Desktop callback.");
  }
}
