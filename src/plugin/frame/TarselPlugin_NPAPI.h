// The product's instance class: one per plug-in element, handing the page a CPlugin.
//
// Threads: created, called and deleted on the browser's main thread only.
#pragma once

#include "NPRuntimeObject.h"
#include "PageAccess.h"
#include "Plugin.h"

extern char PLUGIN_NAME[];         // "Plumo"
extern char PLUGIN_DESCRIPTION[];  // "Plumo: " and the tagline

class TarselPlugin : public NpapiScriptablePlugin<CPlugin> {
 public:
  explicit TarselPlugin(NPP npp);
  ~TarselPlugin() override;

  // Marks the page's window with _plumo_plugin_ready = 1 (an Int32), so page script can tell
  // that the plug-in runs, even on a page that may not use it (it would wait for ever
  // otherwise). Failures are logged and don't stop the instance. Then decides whether the page
  // may use the plug-in; the log is opened first, so that the decision is in it.
  void newHook() override;

 private:
  PageAccess access_;
};
