// The per-instance object of the small plug-in library, and the hooks a product binds.
//
// Threads: created, called and deleted on the browser's main thread only.
#pragma once

#include "npapi_abi.h"

#include <new>
#include <string>

class NpapiPlugin {
 public:
  // Keeps heap copies of name and description (either may be null).
  NpapiPlugin(NPP npp, char* name, char* description);
  virtual ~NpapiPlugin();

  NpapiPlugin(const NpapiPlugin&) = delete;
  NpapiPlugin& operator=(const NpapiPlugin&) = delete;

  virtual void newHook();
  virtual NPError SetWindow(NPWindow* window);
  virtual NPError NewStream(char* type, NPStream* stream, NPBool seekable, uint16_t* stype);
  virtual NPError DestroyStream(NPStream* stream, NPReason reason);
  virtual void StreamAsFile(NPStream* stream, const char* fname);
  virtual int32_t WriteReady(NPStream* stream);
  virtual int32_t Write(NPStream* stream, int32_t offset, int32_t len, void* buffer);
  virtual void Print(NPPrint* platformPrint);
  virtual int16_t HandleEvent(void* event);
  virtual void URLNotify(const char* url, NPReason reason, void* notifyData);
  virtual NPError GetValue(NPPVariable variable, void* value);
  virtual NPError SetValue(NPNVariable variable, void* value);

  NPP getNpp() const { return npp_; }
  const char* getName() const { return name_; }
  const char* getDescription() const { return description_; }

 protected:
  NPP npp_;

 private:
  char* name_;
  char* description_;
};

// What a method asks of the gate, fixed when it is registered: pageAnew (the default) for a
// method that starts, installs, opens or reads the page's address, so the gate may look at the
// page again; verdict for one that only uses what the instance already admitted, so the gate
// may answer from what it decided before.
enum class CallCheck { pageAnew, verdict };

namespace _npapi_lib_internal {

typedef NpapiPlugin* (*NpapiPluginFactory)(NPP npp);

// The factory a product binds to its instance class:
//   NpapiPluginFactory npapiPluginFactory = &NpapiFactoryFunc<TarselPlugin>;
// T needs a constructor taking the NPP. Allocation failure throws std::bad_alloc, which
// NPP_New reports as out of memory.
template <class T>
NpapiPlugin* NpapiFactoryFunc(NPP npp) {
  return new T(npp);
}

// Bound by the product (defined in its instance module), read by NPP_New.
extern NpapiPluginFactory npapiPluginFactory;
// The product's name and description, reported by NP_GetValue before any instance exists and
// used for the MIME description. Defined by the product beside the factory.
extern const char* const npapiPluginName;
extern const char* const npapiPluginDescription;

// Asked before every scripted method of every object runs, with the instance the object
// belongs to (the one that made it) and the method's check. False refuses the call: the method
// does not run, and the page gets `refusal` as a script exception. Bound by the product beside
// the factory:
//   NpapiCallGate npapiCallGate = &pageMayCall;
typedef bool (*NpapiCallGate)(NPP npp, CallCheck check, std::string& refusal);
extern NpapiCallGate npapiCallGate;

// The library's MIME type: "application/x-tarsel".
extern char npapiPluginMimeType[];

}  // namespace _npapi_lib_internal
