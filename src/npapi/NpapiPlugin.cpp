/*
 * Gives a plug-in instance its neutral behaviour: window changes are accepted, streams refused and
 * events left unhandled unless a subclass overrides the method. The constructor's copies of the
 * name and description back GetValue's answers, so those pointers last until the destructor frees
 * them.
 */
#include "NpapiPlugin.h"

#include <cstdlib>
#include <cstring>

namespace _npapi_lib_internal {
char npapiPluginMimeType[] = "application/x-tarsel";
}  // namespace _npapi_lib_internal

namespace {
// Passing null to strdup is undefined, so a null name or description stays null; the destructor's
// free accepts null too.
char* copyOrNull(const char* text) { return text == nullptr ? nullptr : strdup(text); }
}  // namespace

NpapiPlugin::NpapiPlugin(NPP npp, char* name, char* description)
    : npp_(npp), name_(copyOrNull(name)), description_(copyOrNull(description)) {}

NpapiPlugin::~NpapiPlugin() {
  free(name_);
  free(description_);
}

void NpapiPlugin::newHook() {}

NPError NpapiPlugin::SetWindow(NPWindow*) { return NPERR_NO_ERROR; }

// Streams are refused.
NPError NpapiPlugin::NewStream(char*, NPStream*, NPBool, uint16_t*) { return NPERR_GENERIC_ERROR; }

NPError NpapiPlugin::DestroyStream(NPStream*, NPReason) { return NPERR_GENERIC_ERROR; }

void NpapiPlugin::StreamAsFile(NPStream*, const char*) {}

int32_t NpapiPlugin::WriteReady(NPStream*) { return -1; }

int32_t NpapiPlugin::Write(NPStream*, int32_t, int32_t, void*) { return -1; }

void NpapiPlugin::Print(NPPrint*) {}

int16_t NpapiPlugin::HandleEvent(void*) { return 0; }

void NpapiPlugin::URLNotify(const char*, NPReason, void*) {}

NPError NpapiPlugin::GetValue(NPPVariable variable, void* value) {
  switch (variable) {
    case NPPVpluginNameString:
      *static_cast<char**>(value) = name_;
      return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString:
      *static_cast<char**>(value) = description_;
      return NPERR_NO_ERROR;
    // Zero tells the browser that the instance draws without a native window of its own.
    case NPPVpluginWindowBool:
      *static_cast<NPBool*>(value) = 0;
      return NPERR_NO_ERROR;
    default:
      return NPERR_GENERIC_ERROR;
  }
}

NPError NpapiPlugin::SetValue(NPNVariable, void*) { return NPERR_GENERIC_ERROR; }
