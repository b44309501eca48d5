// Makes a plain class scriptable: NPRuntimeObject<T>::npclass is the class table to hand to
// NPN_CreateObject, and T derives from CJavaScriptCallable<T>, registering its methods in its
// constructor:
//
//   class CThing : public CJavaScriptCallable<CThing> {
//    public:
//     CThing() { registerMethod("frob", &CThing::frob); }
//     void frob(JsCallInfo& call) {
//       if (call.getParamCount() != 1) throw JsException("Wrong number of parameters.");
//       int n = 0;
//       if (!call.getParam(0).getInt(n)) throw JsException("Not a number.");
//       call.setReturnValue(n + 1);
//     }
//   };
//   NPObject* obj = NPN_CreateObject(npp, &NPRuntimeObject<CThing>::npclass);
//
// Objects expose methods only: no properties, no default call, no enumeration, no construction.
// Every call passes the product's gate first (npapiCallGate, NpapiPlugin.h), so a policy such as
// "only these sites" covers every method of every class at once.
// Any exception that escapes a method becomes a script exception with its text ("Internal error."
// when it has none); nothing leaves the browser's call.
//
// Threads: the browser's main thread only. Method maps are written in constructors and read
// during dispatch.
#pragma once

#include <exception>
#include <map>
#include <new>
#include <string>

#include "JsCallInfo.h"
#include "JsException.h"
#include "NpapiPlugin.h"
#include "npapi_abi.h"
#include "npn.h"

// The part every scriptable object shares after the browser's header: the instance that created
// it (null while T's constructor runs; NPAllocate sets it right after).
class NPRuntimeObjectBase : public NPObject {
 public:
  NPRuntimeObjectBase() : NPObject(), npp_(nullptr) {}
  NPRuntimeObjectBase(const NPRuntimeObjectBase&) = delete;
  NPRuntimeObjectBase& operator=(const NPRuntimeObjectBase&) = delete;

  NPP getNpp() const { return npp_; }
  void setNpp(NPP npp) { npp_ = npp; }

  void Invalidate() {}
  bool HasMethod(NPIdentifier) { return false; }
  bool Invoke(NPIdentifier, const NPVariant*, uint32_t, NPVariant*) { return false; }
  bool InvokeDefault(const NPVariant*, uint32_t, NPVariant*) { return false; }
  bool HasProperty(NPIdentifier) { return false; }
  bool GetProperty(NPIdentifier, NPVariant*) { return false; }
  bool SetProperty(NPIdentifier, const NPVariant*) { return false; }
  bool RemoveProperty(NPIdentifier) { return false; }

 private:
  NPP npp_;
};

namespace _npapi_lib_internal {
// Asks the product's call gate whether the call may run; reports a refusal (or a gate that
// throws) as a script exception on the called object.
[[nodiscard]] bool admitCall(NPP npp, CallCheck check, NPObject* called);
// Reports the exception being handled as a script exception on the called object: its text, or
// "Internal error." when it has none. Call only from inside a catch block.
void reportEscapedException(NPObject* called);
}  // namespace _npapi_lib_internal

template <class T>
class CJavaScriptCallable : public NPRuntimeObjectBase {
 public:
  typedef void (T::*Method)(JsCallInfo&);
  struct Entry {
    Method method = nullptr;
    CallCheck check = CallCheck::pageAnew;
  };

  // Maps name to method, replacing an earlier entry for the same name; check is what the
  // method asks of the product's gate (NpapiPlugin.h).
  void registerMethod(const char* name, Method method, CallCheck check = CallCheck::pageAnew) {
    methods_[NPN_GetStringIdentifier(name)] = Entry{method, check};
  }

  bool hasMethod(NPIdentifier name) const { return methods_.find(name) != methods_.end(); }
  // A null method when the name is not registered.
  Entry findMethod(NPIdentifier name) const {
    auto it = methods_.find(name);
    return it == methods_.end() ? Entry{} : it->second;
  }

