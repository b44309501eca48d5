#include "Plugin.h"

#include <climits>
#include <memory>
#include <vector>
#include <string>

#include "BuildInfo.h"
#include "Core.h"
#include "Desktop.h"
#include "InstallThread.h"
#include "Log.h"
#include "PageBase.h"
#include "check_version.h"
#include "npapiutil.h"
#include "osutil.h"
#include "tarsel_paths.h"

namespace {

// The page's install callback as the installer's completion: called with true, or with false,
// the failure's code and its log line. The copy owns its data (a string parameter refers into
// the browser's arguments); it is made, called and released on the main thread, as the
// installer keeps its completion.
InstallThread::Completion pageCompletion(const JsValue& callback, NPP instance) {
  auto kept = std::make_shared<JsValue>(const_cast<NPVariant*>(&callback.variant()),
                                        JsValue::storage_copy, instance);
  return [kept](const InstallThread::Outcome& outcome) {
    std::vector<JsValue> args{JsValue::fromBool(outcome.installed)};
    if (!outcome.installed) {
      args.push_back(JsValue::fromString(outcome.reason));
      args.push_back(JsValue::fromString(outcome.text));
    }
    try {
      (void)kept->call(args);
    } catch (const JsValueException& e) {
      DLOG("Install callback failed: %s", e.getMessage().c_str());
    } catch (const JsException& e) {
      DLOG("Install callback failed: %s", e.getMessage().c_str());
    }
  };
}

// The page's progress function: the callback's "onprogress" property when it is an object
// (a function), read once as the install starts; called with the phase, the bytes done and
// the bytes in all (-1 where not known). Empty when there is none.
InstallThread::Progress pageProgress(const JsValue& callback, NPP instance) {
  if (!callback.isObject()) return nullptr;
  JsValue owner(const_cast<NPVariant*>(&callback.variant()), JsValue::storage_copy, instance);
  JsValue function;
  try {
    (void)owner.getProperty("onprogress", function);
  } catch (const JsValueException&) {
    return nullptr;
  }
  if (!function.isObject()) return nullptr;
  auto kept = std::make_shared<JsValue>(const_cast<NPVariant*>(&function.variant()),
                                        JsValue::storage_copy, instance);
  return [kept](const InstallProgress& progress) {
    std::vector<JsValue> args{JsValue::fromString(progress.phase),
                              JsValue::fromDouble(static_cast<double>(progress.done)),
                              JsValue::fromDouble(static_cast<double>(progress.total))};
    try {
      (void)kept->call(args);
    } catch (const JsValueException& e) {
      DLOG("Install progress callback failed: %s", e.getMessage().c_str());
    } catch (const JsException& e) {
      DLOG("Install progress callback failed: %s", e.getMessage().c_str());
    }
  };
}

}  // namespace

void openLog() {
  // A user's log must say which build wrote it before anything else.
  if (tarsel_paths::openPluginLog()) DLOG("%s", build_info::summary("plumo-plugin").c_str());
}

CPlugin::CPlugin() {
  // TarselPlugin::newHook opens the log too; when that has worked, this call ends at the flag
  // test.
  openLog();
  dlog.mark();
  DLOG("Creating Plugin object.");
  // The strings are the names page script calls, so changing one breaks pages that use it,
  // whatever the C++ method is called.
  registerMethod("createModule", &CPlugin::createModule);
  registerMethod("getWritableDirectory", &CPlugin::getWritableDirectory);
  registerMethod("checkVersion", &CPlugin::checkVersion);
  registerMethod("checkInstall", &CPlugin::checkInstall);
  registerMethod("installCore", &CPlugin::installCore);
  registerMethod("getMemoryInfo", &CPlugin::getMemoryInfo);
  registerMethod("getVersion", &CPlugin::getVersion);
}

CPlugin::~CPlugin() { DLOG("Destroying Plugin object."); }

void CPlugin::createModule(JsCallInfo& call) {
  if (call.getParamCount() != 1) {
    throw JsException("Wrong number of parameters to Plugin.createModule().");
  }
  std::string name;
  if (!call.getParam(0).getString(name)) {
    throw JsException("First parameter to Plugin.CreateModule is not a string.");
  }
  DLOG("Called to create module: %s", name.c_str());
  NPClass* table = nullptr;
  // Two names lead to the same class, so a page may ask for either and gets a CDesktop object.
  if (name == "Desktop" || name == "Integration") {
    table = &NPRuntimeObject<CDesktop>::npclass;
  } else if (name == "Core") {
    table = &NPRuntimeObject<CCore>::npclass;
  } else {
    throw JsException("No such module: %s", name.c_str());
  }
  // The new object comes with one reference, owned by this method.
  NPObject* module = NPN_CreateObject(getNpp(), table);
  if (module == nullptr) {
    // The browser ran out of memory; there is no object to retain.
    call.setReturnValueNull();
    return;
  }
  call.setReturnValue(module);
  // Gives up the creation's reference. It must come after setReturnValue, because the object would
  // otherwise be freed before the page gets it.
  NPN_ReleaseObject(module);
}

