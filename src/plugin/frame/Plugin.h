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

// Opens dlog on plugin.log in the plug-in directory; only the first successful call in the
// process does anything, and a failed one is retried by the next. Its first line names the
// program, the version, the build kind and the allowed origins. Main thread only.
void openLog(const char* program = "plumo-plugin");

namespace plugin_platform {
// The resident memory size of this process in bytes (Plugin_linux.cpp).
[[nodiscard]] bool residentMemorySize(uint64_t& bytes);
}  // namespace plugin_platform
