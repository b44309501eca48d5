// The plug-in's exported entry points and the NPP_ functions the browser calls per instance.
// The NPP_ functions are declared for tests of the library; browsers reach them only through
// the table NP_GetEntryPoints (or, on Linux, NP_Initialize) fills.
//
// Threads: the browser's main thread only.
#pragma once

#include "npapi_abi.h"

#define NPAPI_EXPORT __attribute__((visibility("default")))

extern "C" {
NPAPI_EXPORT NPError NP_GetEntryPoints(NPPluginFuncs* pFuncs);
// Linux form: browsers pass both tables here and never call NP_GetEntryPoints.
NPAPI_EXPORT NPError NP_Initialize(NPNetscapeFuncs* bFuncs, NPPluginFuncs* pFuncs);
NPAPI_EXPORT NPError NP_Shutdown(void);
// "application/x-tarsel::<description>": type, no extensions, description.
NPAPI_EXPORT const char* NP_GetMIMEDescription(void);
// Name and description, asked before any instance exists.
NPAPI_EXPORT NPError NP_GetValue(void* future, NPPVariable variable, void* value);
}

NPError NPP_New(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc, char* argn[],
                char* argv[], NPSavedData* saved);
NPError NPP_Destroy(NPP instance, NPSavedData** save);
NPError NPP_SetWindow(NPP instance, NPWindow* window);
NPError NPP_NewStream(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable,
                      uint16_t* stype);
NPError NPP_DestroyStream(NPP instance, NPStream* stream, NPReason reason);
void NPP_StreamAsFile(NPP instance, NPStream* stream, const char* fname);
int32_t NPP_WriteReady(NPP instance, NPStream* stream);
int32_t NPP_Write(NPP instance, NPStream* stream, int32_t offset, int32_t len, void* buffer);
void NPP_Print(NPP instance, NPPrint* platformPrint);
int16_t NPP_HandleEvent(NPP instance, void* event);
void NPP_URLNotify(NPP instance, const char* url, NPReason reason, void* notifyData);
NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value);
NPError NPP_SetValue(NPP instance, NPNVariable variable, void* value);
NPBool NPP_GotFocus(NPP instance, NPFocusDirection direction);
void NPP_LostFocus(NPP instance);
void NPP_URLRedirectNotify(NPP instance, const char* url, int32_t status, void* notifyData);
NPError NPP_ClearSiteData(const char* site, uint64_t flags, uint64_t maxAge);
char** NPP_GetSitesWithData(void);
