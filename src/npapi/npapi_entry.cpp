/*
 * Connects the browser to plug-in instances. NP_Initialize checks both function tables, passes the
 * browser's to npapiSetNpnInterface and fills in the plug-in's. NPP_New then creates an object
 * through the product's factory and keeps it in instance->pdata, where the forwarding calls find
 * it until NPP_Destroy deletes it. Forwarding calls without an instance or object return an error
 * or neutral value, or do nothing.
 */
#include "npapi_entry.h"

#include <string>

#include "NpapiPlugin.h"
#include "npn.h"

namespace {

// Callers check instance for null first. The cast is exact because NPP_New stores a plain
// NpapiPlugin*, not a pointer to the derived type.
NpapiPlugin* pluginOf(NPP instance) { return static_cast<NpapiPlugin*>(instance->pdata); }

// The browser has to set size before the call. A size of 112 ends just before setvalue and is
// refused; 120 covers it and passes.
[[nodiscard]] NPError checkPluginTable(const NPPluginFuncs* pFuncs) {
  if (pFuncs == nullptr) return NPERR_INVALID_FUNCTABLE_ERROR;
  if (pFuncs->size < kNPPluginFuncsSizeThroughSetValue) return NPERR_INVALID_FUNCTABLE_ERROR;
  return NPERR_NO_ERROR;
}

[[nodiscard]] NPError checkBrowserTable(const NPNetscapeFuncs* bFuncs) {
  if (bFuncs == nullptr) return NPERR_INVALID_FUNCTABLE_ERROR;
  // The major version is the high byte: 0.27 is 27 and passes, 1.0 is 256 and is refused. The
  // minor version is not compared.
  if (bFuncs->version > 0xff) return NPERR_INCOMPATIBLE_VERSION_ERROR;
  return NPERR_NO_ERROR;
}

// Fills the fields the table's size covers. The size field itself is the browser's.
void fillPluginTable(NPPluginFuncs* pFuncs) {
  pFuncs->version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
  pFuncs->newp = NPP_New;
  pFuncs->destroy = NPP_Destroy;
  pFuncs->setwindow = NPP_SetWindow;
  pFuncs->newstream = NPP_NewStream;
  pFuncs->destroystream = NPP_DestroyStream;
  pFuncs->asfile = NPP_StreamAsFile;
  pFuncs->writeready = NPP_WriteReady;
  pFuncs->write = NPP_Write;
  pFuncs->print = NPP_Print;
  pFuncs->event = NPP_HandleEvent;
  pFuncs->urlnotify = NPP_URLNotify;
  pFuncs->javaClass = nullptr;
  pFuncs->getvalue = NPP_GetValue;
  pFuncs->setvalue = NPP_SetValue;
  // The five remaining fields are filled together or not at all: a size of 136 covers the two
  // focus entries, yet they are left untouched like the rest.
  if (pFuncs->size < kNPPluginFuncsSizeThroughSitesWithData) return;
  pFuncs->gotfocus = NPP_GotFocus;
  pFuncs->lostfocus = NPP_LostFocus;
  pFuncs->urlredirectnotify = NPP_URLRedirectNotify;
  pFuncs->clearsitedata = NPP_ClearSiteData;
  pFuncs->getsiteswithdata = NPP_GetSitesWithData;
}

}  // namespace

extern "C" {

NPError NP_GetEntryPoints(NPPluginFuncs* pFuncs) {
  const NPError err = checkPluginTable(pFuncs);
  if (err != NPERR_NO_ERROR) return err;
  fillPluginTable(pFuncs);
  return NPERR_NO_ERROR;
}

// Both tables are checked before either is touched, so a refused call stores nothing.
NPError NP_Initialize(NPNetscapeFuncs* bFuncs, NPPluginFuncs* pFuncs) {
  NPError err = checkBrowserTable(bFuncs);
  if (err != NPERR_NO_ERROR) return err;
  err = checkPluginTable(pFuncs);
  if (err != NPERR_NO_ERROR) return err;
  _npapi_lib_internal::npapiSetNpnInterface(bFuncs);
  fillPluginTable(pFuncs);
  return NPERR_NO_ERROR;
}

NPError NP_Shutdown(void) { return NPERR_NO_ERROR; }

// The static string is built on the first call and keeps the returned pointer valid afterwards.
// With the description "Demo" the result is "application/x-tarsel::Demo": the type, an empty
// extension list, then the description.
const char* NP_GetMIMEDescription(void) {
  // Linux browsers want all three fields; an empty extension list is fine.
  static const std::string description = std::string(_npapi_lib_internal::npapiPluginMimeType) +
                                         "::" + _npapi_lib_internal::npapiPluginDescription;
  return description.c_str();
}

// The strings belong to the library, so the caller reads them but must not free them.
NPError NP_GetValue(void*, NPPVariable variable, void* value) {
  if (value == nullptr) return NPERR_INVALID_PARAM;
  switch (variable) {
    case NPPVpluginNameString:
      *static_cast<const char**>(value) = _npapi_lib_internal::npapiPluginName;
      return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString:
      *static_cast<const char**>(value) = _npapi_lib_internal::npapiPluginDescription;
      return NPERR_NO_ERROR;
    default:
      return NPERR_GENERIC_ERROR;
  }
}

}  // extern "C"

