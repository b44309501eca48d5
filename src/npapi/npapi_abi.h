// Our own declarations of the Netscape Plug-in API: the types, constants and the two function
// tables, laid out as browsers lay them out on x86_64 Linux (LP64, System V). Written from the
// binary interface; only what this plug-in and its test browser use is named, but every table
// field up to the last one we read is present, in its place.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// These widths are part of the calling contract: a 16-bit error or reason has to be declared as 16
// bits on both sides, since the callee need not set the rest of the return register.
typedef int16_t NPError;
typedef int16_t NPReason;
// One byte, and separate from the C++ bool that the object callbacks below return. Test it against
// zero rather than comparing it with 1.
typedef unsigned char NPBool;
typedef char* NPMIMEType;
typedef char NPUTF8;
// An opaque handle for a property name, a method name or an integer index. The browser returns the
// same handle for the same name, so handles can be compared directly instead of comparing text.
typedef void* NPIdentifier;
typedef void* NPRegion;  // an X11 Region on Linux: a pointer

// Error codes.
enum : NPError {
  // The fixed underlying type makes each constant the width of the NPError that carries it. The
  // numbers cross the library boundary, so they must keep their values.
  NPERR_NO_ERROR = 0,
  NPERR_GENERIC_ERROR = 1,
  NPERR_INVALID_INSTANCE_ERROR = 2,
  NPERR_INVALID_FUNCTABLE_ERROR = 3,
  NPERR_MODULE_LOAD_FAILED_ERROR = 4,
  NPERR_OUT_OF_MEMORY_ERROR = 5,
  NPERR_INVALID_PLUGIN_ERROR = 6,
  NPERR_INVALID_PLUGIN_DIR_ERROR = 7,
  NPERR_INCOMPATIBLE_VERSION_ERROR = 8,
  NPERR_INVALID_PARAM = 9,
  NPERR_INVALID_URL = 10,
  NPERR_FILE_NOT_FOUND = 11,
  NPERR_NO_DATA = 12,
  NPERR_STREAM_NOT_SEEKABLE = 13,
};

enum : NPReason { NPRES_DONE = 0, NPRES_NETWORK_ERR = 1, NPRES_USER_BREAK = 2 };

// The API version this plug-in is written against (0.27).
enum { NP_VERSION_MAJOR = 0, NP_VERSION_MINOR = 27 };

// Browsers on Linux built with GCC 3 or later mark a few variables with this bit.
enum { NP_ABI_GCC3_MASK = 0x10000000 };

// Variables the browser asks the plug-in for (NPP_GetValue, NP_GetValue).
typedef enum {
  // The variable decides what the getter's void* points to: the two string requests write a char*,
  // while NPPVpluginWindowBool writes a one-byte NPBool. Writing the wrong width would overrun the
  // caller's storage or leave part of it unset.
  NPPVpluginNameString = 1,
  NPPVpluginDescriptionString = 2,
  NPPVpluginWindowBool = 3,
  NPPVpluginTransparentBool = 4,
  NPPVjavaClass = 5,
  NPPVpluginWindowSize = 6,
  NPPVpluginTimerInterval = 7,
  // 10 | 0x10000000 is 0x1000000A, not 10, so a switch that compares against plain 10 would miss
  // this request.
  NPPVpluginScriptableInstance = 10 | NP_ABI_GCC3_MASK,
  NPPVpluginScriptableIID = 11,
  NPPVjavascriptPushCallerBool = 12,
  NPPVpluginKeepLibraryInMemory = 13,
  NPPVpluginNeedsXEmbed = 14,
  NPPVpluginScriptableNPObject = 15,
  NPPVformValue = 16,
  NPPVpluginUrlRequestsDisplayedBool = 17,
  NPPVpluginWantsAllNetworkStreams = 18,
  NPPVpluginNativeAccessibleAtkPlugId = 19,
  NPPVpluginCancelSrcStream = 20,
  NPPVsupportsAdvancedKeyHandling = 21,
  NPPVpluginUsesDOMForCursorBool = 22,
} NPPVariable;

