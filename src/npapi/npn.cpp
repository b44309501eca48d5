/*
 * Forwards each NPN_ call to the matching function pointer in the browser's table, passing
 * arguments and results through unchanged. All instances share that one table pointer, which
 * npapiSetNpnInterface must store before any wrapper runs: apart from NPN_ReleaseVariantValue,
 * they dereference it without a check. Calls that old browsers may lack ask olderThan first and
 * fail in the way their return type allows: an error code, -1, or silently.
 */
#include "npn.h"

namespace {

// Null until the table is stored.
NPNetscapeFuncs* npnFuncs = nullptr;

// The version packs major and minor into one number: 19 splits into 0 and 19, and 256 into 1 and
// 0.
int browserMajor() { return npnFuncs->version >> 8; }
int browserMinor() { return npnFuncs->version & 0xff; }

// True for a browser whose version is 0.x with x below minMinor.
bool olderThan(int minMinor) { return browserMajor() == 0 && browserMinor() < minMinor; }

}  // namespace

namespace _npapi_lib_internal {
// Keeps the pointer and copies nothing, so the table must stay valid for as long as wrappers may
// be called.
void npapiSetNpnInterface(NPNetscapeFuncs* funcs) { npnFuncs = funcs; }
NPNetscapeFuncs* npapiGetNpnInterface() { return npnFuncs; }
}  // namespace _npapi_lib_internal

// The plug-in's pair comes from the constants it was compiled with, the browser's from the stored
// table. All four pointers are written, so none may be null.
void NPN_Version(int* plugin_major, int* plugin_minor, int* netscape_major, int* netscape_minor) {
  *plugin_major = NP_VERSION_MAJOR;
  *plugin_minor = NP_VERSION_MINOR;
  *netscape_major = browserMajor();
  *netscape_minor = browserMinor();
}

// Version 0.8 is refused, while 0.9 and 1.0 pass. On refusal the browser never sees notifyData, so
// no NPP_URLNotify will hand it back and the caller still has to dispose of it.
NPError NPN_GetURLNotify(NPP instance, const char* url, const char* target, void* notifyData) {
  if (olderThan(9)) return NPERR_INCOMPATIBLE_VERSION_ERROR;
  return npnFuncs->geturlnotify(instance, url, target, notifyData);
}

NPError NPN_GetURL(NPP instance, const char* url, const char* target) {
  return npnFuncs->geturl(instance, url, target);
}

// Same gate as NPN_GetURLNotify, with the same consequence for notifyData.
NPError NPN_PostURLNotify(NPP instance, const char* url, const char* target, uint32_t len,
                          const char* buf, NPBool file, void* notifyData) {
  if (olderThan(9)) return NPERR_INCOMPATIBLE_VERSION_ERROR;
  return npnFuncs->posturlnotify(instance, url, target, len, buf, file, notifyData);
}

NPError NPN_PostURL(NPP instance, const char* url, const char* target, uint32_t len,
                    const char* buf, NPBool file) {
  return npnFuncs->posturl(instance, url, target, len, buf, file);
}

NPError NPN_RequestRead(NPStream* stream, NPByteRange* rangeList) {
  return npnFuncs->requestread(stream, rangeList);
}

// When refused, *stream is not written, so the caller must check the result before using it.
NPError NPN_NewStream(NPP instance, NPMIMEType type, const char* target, NPStream** stream) {
  if (olderThan(8)) return NPERR_INCOMPATIBLE_VERSION_ERROR;
  return npnFuncs->newstream(instance, type, target, stream);
}

// The result is a byte count, not an NPError, so a refusal is reported as a negative number.
int32_t NPN_Write(NPP instance, NPStream* stream, int32_t len, void* buffer) {
  if (olderThan(8)) return -1;
  return npnFuncs->write(instance, stream, len, buffer);
}

NPError NPN_DestroyStream(NPP instance, NPStream* stream, NPReason reason) {
  if (olderThan(8)) return NPERR_INCOMPATIBLE_VERSION_ERROR;
  return npnFuncs->destroystream(instance, stream, reason);
}

void NPN_Status(NPP instance, const char* message) { npnFuncs->status(instance, message); }

const char* NPN_UserAgent(NPP instance) { return npnFuncs->uagent(instance); }

// Memory that the browser will free must come from here, not from malloc or new.
void* NPN_MemAlloc(uint32_t size) { return npnFuncs->memalloc(size); }

void NPN_MemFree(void* ptr) { npnFuncs->memfree(ptr); }

uint32_t NPN_MemFlush(uint32_t size) { return npnFuncs->memflush(size); }

