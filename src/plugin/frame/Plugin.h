// The page's Plugin object (CPlugin), and the opening of the diagnostic log.
//
// Threads: created, called and destroyed on the browser's main thread only.
#pragma once

#include <cstdint>

#include "NPRuntimeObject.h"

// One per plug-in instance, made on the browser's first request for the instance's scriptable
// object. Holds no state between calls.
class CPlugin : public CJavaScriptCallable<CPlugin> {
 public:
  CPlugin();
  ~CPlugin();

  void createModule(JsCallInfo& call);
  void getWritableDirectory(JsCallInfo& call);
  void checkVersion(JsCallInfo& call);
  void checkInstall(JsCallInfo& call);
  void installCore(JsCallInfo& call);
  void getMemoryInfo(JsCallInfo& call);
  void getVersion(JsCallInfo& call);
};

// Opens dlog on plugin.log in the plug-in directory (tarsel_paths::openPluginLog); the line
// it starts with names the program, the version, the build kind and the allowed origins.
// Main thread only.
void openLog();