// Plugin.installCore(callback [, version]): starts the install thread and returns whether it
// started; the outcome reaches the callback later, on the main thread.
void CPlugin::installCore(JsCallInfo& call) {
  const int count = call.getParamCount();
  DLOG("Called with %d parameters.", count);
  if (count < 1 || count > 2) {
    throw JsException(
        "Wrong number of parameters to Plugin.installCore (takes one to two parameters).");
  }
  const JsValue callback = call.getParam(0);
  Version version;
  if (count == 2) {
    std::string text;
    if (!call.getParam(1).getString(text)) {
      throw JsException("Second parameter to Plugin.installCore is not a string.");
    }
    if (!version.parse(text)) {
      throw JsException("Second parameter to Plugin.installCore is not a valid version number.");
    }
  }
  std::string url;
  if (!npapiutil::getPageUrlFromInstance(call.getInstance(), url)) {
    DLOG("Unable to retrieve install site URL.");
    call.setReturnValue(false);
    return;
  }
  const std::string siteBase = pageBaseUrl(url);
  // Two installs, in this process or another, would share the install log, core.ini and the
  // Core- directories. The reservation logs why it refuses.
  if (!InstallThread::reserve()) {
    call.setReturnValue(false);
    return;
  }
  DLOG("Creating install thread.");
  NPP instance = callback.getInstance() != nullptr ? callback.getInstance() : call.getInstance();
  InstallThread* thread =
      new InstallThread(siteBase, version, instance, pageCompletion(callback, instance),
                        pageProgress(callback, instance));
  DLOG("Starting install thread.");
  if (!InstallThread::launch(thread)) {
    DLOG("Failed to start install thread.");
    call.setReturnValue(false);
    return;
  }
  DLOG("Install thread started successfully.");
  call.setReturnValue(true);
}

void CPlugin::getWritableDirectory(JsCallInfo& call) {
  if (call.getParamCount() != 0) {
    throw JsValueException("Wrong number of parameters to Plugin.getWritableDirectory.");
  }
  std::string directory;
  if (!tarsel_paths::getPluginDirectory(directory)) {
    // A missing directory is reported as null, not as an exception; exceptions are kept for wrong
    // calls.
    call.setReturnValueNull();
    return;
  }
  call.setReturnValue(directory);
}

void CPlugin::checkVersion(JsCallInfo& call) {
  if (call.getParamCount() != 2) {
    throw JsException("Wrong number of parameters to Plugin.checkVersion.");
  }
  int components = 0;
  if (!call.getParam(0).getInt(components)) {
    throw JsException("First parameter to Plugin.checkVersion is not a number.");
  }
  std::string version;
  if (!call.getParam(1).getString(version)) {
    throw JsException("Second parameter to Plugin.checkVersion is not a string.");
  }
  call.setReturnValue(checkComponentVersion(components, version));
}

void CPlugin::checkInstall(JsCallInfo& call) { call.setReturnValue(false); }

void CPlugin::getMemoryInfo(JsCallInfo& call) {
  if (call.getParamCount() != 0) {
    throw JsException("Wrong number of parameters to Plugin.getMemoryInfo (takes no parameters).");
  }
  uint64_t bytes = 0;
  if (!osutil::residentMemorySize(bytes)) {
    call.setReturnValue(0);
    return;
  }
  const uint64_t kib = bytes / 1024;
  call.setReturnValue(static_cast<int>(kib > INT_MAX ? INT_MAX : kib));
}

void CPlugin::getVersion(JsCallInfo& call) {
  if (call.getParamCount() != 1) {
    throw JsException("Wrong number of parameters to Plugin.getVersion (takes one parameter).");
  }
  int component = 0;
  if (!call.getParam(0).getInt(component)) {
    throw JsException("First parameter to Plugin.getVersion is not a number.");
  }
  if (component == kComponentPlugin) {
    call.setReturnValue(getPluginVersionString());
  } else if (component == kComponentCore) {
    call.setReturnValue(getCoreVersionString());
  } else {
    throw JsException("Bad component number in Plugin.getVersion.");
  }
}