void NPN_ReloadPlugins(NPBool reloadPages) { npnFuncs->reloadplugins(reloadPages); }

// An object obtained this way carries a reference the caller must release, as
// npapiutil::ObjectHolder does.
NPError NPN_GetValue(NPP instance, NPNVariable variable, void* value) {
  return npnFuncs->getvalue(instance, variable, value);
}

NPError NPN_SetValue(NPP instance, NPPVariable variable, void* value) {
  return npnFuncs->setvalue(instance, variable, value);
}

void NPN_InvalidateRect(NPP instance, NPRect* invalidRect) {
  npnFuncs->invalidaterect(instance, invalidRect);
}

void NPN_InvalidateRegion(NPP instance, NPRegion invalidRegion) {
  npnFuncs->invalidateregion(instance, invalidRegion);
}

void NPN_ForceRedraw(NPP instance) { npnFuncs->forceredraw(instance); }

NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name) {
  return npnFuncs->getstringidentifier(name);
}

// identifiers must have room for nameCount entries.
void NPN_GetStringIdentifiers(const NPUTF8** names, int32_t nameCount, NPIdentifier* identifiers) {
  npnFuncs->getstringidentifiers(names, nameCount, identifiers);
}

NPIdentifier NPN_GetIntIdentifier(int32_t intid) { return npnFuncs->getintidentifier(intid); }

bool NPN_IdentifierIsString(NPIdentifier identifier) {
  return npnFuncs->identifierisstring(identifier);
}

// The returned string belongs to the caller, who frees it with NPN_MemFree.
NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier identifier) {
  return npnFuncs->utf8fromidentifier(identifier);
}

int32_t NPN_IntFromIdentifier(NPIdentifier identifier) {
  return npnFuncs->intfromidentifier(identifier);
}

// The new object starts with one reference, owned by the caller and given up through
// NPN_ReleaseObject.
NPObject* NPN_CreateObject(NPP npp, NPClass* aClass) { return npnFuncs->createobject(npp, aClass); }

NPObject* NPN_RetainObject(NPObject* npobj) { return npnFuncs->retainobject(npobj); }

void NPN_ReleaseObject(NPObject* npobj) { npnFuncs->releaseobject(npobj); }

bool NPN_Invoke(NPP npp, NPObject* npobj, NPIdentifier methodName, const NPVariant* args,
                uint32_t argCount, NPVariant* result) {
  return npnFuncs->invoke(npp, npobj, methodName, args, argCount, result);
}

bool NPN_InvokeDefault(NPP npp, NPObject* npobj, const NPVariant* args, uint32_t argCount,
                       NPVariant* result) {
  return npnFuncs->invokeDefault(npp, npobj, args, argCount, result);
}

bool NPN_Evaluate(NPP npp, NPObject* npobj, NPString* script, NPVariant* result) {
  return npnFuncs->evaluate(npp, npobj, script, result);
}

// After a true return the caller owns the value in result and gives it back with
// NPN_ReleaseVariantValue.
bool NPN_GetProperty(NPP npp, NPObject* npobj, NPIdentifier propertyName, NPVariant* result) {
  return npnFuncs->getproperty(npp, npobj, propertyName, result);
}

bool NPN_SetProperty(NPP npp, NPObject* npobj, NPIdentifier propertyName,
                     const NPVariant* value) {
  return npnFuncs->setproperty(npp, npobj, propertyName, value);
}

bool NPN_RemoveProperty(NPP npp, NPObject* npobj, NPIdentifier propertyName) {
  return npnFuncs->removeproperty(npp, npobj, propertyName);
}

bool NPN_HasProperty(NPP npp, NPObject* npobj, NPIdentifier propertyName) {
  return npnFuncs->hasproperty(npp, npobj, propertyName);
}

bool NPN_HasMethod(NPP npp, NPObject* npobj, NPIdentifier methodName) {
  return npnFuncs->hasmethod(npp, npobj, methodName);
}

void NPN_ReleaseVariantValue(NPVariant* variant) {
  if (npnFuncs == nullptr) return;
  npnFuncs->releasevariantvalue(variant);
}

void NPN_SetException(NPObject* npobj, const NPUTF8* message) {
  npnFuncs->setexception(npobj, message);
}

// With no return value, a refusal is silent: on 0.18 func never runs, so anything it was meant to
// free in userData stays allocated. Reading the table from another thread relies on it having been
// stored before that thread calls.
void NPN_PluginThreadAsyncCall(NPP instance, NPN_AsyncCallFunc func, void* userData) {
  if (olderThan(19)) return;
  npnFuncs->pluginthreadasynccall(instance, func, userData);
}