// Variables the plug-in asks the browser for (NPN_GetValue).
typedef enum {
  // Numbered separately from NPPVariable, so equal numbers mean different things in each
  // direction: 15 is the plug-in's scriptable object there and the page's window object here. Keep
  // the two enum types apart when passing a variable on.
  NPNVxDisplay = 1,
  NPNVxtAppContext = 2,
  NPNVnetscapeWindow = 3,
  NPNVjavascriptEnabledBool = 4,
  NPNVasdEnabledBool = 5,
  NPNVisOfflineBool = 6,
  NPNVserviceManager = 10 | NP_ABI_GCC3_MASK,
  NPNVDOMElement = 11 | NP_ABI_GCC3_MASK,
  NPNVDOMWindow = 12 | NP_ABI_GCC3_MASK,
  NPNVToolkit = 13 | NP_ABI_GCC3_MASK,
  NPNVSupportsXEmbedBool = 14,
  NPNVWindowNPObject = 15,
  NPNVPluginElementNPObject = 16,
  NPNVSupportsWindowless = 17,
  NPNVprivateModeBool = 18,
  NPNVsupportsAdvancedKeyHandling = 21,
  NPNVdocumentOrigin = 22,
} NPNVariable;

typedef enum { NPNURLVCookie = 501, NPNURLVProxy = 502 } NPNURLVariable;
typedef enum { NPFocusNext = 0, NPFocusPrevious = 1 } NPFocusDirection;
typedef enum {
  NPCoordinateSpacePlugin = 1,
  NPCoordinateSpaceWindow,
  NPCoordinateSpaceFlippedWindow,
  NPCoordinateSpaceScreen,
  NPCoordinateSpaceFlippedScreen
} NPCoordinateSpace;
typedef enum { NPWindowTypeWindow = 1, NPWindowTypeDrawable = 2 } NPWindowType;

// NPP_NewStream's stream types.
enum : uint16_t { NP_NORMAL = 1, NP_SEEK = 2, NP_ASFILE = 3, NP_ASFILEONLY = 4 };
// NPP_New's modes.
enum : uint16_t { NP_EMBED = 1, NP_FULL = 2 };

// Supplied by the browser for an instance. Each side keeps its own pointer in it: NPP_New stores
// the NpapiPlugin in pdata and NPP_Destroy sets it back to null, while ndata must be left alone.
typedef struct _NPP {
  void* pdata;  // the plug-in's
  void* ndata;  // the browser's
} NPP_t;
typedef NPP_t* NPP;

typedef struct _NPStream {
  void* pdata;
  void* ndata;
  const char* url;
  uint32_t end;
  uint32_t lastmodified;
  void* notifyData;
  const char* headers;
} NPStream;

typedef struct _NPByteRange {
  int32_t offset;
  uint32_t length;
  struct _NPByteRange* next;
} NPByteRange;

typedef struct _NPSavedData {
  int32_t len;
  void* buf;
} NPSavedData;

// Edges, not a position and size: a width is right - left. Top comes before left, so an
// initialiser written in x, y order would swap the axes.
typedef struct _NPRect {
  uint16_t top;
  uint16_t left;
  uint16_t bottom;
  uint16_t right;
} NPRect;

// The sizes add up as 8 for window, 16 for the four 32-bit fields, 8 for clipRect, 8 for ws_info
// and 4 for type, which is 44, rounded up to 48. ws_info has to stay: dropping it would move type
// from offset 40 to 32.
typedef struct _NPWindow {
  void* window;
  int32_t x;
  int32_t y;
  uint32_t width;
  uint32_t height;
  NPRect clipRect;
  void* ws_info;  // Unix only: NPSetWindowCallbackStruct*
  NPWindowType type;
} NPWindow;

// Only ever passed by pointer here.
typedef struct _NPPrint NPPrint;
typedef struct _NPMenu NPMenu;