  // Runs one method with the call's arguments, if the product's gate admits the call; a refusal
  // or an exception becomes a script exception. Always true: the call reached a method.
  bool callMethod(const Entry& entry, const NPVariant* args, uint32_t argCount,
                  NPVariant* result) {
    if (!_npapi_lib_internal::admitCall(getNpp(), entry.check, this)) return true;
    const Method method = entry.method;
    try {
      JsCallInfo call(getNpp(), this, args, argCount, result);
      (static_cast<T*>(this)->*method)(call);
    } catch (...) {
      _npapi_lib_internal::reportEscapedException(this);
    }
    return true;
  }

 private:
  std::map<NPIdentifier, Entry> methods_;
};

template <class T>
class NPRuntimeObject {
 public:
  static NPClass npclass;

  // Null when memory runs out, in the allocation or in T's constructor: nothing may unwind
  // through the browser's frames.
  static NPObject* NPAllocate(NPP npp, NPClass*) {
    T* object = nullptr;
    try {
      object = new T();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    object->setNpp(npp);
    return object;
  }
  static void NPDeallocate(NPObject* npobj) { delete self(npobj); }
  static void NPInvalidate(NPObject* npobj) { self(npobj)->Invalidate(); }
  static bool NPHasMethod(NPObject* npobj, NPIdentifier name) {
    return self(npobj)->hasMethod(name);
  }
  static bool NPInvoke(NPObject* npobj, NPIdentifier name, const NPVariant* args,
                       uint32_t argCount, NPVariant* result) {
    T* object = self(npobj);
    const typename T::Entry entry = object->findMethod(name);
    if (entry.method == nullptr) return false;
    return object->callMethod(entry, args, argCount, result);
  }
  static bool NPInvokeDefault(NPObject*, const NPVariant*, uint32_t, NPVariant*) { return false; }
  static bool NPHasProperty(NPObject*, NPIdentifier) { return false; }
  static bool NPGetProperty(NPObject*, NPIdentifier, NPVariant*) { return false; }
  static bool NPSetProperty(NPObject*, NPIdentifier, const NPVariant*) { return false; }
  static bool NPRemoveProperty(NPObject*, NPIdentifier) { return false; }

 private:
  static T* self(NPObject* npobj) { return static_cast<T*>(npobj); }
};

template <class T>
NPClass NPRuntimeObject<T>::npclass = {
    NP_CLASS_STRUCT_VERSION,
    &NPRuntimeObject<T>::NPAllocate,
    &NPRuntimeObject<T>::NPDeallocate,
    &NPRuntimeObject<T>::NPInvalidate,
    &NPRuntimeObject<T>::NPHasMethod,
    &NPRuntimeObject<T>::NPInvoke,
    &NPRuntimeObject<T>::NPInvokeDefault,
    &NPRuntimeObject<T>::NPHasProperty,
    &NPRuntimeObject<T>::NPGetProperty,
    &NPRuntimeObject<T>::NPSetProperty,
    &NPRuntimeObject<T>::NPRemoveProperty,
    nullptr,
    nullptr,
};

// An instance with one scriptable object of class T, created on the browser's first request.
template <class T>
class NpapiScriptablePlugin : public NpapiPlugin {
 public:
  NpapiScriptablePlugin(NPP npp, char* name, char* description)
      : NpapiPlugin(npp, name, description), scriptable_(nullptr) {}
  // The instance's own reference, if the object was ever made.
  ~NpapiScriptablePlugin() override {
    if (scriptable_ != nullptr) NPN_ReleaseObject(scriptable_);
  }

  NPError GetValue(NPPVariable variable, void* value) override {
    if (variable != NPPVpluginScriptableNPObject) return NpapiPlugin::GetValue(variable, value);
    if (scriptable_ == nullptr) {
      scriptable_ = NPN_CreateObject(npp_, &NPRuntimeObject<T>::npclass);
      // No object to retain or hand out; a later request tries again.
      if (scriptable_ == nullptr) return NPERR_OUT_OF_MEMORY_ERROR;
    }
    // The browser owns the reference it receives; the instance keeps the one creation gave it.
    *static_cast<NPObject**>(value) = NPN_RetainObject(scriptable_);
    return NPERR_NO_ERROR;
  }

 protected:
  NPObject* scriptable_;
};
