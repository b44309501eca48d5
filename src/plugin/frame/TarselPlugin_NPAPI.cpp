#include "TarselPlugin_NPAPI.h"

#include "Core.h"
#include "Log.h"
#include "MainThreadPoster.h"
#include "NpapiPlugin.h"
#include "Plugin.h"
#include "npn.h"
#include "tarsel_paths.h"

char PLUGIN_NAME[] = "Plumo";
char PLUGIN_DESCRIPTION[] = "Plumo: your mail engine on your own computer";

namespace _npapi_lib_internal {
NpapiPluginFactory npapiPluginFactory = &NpapiFactoryFunc<TarselPlugin>;
NpapiCallGate npapiCallGate = &PageAccess::gate;
const char* const npapiPluginName = PLUGIN_NAME;
const char* const npapiPluginDescription = PLUGIN_DESCRIPTION;
}  // namespace _npapi_lib_internal

TarselPlugin::TarselPlugin(NPP npp)
    : NpapiScriptablePlugin<CPlugin>(npp, PLUGIN_NAME, PLUGIN_DESCRIPTION), access_(npp) {}

// Work of this instance still running must not reach the page through its handle afterwards:
// browsers drop calls posted for a destroyed instance. The Core objects and the installer watch
// through the posting facility.
TarselPlugin::~TarselPlugin() { MainThreadPoster::instanceGone(npp_); }

void TarselPlugin::newHook() {
  openLog();
  NPObject* window = nullptr;
  const NPError error = NPN_GetValue(npp_, NPNVWindowNPObject, &window);
  if (error != NPERR_NO_ERROR || window == nullptr) {
    DLOG("NPN_GetValue(..., NPNVWindowNPObject, ...) returned error 0x%x",
         static_cast<unsigned>(error));
  } else {
    NPVariant ready;
    ready.type = NPVariantType_Int32;
    ready.value.intValue = 1;
    if (!NPN_SetProperty(npp_, window, NPN_GetStringIdentifier("_plumo_plugin_ready"), &ready)) {
      DLOG("NPN_SetProperty failed.");
    }
    NPN_ReleaseObject(window);
  }
  access_.decide();
}