NPError NPP_New(NPMIMEType, NPP instance, uint16_t, int16_t, char*[], char*[], NPSavedData*) {
  if (instance == nullptr) return NPERR_INVALID_INSTANCE_ERROR;
  NpapiPlugin* plugin = nullptr;
  try {
    plugin = _npapi_lib_internal::npapiPluginFactory(instance);
  } catch (const std::bad_alloc&) {
    // pdata has not been assigned yet, so a failed creation leaves it as the browser passed it.
    return NPERR_OUT_OF_MEMORY_ERROR;
  }
  // Set before newHook, so a browser call arriving during the hook finds the object. By then
  // construction is complete, so the virtual call reaches the subclass's override, which a call
  // from the base constructor would not.
  instance->pdata = plugin;
  plugin->newHook();
  return NPERR_NO_ERROR;
}

NPError NPP_Destroy(NPP instance, NPSavedData**) {
  if (instance == nullptr) return NPERR_INVALID_INSTANCE_ERROR;
  NpapiPlugin* plugin = pluginOf(instance);
  // Nothing was created, or an earlier destroy already cleared pdata; a repeated call therefore
  // succeeds without deleting twice.
  if (plugin == nullptr) return NPERR_NO_ERROR;
  delete plugin;
  // With pdata null, later calls on this instance take their no-object path instead of using the
  // deleted plugin.
  instance->pdata = nullptr;
  return NPERR_NO_ERROR;
}

NPError NPP_SetWindow(NPP instance, NPWindow* window) {
  if (instance == nullptr) return NPERR_INVALID_INSTANCE_ERROR;
  NpapiPlugin* plugin = pluginOf(instance);
  if (plugin == nullptr) return NPERR_GENERIC_ERROR;
  return plugin->SetWindow(window);
}

NPError NPP_NewStream(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable,
                      uint16_t* stype) {
  if (instance == nullptr) return NPERR_INVALID_INSTANCE_ERROR;
  NpapiPlugin* plugin = pluginOf(instance);
  if (plugin == nullptr) return NPERR_GENERIC_ERROR;
  return plugin->NewStream(type, stream, seekable, stype);
}

NPError NPP_DestroyStream(NPP instance, NPStream* stream, NPReason reason) {
  if (instance == nullptr) return NPERR_INVALID_INSTANCE_ERROR;
  NpapiPlugin* plugin = pluginOf(instance);
  if (plugin == nullptr) return NPERR_GENERIC_ERROR;
  return plugin->DestroyStream(stream, reason);
}

void NPP_StreamAsFile(NPP instance, NPStream* stream, const char* fname) {
  if (instance == nullptr || pluginOf(instance) == nullptr) return;
  pluginOf(instance)->StreamAsFile(stream, fname);
}

int32_t NPP_WriteReady(NPP instance, NPStream* stream) {
  // -1 matches the base class's own answer, so a missing object looks the same to the browser as
  // one that takes no streams.
  if (instance == nullptr || pluginOf(instance) == nullptr) return -1;
  return pluginOf(instance)->WriteReady(stream);
}

int32_t NPP_Write(NPP instance, NPStream* stream, int32_t offset, int32_t len, void* buffer) {
  if (instance == nullptr || pluginOf(instance) == nullptr) return -1;
  return pluginOf(instance)->Write(stream, offset, len, buffer);
}

void NPP_Print(NPP instance, NPPrint* platformPrint) {
  if (instance == nullptr || pluginOf(instance) == nullptr) return;
  pluginOf(instance)->Print(platformPrint);
}

int16_t NPP_HandleEvent(NPP instance, void* event) {
  if (instance == nullptr || pluginOf(instance) == nullptr) return 0;
  return pluginOf(instance)->HandleEvent(event);
}

void NPP_URLNotify(NPP instance, const char* url, NPReason reason, void* notifyData) {
  if (instance == nullptr || pluginOf(instance) == nullptr) return;
  pluginOf(instance)->URLNotify(url, reason, notifyData);
}

NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value) {
  if (instance == nullptr) return NPERR_INVALID_INSTANCE_ERROR;
  NpapiPlugin* plugin = pluginOf(instance);
  if (plugin == nullptr) return NPERR_GENERIC_ERROR;
  return plugin->GetValue(variable, value);
}

NPError NPP_SetValue(NPP instance, NPNVariable variable, void* value) {
  if (instance == nullptr) return NPERR_INVALID_INSTANCE_ERROR;
  NpapiPlugin* plugin = pluginOf(instance);
  if (plugin == nullptr) return NPERR_GENERIC_ERROR;
  return plugin->SetValue(variable, value);
}

// Accepts focus when the instance has an object, whichever direction it came from; the bool
// converts to 1 or 0.
NPBool NPP_GotFocus(NPP instance, NPFocusDirection) {
  return instance != nullptr && pluginOf(instance) != nullptr;
}

void NPP_LostFocus(NPP) {}

void NPP_URLRedirectNotify(NPP, const char*, int32_t, void*) {}

NPError NPP_ClearSiteData(const char*, uint64_t, uint64_t) { return NPERR_NO_ERROR; }

char** NPP_GetSitesWithData(void) { return nullptr; }