// Script values.
typedef struct _NPString {
  // The text is bounded by UTF8Length, which counts bytes rather than characters: an e with an
  // acute accent, as a single code point, counts as 2. No terminating zero is promised, so strlen
  // or strdup could run past the end.
  const NPUTF8* UTF8Characters;
  uint32_t UTF8Length;
} NPString;

// The tag that says which union member of an NPVariant is live. Void corresponds to script's
// undefined and Null to its null; neither uses a member.
typedef enum {
  NPVariantType_Void = 0,
  NPVariantType_Null = 1,
  NPVariantType_Bool = 2,
  NPVariantType_Int32 = 3,
  NPVariantType_Double = 4,
  NPVariantType_String = 5,
  NPVariantType_Object = 6
} NPVariantType;

// Declared ahead because NPVariant holds a pointer to it, while the full struct needs NPClass,
// whose callbacks take NPVariants.
struct NPObject;

// Check type before reading value, since the union members overlap: an Int32 of 5 read as
// doubleValue is meaningless. The 4-byte tag is padded to 8 to align the union, and the largest
// member, the 16-byte NPString, brings the size to 24.
typedef struct _NPVariant {
  NPVariantType type;
  union {
    bool boolValue;
    int32_t intValue;
    double doubleValue;
    NPString stringValue;
    NPObject* objectValue;
  } value;
} NPVariant;

struct NPClass;

typedef NPObject* (*NPAllocateFunctionPtr)(NPP npp, NPClass* aClass);
typedef void (*NPDeallocateFunctionPtr)(NPObject* npobj);
typedef void (*NPInvalidateFunctionPtr)(NPObject* npobj);
typedef bool (*NPHasMethodFunctionPtr)(NPObject* npobj, NPIdentifier name);
// args is borrowed for the call and holds argCount entries, possibly none. A true return means
// that result was filled in, and the caller then has to release it; false reports failure.
typedef bool (*NPInvokeFunctionPtr)(NPObject* npobj, NPIdentifier name, const NPVariant* args,
                                    uint32_t argCount, NPVariant* result);
typedef bool (*NPInvokeDefaultFunctionPtr)(NPObject* npobj, const NPVariant* args,
                                           uint32_t argCount, NPVariant* result);
typedef bool (*NPHasPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
typedef bool (*NPGetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name, NPVariant* result);
typedef bool (*NPSetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name,
                                         const NPVariant* value);
typedef bool (*NPRemovePropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
// On success the callee gives the caller an array of count identifiers, allocated with the
// browser's memalloc and freed by the caller with memfree.
typedef bool (*NPEnumerationFunctionPtr)(NPObject* npobj, NPIdentifier** value, uint32_t* count);
typedef bool (*NPConstructFunctionPtr)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                       NPVariant* result);

// Goes into NPClass.structVersion: 3 says that the fields through construct are present, so a
// class table using it needs a valid or null entry in each of them.
enum { NP_CLASS_STRUCT_VERSION = 3 };

// structVersion takes 4 bytes plus 4 of padding, then twelve pointers follow: 8 + 12 * 8 = 104.
// Callbacks are found by offset, so their order counts: invoke is the fifth pointer, at 8 + 4 * 8
// = 40.
struct NPClass {
  uint32_t structVersion;
  NPAllocateFunctionPtr allocate;
  NPDeallocateFunctionPtr deallocate;
  NPInvalidateFunctionPtr invalidate;
  NPHasMethodFunctionPtr hasMethod;
  NPInvokeFunctionPtr invoke;
  NPInvokeDefaultFunctionPtr invokeDefault;
  NPHasPropertyFunctionPtr hasProperty;
  NPGetPropertyFunctionPtr getProperty;
  NPSetPropertyFunctionPtr setProperty;
  NPRemovePropertyFunctionPtr removeProperty;
  NPEnumerationFunctionPtr enumerate;    // structVersion 2
  NPConstructFunctionPtr construct;      // structVersion 3
};

// The header the browser reads at the start of every scriptable object.
struct NPObject {
  // A plug-in's own object type must begin with this header, so that a pointer to the object is
  // also a pointer to its NPObject and the browser can reach _class at offset 0.
  NPClass* _class;
  uint32_t referenceCount;
};

// The plug-in's table (filled by NP_GetEntryPoints, or by NP_Initialize on Linux).
typedef NPError (*NPP_NewProcPtr)(NPMIMEType pluginType, NPP instance, uint16_t mode,
                                  int16_t argc, char* argn[], char* argv[], NPSavedData* saved);
typedef NPError (*NPP_DestroyProcPtr)(NPP instance, NPSavedData** save);
typedef NPError (*NPP_SetWindowProcPtr)(NPP instance, NPWindow* window);
typedef NPError (*NPP_NewStreamProcPtr)(NPP instance, NPMIMEType type, NPStream* stream,
                                        NPBool seekable, uint16_t* stype);
typedef NPError (*NPP_DestroyStreamProcPtr)(NPP instance, NPStream* stream, NPReason reason);
typedef void (*NPP_StreamAsFileProcPtr)(NPP instance, NPStream* stream, const char* fname);
typedef int32_t (*NPP_WriteReadyProcPtr)(NPP instance, NPStream* stream);
typedef int32_t (*NPP_WriteProcPtr)(NPP instance, NPStream* stream, int32_t offset, int32_t len,
                                    void* buffer);
typedef void (*NPP_PrintProcPtr)(NPP instance, NPPrint* platformPrint);
typedef int16_t (*NPP_HandleEventProcPtr)(NPP instance, void* event);
typedef void (*NPP_URLNotifyProcPtr)(NPP instance, const char* url, NPReason reason,
                                     void* notifyData);
typedef NPError (*NPP_GetValueProcPtr)(NPP instance, NPPVariable variable, void* ret_value);
// The variable is an NPNVariable here although the getter above takes an NPPVariable: a setter
// tells the receiver about the sender's state. The browser's table mirrors this, its setvalue
// taking an NPPVariable.
typedef NPError (*NPP_SetValueProcPtr)(NPP instance, NPNVariable variable, void* value);
typedef NPBool (*NPP_GotFocusPtr)(NPP instance, NPFocusDirection direction);
typedef void (*NPP_LostFocusPtr)(NPP instance);
typedef void (*NPP_URLRedirectNotifyPtr)(NPP instance, const char* url, int32_t status,
                                         void* notifyData);
// There is no instance parameter: site data belongs to the plug-in as a whole, so this can be
// called with no instance alive.
typedef NPError (*NPP_ClearSiteDataPtr)(const char* site, uint64_t flags, uint64_t maxAge);
typedef char** (*NPP_GetSitesWithDataPtr)(void);

// Two 16-bit fields and 4 bytes of padding put newp at 8; nineteen pointers then end at 8 + 19 * 8
// = 160. The browser owns the storage and sets size first. Fields beyond that size may not exist,
// so size must be checked before they are written.
typedef struct _NPPluginFuncs {
  uint16_t size;
  uint16_t version;
  NPP_NewProcPtr newp;
  NPP_DestroyProcPtr destroy;
  NPP_SetWindowProcPtr setwindow;
  NPP_NewStreamProcPtr newstream;
  NPP_DestroyStreamProcPtr destroystream;
  NPP_StreamAsFileProcPtr asfile;
  NPP_WriteReadyProcPtr writeready;
  NPP_WriteProcPtr write;
  NPP_PrintProcPtr print;
  NPP_HandleEventProcPtr event;
  NPP_URLNotifyProcPtr urlnotify;
  // Set to null by this plug-in, yet the slot must stay: without it getvalue would move from 104
  // to 96, and the functions after it would be looked up in the wrong place.
  void* javaClass;
  NPP_GetValueProcPtr getvalue;
  NPP_SetValueProcPtr setvalue;
  NPP_GotFocusPtr gotfocus;
  NPP_LostFocusPtr lostfocus;
  NPP_URLRedirectNotifyPtr urlredirectnotify;
  NPP_ClearSiteDataPtr clearsitedata;
  NPP_GetSitesWithDataPtr getsiteswithdata;
} NPPluginFuncs;

// The browser's table.
typedef void (*NPN_AsyncCallFunc)(void* userData);
typedef void (*NPN_TimerFunc)(NPP npp, uint32_t timerID);

typedef NPError (*NPN_GetURLProcPtr)(NPP instance, const char* url, const char* window);
typedef NPError (*NPN_PostURLProcPtr)(NPP instance, const char* url, const char* window,
                                      uint32_t len, const char* buf, NPBool file);
typedef NPError (*NPN_RequestReadProcPtr)(NPStream* stream, NPByteRange* rangeList);
typedef NPError (*NPN_NewStreamProcPtr)(NPP instance, NPMIMEType type, const char* window,
                                        NPStream** stream);
typedef int32_t (*NPN_WriteProcPtr)(NPP instance, NPStream* stream, int32_t len, void* buffer);
typedef NPError (*NPN_DestroyStreamProcPtr)(NPP instance, NPStream* stream, NPReason reason);
typedef void (*NPN_StatusProcPtr)(NPP instance, const char* message);
typedef const char* (*NPN_UserAgentProcPtr)(NPP instance);
// Memory handed across the boundary comes from this allocator and goes back through memfree below.
// Mixing the pair with malloc and free can corrupt the heap, because the browser may use a
// different allocator.
typedef void* (*NPN_MemAllocProcPtr)(uint32_t size);
typedef void (*NPN_MemFreeProcPtr)(void* ptr);
typedef uint32_t (*NPN_MemFlushProcPtr)(uint32_t size);
typedef void (*NPN_ReloadPluginsProcPtr)(NPBool reloadPages);
typedef void* (*NPN_GetJavaEnvProcPtr)(void);
typedef void* (*NPN_GetJavaPeerProcPtr)(NPP instance);
typedef NPError (*NPN_GetURLNotifyProcPtr)(NPP instance, const char* url, const char* window,
                                           void* notifyData);
typedef NPError (*NPN_PostURLNotifyProcPtr)(NPP instance, const char* url, const char* window,
                                            uint32_t len, const char* buf, NPBool file,
                                            void* notifyData);
typedef NPError (*NPN_GetValueProcPtr)(NPP instance, NPNVariable variable, void* ret_value);
typedef NPError (*NPN_SetValueProcPtr)(NPP instance, NPPVariable variable, void* value);
typedef void (*NPN_InvalidateRectProcPtr)(NPP instance, NPRect* rect);
typedef void (*NPN_InvalidateRegionProcPtr)(NPP instance, NPRegion region);
typedef void (*NPN_ForceRedrawProcPtr)(NPP instance);
typedef NPIdentifier (*NPN_GetStringIdentifierProcPtr)(const NPUTF8* name);
typedef void (*NPN_GetStringIdentifiersProcPtr)(const NPUTF8** names, int32_t nameCount,
                                                NPIdentifier* identifiers);
typedef NPIdentifier (*NPN_GetIntIdentifierProcPtr)(int32_t intid);
typedef bool (*NPN_IdentifierIsStringProcPtr)(NPIdentifier identifier);
// The returned text is a fresh copy, which the caller frees with memfree.
typedef NPUTF8* (*NPN_UTF8FromIdentifierProcPtr)(NPIdentifier identifier);
typedef int32_t (*NPN_IntFromIdentifierProcPtr)(NPIdentifier identifier);
// Uses the class's allocate callback when there is one and returns the object with one reference,
// owned by the caller. Balance that reference and each later retain with one release.
typedef NPObject* (*NPN_CreateObjectProcPtr)(NPP npp, NPClass* aClass);
typedef NPObject* (*NPN_RetainObjectProcPtr)(NPObject* obj);
typedef void (*NPN_ReleaseObjectProcPtr)(NPObject* obj);
typedef bool (*NPN_InvokeProcPtr)(NPP npp, NPObject* obj, NPIdentifier methodName,
                                  const NPVariant* args, uint32_t argCount, NPVariant* result);
typedef bool (*NPN_InvokeDefaultProcPtr)(NPP npp, NPObject* obj, const NPVariant* args,
                                         uint32_t argCount, NPVariant* result);
typedef bool (*NPN_EvaluateProcPtr)(NPP npp, NPObject* obj, NPString* script, NPVariant* result);
typedef bool (*NPN_GetPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName,
                                       NPVariant* result);
typedef bool (*NPN_SetPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName,
                                       const NPVariant* value);
typedef bool (*NPN_RemovePropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
typedef bool (*NPN_HasPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
typedef bool (*NPN_HasMethodProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
// Frees the string or drops the object reference inside the variant, not the NPVariant storage
// itself. Use it on results received, not on borrowed arguments.
typedef void (*NPN_ReleaseVariantValueProcPtr)(NPVariant* variant);
typedef void (*NPN_SetExceptionProcPtr)(NPObject* obj, const NPUTF8* message);
typedef void (*NPN_PushPopupsEnabledStateProcPtr)(NPP npp, NPBool enabled);
typedef void (*NPN_PopPopupsEnabledStateProcPtr)(NPP npp);
typedef bool (*NPN_EnumerateProcPtr)(NPP npp, NPObject* obj, NPIdentifier** identifier,
                                     uint32_t* count);
// The way for another thread to reach the browser: func runs later on the main thread with
// userData, which must stay valid until then.
typedef void (*NPN_PluginThreadAsyncCallProcPtr)(NPP instance, NPN_AsyncCallFunc func,
                                                 void* userData);
typedef bool (*NPN_ConstructProcPtr)(NPP npp, NPObject* obj, const NPVariant* args,
                                     uint32_t argCount, NPVariant* result);
typedef NPError (*NPN_GetValueForURLPtr)(NPP npp, NPNURLVariable variable, const char* url,
                                         char** value, uint32_t* len);
typedef NPError (*NPN_SetValueForURLPtr)(NPP npp, NPNURLVariable variable, const char* url,
                                         const char* value, uint32_t len);
typedef NPError (*NPN_GetAuthenticationInfoPtr)(NPP npp, const char* protocol, const char* host,
                                                int32_t port, const char* scheme,
                                                const char* realm, char** username,
                                                uint32_t* ulen, char** password, uint32_t* plen);
typedef uint32_t (*NPN_ScheduleTimerPtr)(NPP instance, uint32_t interval, NPBool repeat,
                                         NPN_TimerFunc timerFunc);
typedef void (*NPN_UnscheduleTimerPtr)(NPP instance, uint32_t timerID);
typedef NPError (*NPN_PopUpContextMenuPtr)(NPP instance, NPMenu* menu);
typedef NPBool (*NPN_ConvertPointPtr)(NPP instance, double sourceX, double sourceY,
                                      NPCoordinateSpace sourceSpace, double* destX,
                                      double* destY, NPCoordinateSpace destSpace);
typedef NPBool (*NPN_HandleEventPtr)(NPP instance, void* event, NPBool handled);
typedef NPBool (*NPN_UnfocusInstancePtr)(NPP instance, NPFocusDirection direction);
typedef void (*NPN_URLRedirectResponsePtr)(NPP instance, void* notifyData, NPBool allow);

// Pointers start at 8 as in the plug-in's table, and fifty-five of them make 8 + 55 * 8 = 448. An
// older browser may supply a shorter table, so compare size with the end of a late field before
// calling it: urlredirectresponse needs 440 + 8 = 448 bytes.
typedef struct _NPNetscapeFuncs {
  uint16_t size;
  uint16_t version;  // high byte: major, low byte: minor
  NPN_GetURLProcPtr geturl;
  NPN_PostURLProcPtr posturl;
  NPN_RequestReadProcPtr requestread;
  NPN_NewStreamProcPtr newstream;
  NPN_WriteProcPtr write;
  NPN_DestroyStreamProcPtr destroystream;
  NPN_StatusProcPtr status;
  NPN_UserAgentProcPtr uagent;
  NPN_MemAllocProcPtr memalloc;
  NPN_MemFreeProcPtr memfree;
  NPN_MemFlushProcPtr memflush;
  NPN_ReloadPluginsProcPtr reloadplugins;
  // This and getJavaPeer hold their places in the table: removing both would shift geturlnotify
  // from 120 to 104.
  NPN_GetJavaEnvProcPtr getJavaEnv;
  NPN_GetJavaPeerProcPtr getJavaPeer;
  NPN_GetURLNotifyProcPtr geturlnotify;
  NPN_PostURLNotifyProcPtr posturlnotify;
  NPN_GetValueProcPtr getvalue;
  NPN_SetValueProcPtr setvalue;
  NPN_InvalidateRectProcPtr invalidaterect;
  NPN_InvalidateRegionProcPtr invalidateregion;
  NPN_ForceRedrawProcPtr forceredraw;
  NPN_GetStringIdentifierProcPtr getstringidentifier;
  NPN_GetStringIdentifiersProcPtr getstringidentifiers;
  NPN_GetIntIdentifierProcPtr getintidentifier;
  NPN_IdentifierIsStringProcPtr identifierisstring;
  NPN_UTF8FromIdentifierProcPtr utf8fromidentifier;
  NPN_IntFromIdentifierProcPtr intfromidentifier;
  NPN_CreateObjectProcPtr createobject;
  NPN_RetainObjectProcPtr retainobject;
  NPN_ReleaseObjectProcPtr releaseobject;
  NPN_InvokeProcPtr invoke;
  NPN_InvokeDefaultProcPtr invokeDefault;
  NPN_EvaluateProcPtr evaluate;
  NPN_GetPropertyProcPtr getproperty;
  NPN_SetPropertyProcPtr setproperty;
  NPN_RemovePropertyProcPtr removeproperty;
  NPN_HasPropertyProcPtr hasproperty;
  NPN_HasMethodProcPtr hasmethod;
  NPN_ReleaseVariantValueProcPtr releasevariantvalue;
  NPN_SetExceptionProcPtr setexception;
  NPN_PushPopupsEnabledStateProcPtr pushpopupsenabledstate;
  NPN_PopPopupsEnabledStateProcPtr poppopupsenabledstate;
  NPN_EnumerateProcPtr enumerate;
  NPN_PluginThreadAsyncCallProcPtr pluginthreadasynccall;
  NPN_ConstructProcPtr construct;
  NPN_GetValueForURLPtr getvalueforurl;
  NPN_SetValueForURLPtr setvalueforurl;
  NPN_GetAuthenticationInfoPtr getauthenticationinfo;
  NPN_ScheduleTimerPtr scheduletimer;
  NPN_UnscheduleTimerPtr unscheduletimer;
  NPN_PopUpContextMenuPtr popupcontextmenu;
  NPN_ConvertPointPtr convertpoint;
  NPN_HandleEventPtr handleevent;
  NPN_UnfocusInstancePtr unfocusinstance;
  NPN_URLRedirectResponsePtr urlredirectresponse;
} NPNetscapeFuncs;

}  // extern "C"

// The layout browsers on x86_64 Linux use. A table's size field counts bytes up to and
// including its last filled field, so these offsets are what the size checks compare against.
static_assert(sizeof(void*) == 8, "these layouts are those of a 64-bit build");
// These checks turn an accidental layout change into a build failure. A moved field would
// otherwise compile, and the plug-in and browser would read different things at the same offset.
static_assert(sizeof(NPP_t) == 16, "NPP_t");
static_assert(offsetof(NPP_t, pdata) == 0, "NPP_t.pdata");
static_assert(sizeof(NPString) == 16, "NPString");
static_assert(sizeof(NPVariant) == 24, "NPVariant");
static_assert(offsetof(NPVariant, value) == 8, "NPVariant.value");
static_assert(sizeof(NPObject) == 16, "NPObject");
static_assert(offsetof(NPObject, referenceCount) == 8, "NPObject.referenceCount");
static_assert(sizeof(NPClass) == 104, "NPClass");
static_assert(offsetof(NPClass, allocate) == 8, "NPClass.allocate");
static_assert(offsetof(NPClass, invoke) == 40, "NPClass.invoke");
static_assert(offsetof(NPClass, construct) == 96, "NPClass.construct");
static_assert(sizeof(NPWindow) == 48, "NPWindow");
static_assert(sizeof(NPStream) == 48, "NPStream");
static_assert(sizeof(NPSavedData) == 16, "NPSavedData");

static_assert(offsetof(NPPluginFuncs, version) == 2, "NPPluginFuncs.version");
static_assert(offsetof(NPPluginFuncs, newp) == 8, "NPPluginFuncs.newp");
static_assert(offsetof(NPPluginFuncs, javaClass) == 96, "NPPluginFuncs.javaClass");
static_assert(offsetof(NPPluginFuncs, setvalue) == 112, "NPPluginFuncs.setvalue");
static_assert(offsetof(NPPluginFuncs, gotfocus) == 120, "NPPluginFuncs.gotfocus");
static_assert(offsetof(NPPluginFuncs, getsiteswithdata) == 152, "NPPluginFuncs.getsiteswithdata");
static_assert(sizeof(NPPluginFuncs) == 160, "NPPluginFuncs");

static_assert(offsetof(NPNetscapeFuncs, version) == 2, "NPNetscapeFuncs.version");
static_assert(offsetof(NPNetscapeFuncs, geturl) == 8, "NPNetscapeFuncs.geturl");
// The checks are spread along the table: eight pointers come before memalloc, so 8 + 8 * 8 = 72,
// and a field added or lost between two checked ones shows up at the next.
static_assert(offsetof(NPNetscapeFuncs, memalloc) == 72, "NPNetscapeFuncs.memalloc");
static_assert(offsetof(NPNetscapeFuncs, geturlnotify) == 120, "NPNetscapeFuncs.geturlnotify");
static_assert(offsetof(NPNetscapeFuncs, getvalue) == 136, "NPNetscapeFuncs.getvalue");
static_assert(offsetof(NPNetscapeFuncs, getstringidentifier) == 176,
              "NPNetscapeFuncs.getstringidentifier");
static_assert(offsetof(NPNetscapeFuncs, createobject) == 224, "NPNetscapeFuncs.createobject");
static_assert(offsetof(NPNetscapeFuncs, invoke) == 248, "NPNetscapeFuncs.invoke");
static_assert(offsetof(NPNetscapeFuncs, getproperty) == 272, "NPNetscapeFuncs.getproperty");
static_assert(offsetof(NPNetscapeFuncs, releasevariantvalue) == 312,
              "NPNetscapeFuncs.releasevariantvalue");
static_assert(offsetof(NPNetscapeFuncs, setexception) == 320, "NPNetscapeFuncs.setexception");
static_assert(offsetof(NPNetscapeFuncs, pluginthreadasynccall) == 352,
              "NPNetscapeFuncs.pluginthreadasynccall");
static_assert(offsetof(NPNetscapeFuncs, construct) == 360, "NPNetscapeFuncs.construct");
static_assert(offsetof(NPNetscapeFuncs, urlredirectresponse) == 440,
              "NPNetscapeFuncs.urlredirectresponse");
static_assert(sizeof(NPNetscapeFuncs) == 448, "NPNetscapeFuncs");

// Sizes a browser writes into NPPluginFuncs.size: up to setvalue, and up to getsiteswithdata.
constexpr uint16_t kNPPluginFuncsSizeThroughSetValue = offsetof(NPPluginFuncs, setvalue) + 8;
// Equals 152 + 8 = 160 because getsiteswithdata is last and no padding follows it. Appending a
// field would raise this value, and fillPluginTable would then skip the focus and site-data
// entries for browsers whose table ends at 160.
constexpr uint16_t kNPPluginFuncsSizeThroughSitesWithData = sizeof(NPPluginFuncs);
// The added 8 is the width of the setvalue pointer itself: 112 + 8 = 120, the smallest size
// checkPluginTable accepts.
static_assert(kNPPluginFuncsSizeThroughSetValue == 120, "size up to setvalue");
